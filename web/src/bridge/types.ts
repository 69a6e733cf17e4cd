// Records exchanged with the native side, in the JSON forms it reads and writes.
// Every view imports its types from here so that one change of a record shows up
// everywhere it is used.

/** The window labels; every window loads the same page and picks its view by label. */
export type WindowLabel = 'overlay' | 'toolbar' | 'action' | 'settings';

/** The view a window shows. */
export type ViewName = 'overlay' | 'toolbar' | 'action' | 'settings';

/** What the action panel does with the current image. */
export type ActionMode = 'ask' | 'ocr';

/** The whole capture, as the native side answers `get_capture_payload`. */
export interface CapturePayload {
  imagePath: string;
  imageWidth: number;
  imageHeight: number;
}

/** The current image for the action panel, as the native side answers it. */
export interface ActionPanelPayload extends CapturePayload {
  mode: ActionMode;
}

/**
 * The capture as the views see it: the file path has been turned into the
 * asset address, so no view ever handles a file path.
 */
export interface PageCapturePayload {
  imageUrl: string;
  imageWidth: number;
  imageHeight: number;
}

/** The current image of the action panel as the views see it. */
export interface PageActionPanelPayload extends PageCapturePayload {
  mode: ActionMode;
}

/** The selected rectangle in page (CSS) pixels, unrounded, with the window's inner size. */
export interface SelectionRequest {
  x: number;
  y: number;
  width: number;
  height: number;
  viewportWidth: number;
  viewportHeight: number;
}

/** The signed-in user's profile; all nine keys are always present. */
export interface AuthUser {
  id: string;
  email: string | null;
  phone: string | null;
  displayName: string | null;
  role: string | null;
  organizationId: string | null;
  plan: string;
  billingStatus: string | null;
  membershipExpiresAt: string | null;
}

/** `user` is null exactly when `loggedIn` is false. */
export interface AuthState {
  loggedIn: boolean;
  user: AuthUser | null;
}

/** The reply of `send_sms_code`. */
export interface SmsCodeReply {
  resendAfterSeconds: number;
}

export interface KnowledgeBaseItem {
  id: string;
  name: string;
  status: string;
  documentCount: number;
  /** True exactly when the status is "ready" and the document count is not 0. */
  available: boolean;
}

export type AiChatRole = 'user' | 'assistant';

export interface AiChatTurn {
  role: AiChatRole;
  content: string;
}

export interface AskAiRequest {
  requestId: string;
  conversationId: string;
  messages: AiChatTurn[];
  knowledgeBaseIds: string[];
}

export interface Citation {
  index: number;
  knowledgeBaseName: string;
  documentName: string;
  citationId: string;
  location: string | null;
}

/** The AI failure record. `kind` is null in a rejection and may be left out of a channel message. */
export interface AiError {
  message: string;
  kind?: string | null;
}

export type AiStreamEvent =
  | { type: 'delta'; requestId: string; text: string }
  | { type: 'sources'; requestId: string; sources: Citation[] }
  | { type: 'done'; requestId: string }
  | { type: 'error'; requestId: string; message: string; kind?: string }
  | { type: 'cancelled'; requestId: string };

/** The value a rejected command carries: a message string, or an `AiError` for `extract_text`. */
export type CommandFailure = string | AiError;
