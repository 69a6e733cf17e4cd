// Questions about the current capture: the transcript, the streamed answer, the
// knowledge-base selection and stopping a running answer.

import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { askAi, cancelAiRequest, listKnowledgeBases } from '../../bridge/commands';
import { createRequestId } from '../../bridge/page';
import type {
  ActionMode,
  AiChatRole,
  AiChatTurn,
  AiStreamEvent,
  Citation,
  KnowledgeBaseItem,
} from '../../bridge/types';
import { warmUpAnswerRenderer } from '../../lib/AssistantMarkdown';
import { failureFor, type Failure } from '../../lib/failure';
import { ignore, openLoginFromPanel, recaptureFromPanel } from './panelActions';

export const QUICK_PROMPTS: ReadonlyArray<{ label: string; question: string }> = [
  { label: '解释', question: '请解释这张截图中的内容。' },
  { label: '总结', question: '请总结这张截图的主要内容和关键信息。' },
  { label: '翻译', question: '请翻译这张截图中的文字，并尽量保留原有结构。' },
];

/**
 * How long the answer's next frame of new pieces waits after one that took
 * `cost` ms (its render, style, layout and paint): a frame is due every
 * kPiecesPeriodMs, so that a cheap frame costs the page a quarter of its time
 * at most and text shows soon after it came; the wait is never shorter than
 * the cost, so that showing the answer keeps to half of the page's time
 * however slow the machine.
 */
const kPiecesPeriodMs = 40;
export function piecesWait(cost: number): number {
  return Math.max(cost, kPiecesPeriodMs - cost);
}

/**
 * How much of an answer's text one frame shows anew, at most. A cloud may
 * send far more than was asked for, and faster than it can be shown; what a
 * frame leaves shows in the frames after it. The amount follows what the
 * last such frame cost, so that one takes about kBurstFrameMs however slow
 * the machine, and input never waits long behind it.
 */
const kBurstFrameMs = 40;
const kBurstChars = { first: 2048, least: 256, most: 16384 };

export function burstChars(shown: number, cost: number): number {
  const next = Math.round((shown * kBurstFrameMs) / Math.max(cost, 1));
  return Math.min(kBurstChars.most, Math.max(kBurstChars.least, next));
}

/**
 * The transcript as shown: each answer still being shown at most `budget`
 * characters further than `shown` says (never between the halves of a
 * surrogate pair), `shown` updated; `list` itself when all of it shows. The
 * second value is how much of it a bound held back this time (0 when none).
 */
function boundedChat(
  list: ChatMessage[],
  shown: Map<string, number>,
  budget: number,
): [ChatMessage[], number] {
  let added = 0;
  let bounded = false;
  const result = list.map((message) => {
    const before = shown.get(message.id);
    if (before === undefined) return message;
    let end = before + budget;
    if (message.content.length <= end) {
      shown.set(message.id, message.content.length);
      return message;
    }
    const code = message.content.charCodeAt(end - 1);
    if (code >= 0xd800 && code <= 0xdbff) end--;
    shown.set(message.id, end);
    added += end - before;
    bounded = true;
    return { ...message, content: message.content.slice(0, end) };
  });
  return bounded ? [result, added] : [list, 0];
}

/**
 * An animation frame's callback runs at the display's next refresh, on
 * average half a frame after it was asked for; the frame is asked for that
 * much before it is due.
 */
const kHalfFrameMs = 8;

export interface ChatMessage {
  /** The question's request id followed by "-user" or "-assistant". */
  id: string;
  role: AiChatRole;
  content: string;
  sources: Citation[];
}

/** The running question. */
interface ActiveRequest {
  requestId: string;
  userMessageId: string;
  assistantMessageId: string;
  question: string;
}

/**
 * The history sent with a new question: every entry with visible text, oldest
 * first, as stored, then the question. A stopped partial answer goes along, and a
 * question stopped before any text stays a "user" turn of its own.
 */
