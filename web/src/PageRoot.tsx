import { selectView } from './bridge/page';
import { ActionPanel } from './views/action/ActionPanel';
import { OverlayView } from './views/overlay/OverlayView';
import { SettingsView } from './views/settings/SettingsView';
import { ToolbarView } from './views/toolbar/ToolbarView';

/** The one page of every window: it shows the view that the window's label names. */
export function PageRoot() {
  switch (selectView()) {
    case 'overlay':
      return <OverlayView />;
    case 'toolbar':
      return <ToolbarView />;
    case 'action':
      return <ActionPanel />;
    default:
      return <SettingsView />;
  }
}
