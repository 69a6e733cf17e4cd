import { beforeAll, describe, expect, it } from 'vitest';
import { installKivoStub, type StubControl } from '../../test-support/stub-native.js';
import * as commands from './commands';

let stub: StubControl;

beforeAll(() => {
  stub = installKivoStub({ label: 'action', assetBase: 'asset://localhost' });
});

async function lastCall(cmd: string, run: () => Promise<unknown>, reply: unknown) {
  stub.setReply(cmd, { ok: true, value: reply });
  stub.clearCalls();
  const result = await run();
  const calls = stub.calls();
  expect(calls).toHaveLength(1);
  return { call: calls[0], result };
}

const user = {
  id: 'u1',
  email: null,
  phone: '13800000000',
  displayName: '小明',
  role: null,
  organizationId: null,
  plan: 'free',
  billingStatus: null,
  membershipExpiresAt: null,
};
const signedIn = { loggedIn: true, user };

describe('command wrappers', () => {
  const request = {
    x: 1.5,
    y: 2,
    width: 30.25,
    height: 40,
    viewportWidth: 1280,
    viewportHeight: 720,
  };
  const ask = {
    requestId: 'r',
    conversationId: 'c',
    messages: [{ role: 'user' as const, content: '?' }],
    knowledgeBaseIds: [],
  };
  const kb = [{ id: 'k', name: 'n', status: 'ready', documentCount: 2, available: true }];

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown, unknown]>([
    [
      'submitSelection',
      () => commands.submitSelection(request),
      'submit_selection',
      { request },
      'ignored',
      undefined,
    ],
    ['cancelCapture', () => commands.cancelCapture(), 'cancel_capture', {}, null, undefined],
    [
      'openActionPanel',
      () => commands.openActionPanel('ocr'),
      'open_action_panel',
      { mode: 'ocr' },
      null,
      undefined,
    ],
    [
      'openLoginForAction',
      () => commands.openLoginForAction('ask'),
      'open_login_for_action',
      { mode: 'ask' },
      null,
      undefined,
    ],
    ['copyCapture', () => commands.copyCapture(), 'copy_capture', {}, null, undefined],
    ['copyText', () => commands.copyText('文字'), 'copy_text', { text: '文字' }, null, undefined],
    [
      'closeCaptureFlow',
      () => commands.closeCaptureFlow(),
      'close_capture_flow',
      {},
      null,
      undefined,
    ],
    ['startCapture', () => commands.startCapture(), 'start_capture', {}, null, undefined],
    ['getAuthState', () => commands.getAuthState(), 'get_auth_state', {}, signedIn, signedIn],
    [
      'loginWithPhonePassword',
      () => commands.loginWithPhonePassword('138', ' pw '),
      'login_with_phone_password',
      { phone: '138', password: ' pw ' },
      signedIn,
      signedIn,
    ],
    [
      'sendSmsCode',
      () => commands.sendSmsCode('138'),
      'send_sms_code',
      { phone: '138' },
      { resendAfterSeconds: 60 },
      { resendAfterSeconds: 60 },
    ],
    [
      'loginWithSmsCode',
      () => commands.loginWithSmsCode('138', '123456'),
      'login_with_sms_code',
      { phone: '138', code: '123456' },
      signedIn,
      signedIn,
    ],
    [
      'logout',
      () => commands.logout(),
      'logout',
      {},
      { loggedIn: false, user: null },
      { loggedIn: false, user: null },
    ],
    [
      'resizeSettingsWindow',
      () => commands.resizeSettingsWindow(248),
      'resize_settings_window',
      { height: 248 },
      null,
      undefined,
    ],
    [
      'closeCurrentWindow',
      () => commands.closeCurrentWindow(),
      'close_current_window',
      {},
      null,
      undefined,
    ],
    [
      'showCurrentWindow',
      () => commands.showCurrentWindow(),
      'show_current_window',
      {},
      null,
      undefined,
    ],
    ['returnToToolbar', () => commands.returnToToolbar(), 'return_to_toolbar', {}, null, undefined],
    [
      'resizeActionPanel',
      () => commands.resizeActionPanel(412.5),
      'resize_action_panel',
      { height: 412.5 },
      null,
      undefined,
    ],
    ['listKnowledgeBases', () => commands.listKnowledgeBases(), 'list_knowledge_bases', {}, kb, kb],
    [
      'cancelAiRequest with an id',
      () => commands.cancelAiRequest('r1'),
      'cancel_ai_request',
      { requestId: 'r1' },
      null,
      undefined,
    ],
    [
      'cancelAiRequest without an id',
      () => commands.cancelAiRequest(),
      'cancel_ai_request',
      { requestId: null },
      null,
      undefined,
    ],
    [
      'extractText',
      () => commands.extractText('r2'),
      'extract_text',
      { requestId: 'r2' },
      '识别的文字',
      '识别的文字',
    ],
    ['getAppVersion', () => commands.getAppVersion(), 'shell:app.version', {}, '0.1.0', '0.1.0'],
  ])('%s', async (_name, run, cmd, args, reply, expected) => {
    const { call, result } = await lastCall(cmd, run, reply);
    expect(call.cmd).toBe(cmd);
    expect(call.args).toEqual(args);
    expect(result).toEqual(expected);
  });

  it('askAi passes the request unchanged with a fresh channel over the handler', async () => {
    const events = [
      { type: 'delta', requestId: 'r', text: '你' },
      { type: 'delta', requestId: 'r', text: '好' },
      { type: 'done', requestId: 'r' },
    ];
    stub.setReply('ask_ai', { stream: events, order: [1, 2, 0], ok: true, value: null });
    stub.clearCalls();
    const seen: unknown[] = [];
    await expect(commands.askAi(ask, (e) => seen.push(e))).resolves.toBeUndefined();
    await commands.askAi(ask, () => {});
    const [first, second] = stub.calls('ask_ai');
    expect(first.args.request).toEqual(ask);
    expect(Object.keys(first.args)).toEqual(['request', 'onEvent']);
    expect(first.args.onEvent).toEqual({ __kivoChannel: expect.any(Number) });
    expect(stub.channelOf(second)).not.toBe(stub.channelOf(first));
    expect(seen).toEqual(events);
  });

  it.each([
    ['getCapturePayload', () => commands.getCapturePayload(), 'get_capture_payload', {}, {}],
    [
      'getActionPanelPayload',
      () => commands.getActionPanelPayload('ocr'),
      'get_action_panel_payload',
      { mode: 'ocr' },
      { mode: 'ocr' },
    ],
  ])('%s hands over an asset address, never the path', async (_name, run, cmd, args, extra) => {
    const path = '/home/u/.cache/com.kivo.rulo/captures/selection-1 2.png';
    const { call, result } = await lastCall(cmd, run, {
      imagePath: path,
      imageWidth: 640,
      imageHeight: 360,
      ...extra,
    });
    expect(call.cmd).toBe(cmd);
    expect(call.args).toEqual(args);
    expect(result).toEqual({
      imageUrl: `asset://localhost/${encodeURIComponent(path)}`,
      imageWidth: 640,
      imageHeight: 360,
      ...extra,
    });
    expect(result).not.toHaveProperty('imagePath');
  });

  it.each([
    [
      'a message string',
      () => commands.openActionPanel('ask'),
      'open_action_panel',
      '不支持的操作模式。',
    ],
    [
      'an AiError object',
      () => commands.extractText('r'),
      'extract_text',
      { message: '已取消提取文字。', kind: 'cancelled' },
    ],
    [
      'a failed payload',
      () => commands.getCapturePayload(),
      'get_capture_payload',
      '当前没有截图。',
    ],
    ['a failed question', () => commands.askAi(ask, () => {}), 'ask_ai', '请求标识无效。'],
  ])('passes %s rejection on unchanged', async (_name, run, cmd, error) => {
    stub.setReply(cmd, { ok: false, error });
    await expect(run()).rejects.toEqual(error);
  });
});
