import { StrictMode } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { installKivoStub, type StubControl } from '../../../test-support/stub-native.js';
import { kOverlayHint, OverlayView } from './OverlayView';

let stub: StubControl;

beforeAll(() => {
  stub = installKivoStub({ label: 'overlay' });
});

beforeEach(() => {
  stub.setReply('submit_selection', { ok: true, value: null });
  stub.clearCalls();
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

describe('showing the window', () => {
  // The window paints the frozen picture under the page: the page's first
  // frame needs no capture file and no decode, so it asks for its window at once.
  it('asks for its window once, at mount, with the dim and the hint and no picture', async () => {
    const { container } = render(
      <StrictMode>
        <OverlayView />
      </StrictMode>,
    );
    await waitFor(() => expect(cmds()).toContain('show_current_window'));
    await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(cmds()).toEqual(['show_current_window']);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.capture-dim')).not.toBeNull();
    expect(screen.getByText(kOverlayHint)).toBeTruthy();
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

  it('draws the box, open to the picture below, and a rounded size label while dragging', async () => {
    const { overlay } = await ready();
    fireEvent.pointerDown(overlay, { clientX: 20, clientY: 30 });
    fireEvent.pointerMove(overlay, { clientX: 30.5, clientY: 39.75 });
    const box = overlay.querySelector('.capture-selection') as HTMLElement;
    expect(box.style.left).toBe('20px');
    expect(box.style.top).toBe('30px');
    expect(box.style.width).toBe('10.5px');
    expect(box.style.height).toBe('9.75px');
    expect(box.style.backgroundImage).toBe('');
    // The box's shadow dims the rest: a dim layer too would dim the box.
    expect(overlay.querySelector('.capture-dim')).toBeNull();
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
