// One wrapper per native command. Views call these and never name a command
// themselves. A wrapper passes every result and every rejection on unchanged,
// except that the payload wrappers hand the views an asset address in place of
// the file path, and that wrappers of commands whose result the views do not use
// resolve with nothing.

import { channel, invoke, toAssetUrl } from './native';
import type {
  ActionMode,
  ActionPanelPayload,
  AiStreamEvent,
  AskAiRequest,
  AuthState,
  CapturePayload,
  KnowledgeBaseItem,
  PageActionPanelPayload,
  PageCapturePayload,
  SelectionRequest,
  SmsCodeReply,
} from './types';

function done(): void {}

/** Runs a command and drops its result. */
function run(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  return invoke(cmd, args).then(done);
}

export function getCapturePayload(): Promise<PageCapturePayload> {
  return invoke<CapturePayload>('get_capture_payload', {}).then((payload) => ({
    imageUrl: toAssetUrl(payload.imagePath),
    imageWidth: payload.imageWidth,
    imageHeight: payload.imageHeight,
  }));
}

export function submitSelection(request: SelectionRequest): Promise<void> {
  return run('submit_selection', { request });
}

export function cancelCapture(): Promise<void> {
  return run('cancel_capture');
}

export function getActionPanelPayload(mode: ActionMode): Promise<PageActionPanelPayload> {
  return invoke<ActionPanelPayload>('get_action_panel_payload', { mode }).then((payload) => ({
    imageUrl: toAssetUrl(payload.imagePath),
    imageWidth: payload.imageWidth,
    imageHeight: payload.imageHeight,
    mode: payload.mode,
  }));
}

export function openActionPanel(mode: ActionMode): Promise<void> {
  return run('open_action_panel', { mode });
}

export function openLoginForAction(mode: ActionMode): Promise<void> {
  return run('open_login_for_action', { mode });
}

export function copyCapture(): Promise<void> {
  return run('copy_capture');
}

export function copyText(text: string): Promise<void> {
  return run('copy_text', { text });
}

export function closeCaptureFlow(): Promise<void> {
  return run('close_capture_flow');
}

export function startCapture(): Promise<void> {
  return run('start_capture');
}

export function getAuthState(): Promise<AuthState> {
  return invoke<AuthState>('get_auth_state', {});
}

export function loginWithPhonePassword(phone: string, password: string): Promise<AuthState> {
  return invoke<AuthState>('login_with_phone_password', { phone, password });
}

export function sendSmsCode(phone: string): Promise<SmsCodeReply> {
  return invoke<SmsCodeReply>('send_sms_code', { phone });
}

export function loginWithSmsCode(phone: string, code: string): Promise<AuthState> {
  return invoke<AuthState>('login_with_sms_code', { phone, code });
}

export function logout(): Promise<AuthState> {
  return invoke<AuthState>('logout', {});
}

export function resizeSettingsWindow(height: number): Promise<void> {
  return run('resize_settings_window', { height });
}

export function closeCurrentWindow(): Promise<void> {
  return run('close_current_window');
}

/** The text of a failed capture this window did not start, once; null when there is none. */
export function takeCaptureFailure(): Promise<string | null> {
  return invoke<string | null>('take_capture_failure').then((text) =>
    typeof text === 'string' && text ? text : null,
  );
}

export function showCurrentWindow(): Promise<void> {
  return run('show_current_window');
}

export function returnToToolbar(): Promise<void> {
  return run('return_to_toolbar');
}

export function resizeActionPanel(height: number): Promise<void> {
  return run('resize_action_panel', { height });
}

export function listKnowledgeBases(): Promise<KnowledgeBaseItem[]> {
  return invoke<KnowledgeBaseItem[]>('list_knowledge_bases', {});
}

/** Streams the answer to `handler` through a fresh channel; each message arrives once, in order. */
export function askAi(
  request: AskAiRequest,
  handler: (event: AiStreamEvent) => void,
): Promise<void> {
  const onEvent = channel<AiStreamEvent>(handler);
  return run('ask_ai', { request, onEvent });
}

/** Without an id, cancels whatever AI request is running. */
export function cancelAiRequest(requestId?: string | null): Promise<void> {
  return run('cancel_ai_request', { requestId: requestId ?? null });
}

/** Rejects with an `AiError` object, not a string. */
export function extractText(requestId: string): Promise<string> {
  return invoke<string>('extract_text', { requestId });
}

/** The program's version text. */
export function getAppVersion(): Promise<string> {
  return invoke<string>('shell:app.version', {});
}