export function chatHistory(messages: readonly ChatMessage[], question: string): AiChatTurn[] {
  const turns: AiChatTurn[] = messages
    .filter((message) => message.content.trim() !== '')
    .map((message) => ({ role: message.role, content: message.content }));
  turns.push({ role: 'user', content: question });
  return turns;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

export function useQuestionFlow(mode: ActionMode) {
  const asking = mode === 'ask';
  const [inputText, setInputText] = useState('');
  const [chatMessages, setChatMessages] = useState<ChatMessage[]>([]);
  const [knowledgeBases, setKnowledgeBases] = useState<KnowledgeBaseItem[]>([]);
  const [selectedKnowledgeBaseIds, setSelectedKnowledgeBaseIds] = useState<string[]>([]);
  const [knowledgeLoading, setKnowledgeLoading] = useState(asking);
  const [knowledgeListFailure, setKnowledgeListFailure] = useState<Failure | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [questionFailure, setQuestionFailure] = useState<Failure | null>(null);
  const [streamingRequestId, setStreamingRequestId] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);

  // Handlers read and write these at once, not at the next render: a second send
  // in the same turn is refused, channel messages are matched against the running
  // question the moment they arrive, and every change of the transcript applies to
  // the latest list, so messages that arrive before a render all take effect.
  const activeRequest = useRef<ActiveRequest | null>(null);
  const chatRef = useRef<ChatMessage[]>([]);
  const selectedRef = useRef<string[]>([]);
  const stoppingRef = useRef(false);
  const menuOpenMirror = useRef(false);
  const conversationId = useRef<string | null>(null);
  conversationId.current ??= createRequestId();
  const inputRef = useRef<HTMLInputElement>(null);
  const focusTimer = useRef<number | null>(null);
  const focusAfterFinish = useRef(false);

  useEffect(() => {
    menuOpenMirror.current = menuOpen;
  }, [menuOpen]);

  // While the user reads the capture and picks a question, the renderer runs
  // once over a sample answer, so the first pieces of the real one show quickly.
  useEffect(() => (asking ? warmUpAnswerRenderer() : undefined), [asking]);

  // The input was disabled while the answer ran and cannot take the focus until
  // the render of the finish has enabled it; the timer is armed after that render.
  useEffect(() => {
    if (streamingRequestId !== null || !focusAfterFinish.current) return;
    focusAfterFinish.current = false;
    focusTimer.current = window.setTimeout(() => inputRef.current?.focus(), 0);
  }, [streamingRequestId]);

  // The running answer arrives in many small pieces, several a frame at a
  // model's pace. Each piece joins the latest list at once; the transcript
  // shows them in a frame of its own, rendered within that frame. Such a
  // frame costs the page some time, measured from its callback to the first
  // task after it (so that its layout and paint count), and the next one
  // waits for piecesWait() of it, so that showing the answer keeps to a
  // share of the page's time however slow the machine, and input never
  // queues behind it. Every other change shows at once, with every piece
  // that came before it.
  const piecesFrame = useRef<number | null>(null);
  const piecesTimer = useRef<number | null>(null);
  const nextPiecesAt = useRef(0);
  const shownChat = useRef<ChatMessage[]>([]);
  /** How much of each streamed answer's text has been shown. */
  const shownLengths = useRef(new Map<string, number>());
  /** How much of an answer a frame shows anew, and how much the last bounded frame showed. */
  const burstBudget = useRef(kBurstChars.first);
  const burstShown = useRef(0);

  const cancelPieces = useCallback(() => {
    if (piecesFrame.current !== null) window.cancelAnimationFrame(piecesFrame.current);
    if (piecesTimer.current !== null) window.clearTimeout(piecesTimer.current);
    piecesFrame.current = null;
    piecesTimer.current = null;
  }, []);

  const showChat = useCallback(() => {
    cancelPieces();
    const [shown, added] = boundedChat(chatRef.current, shownLengths.current, burstBudget.current);
    shownChat.current = shown;
    burstShown.current = added;
    setChatMessages(shown);
  }, [cancelPieces]);

  const showPieces = useCallback(() => {
    piecesFrame.current = null;
    const start = performance.now();
    flushSync(showChat);
    // Pieces that arrive before the frame has been painted wait for this.
    piecesTimer.current = window.setTimeout(() => {
      piecesTimer.current = null;
      const end = performance.now();
      if (burstShown.current > 0) burstBudget.current = burstChars(burstShown.current, end - start);
      nextPiecesAt.current = end + piecesWait(end - start);
      if (shownChat.current !== chatRef.current) schedulePieces.current();
    }, 0);
  }, [showChat]);

  const schedulePieces = useRef(() => {});
  schedulePieces.current = () => {
    const wait = nextPiecesAt.current - kHalfFrameMs - performance.now();
    if (wait <= 0) {
      piecesFrame.current = window.requestAnimationFrame(showPieces);
      return;
    }
    piecesTimer.current = window.setTimeout(() => {
      piecesTimer.current = null;
      piecesFrame.current = window.requestAnimationFrame(showPieces);
    }, wait);
  };

  /** Shows the transcript now, and what of an answer it could not show in the frames after. */
  const showChatNow = useCallback(() => {
    showChat();
    if (shownChat.current !== chatRef.current) schedulePieces.current();
  }, [showChat]);

  const updateChat = useCallback(
    (change: (list: ChatMessage[]) => ChatMessage[]) => {
      const next = change(chatRef.current);
      if (next === chatRef.current) return;
      chatRef.current = next;
      showChatNow();
    },
    [showChatNow],
  );

  const appendToAnswer = (answerId: string, text: string) => {
    if (!shownLengths.current.has(answerId)) shownLengths.current.set(answerId, 0);
    chatRef.current = chatRef.current.map((message) =>
      message.id === answerId ? { ...message, content: message.content + text } : message,
    );
    if (piecesFrame.current !== null || piecesTimer.current !== null) return;
    schedulePieces.current();
  };

  const updateSelection = (next: string[]) => {
    selectedRef.current = next;
    setSelectedKnowledgeBaseIds(next);
  };

  const setStoppingBoth = (value: boolean) => {
    stoppingRef.current = value;
    setStopping(value);
  };

  const focusInput = useCallback(() => {
    inputRef.current?.focus();
  }, []);

  const finishRequest = (requestId: string) => {
    if (activeRequest.current?.requestId !== requestId) return;
    // The answer's last pieces show with the end, not a frame later.
    if (shownChat.current !== chatRef.current) showChatNow();
    activeRequest.current = null;
    setStreamingRequestId(null);
    setStoppingBoth(false);
    focusAfterFinish.current = true;
  };

  /** The question goes back into the input and out of the transcript, with a notice. */
  const failQuestion = (active: ActiveRequest, error: unknown) => {
    updateChat((list) =>
      list.filter(
        (message) =>
          message.id !== active.userMessageId && message.id !== active.assistantMessageId,
      ),
    );
    setInputText(active.question);
    setQuestionFailure(failureFor(error, 'ai'));
    finishRequest(active.requestId);
  };

  const handleAiEvent = (event: AiStreamEvent) => {
    const active = activeRequest.current;
    if (!active || !isRecord(event) || event.requestId !== active.requestId) return;
    const answerId = active.assistantMessageId;
    switch (event.type) {
      case 'delta': {
        const text = typeof event.text === 'string' ? event.text : '';
        if (text !== '') appendToAnswer(answerId, text);
        return;
      }
      case 'sources': {
        const sources = Array.isArray(event.sources) ? event.sources : [];
        updateChat((list) =>
          list.map((message) => (message.id === answerId ? { ...message, sources } : message)),
        );
        return;
      }
      case 'error':
        failQuestion(active, event);
        return;
      case 'cancelled':
        updateChat((list) =>
          list.filter((message) => message.id !== answerId || message.content.trim() !== ''),
        );
        finishRequest(active.requestId);
        return;
      default:
        finishRequest(active.requestId);
    }
  };

  const sendQuestion = (text: string) => {
    const question = text.trim();
    if (question === '' || activeRequest.current) return;
    const requestId = createRequestId();
    const active: ActiveRequest = {
      requestId,
      userMessageId: `${requestId}-user`,
      assistantMessageId: `${requestId}-assistant`,
      question,
    };
    const messages = chatHistory(chatRef.current, question);
    activeRequest.current = active;
    updateChat((list) => [
      ...list,
      { id: active.userMessageId, role: 'user', content: question, sources: [] },
      { id: active.assistantMessageId, role: 'assistant', content: '', sources: [] },
    ]);
    setInputText('');
    setQuestionFailure(null);
    setStoppingBoth(false);
    setStreamingRequestId(requestId);
    askAi(
      {
        requestId,
        conversationId: conversationId.current as string,
        messages,
        knowledgeBaseIds: [...selectedRef.current],
      },
      handleAiEvent,
    ).catch((error: unknown) => {
      // Once accepted, only the channel ends a question; a late rejection changes nothing.
      if (activeRequest.current?.requestId === requestId) failQuestion(active, error);
    });
  };

  const stopAnswer = () => {
    const active = activeRequest.current;
    if (!active || stoppingRef.current) return;
    setStoppingBoth(true);
    // The question ends on the "cancelled" message that follows (or on whatever
    // message crossed the stop).
    cancelAiRequest(active.requestId).catch(() => {
      if (activeRequest.current?.requestId === active.requestId) setStoppingBoth(false);
    });
  };

  const loadKnowledgeBases = useCallback(() => {
    if (!asking) return;
    setKnowledgeLoading(true);
    setKnowledgeListFailure(null);
    listKnowledgeBases()
      .then(
        (list) => setKnowledgeBases(Array.isArray(list) ? list : []),
        (error: unknown) => setKnowledgeListFailure(failureFor(error, 'knowledge')),
      )
      .finally(() => setKnowledgeLoading(false));
  }, [asking]);

  const editInput = (value: string) => {
    setInputText(value);
    setQuestionFailure(null);
  };

  const runQuestionFailureAction = () => {
    switch (questionFailure?.action) {
      case 'login':
        openLoginFromPanel(mode, 'ai', setQuestionFailure);
        return;
      case 'recapture':
        recaptureFromPanel('ai', setQuestionFailure);
        return;
      case 'retry':
        sendQuestion(inputText);
        return;
      default:
        return;
    }
  };

  const setMenu = useCallback((open: boolean) => {
    menuOpenMirror.current = open;
    setMenuOpen(open);
  }, []);

  const closeMenu = useCallback(() => setMenu(false), [setMenu]);

  /** The knowledge trigger: a failure's action, else open or close the menu. */
  const pressKnowledgeTrigger = () => {
    if (knowledgeListFailure) {
      if (knowledgeListFailure.action === 'login') {
        openLoginFromPanel(mode, 'knowledge', setKnowledgeListFailure);
      } else if (knowledgeListFailure.action === 'retry') {
        loadKnowledgeBases();
      }
      return;
    }
    setMenu(!menuOpen);
  };

  /** Esc closes an open menu and stops there; read from the mirror so a second Esc goes on. */
  const closeMenuIfOpen = useCallback((): boolean => {
    if (!menuOpenMirror.current) return false;
    menuOpenMirror.current = false;
    setMenuOpen(false);
    return true;
  }, []);

  const clearKnowledgeSelection = () => updateSelection([]);

  const toggleKnowledgeBase = (id: string) => {
    const current = selectedRef.current;
    updateSelection(current.includes(id) ? current.filter((x) => x !== id) : [...current, id]);
  };

  /** At teardown a running question is cancelled; nothing else is left behind. */
  const cancelRunningQuestion = useCallback(() => {
    const active = activeRequest.current;
    if (active) cancelAiRequest(active.requestId).catch(ignore);
    if (focusTimer.current !== null) window.clearTimeout(focusTimer.current);
    cancelPieces();
  }, [cancelPieces]);

  const availableKnowledgeBases = knowledgeBases.filter((base) => base.available === true);
  const selectedKnowledgeBases = availableKnowledgeBases.filter((base) =>
    selectedKnowledgeBaseIds.includes(base.id),
  );

  return {
    inputText,
    chatMessages,
    knowledgeLoading,
    knowledgeListFailure,
    menuOpen,
    questionFailure,
    streamingRequestId,
    running: streamingRequestId !== null,
    stopping,
    selectedKnowledgeBaseIds,
    availableKnowledgeBases,
    selectedKnowledgeBases,
    inputRef,
    sendQuestion,
    stopAnswer,
    editInput,
    loadKnowledgeBases,
    runQuestionFailureAction,
    pressKnowledgeTrigger,
    closeMenu,
    closeMenuIfOpen,
    clearKnowledgeSelection,
    toggleKnowledgeBase,
    focusInput,
    cancelRunningQuestion,
  };
}

export type QuestionFlow = ReturnType<typeof useQuestionFlow>;
