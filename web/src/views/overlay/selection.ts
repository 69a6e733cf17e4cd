// The arithmetic of the overlay's rectangle, kept apart from the component so
// it can be checked on its own.

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Below this many CSS pixels on either side a release counts as a click, not a selection. */
export const kMinSelectionSide = 8;

/** The rectangle spanned by two corners, whichever way the drag went; nothing is rounded. */
export function selectionRect(start: Point, current: Point): Rect {
  return {
    x: Math.min(start.x, current.x),
    y: Math.min(start.y, current.y),
    width: Math.abs(current.x - start.x),
    height: Math.abs(current.y - start.y),
  };
}

export function isLargeEnough(rect: Rect): boolean {
  return rect.width >= kMinSelectionSide && rect.height >= kMinSelectionSide;
}

/** The size label: each side rounded to the nearest whole pixel, halves upward. */
export function sizeLabel(rect: Rect): string {
  return `${Math.round(rect.width)} × ${Math.round(rect.height)}`;
}
