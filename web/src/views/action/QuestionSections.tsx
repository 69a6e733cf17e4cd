import { useEffect, useLayoutEffect, useRef, type FormEvent } from 'react';
import {
  ArrowUp,
  BookOpen,
  Check,
  ChevronDown,
  CircleAlert,
  LoaderCircle,
  LogIn,
  RotateCw,
  Square,
} from 'lucide-react';
import type { Citation, KnowledgeBaseItem } from '../../bridge/types';
import { AssistantMarkdown } from '../../lib/AssistantMarkdown';
import type { Failure } from '../../lib/failure';
import { FailureNotice } from '../../lib/FailureNotice';
import { dotLook, kPulseStepMs } from './thinkingPulse';
import { QUICK_PROMPTS, type ChatMessage, type QuestionFlow } from './useQuestionFlow';

type TriggerIcon = 'loading' | 'login' | 'retry' | 'alert' | 'chevron';

/** The trigger's label and state icon: the first state that holds decides. */
export function knowledgeTriggerState(
  loading: boolean,
  failure: Failure | null,
  selected: readonly KnowledgeBaseItem[],
): { label: string; icon: TriggerIcon } {
  if (loading) return { label: '正在读取知识库', icon: 'loading' };
  if (failure) {
    if (failure.action === 'login') return { label: '重新登录', icon: 'login' };
    if (failure.action === 'retry') return { label: '重试加载知识库', icon: 'retry' };
    return { label: '知识库不可用', icon: 'alert' };
  }
  if (selected.length === 0) return { label: '选择知识库', icon: 'chevron' };
  if (selected.length === 1) return { label: selected[0].name, icon: 'chevron' };
  return { label: `已选 ${selected.length} 个知识库`, icon: 'chevron' };
}

function TriggerStateIcon({ icon, open }: { icon: TriggerIcon; open: boolean }) {
  switch (icon) {
    case 'loading':
      return <LoaderCircle size={13} className="knowledge-loading-icon" />;
    case 'login':
      return <LogIn size={13} />;
    case 'retry':
      return <RotateCw size={13} />;
    case 'alert':
      return <CircleAlert size={13} />;
    default:
      return <ChevronDown size={13} className={open ? 'open' : undefined} />;
  }
}

