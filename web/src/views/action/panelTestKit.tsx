// Shared set-up of the action panel's jsdom tests: the recording stub in place of
// the injected native object, the window's mode, and helpers that answer a held
// question through its channel as the native side would.

import { act, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { expect } from 'vitest';
import {
  installKivoStub,
  type StubCall,
  type StubControl,
} from '../../../test-support/stub-native.js';
import type { ActionMode, AskAiRequest, KnowledgeBaseItem } from '../../bridge/types';
import { ActionPanel } from './ActionPanel';

export const kImagePath = '/cache/com.kivo.rulo/captures/selection-1.png';
export const kImageUrl = `asset://localhost/${encodeURIComponent(kImagePath)}`;

const kCommands = [
  'get_action_panel_payload',
  'list_knowledge_bases',
  'ask_ai',
  'cancel_ai_request',
  'extract_text',
  'copy_text',
  'open_login_for_action',
  'start_capture',
  'return_to_toolbar',
  'close_capture_flow',
  'resize_action_panel',
];

export function installPanelStub(): StubControl {
  return installKivoStub({ label: 'action' });
}

/** Forgets the calls and every scripted reply of the previous test. */
export function resetStub(stub: StubControl, mode: ActionMode): void {
  for (const cmd of kCommands) stub.setReply(cmd, undefined as never);
  stub.setReply('get_action_panel_payload', {
    ok: true,
    value: { imagePath: kImagePath, imageWidth: 640, imageHeight: 200, mode },
  });
  stub.clearCalls();
  window.history.replaceState(null, '', `/?mode=${mode}`);
}

/** Lets the stub's zero-delay replies and the promise chains behind them land. */
export async function settle(): Promise<void> {
  await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
}

/** Lets the next animation frame run, which shows the answer's latest pieces. */
export async function nextFrame(): Promise<void> {
  await act(() => new Promise<void>((resolve) => window.requestAnimationFrame(() => resolve())));
}

export function base(id: string, name: string, documentCount = 3, available = true) {
  return {
    id,
    name,
    status: available ? 'ready' : 'processing',
    documentCount,
    available,
  } satisfies KnowledgeBaseItem;
}

/** Renders the panel under strict mode, as the page does, and waits for its start. */
export async function openPanel(stub: StubControl) {
  const view = render(
    <StrictMode>
      <ActionPanel />
    </StrictMode>,
  );
  await settle();
  const panel = view.container.querySelector('main.action-panel') as HTMLElement;
  expect(panel).not.toBeNull();
  return { ...view, panel, stub };
}

export function childClasses(panel: HTMLElement): string[] {
  return [...panel.children].map((child) => child.classList[0]);
}

export const questionInput = () => screen.getByLabelText<HTMLInputElement>('向 AI 提问');

/** The last `ask_ai` call with its request and channel. */
export function lastQuestion(stub: StubControl): {
  call: StubCall;
  request: AskAiRequest;
  channel: number;
} {
  const call = stub.calls('ask_ai').at(-1) as StubCall;
  return {
    call,
    request: call.args.request as AskAiRequest,
    channel: stub.channelOf(call, 'onEvent') as number,
  };
}

type StreamMessage =
  | { type: 'delta'; text: string }
  | { type: 'sources'; sources: unknown[] }
  | { type: 'done' }
  | { type: 'error'; message: string; kind?: string }
  | { type: 'cancelled' };

/**
 * Sends messages through the question's channel, numbered from `first`, in
 * `order` (indices into `messages`) when given.
 */
export function stream(
  stub: StubControl,
  question: { request: AskAiRequest; channel: number },
  messages: StreamMessage[],
  { first = 0, order }: { first?: number; order?: number[] } = {},
): void {
  act(() => {
    for (const at of order ?? messages.map((_, i) => i)) {
      stub.channelMessage(question.channel, first + at, {
        ...messages[at],
        requestId: question.request.requestId,
      });
    }
  });
}

/** Ends the channel and answers the held command, as the native side does at the end. */
export function finishCall(stub: StubControl, call: StubCall, count: number): void {
  act(() => {
    stub.channelEnd(stub.channelOf(call, 'onEvent') as number, count);
    stub.resolve(call.id, null);
  });
}
