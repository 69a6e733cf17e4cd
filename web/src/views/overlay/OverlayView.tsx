import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MouseEvent,
  type PointerEvent,
} from 'react';
import { flushSync } from 'react-dom';
import {
  cancelCapture,
  getCapturePayload,
  showCurrentWindow,
  submitSelection,
} from '../../bridge/commands';
import type { PageCapturePayload } from '../../bridge/types';
import { isLargeEnough, selectionRect, sizeLabel, type Point } from './selection';
import './OverlayView.css';

export const kOverlayHint = '拖动鼠标选择区域，按 Esc 取消';

function ignore(): void {}

function abandon(): void {
  cancelCapture().catch(ignore);
}

function cssUrl(url: string): string {
  return `url("${url.replace(/["\\]/g, '\\$&')}")`;
}

interface LoadedPicture {
  payload: PageCapturePayload;
  /** The detached image the picture loaded in; it becomes the background. */
  image: HTMLImageElement;
}

/**
 * The background picture: the very image that has loaded, not a second one of
 * the same address, which the engine would fetch and decode once more (it
 * does not share them), so that the window's first frame could lack it.
 */
function Background({ image }: { image: HTMLImageElement }) {
  const holder = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const parent = holder.current;
    if (!parent) return;
    image.className = 'capture-background';
    image.alt = '';
    image.draggable = false;
    // Decoded in full before the frame that shows it, however large.
    image.setAttribute('decoding', 'sync');
    parent.appendChild(image);
    return () => image.remove();
  }, [image]);
  return <span ref={holder} className="capture-background-holder" />;
}

/**
 * Fetches the capture and loads its picture in a detached image first: the
 * overlay must show the whole picture at once, never a partly decoded one.
 * Resolves with null after a failure, which has already cancelled the capture.
 */
function loadPicture(): Promise<LoadedPicture | null> {
  return getCapturePayload()
    .then(
      (payload) =>
        new Promise<LoadedPicture | null>((resolve) => {
          const image = new Image();
          image.onload = () => {
            // Decoded before the first paint shows it; a picture that loaded
            // but cannot be decoded ahead is still shown (decoded on paint).
            const loaded = { payload, image };
            image.decode().then(
              () => resolve(loaded),
              () => resolve(loaded),
            );
          };
          image.onerror = () => {
            abandon();
            resolve(null);
          };
          image.src = payload.imageUrl;
        }),
    )
    .catch(() => {
      abandon();
      return null;
    });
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
 * The full-screen selection layer over the frozen picture of one monitor. Its
 * window stays hidden until the picture has loaded, so the user never sees an
 * empty overlay.
 */
export function OverlayView() {
  const [picture, setPicture] = useState<LoadedPicture | null>(null);
  const payload = picture?.payload ?? null;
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
  // component; the capture is fetched and its picture loaded only once, and
  // each run decides only whether it is still mounted when the picture is ready.
  const pictureRef = useRef<Promise<LoadedPicture | null> | null>(null);

  useEffect(() => {
    let mounted = true;
    pictureRef.current ??= loadPicture();
    pictureRef.current.then((loaded) => {
      if (!mounted || !loaded) return;
      // The picture is in the document before the window may show: React
      // would otherwise commit it on its own schedule, possibly after the
      // timer, and the window's first frame would be the bare dim layer.
      flushSync(() => setPicture(loaded));
      // A drag the user began on the frozen picture and still holds stays
      // the curtain's to its release (the window's showing waits for it):
      // its release never waits for this window's first frame.
      window.setTimeout(() => {
        if (mounted) showCurrentWindow().catch(ignore);
      }, 0);
    });

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') abandon();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => {
      mounted = false;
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
      {picture && <Background key={pixelRatio} image={picture.image} />}
      <div key={pixelRatio} className="capture-dim" />
      {rect ? (
        <div
          className="capture-selection"
          style={{
            left: rect.x,
            top: rect.y,
            width: rect.width,
            height: rect.height,
            backgroundImage: payload ? cssUrl(payload.imageUrl) : undefined,
            backgroundSize: `${window.innerWidth}px ${window.innerHeight}px`,
            backgroundPosition: `${-rect.x}px ${-rect.y}px`,
          }}
        >
          <span className="selection-size">{sizeLabel(rect)}</span>
        </div>
      ) : (
        <div className="capture-hint">{kOverlayHint}</div>
      )}
    </div>
  );
}
