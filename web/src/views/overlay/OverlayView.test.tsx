import { StrictMode } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installKivoStub, type StubControl } from '../../../test-support/stub-native.js';
import { kOverlayHint, OverlayView } from './OverlayView';

const kPath = '/cache/com.kivo.rulo/captures/capture-1.png';
const kUrl = `asset://localhost/${encodeURIComponent(kPath)}`;

// jsdom does not load pictures; this one, a real image element, loads, or
// fails for addresses containing "broken".
type FakePicture = HTMLImageElement & { finish(): void };
class FakeImage {
  static made: FakePicture[] = [];
  static hold = false;
  // Decoding ahead resolves at once unless a test holds it.
  static decoding: { promise: Promise<void>; settle: (ok: boolean) => void } | null = null;
  constructor() {
    const image = document.createElement('img') as FakePicture;
    let address = '';
    Object.defineProperty(image, 'src', {
      get: () => address,
      set: (value: string) => {
        address = value;
        image.setAttribute('src', value);
        if (FakeImage.hold) return;
        setTimeout(() =>
          image.dispatchEvent(new Event(value.includes('broken') ? 'error' : 'load')),
        );
      },
    });
    image.decode = () => FakeImage.decoding?.promise ?? Promise.resolve();
    image.finish = () => image.dispatchEvent(new Event('load'));
    FakeImage.made.push(image);
    return image;
  }
}

function holdDecoding() {
  let settle: (ok: boolean) => void = () => {};
  const promise = new Promise<void>((resolve, reject) => {
    settle = (ok) => (ok ? resolve() : reject(new Error('EncodingError')));
  });
  FakeImage.decoding = { promise, settle };
  return settle;
}

let stub: StubControl;

beforeAll(() => {
  stub = installKivoStub({ label: 'overlay' });
});

