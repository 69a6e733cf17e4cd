// Text extraction of the current capture: nothing runs until the main button is
// pressed; the text can then be copied. The native side cancels a running
// extraction when the panel is left, so the page keeps no record of it.

import { useRef, useState } from 'react';
import { copyText, extractText } from '../../bridge/commands';
import { createRequestId } from '../../bridge/page';
import type { ActionMode } from '../../bridge/types';
import { failureFor, type Failure } from '../../lib/failure';
import { openLoginFromPanel, recaptureFromPanel } from './panelActions';

/** How long the copy button shows its confirmation. */
export const kCopiedMs = 1200;

export function useTextExtraction(mode: ActionMode) {
  const [ocrText, setOcrText] = useState('');
  const [ocrRunning, setOcrRunning] = useState(false);
  const [extractionFailure, setExtractionFailure] = useState<Failure | null>(null);
  const [copied, setCopied] = useState(false);
  // Checked by the handler itself: two presses can land before the disabled
  // button is rendered.
  const runningRef = useRef(false);

  const runTextExtraction = () => {
    if (runningRef.current) return;
    const requestId = createRequestId();
    runningRef.current = true;
    setOcrRunning(true);
    setExtractionFailure(null);
    setCopied(false);
    extractText(requestId)
      .then(
        (text) => setOcrText(typeof text === 'string' ? text : ''),
        // An earlier text stays, with its copy button.
        (error: unknown) => setExtractionFailure(failureFor(error, 'ocr')),
      )
      .finally(() => {
        runningRef.current = false;
        setOcrRunning(false);
      });
  };

  /** The main button carries the action of the failure shown, else extracts (again). */
  const runExtractionButtonAction = () => {
    switch (extractionFailure?.action) {
      case 'login':
        openLoginFromPanel(mode, 'ocr', setExtractionFailure);
        return;
      case 'recapture':
        recaptureFromPanel('ocr', setExtractionFailure);
        return;
      default:
        runTextExtraction();
    }
  };

  const copyExtractedText = () => {
    if (ocrText === '' || copied) return;
    setExtractionFailure(null);
    copyText(ocrText).then(
      () => {
        setCopied(true);
        // Each copy keeps its own timer; none is cancelled.
        window.setTimeout(() => setCopied(false), kCopiedMs);
      },
      (error: unknown) => setExtractionFailure(failureFor(error, 'copy')),
    );
  };

  return {
    ocrText,
    ocrRunning,
    extractionFailure,
    copied,
    runExtractionButtonAction,
    copyExtractedText,
  };
}

export type TextExtraction = ReturnType<typeof useTextExtraction>;
