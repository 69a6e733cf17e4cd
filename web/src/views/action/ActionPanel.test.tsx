import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { StubControl } from '../../../test-support/stub-native.js';
import {
  base,
  childClasses,
  installPanelStub,
  kImageUrl,
  lastQuestion,
  openPanel,
  questionInput,
  resetStub,
  settle,
  stream,
} from './panelTestKit';

let stub: StubControl;

beforeAll(() => {
  stub = installPanelStub();
});

const commands = () =>
  stub
    .calls()
    .map((call) => call.cmd)
    .filter((cmd) => !cmd.startsWith('shell:') && cmd !== 'resize_action_panel');

describe('frame', () => {
  it('opens in ask mode: one payload and one list request, the image, the input focused', async () => {
    resetStub(stub, 'ask');
    stub.setReply('get_action_panel_payload', { hold: true });
    const { panel } = await openPanel(stub);
    expect(commands()).toEqual(['get_action_panel_payload', 'list_knowledge_bases']);
    expect(stub.calls('get_action_panel_payload')[0].args).toEqual({ mode: 'ask' });
    expect(panel.tagName).toBe('MAIN');
    expect(childClasses(panel)).toEqual([
      'panel-header',
      'capture-preview',
      'suggestion-row',
      'knowledge-picker',
      'prompt-composer',
    ]);
    expect(document.activeElement).toBe(questionInput());

    const header = panel.querySelector('header.panel-header') as HTMLElement;
    const heading = header.querySelector('.panel-heading') as HTMLElement;
    const title = heading.querySelector('span') as HTMLElement;
    expect(title.textContent).toBe('问 AI');
    for (const element of [header, heading, title]) {
      expect(element.hasAttribute('data-kivo-drag-region')).toBe(true);
    }
    const back = screen.getByRole('button', { name: '返回' });
    const close = screen.getByRole('button', { name: '关闭' });
    expect([back.className, close.className]).toEqual(['panel-back', 'panel-close']);
    expect(back.parentElement).toBe(heading);
    expect(back.hasAttribute('data-kivo-drag-region')).toBe(false);

    // Spinner until the payload arrives, then the image at its own proportions.
    const preview = panel.querySelector('.capture-preview') as HTMLElement;
    expect(preview.className).toBe('capture-preview');
    expect(preview.querySelector('.preview-skeleton')).not.toBeNull();
    act(() =>
      stub.resolve(stub.heldIds('get_action_panel_payload')[0], {
        imagePath: '/cache/com.kivo.rulo/captures/selection-1.png',
        imageWidth: 640,
        imageHeight: 200,
        mode: 'ask',
      }),
    );
    await settle();
    expect(preview.className).toBe('capture-preview loaded');
    const image = screen.getByAltText<HTMLImageElement>('当前截图');
    expect([image.getAttribute('src'), image.width, image.height]).toEqual([kImageUrl, 640, 200]);
    expect(preview.querySelector('.preview-skeleton')).toBeNull();

    fireEvent.click(back);
    fireEvent.click(close);
    expect(commands().slice(2)).toEqual(['return_to_toolbar', 'close_capture_flow']);
  });

  it('opens in ocr mode with the extraction button and starts nothing by itself', async () => {
    resetStub(stub, 'ocr');
    const { panel } = await openPanel(stub);
    expect(commands()).toEqual(['get_action_panel_payload']);
    expect(stub.calls('get_action_panel_payload')[0].args).toEqual({ mode: 'ocr' });
    expect(childClasses(panel)).toEqual(['panel-header', 'capture-preview', 'ocr-actions']);
    expect(panel.querySelector('.panel-heading span')?.textContent).toBe('提取文字');
    expect(screen.getByRole('button', { name: '提取文字' }).className).toBe('primary-wide');
  });

  it('closes the capture flow when the payload is refused, and keeps the spinner', async () => {
    resetStub(stub, 'ask');
    stub.setReply('get_action_panel_payload', { ok: false, error: '当前没有截图。' });
    const { panel } = await openPanel(stub);
    expect(stub.calls('close_capture_flow')).toHaveLength(1);
    expect(panel.querySelector('.capture-preview .preview-skeleton')).not.toBeNull();
    expect(panel.querySelector('[role="alert"]')).toBeNull();
  });

  it('Esc closes an open knowledge menu first, then returns to the toolbar', async () => {
    resetStub(stub, 'ask');
    stub.setReply('list_knowledge_bases', { ok: true, value: [base('a', 'Alpha')] });
    await openPanel(stub);
    fireEvent.click(screen.getByRole('button', { name: '选择知识库' }));
    expect(screen.getByRole('listbox')).toBeTruthy();

    // Two presses before any re-render: the first closes only the menu.
    act(() => {
      fireEvent.keyDown(questionInput(), { key: 'Escape' });
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(stub.calls('return_to_toolbar')).toHaveLength(1);

    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(stub.calls('return_to_toolbar')).toHaveLength(2);
    expect(stub.calls('cancel_ai_request')).toHaveLength(0);
  });

  it('cancels a running question at teardown, and only then', async () => {
    resetStub(stub, 'ask');
    stub.setReply('ask_ai', { hold: true });
    const idle = await openPanel(stub);
    idle.unmount();
    expect(stub.calls('cancel_ai_request')).toHaveLength(0);

    const busy = await openPanel(stub);
    fireEvent.click(screen.getByRole('button', { name: '解释' }));
    const { request } = lastQuestion(stub);
    busy.unmount();
    expect(stub.calls('cancel_ai_request').map((call) => call.args)).toEqual([
      { requestId: request.requestId },
    ]);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(stub.calls('return_to_toolbar')).toHaveLength(0);
  });
});

describe('height requests', () => {
  // jsdom lays nothing out; this stand-in gives every element 10 px per element
  // it holds, stacked in document order, so any growth of the content shows.
  const descriptors = {
    offsetHeight: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight'),
    offsetTop: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetTop'),
  };
  const heightOf = (element: Element) => 10 * (1 + element.querySelectorAll('*').length);

  function fakeLayout() {
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return heightOf(this);
      },
    });
    Object.defineProperty(HTMLElement.prototype, 'offsetTop', {
      configurable: true,
      get(this: HTMLElement) {
        let top = 0;
        for (let at = this.previousElementSibling; at; at = at.previousElementSibling) {
          top += heightOf(at);
        }
        return top;
      },
    });
  }

  afterEach(() => {
    for (const [name, descriptor] of Object.entries(descriptors)) {
      if (descriptor) Object.defineProperty(HTMLElement.prototype, name, descriptor);
    }
  });

  const expectedHeight = (panel: HTMLElement) => {
    const last = panel.lastElementChild as HTMLElement;
    const bottom = last.offsetTop + last.offsetHeight + 10; // the composer's 10 px margin
    return Math.ceil((bottom + 2) / 2) * 2;
  };
  const sent = () => stub.calls('resize_action_panel').map((call) => call.args.height as number);

  it('follows the content: first render, image load, transcript and notice, not typing', async () => {
    fakeLayout();
    resetStub(stub, 'ask');
    stub.setReply('list_knowledge_bases', { hold: true });
    stub.setReply('ask_ai', { hold: true });
    const { panel } = await openPanel(stub);
    // jsdom applies no stylesheet, so the bottom margin is read from the element.
    (panel.lastElementChild as HTMLElement).style.marginBottom = '10px';
    await waitFor(() => expect(sent().length).toBeGreaterThan(0));
    const first = sent().length;
    expect(sent().every((height) => Number.isInteger(height) && height % 2 === 0)).toBe(true);

    // The loaded image measures at once, without waiting for a frame.
    const image = screen.getByAltText('当前截图');
    image.append(document.createElement('span'), document.createElement('span'));
    fireEvent.load(image);
    expect(sent()).toHaveLength(first + 1);
    expect(sent().at(-1)).toBe(expectedHeight(panel));

    // Typing changes no measured state: no new request even though the layout moved.
    panel.querySelector('.suggestion-row')?.append(document.createElement('span'));
    fireEvent.change(questionInput(), { target: { value: '这是什么？' } });
    await settle();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(sent()).toHaveLength(first + 1);

    // A question adds the transcript: measured on the next frame.
    fireEvent.submit(questionInput());
    await waitFor(() => expect(sent()).toHaveLength(first + 2));
    expect(sent().at(-1)).toBe(expectedHeight(panel));

    // A stream of pieces within one frame is measured once.
    const question = lastQuestion(stub);
    stream(stub, question, [
      { type: 'delta', text: '第一段' },
      { type: 'delta', text: '\n\n第二段' },
      { type: 'delta', text: '\n\n- 要点' },
    ]);
    await waitFor(() => expect(sent()).toHaveLength(first + 3));
    expect(sent().at(-1)).toBe(expectedHeight(panel));

    // An error swaps the transcript for the notice; the last request matches the new layout.
    stream(stub, question, [{ type: 'error', message: '请求超时，请稍后重试。' }], { first: 3 });
    expect(panel.querySelector('.chat-transcript')).toBeNull();
    expect(panel.querySelector('.failure-notice')).not.toBeNull();
    await waitFor(() => expect(sent().at(-1)).toBe(expectedHeight(panel)));
  });
});
