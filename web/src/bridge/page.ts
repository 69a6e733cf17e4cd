// What a page learns about itself without asking the native side.

import { currentWindowLabel } from './native';
import type { ActionMode, ViewName } from './types';

/** The view the window's label names; any label but the three below is the settings window. */
export function selectView(label: string = currentWindowLabel()): ViewName {
  if (label === 'overlay' || label === 'toolbar' || label === 'action') return label;
  return 'settings';
}

/** The action window's mode from its address; only exactly "ocr" means text extraction. */
export function readActionMode(search: string = window.location.search): ActionMode {
  return new URLSearchParams(search).get('mode') === 'ocr' ? 'ocr' : 'ask';
}

/** A request or conversation id: a random v4 UUID where the page can make one. */
export function createRequestId(): string {
  const crypto = globalThis.crypto as Crypto | undefined;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}
