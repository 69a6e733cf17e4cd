// Small pure rules of the settings view: input filtering, the window height
// for each state and how a rejection becomes the text shown.

import type { AuthState } from '../../bridge/types';

export const PHONE_DIGITS = 11;
export const CODE_DIGITS = 6;

/** What a failed account-state query leaves the view with: signed out, silently. */
export const SIGNED_OUT_STATE: AuthState = { loggedIn: false, user: null };

/** Heights in logical pixels; the native side keeps the width and clamps. */
export const SETTINGS_HEIGHTS = {
  signedIn: 246,
  signedInWithError: 266,
  signedOut: 248,
  signedOutWithError: 272,
} as const;

/** `loggedIn` is undefined while the account state is still loading. */
export function settingsHeight(loggedIn: boolean | undefined, error: string): number {
  const withError = error !== '';
  if (loggedIn === true) {
    return withError ? SETTINGS_HEIGHTS.signedInWithError : SETTINGS_HEIGHTS.signedIn;
  }
  return withError ? SETTINGS_HEIGHTS.signedOutWithError : SETTINGS_HEIGHTS.signedOut;
}

/** Keeps the ASCII digits only (full-width digits are dropped too), at most `limit`. */
export function digitsOnly(value: string, limit: number): string {
  return value.replace(/[^0-9]/g, '').slice(0, limit);
}

/**
 * The text shown for a rejected command: the message of an error object, else
 * the value's text form, never reworded. The account commands reject with
 * plain strings, which pass through as they are.
 */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (
    typeof failure === 'object' &&
    failure !== null &&
    typeof (failure as { message?: unknown }).message === 'string'
  ) {
    return (failure as { message: string }).message;
  }
  return String(failure);
}
