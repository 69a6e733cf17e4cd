import { useEffect, useRef, useState, type MouseEvent, type PointerEvent } from 'react';
import { cancelCapture, showCurrentWindow, submitSelection } from '../../bridge/commands';
import { isLargeEnough, selectionRect, sizeLabel, type Point } from './selection';
import './OverlayView.css';

export const kOverlayHint = '拖动鼠标选择区域，按 Esc 取消';

function ignore(): void {}

function abandon(): void {
  cancelCapture().catch(ignore);
}

/**
 * The display's pixel ratio, followed while the view lives. A window that
 * learns its monitor's scale only once it is on that monitor (on Wayland,
 * after its first frame) is drawn again at the new ratio; the engine repaints
 * there only what changes, so what depends on it is drawn anew.
 */
function usePixelRatio(): number {
  const [ratio, setRatio] = useState(() => window.devicePixelRatio);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return undefined;
    let query: MediaQueryList | null = null;
    const onChange = () => {
      setRatio(window.devicePixelRatio);
      watch();
    };
    const watch = () => {
      query?.removeEventListener('change', onChange);
      query = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
      query.addEventListener('change', onChange);
    };
    watch();
    return () => query?.removeEventListener('change', onChange);
  }, []);
  return ratio;
}

/**
 * The full-screen selection layer over the frozen picture of one monitor. The
 * picture itself is the window's: it paints the capture, undimmed, under this
 * transparent page, so the page draws only the dim around the selection and
 * its chrome. Its first frame needs neither the capture's file nor a decode
 * of a whole-screen picture, and the window may show at once.
 */
export function OverlayView() {
  const pixelRatio = usePixelRatio();
  const [start, setStart] = useState<Point | null>(null);
  const [current, setCurrent] = useState<Point | null>(null);
  const [, setSubmitting] = useState(false);
  const overlayRef = useRef<HTMLDivElement>(null);
  // Pointer events can follow each other faster than React re-renders, so the
  // handlers read these mirrors rather than the rendered state.
  const startRef = useRef<Point | null>(null);
  const submittingRef = useRef(false);

  // React's development double mount runs the mount effect twice on this one
  // component; the window is asked for once.
  const askedRef = useRef(false);

  useEffect(() => {
    if (!askedRef.current) {
      askedRef.current = true;
      showCurrentWindow().catch(ignore);
    }

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') abandon();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const pointAt = (event: PointerEvent<HTMLDivElement>): Point => {
    const box = overlayRef.current?.getBoundingClientRect();
    return { x: event.clientX - (box?.left ?? 0), y: event.clientY - (box?.top ?? 0) };
  };

  const setPoints = (from: Point | null, to: Point | null) => {
    startRef.current = from;
    setStart(from);
    setCurrent(to);
  };

  const setSubmittingNow = (value: boolean) => {
    submittingRef.current = value;
    setSubmitting(value);
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (submittingRef.current) return;
    try {
      // Keeps the moves and the release coming when the pointer leaves the window.
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is no longer active cannot be captured; the drag still works inside.
    }
    const point = pointAt(event);
    setPoints(point, point);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (!startRef.current || submittingRef.current) return;
    setCurrent(pointAt(event));
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const from = startRef.current;
    if (!from || submittingRef.current) return;
    const point = pointAt(event);
    const rect = selectionRect(from, point);
    if (!isLargeEnough(rect)) {
      setPoints(null, null);
      return;
    }
    setCurrent(point);
    setSubmittingNow(true);
    submitSelection({
      x: rect.x,
      y: rect.y,
      width: rect.width,
      height: rect.height,
      viewportWidth: window.innerWidth,
      viewportHeight: window.innerHeight,
    }).then(
      // On success the native side destroys this window; the view stays as it is.
      ignore,
      () => setSubmittingNow(false),
    );
  };

  const onContextMenu = (event: MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    abandon();
  };

  const rect = start && current ? selectionRect(start, current) : null;

  return (
    <div
      ref={overlayRef}
      className="capture-overlay"
      onContextMenu={onContextMenu}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
    >
      {rect ? (
        <div
          key={pixelRatio}
          className="capture-selection"
          style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }}
        >
          <span className="selection-size">{sizeLabel(rect)}</span>
        </div>
      ) : (
        <>
          <div key={pixelRatio} className="capture-dim" />
          <div className="capture-hint">{kOverlayHint}</div>
        </>
      )}
    </div>
  );
}