beforeEach(() => {
  FakeImage.made = [];
  FakeImage.hold = false;
  FakeImage.decoding = null;
  vi.stubGlobal('Image', FakeImage);
  stub.setReply('get_capture_payload', {
    ok: true,
    value: { imagePath: kPath, imageWidth: 1920, imageHeight: 1080 },
  });
  stub.setReply('submit_selection', { ok: true, value: null });
  stub.clearCalls();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

// The program's commands the view sent, in order (its event subscription aside).
const cmds = () =>
  stub
    .calls()
    .map((c) => c.cmd)
    .filter((cmd) => !cmd.startsWith('shell:event.'));

async function ready() {
  const view = render(<OverlayView />);
  await waitFor(() => expect(cmds()).toContain('show_current_window'));
  return { ...view, overlay: view.container.querySelector('.capture-overlay') as HTMLElement };
}

function drag(overlay: HTMLElement, from: [number, number], to: [number, number]) {
  fireEvent.pointerDown(overlay, { clientX: from[0], clientY: from[1], pointerId: 1 });
  fireEvent.pointerMove(overlay, { clientX: to[0], clientY: to[1], pointerId: 1 });
  fireEvent.pointerUp(overlay, { clientX: to[0], clientY: to[1], pointerId: 1 });
}

describe('loading the picture', () => {
  it('asks for the payload once, loads the picture, shows it, then shows the window', async () => {
    const { container } = await ready();
    expect(cmds()).toEqual(['get_capture_payload', 'show_current_window']);
    expect(FakeImage.made.map((i) => i.src)).toEqual([kUrl]);
    const background = container.querySelector('img.capture-background') as HTMLImageElement;
    // The image that loaded is the one shown: a second one would load it again.
    expect(background).toBe(FakeImage.made[0]);
    expect(background.getAttribute('src')).toBe(kUrl);
    expect(background.getAttribute('alt')).toBe('');
    expect(background.getAttribute('draggable')).toBe('false');
    expect(background.getAttribute('decoding')).toBe('sync');
    expect(screen.getByText(kOverlayHint)).toBeTruthy();
  });

  it.each([
    ['is decoded', true],
    ['cannot be decoded ahead', false],
  ])('shows the window only once the loaded picture %s', async (_name, decodes) => {
    const settle = holdDecoding();
    const { container } = render(<OverlayView />);
    await waitFor(() => expect(FakeImage.made).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(cmds()).toEqual(['get_capture_payload']);
    expect(container.querySelector('.capture-background')).toBeNull();
    settle(decodes);
    await waitFor(() =>
      expect(cmds()).toEqual(['get_capture_payload', 'show_current_window']),
    );
    expect(container.querySelector('img.capture-background')?.getAttribute('src')).toBe(kUrl);
  });

  it('has the picture in the document before it asks for its window', async () => {
    const settle = holdDecoding();
    render(<OverlayView />);
    await waitFor(() => expect(FakeImage.made).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 5)));
    // The view's own zero-delay timer is the one that asks for the window.
    const pictureWhenTimed: boolean[] = [];
    const realTimeout = window.setTimeout.bind(window);
    vi.spyOn(window, 'setTimeout').mockImplementation(((...args: Parameters<typeof setTimeout>) => {
      if (!args[1])
        pictureWhenTimed.push(document.querySelector('img.capture-background') !== null);
      return realTimeout(...args);
    }) as typeof setTimeout);
    settle(true);
    await waitFor(() => expect(cmds()).toContain('show_current_window'));
    expect(pictureWhenTimed[0]).toBe(true);
  });

  it.each([
    [
      'the payload is refused',
      () => stub.setReply('get_capture_payload', { ok: false, error: '当前没有截图。' }),
    ],
    [
      'the picture does not load',
      () =>
        stub.setReply('get_capture_payload', {
          ok: true,
          value: { imagePath: '/broken.png', imageWidth: 1, imageHeight: 1 },
        }),
    ],
  ])('cancels the capture when %s, without showing the window', async (_name, script) => {
    script();
    const { container } = render(<OverlayView />);
    await waitFor(() => expect(cmds()).toContain('cancel_capture'));
    expect(cmds()).not.toContain('show_current_window');
    expect(container.querySelector('.capture-background')).toBeNull();
  });

  // React's development build mounts every effect twice; the native side must
  // still see each mount command once, whichever way the load ends.
  it.each([
    ['loads', kPath, ['get_capture_payload', 'show_current_window']],
    ['fails', '/broken.png', ['get_capture_payload', 'cancel_capture']],
  ])(
    'under the double mount of strict mode, when the picture %s',
    async (_name, path, expected) => {
      stub.setReply('get_capture_payload', {
        ok: true,
        value: { imagePath: path, imageWidth: 1, imageHeight: 1 },
      });
      const { container } = render(
        <StrictMode>
          <OverlayView />
        </StrictMode>,
      );
      await waitFor(() => expect(cmds()).toHaveLength(expected.length));
      await act(() => new Promise((r) => setTimeout(r, 5)));
      expect(cmds()).toEqual(expected);
      expect(FakeImage.made).toHaveLength(1);
      expect(container.querySelector('.capture-background') !== null).toBe(path === kPath);
    },
  );

  it('ignores a picture that loads after the view is gone', async () => {
    FakeImage.hold = true;
    const { unmount } = render(<OverlayView />);
    await waitFor(() => expect(FakeImage.made).toHaveLength(1));
    unmount();
    FakeImage.made[0].finish();
    await new Promise((r) => setTimeout(r, 5));
    expect(cmds()).toEqual(['get_capture_payload']);
  });
});

describe('selecting', () => {
  it.each([
    ['top-left to bottom-right', [100.25, 50.5], [300.75, 250]],
    ['bottom-right to top-left', [300.75, 250], [100.25, 50.5]],
  ] as const)('sends the unrounded rectangle and window size (%s)', async (_name, from, to) => {
    const { overlay } = await ready();
    drag(overlay, [...from], [...to]);
    await waitFor(() => expect(stub.calls('submit_selection')).toHaveLength(1));
    const { request } = stub.calls('submit_selection')[0].args as {
      request: Record<string, number>;
    };
    expect(Object.keys(request)).toEqual([
      'x',
      'y',
      'width',
      'height',
      'viewportWidth',
      'viewportHeight',
    ]);
    expect(request).toEqual({
      x: 100.25,
      y: 50.5,
      width: 200.5,
      height: 199.5,
      viewportWidth: window.innerWidth,
      viewportHeight: window.innerHeight,
    });
  });

  it.each([
    ['a click without movement', [40, 40], [40, 40]],
    ['a drag 7.5 pixels wide', [40, 40], [47.5, 340]],
  ] as const)('discards %s and shows the hint again', async (_name, from, to) => {
    const { overlay } = await ready();
    drag(overlay, [...from], [...to]);
    expect(screen.getByText(kOverlayHint)).toBeTruthy();
    expect(overlay.querySelector('.capture-selection')).toBeNull();
    await new Promise((r) => setTimeout(r, 5));
    expect(cmds()).not.toContain('submit_selection');
  });

  it('sends a drag of exactly 8 × 8', async () => {
    const { overlay } = await ready();
    drag(overlay, [10, 10], [18, 18]);
    await waitFor(() => expect(stub.calls('submit_selection')).toHaveLength(1));
  });

  it('draws the box with the undimmed picture and a rounded size label while dragging', async () => {
    const { overlay } = await ready();
    fireEvent.pointerDown(overlay, { clientX: 20, clientY: 30 });
    fireEvent.pointerMove(overlay, { clientX: 30.5, clientY: 39.75 });
    const box = overlay.querySelector('.capture-selection') as HTMLElement;
    expect(box.style.left).toBe('20px');
    expect(box.style.top).toBe('30px');
    expect(box.style.width).toBe('10.5px');
    expect(box.style.height).toBe('9.75px');
    expect(box.style.backgroundImage).toContain(kUrl);
    expect(box.style.backgroundPosition).toBe('-20px -30px');
    expect(box.style.backgroundSize).toBe(`${window.innerWidth}px ${window.innerHeight}px`);
    expect(box.textContent).toBe('11 × 10');
    expect(screen.queryByText(kOverlayHint)).toBeNull();
  });

  it('after a refused submission keeps the box, follows the pointer, and submits the next drag', async () => {
    stub.setReply('submit_selection', [
      { ok: false, error: '选区无效。' },
      { ok: true, value: null },
    ]);
    const { overlay } = await ready();
    drag(overlay, [10, 10], [110, 110]);
    await waitFor(() => expect(stub.calls('submit_selection')).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 5)));
    const box = () => overlay.querySelector('.capture-selection') as HTMLElement;
    expect(box().style.width).toBe('100px');
    fireEvent.pointerMove(overlay, { clientX: 60, clientY: 70 });
    expect(box().style.width).toBe('50px');
    drag(overlay, [200, 200], [260, 280]);
    await waitFor(() => expect(stub.calls('submit_selection')).toHaveLength(2));
    expect(stub.calls('submit_selection')[1].args.request).toMatchObject({
      x: 200,
      y: 200,
      width: 60,
      height: 80,
    });
  });

  it('ignores the pointer while a submission is in flight, but Esc and the context menu still cancel', async () => {
    stub.setReply('submit_selection', { hold: true });
    const { overlay } = await ready();
    drag(overlay, [10, 10], [110, 110]);
    drag(overlay, [300, 300], [400, 400]);
    fireEvent.pointerMove(overlay, { clientX: 500, clientY: 500 });
    expect(stub.calls('submit_selection')).toHaveLength(1);
    expect((overlay.querySelector('.capture-selection') as HTMLElement).style.width).toBe('100px');

    fireEvent.keyDown(window, { key: 'Escape' });
    const menu = fireEvent.contextMenu(overlay);
    expect(menu).toBe(false); // default menu prevented
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(stub.calls('cancel_capture')).toHaveLength(2);
  });

  it('stops listening for Esc when unmounted', async () => {
    const { unmount } = await ready();
    unmount();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(stub.calls('cancel_capture')).toHaveLength(0);
  });
});
