// Placeholder until the action panel lands: an empty panel frame.
export function ActionPanel() {
  return <div className="action-panel" />;
}
