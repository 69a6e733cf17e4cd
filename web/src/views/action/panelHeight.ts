// The action window follows its content: the page measures where its last
// section ends and asks the native side for that height. The native side keeps
// the width and clamps the height, so nothing is clamped here.

/** A change smaller than this is not worth a resize of the window. */
export const kMinHeightChange = 3;

/** Room below the last section, so its bottom edge is never cut by rounding. */
const kBottomAllowance = 2;

/**
 * Where the panel's content ends, in CSS pixels: the last element child's top
 * offset within the panel (which is positioned), its height and its bottom
 * margin. Null when the panel holds no HTML element to measure.
 */
export function contentBottom(panel: HTMLElement): number | null {
  const last = panel.lastElementChild;
  if (!(last instanceof HTMLElement)) return null;
  const margin = Number.parseFloat(window.getComputedStyle(last).marginBottom);
  return last.offsetTop + last.offsetHeight + (Number.isFinite(margin) ? margin : 0);
}

/** The height to ask for: the content's end plus the allowance, rounded up to an even integer. */
export function panelHeightFor(bottom: number): number {
  return Math.ceil((bottom + kBottomAllowance) / 2) * 2;
}

/**
 * The height to send now, or null when it is too close to the last one sent.
 * Because every height sent is even, a change of 2 is never sent and one of 4 is.
 */
export function heightToRequest(panel: HTMLElement, lastSent: number): number | null {
  const bottom = contentBottom(panel);
  if (bottom === null) return null;
  const height = panelHeightFor(bottom);
  return Math.abs(height - lastSent) < kMinHeightChange ? null : height;
}
