import { act, fireEvent } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StubControl } from '../../../test-support/stub-native.js';
import { childClasses, installPanelStub, openPanel, resetStub, settle } from './panelTestKit';

let stub: StubControl;

beforeAll(() => {
  stub = installPanelStub();
});

beforeEach(() => {
  resetStub(stub, 'ocr');
  stub.setReply('extract_text', { hold: true });
  stub.setReply('copy_text', { hold: true });
});

afterEach(() => {
  vi.useRealTimers();
});

const actionButtons = () =>
  [...document.querySelectorAll('.ocr-actions button')].map((button) => [
    button.className,
    button.textContent,
    (button as HTMLButtonElement).disabled,
    button.querySelector('svg')?.classList[1],
  ]);
const mainButton = () => document.querySelector('.primary-wide') as HTMLButtonElement;
const copyButton = () => document.querySelector('.ocr-copy-button') as HTMLButtonElement;
const resultText = () => document.querySelector('.ocr-result pre')?.textContent ?? null;
const notice = () => document.querySelector('.failure-notice') as HTMLElement | null;

function heldExtraction() {
  const ids = stub.heldIds('extract_text');
  return ids[ids.length - 1];
}

function answerExtraction(text: string) {
  act(() => stub.resolve(heldExtraction(), text));
}

function refuseExtraction(error: unknown) {
  act(() => stub.reject(heldExtraction(), error));
}

