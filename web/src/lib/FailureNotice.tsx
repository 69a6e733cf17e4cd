import { CircleAlert } from 'lucide-react';
import type { Failure } from './failure';
import './FailureNotice.css';

export interface FailureNoticeProps {
  failure: Failure;
  /** Runs the failure's action; without it the notice shows no button. */
  onAction?: () => void;
}

/** A failure of the action panel, announced as soon as it appears. */
export function FailureNotice({ failure, onAction }: FailureNoticeProps) {
  const className = failure.tone === 'neutral' ? 'failure-notice neutral' : 'failure-notice';
  return (
    <section className={className} role="alert">
      <CircleAlert size={14} strokeWidth={1.9} aria-hidden="true" />
      <div className="failure-copy">
        <strong>{failure.title}</strong>
        <span>{failure.detail}</span>
      </div>
      {failure.actionLabel && onAction ? (
        <button type="button" onClick={onAction}>
          {failure.actionLabel}
        </button>
      ) : null}
    </section>
  );
}
