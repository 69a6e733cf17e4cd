import { Camera, Check, Copy, LoaderCircle, LogIn, RotateCw, ScanText } from 'lucide-react';
import { FailureNotice } from '../../lib/FailureNotice';
import type { TextExtraction } from './useTextExtraction';

/** The main button's icon and label: the first state that holds decides. */
function MainButtonContent({ flow }: { flow: TextExtraction }) {
  const { ocrRunning, extractionFailure, ocrText } = flow;
  if (ocrRunning) {
    return (
      <>
        <LoaderCircle size={14} className="ocr-loading-icon" />
        提取中
      </>
    );
  }
  switch (extractionFailure?.action) {
    case 'login':
      return (
        <>
          <LogIn size={14} />
          重新登录
        </>
      );
    case 'recapture':
      return (
        <>
          <Camera size={14} />
          重新截图
        </>
      );
    case 'retry':
      return (
        <>
          <RotateCw size={14} />
          重试
        </>
      );
    default:
      return (
        <>
          <ScanText size={14} />
          {ocrText !== '' ? '重新提取' : '提取文字'}
        </>
      );
  }
}

/** Ocr mode below the preview: the text, the notice and the actions row. */
export function ExtractionSections({ flow }: { flow: TextExtraction }) {
  const { ocrText, ocrRunning, extractionFailure, copied } = flow;
  const hasText = ocrText !== '';
  // A failure without an action and nothing to extract again from leaves only
  // the way back or out of the panel.
  const showMainButton = !(extractionFailure && extractionFailure.action === null && !hasText);
  return (
    <>
      {hasText ? (
        <section className="ocr-result" aria-live="polite">
          <pre>{ocrText}</pre>
        </section>
      ) : null}
      {extractionFailure ? <FailureNotice failure={extractionFailure} /> : null}
      <div className="ocr-actions">
        {hasText ? (
          <button type="button" className="ocr-copy-button" onClick={flow.copyExtractedText}>
            {copied ? <Check size={13} /> : <Copy size={13} />}
            {copied ? '已复制' : '复制文字'}
          </button>
        ) : null}
        {showMainButton ? (
          <button
            type="button"
            className="primary-wide"
            disabled={ocrRunning}
            onClick={flow.runExtractionButtonAction}
          >
            <MainButtonContent flow={flow} />
          </button>
        ) : null}
      </div>
    </>
  );
}
