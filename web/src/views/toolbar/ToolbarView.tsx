import { useEffect, useRef, useState } from 'react';
import { Copy, ScanText, Sparkles, X } from 'lucide-react';
import { closeCaptureFlow, copyCapture, openActionPanel } from '../../bridge/commands';
import { listen, type UnlistenFn } from '../../bridge/native';
import './ToolbarView.css';

export const kToolbarShownEvent = 'kivo-rulo://toolbar-shown';

type BusySlot = 'ask' | 'ocr' | 'copy' | null;

function ignore(): void {}

/**
 * The strip beside a fresh selection. Its window is made once and only hidden
 * between captures, so the page stays mounted; each showing re-keys the strip to
 * play its entry animation again.
 */
export function ToolbarView() {
  const [busy, setBusy] = useState<BusySlot>(null);
  const [showCount, setShowCount] = useState(0);
  // Two presses can land before React re-renders the disabled buttons; the slot
  // itself is checked here.
  const busyRef = useRef<BusySlot>(null);

  useEffect(() => {
    let mounted = true;
    let unlisten: UnlistenFn | null = null;
    listen(kToolbarShownEvent, () => setShowCount((count) => count + 1)).then((stop) => {
      if (mounted) unlisten = stop;
      else stop(); // unmounted while the subscription was on its way
    }, ignore);
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  const runInSlot = (slot: Exclude<BusySlot, null>, command: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = slot;
    setBusy(slot);
    // Failures show nothing here: the slot is freed so the user can try again.
    command()
      .catch(ignore)
      .finally(() => {
        busyRef.current = null;
        setBusy(null);
      });
  };

  const isBusy = busy !== null;

  return (
    <div
      key={showCount}
      className="quick-toolbar"
      role="toolbar"
      aria-label="截图操作"
      aria-busy={isBusy}
    >
      <button
        type="button"
        className="toolbar-action primary"
        disabled={isBusy}
        onClick={() => runInSlot('ask', () => openActionPanel('ask'))}
      >
        <Sparkles size={16} />问 AI
      </button>
      <button
        type="button"
        className="toolbar-action"
        disabled={isBusy}
        onClick={() => runInSlot('ocr', () => openActionPanel('ocr'))}
      >
        <ScanText size={16} />
        提取文字
      </button>
      <button
        type="button"
        className="toolbar-icon"
        aria-label="复制截图"
        title="复制截图"
        disabled={isBusy}
        onClick={() => runInSlot('copy', copyCapture)}
      >
        <Copy size={16} />
      </button>
      <button
        type="button"
        className="toolbar-icon"
        aria-label="关闭"
        title="关闭"
        disabled={isBusy}
        onClick={() => {
          closeCaptureFlow().catch(ignore);
        }}
      >
        <X size={16} />
      </button>
    </div>
  );
}