describe('text extraction', () => {
  it('extracts on a press, shows the text and offers copying and extracting again', async () => {
    const { panel } = await openPanel(stub);
    expect(stub.calls('extract_text')).toHaveLength(0);
    expect(actionButtons()).toEqual([['primary-wide', '提取文字', false, 'lucide-scan-text']]);

    fireEvent.click(mainButton());
    fireEvent.click(mainButton());
    const calls = stub.calls('extract_text');
    expect(calls).toHaveLength(1);
    expect(calls[0].args.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(actionButtons()).toEqual([['primary-wide', '提取中', true, 'lucide-loader-circle']]);
    expect(mainButton().querySelector('svg')?.classList.contains('ocr-loading-icon')).toBe(true);

    answerExtraction('第一行\n  第二行');
    await settle();
    expect(childClasses(panel)).toEqual([
      'panel-header',
      'capture-preview',
      'ocr-result',
      'ocr-actions',
    ]);
    expect(panel.querySelector('.ocr-result')?.getAttribute('aria-live')).toBe('polite');
    expect(resultText()).toBe('第一行\n  第二行');
    expect(actionButtons()).toEqual([
      ['ocr-copy-button', '复制文字', false, 'lucide-copy'],
      ['primary-wide', '重新提取', false, 'lucide-scan-text'],
    ]);

    // Each press extracts under a new id; the old text stays until the new one arrives.
    fireEvent.click(mainButton());
    const again = stub.calls('extract_text');
    expect(again).toHaveLength(2);
    expect(again[1].args.requestId).not.toBe(again[0].args.requestId);
    expect(resultText()).toBe('第一行\n  第二行');
    answerExtraction('新的文字');
    await settle();
    expect(resultText()).toBe('新的文字');
  });

  it('copies the text and confirms for 1.2 s; a press meanwhile does nothing', async () => {
    await openPanel(stub);
    fireEvent.click(mainButton());
    answerExtraction('要复制的字');
    await settle();

    vi.useFakeTimers();
    fireEvent.click(copyButton());
    expect(stub.calls('copy_text').map((call) => call.args)).toEqual([{ text: '要复制的字' }]);
    await act(async () => stub.resolve(stub.heldIds('copy_text')[0], null));
    expect(actionButtons()[0]).toEqual(['ocr-copy-button', '已复制', false, 'lucide-check']);
    act(() => vi.advanceTimersByTime(600));
    fireEvent.click(copyButton());
    expect(stub.calls('copy_text')).toHaveLength(1);
    act(() => vi.advanceTimersByTime(599));
    expect(copyButton().textContent).toBe('已复制');
    act(() => vi.advanceTimersByTime(1));
    expect(copyButton().textContent).toBe('复制文字');
  });

  it('a new extraction clears the notice and the confirmation at once', async () => {
    await openPanel(stub);
    fireEvent.click(mainButton());
    answerExtraction('字');
    await settle();
    fireEvent.click(copyButton());
    await act(async () => stub.resolve(stub.heldIds('copy_text')[0], null));
    expect(copyButton().textContent).toBe('已复制');
    fireEvent.click(mainButton());
    expect(copyButton().textContent).toBe('复制文字');
    refuseExtraction({ message: '请求超时，请稍后重试。', kind: 'provider_timeout' });
    await settle();
    expect(notice()?.textContent).toBe('文字提取超时本次处理时间过长，请再试一次。');
    fireEvent.click(mainButton());
    expect(notice()).toBeNull();
  });

  it('a failed copy shows the copy notice and leaves extracting again', async () => {
    await openPanel(stub);
    fireEvent.click(mainButton());
    answerExtraction('字');
    await settle();
    fireEvent.click(copyButton());
    await act(async () => stub.reject(stub.heldIds('copy_text')[0], 'clipboard busy: 网络'));
    expect(notice()?.textContent).toBe('复制失败系统剪贴板暂时不可用，请再试一次。');
    expect(notice()?.querySelector('button')).toBeNull();
    expect(actionButtons()).toEqual([
      ['ocr-copy-button', '复制文字', false, 'lucide-copy'],
      ['primary-wide', '重新提取', false, 'lucide-scan-text'],
    ]);
    // Copying again clears the notice first.
    fireEvent.click(copyButton());
    expect(notice()).toBeNull();
  });
});

describe('extraction failures', () => {
  it.each<[string, unknown, string, string, string, boolean]>([
    [
      'retry',
      { message: '暂时无法连接 Kivo，请检查网络后重试。', kind: 'network_error' },
      '网络连接不可用检查网络后重新提取。',
      '重试',
      'lucide-rotate-cw',
      false,
    ],
    [
      'login',
      { message: '登录已失效，请重新登录。', kind: 'unauthorized' },
      '登录已失效重新登录后会回到这张截图。',
      '重新登录',
      'lucide-log-in',
      false,
    ],
    [
      'recapture (no text)',
      { message: '没有识别到文字。', kind: 'empty_response' },
      '没有识别到文字换一个更清晰、范围更集中的截图再试。',
      '重新截图',
      'lucide-camera',
      true,
    ],
  ])(
    '%s: the notice has no button and the main button carries the action',
    async (_name, error, text, label, icon, neutral) => {
      await openPanel(stub);
      fireEvent.click(mainButton());
      refuseExtraction(error);
      await settle();
      expect(notice()?.textContent).toBe(text);
      expect(notice()?.classList.contains('neutral')).toBe(neutral);
      expect(notice()?.querySelector('button')).toBeNull();
      expect(actionButtons()).toEqual([['primary-wide', label, false, icon]]);
    },
  );

  it.each<[string, string, Record<string, unknown>]>([
    ['unauthorized', 'open_login_for_action', { mode: 'ocr' }],
    ['invalid_image', 'start_capture', {}],
  ])(
    'the main button after %s calls %s; its refusal becomes an extraction notice',
    async (kind, cmd, args) => {
      stub.setReply(cmd, { ok: false, error: '请求过于频繁，请稍后重试。' });
      await openPanel(stub);
      fireEvent.click(mainButton());
      refuseExtraction({ message: 'x', kind });
      await settle();
      fireEvent.click(mainButton());
      expect(stub.calls(cmd).map((call) => call.args)).toEqual([args]);
      expect(stub.calls('extract_text')).toHaveLength(1);
      await settle();
      expect(notice()?.textContent).toBe('请求太频繁稍等片刻后再提取。');
      expect(mainButton().textContent).toBe('重试');
    },
  );

  it('a failure without an action keeps the earlier text, or leaves no main button', async () => {
    const first = await openPanel(stub);
    fireEvent.click(mainButton());
    refuseExtraction({ message: 'quota', kind: 'quota_exceeded' });
    await settle();
    expect(notice()?.textContent).toBe(
      'OCR 额度不足当前账号暂无可用额度，请在 Kivo 中检查套餐或额度。',
    );
    expect(actionButtons()).toEqual([]);
    first.unmount();

    resetStub(stub, 'ocr');
    stub.setReply('extract_text', { hold: true });
    await openPanel(stub);
    fireEvent.click(mainButton());
    answerExtraction('早先的字');
    await settle();
    fireEvent.click(mainButton());
    refuseExtraction({ message: '已取消提取文字。', kind: 'cancelled' });
    await settle();
    expect(notice()?.textContent).toBe('已停止提取可以随时重新提取。');
    expect(resultText()).toBe('早先的字');
    expect(mainButton().textContent).toBe('重新提取');
    fireEvent.click(mainButton());
    expect(stub.calls('extract_text')).toHaveLength(3);
  });
});
