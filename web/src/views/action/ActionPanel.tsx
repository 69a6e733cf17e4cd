import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, X } from 'lucide-react';
import {
  closeCaptureFlow,
  getActionPanelPayload,
  resizeActionPanel,
  returnToToolbar,
} from '../../bridge/commands';
import { readActionMode } from '../../bridge/page';
import type { ActionMode, PageActionPanelPayload } from '../../bridge/types';
import { ExtractionSections } from './ExtractionSections';
import { ignore } from './panelActions';
import { heightToRequest } from './panelHeight';
import { QuestionSections } from './QuestionSections';
import { useQuestionFlow } from './useQuestionFlow';
import { useTextExtraction } from './useTextExtraction';
import './ActionPanel.css';

function goBack(): void {
  returnToToolbar().catch(ignore);
}

function closeFlow(): void {
  closeCaptureFlow().catch(ignore);
}

/**
 * The panel beside a capture: questions about it ("ask") or its text ("ocr"),
 * fixed by the window's address. The native side shows the window once the page
 * has loaded; from then on the page sizes the window to its content.
 */
export function ActionPanel() {
  const [mode] = useState<ActionMode>(() => readActionMode());
  const [payload, setPayload] = useState<PageActionPanelPayload | null>(null);
  const panelRef = useRef<HTMLElement>(null);
  // Outside the render state: sending a height renders nothing.
  const lastSentHeight = useRef(0);
  // React's development double mount runs the mount effect twice on this one
  // component; the native side is asked for the payload and the list only once.
  const started = useRef(false);

  const questions = useQuestionFlow(mode);
  const extraction = useTextExtraction(mode);
  const { loadKnowledgeBases, closeMenuIfOpen, cancelRunningQuestion, focusInput } = questions;

  const measurePanelHeight = useCallback(() => {
    const panel = panelRef.current;
    if (!panel) return;
    const height = heightToRequest(panel, lastSentHeight.current);
    if (height === null) return;
    // Kept whatever the outcome: a failed resize is asked again only once the
    // content has moved on.
    lastSentHeight.current = height;
    resizeActionPanel(height).catch(ignore);
  }, []);

  useEffect(() => {
    if (!started.current) {
      started.current = true;
      // The payload and the knowledge list are read side by side.
      getActionPanelPayload(mode).then(setPayload, closeFlow);
      loadKnowledgeBases();
    }
    if (mode === 'ask') focusInput();
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      if (closeMenuIfOpen()) return;
      // The native side cancels a running question as it leaves.
      goBack();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      cancelRunningQuestion();
    };
  }, [mode, loadKnowledgeBases, closeMenuIfOpen, cancelRunningQuestion, focusInput]);

  // One measurement per frame at most, after renders that can move the end of
  // the content; a newer render replaces a measurement still waiting.
  useEffect(() => {
    const frame = window.requestAnimationFrame(measurePanelHeight);
    return () => window.cancelAnimationFrame(frame);
  }, [
    measurePanelHeight,
    payload,
    questions.knowledgeLoading,
    questions.menuOpen,
    questions.chatMessages,
    questions.questionFailure,
    extraction.ocrText,
    extraction.ocrRunning,
    extraction.extractionFailure,
  ]);

  return (
    <main className="action-panel" ref={panelRef}>
      <header className="panel-header" data-kivo-drag-region="">
        <div className="panel-heading" data-kivo-drag-region="">
          <button type="button" className="panel-back" aria-label="返回" onClick={goBack}>
            <ArrowLeft size={17} />
          </button>
          <span data-kivo-drag-region="">{mode === 'ask' ? '问 AI' : '提取文字'}</span>
        </div>
        <button type="button" className="panel-close" aria-label="关闭" onClick={closeFlow}>
          <X size={17} />
        </button>
      </header>
      <section className={payload ? 'capture-preview loaded' : 'capture-preview'}>
        {payload ? (
          <img
            alt="当前截图"
            width={payload.imageWidth}
            height={payload.imageHeight}
            src={payload.imageUrl}
            onLoad={measurePanelHeight}
          />
        ) : (
          <div className="preview-skeleton" />
        )}
      </section>
      {mode === 'ask' ? (
        <QuestionSections flow={questions} />
      ) : (
        <ExtractionSections flow={extraction} />
      )}
    </main>
  );
}
