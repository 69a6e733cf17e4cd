import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { installKivoStub, type StubControl } from '../../../test-support/stub-native.js';
import { kToolbarShownEvent, ToolbarView } from './ToolbarView';

let stub: StubControl;

beforeAll(() => {
  stub = installKivoStub({ label: 'toolbar' });
});

beforeEach(() => {
  for (const cmd of [
    'open_action_panel',
    'copy_capture',
    'close_capture_flow',
    'shell:event.listen',
  ]) {
    stub.setReply(cmd, undefined as never);
  }
  stub.clearCalls();
});

async function mounted() {
  const view = render(<ToolbarView />);
  await waitFor(() => expect(stub.listeners(kToolbarShownEvent)).toHaveLength(1));
  const strip = () => screen.getByRole('toolbar', { name: '截图操作' });
  const buttons = () => Array.from(strip().querySelectorAll('button'));
  return { ...view, strip, buttons };
}

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));

describe('toolbar', () => {
  it('renders the four buttons in order', async () => {
    const { buttons, strip, unmount } = await mounted();
    expect(
      buttons().map((b) => [
        b.className,
        b.textContent,
        b.getAttribute('aria-label'),
        b.title,
        b.type,
      ]),
    ).toEqual([
      ['toolbar-action primary', '问 AI', null, '', 'button'],
      ['toolbar-action', '提取文字', null, '', 'button'],
      ['toolbar-icon', '', '复制截图', '复制截图', 'button'],
      ['toolbar-icon', '', '关闭', '关闭', 'button'],
    ]);
    expect(buttons().every((b) => b.querySelector('svg'))).toBe(true);
    expect(strip().getAttribute('aria-busy')).toBe('false');
    unmount();
  });

  it.each([
    [0, 'open_action_panel', { mode: 'ask' }],
    [1, 'open_action_panel', { mode: 'ocr' }],
    [2, 'copy_capture', {}],
  ])('button %i holds the busy slot for %s', async (index, cmd, args) => {
    stub.setReply(cmd, { hold: true });
    const { buttons, strip, unmount } = await mounted();
    fireEvent.click(buttons()[index]);
    fireEvent.click(buttons()[index]);
    expect(stub.calls(cmd).map((c) => c.args)).toEqual([args]);
    expect(strip().getAttribute('aria-busy')).toBe('true');
    expect(buttons().map((b) => b.disabled)).toEqual([true, true, true, true]);

    // A rejection frees the slot like a success, and shows nothing.
    await act(async () => stub.reject(stub.heldIds(cmd)[0], '请先登录 Kivo。'));
    await settle();
    expect(strip().getAttribute('aria-busy')).toBe('false');
    expect(buttons().map((b) => b.disabled)).toEqual([false, false, false, false]);
    expect(strip().textContent).toBe('问 AI提取文字');
    unmount();
  });

  it('closes without the slot and may close again at once', async () => {
    stub.setReply('close_capture_flow', { hold: true });
    const { buttons, strip, unmount } = await mounted();
    fireEvent.click(buttons()[3]);
    expect(strip().getAttribute('aria-busy')).toBe('false');
    fireEvent.click(buttons()[3]);
    expect(stub.calls('close_capture_flow')).toHaveLength(2);
    unmount();
  });

  it('rebuilds the strip on every toolbar-shown event, keeping the slot', async () => {
    stub.setReply('copy_capture', { hold: true });
    const { strip, buttons, unmount } = await mounted();
    const first = strip();
    act(() => stub.emit(kToolbarShownEvent, { ignored: true }));
    const second = strip();
    expect(second).not.toBe(first);
    fireEvent.click(buttons()[2]);
    act(() => stub.emit(kToolbarShownEvent));
    expect(strip()).not.toBe(second);
    expect(strip().getAttribute('aria-busy')).toBe('true');
    expect(buttons().every((b) => b.disabled)).toBe(true);
    unmount();
  });

  it('ends the subscription at unmount, also when it is established only afterwards', async () => {
    const { unmount } = await mounted();
    unmount();
    await waitFor(() => expect(stub.calls('shell:event.unlisten')).toHaveLength(1));

    stub.setReply('shell:event.listen', { hold: true });
    stub.clearCalls();
    const late = render(<ToolbarView />);
    late.unmount();
    const [id] = stub.heldIds('shell:event.listen');
    stub.resolve(id, 77);
    await waitFor(() =>
      expect(stub.calls('shell:event.unlisten').map((c) => c.args)).toEqual([
        { event: kToolbarShownEvent, listener: 77 },
      ]),
    );
  });
});
