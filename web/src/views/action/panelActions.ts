// The actions a failure notice offers that leave the panel: signing in again and
// taking a new capture. Each reports its own rejection as a failure of the
// context that offered it.

import { openLoginForAction, startCapture } from '../../bridge/commands';
import type { ActionMode } from '../../bridge/types';
import { failureFor, type Failure, type FailureContext } from '../../lib/failure';

export type ReportFailure = (failure: Failure) => void;

/**
 * The native side hides this window and shows the settings window; a sign-in
 * reopens the panel in the same mode.
 */
export function openLoginFromPanel(
  mode: ActionMode,
  context: FailureContext,
  report: ReportFailure,
): void {
  openLoginForAction(mode).catch((error: unknown) => report(failureFor(error, context)));
}

/** The native side hides this window and starts a new capture, which ends this flow. */
export function recaptureFromPanel(context: FailureContext, report: ReportFailure): void {
  startCapture().catch((error: unknown) => report(failureFor(error, context)));
}

export function ignore(): void {}