function KnowledgePicker({ flow }: { flow: QuestionFlow }) {
  const pickerRef = useRef<HTMLDivElement>(null);
  const {
    knowledgeLoading,
    knowledgeListFailure: failure,
    menuOpen,
    running,
    availableKnowledgeBases,
    selectedKnowledgeBases,
    selectedKnowledgeBaseIds,
    closeMenu,
  } = flow;

  // A press anywhere outside the picker closes the menu; seen in the capture
  // phase, before any other handler of that press (the header's drag included).
  useEffect(() => {
    if (!menuOpen) return undefined;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target;
      if (target instanceof Node && pickerRef.current?.contains(target)) return;
      closeMenu();
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => document.removeEventListener('pointerdown', onPointerDown, true);
  }, [menuOpen, closeMenu]);

  const { label, icon } = knowledgeTriggerState(knowledgeLoading, failure, selectedKnowledgeBases);
  const title =
    failure && failure.detail !== ''
      ? failure.detail
      : selectedKnowledgeBases.length > 0
        ? selectedKnowledgeBases.map((base) => base.name).join('、')
        : '选择要结合的云知识库';
  const ariaLabel = failure ? `${label}：${failure.detail}` : label;
  const disabled = knowledgeLoading || running || (failure !== null && failure.action === null);
  const noneChosen = selectedKnowledgeBaseIds.length === 0;

  return (
    <div className="knowledge-picker" ref={pickerRef}>
      <button
        type="button"
        className={
          selectedKnowledgeBases.length > 0 ? 'knowledge-trigger selected' : 'knowledge-trigger'
        }
        aria-haspopup="listbox"
        aria-expanded={menuOpen}
        aria-label={ariaLabel}
        title={title}
        disabled={disabled}
        onClick={flow.pressKnowledgeTrigger}
      >
        <BookOpen size={14} />
        <span>{label}</span>
        <TriggerStateIcon icon={icon} open={menuOpen} />
      </button>
      {menuOpen ? (
        <div
          className="knowledge-menu"
          role="listbox"
          aria-label="选择知识库"
          aria-multiselectable="true"
        >
          <button
            type="button"
            role="option"
            className={noneChosen ? 'knowledge-option active' : 'knowledge-option'}
            aria-selected={noneChosen}
            onClick={flow.clearKnowledgeSelection}
          >
            <span className="knowledge-option-copy">
              <strong>不使用知识库</strong>
            </span>
            {noneChosen ? <Check size={14} /> : null}
          </button>
          {availableKnowledgeBases.map((base) => {
            const chosen = selectedKnowledgeBaseIds.includes(base.id);
            return (
              <button
                key={base.id}
                type="button"
                role="option"
                className={chosen ? 'knowledge-option active' : 'knowledge-option'}
                aria-selected={chosen}
                onClick={() => flow.toggleKnowledgeBase(base.id)}
              >
                <span className="knowledge-option-copy">
                  <strong>{base.name}</strong>
                  <small>{`${base.documentCount} 个文档`}</small>
                </span>
                {chosen ? <Check size={14} /> : null}
              </button>
            );
          })}
          {availableKnowledgeBases.length === 0 ? (
            <p className="knowledge-empty">暂无可用知识库</p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

/** The documents an answer drew on, in the order received, repeats kept. */
function SourcesLine({ sources }: { sources: readonly Citation[] }) {
  const tooltip = sources
    .map((source) =>
      source.location ? `${source.documentName} · ${source.location}` : source.documentName,
    )
    .join('\n');
  return (
    <div className="answer-sources" title={tooltip}>
      <BookOpen size={12} />
      <span>{`知识库 · ${sources.map((source) => source.documentName).join('、')}`}</span>
    </div>
  );
}

const kDots = [0, 1, 2] as const;

/**
 * The running answer's marker until its first text: three pulsing dots,
 * stepped from a timer (see thinkingPulse.ts). With reduced motion they stand
 * still.
 */
function ThinkingMarker() {
  const dots = useRef<(HTMLElement | null)[]>([]);
  // Before the first paint, so that the dots never show unstepped.
  useLayoutEffect(() => {
    if (window.matchMedia?.('(prefers-reduced-motion: reduce)').matches) return undefined;
    let step = 0;
    const show = () => {
      for (const dot of kDots) {
        const element = dots.current[dot];
        if (!element) continue;
        const look = dotLook(step, dot);
        element.style.opacity = String(look.opacity);
        element.style.transform = `translateY(${-look.lift}px)`;
      }
      step += 1;
    };
    show();
    const timer = window.setInterval(show, kPulseStepMs);
    return () => window.clearInterval(timer);
  }, []);
  return (
    <span className="answer-thinking" aria-label="正在回答">
      {kDots.map((dot) => (
        <i
          key={dot}
          ref={(element) => {
            dots.current[dot] = element;
          }}
        />
      ))}
    </span>
  );
}

function TranscriptEntry({ message }: { message: ChatMessage }) {
  let body;
  if (message.role === 'user') {
    body = <p>{message.content}</p>;
  } else if (message.content !== '') {
    body = (
      <div className="assistant-copy">
        <AssistantMarkdown content={message.content} />
        {message.sources.length > 0 ? <SourcesLine sources={message.sources} /> : null}
      </div>
    );
  } else {
    body = <ThinkingMarker />;
  }
  return <article className={`chat-message ${message.role}`}>{body}</article>;
}

function Transcript({ flow }: { flow: QuestionFlow }) {
  const transcriptRef = useRef<HTMLElement>(null);
  const seen = useRef<{ messages: ChatMessage[] | null; streaming: string | null }>({
    messages: null,
    streaming: null,
  });
  const { chatMessages, streamingRequestId, running } = flow;

  // Follow the end: after a render that changed the transcript or the running
  // question, and after every render while an answer is running.
  useEffect(() => {
    const changed =
      seen.current.messages !== chatMessages || seen.current.streaming !== streamingRequestId;
    seen.current = { messages: chatMessages, streaming: streamingRequestId };
    const element = transcriptRef.current;
    if (element && (changed || running)) element.scrollTop = element.scrollHeight;
  });

  return (
    <section
      ref={transcriptRef}
      className="chat-transcript"
      aria-live="polite"
      aria-relevant="additions text"
      aria-busy={running}
    >
      {chatMessages
        // An answer that the service closed without any text keeps its entry, but
        // only the running answer shows the thinking marker.
        .filter(
          (message) =>
            message.role === 'user' ||
            message.content !== '' ||
            message.id === `${streamingRequestId}-assistant`,
        )
        .map((message) => (
          <TranscriptEntry key={message.id} message={message} />
        ))}
    </section>
  );
}

function Composer({ flow }: { flow: QuestionFlow }) {
  const { inputText, running, stopping } = flow;
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    flow.sendQuestion(inputText);
  };
  return (
    <form className="prompt-composer" onSubmit={submit}>
      <input
        ref={flow.inputRef}
        aria-label="向 AI 提问"
        value={inputText}
        disabled={running}
        placeholder={running ? '正在回答…' : '想问这张截图什么？'}
        onChange={(event) => flow.editInput(event.target.value)}
      />
      {running ? (
        <button
          key="stop"
          type="button"
          className="stop-generation"
          aria-label="停止生成"
          disabled={stopping}
          onClick={flow.stopAnswer}
        >
          <Square size={10} fill="currentColor" />
        </button>
      ) : (
        <button key="send" type="submit" aria-label="发送" disabled={inputText.trim() === ''}>
          <ArrowUp size={16} strokeWidth={2.2} />
        </button>
      )}
    </form>
  );
}

/** Ask mode below the preview: quick prompts, knowledge picker, transcript, notice, composer. */
export function QuestionSections({ flow }: { flow: QuestionFlow }) {
  return (
    <>
      <section className="suggestion-row" aria-label="快捷提问">
        {QUICK_PROMPTS.map((prompt) => (
          <button
            key={prompt.label}
            type="button"
            disabled={flow.running}
            onClick={() => flow.sendQuestion(prompt.question)}
          >
            {prompt.label}
          </button>
        ))}
      </section>
      <KnowledgePicker flow={flow} />
      {flow.chatMessages.length > 0 ? <Transcript flow={flow} /> : null}
      {flow.questionFailure ? (
        <FailureNotice failure={flow.questionFailure} onAction={flow.runQuestionFailureAction} />
      ) : null}
      <Composer flow={flow} />
    </>
  );
}
