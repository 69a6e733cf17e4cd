import { describe, expect, it } from 'vitest';
import { isLargeEnough, selectionRect, sizeLabel } from './selection';

describe('selection rectangle', () => {
  it('is the same whichever corner the drag started from', () => {
    const a = { x: 10.25, y: 20 };
    const b = { x: 110, y: 220.75 };
    const expected = { x: 10.25, y: 20, width: 99.75, height: 200.75 };
    expect(selectionRect(a, b)).toEqual(expected);
    expect(selectionRect(b, a)).toEqual(expected);
    expect(selectionRect({ x: a.x, y: b.y }, { x: b.x, y: a.y })).toEqual(expected);
  });

  it.each([
    [0, 0, false],
    [7.5, 300, false],
    [300, 7.99, false],
    [8, 8, true],
    [8, 300, true],
  ])('%s × %s is large enough: %s', (width, height, expected) => {
    expect(isLargeEnough({ x: 0, y: 0, width, height })).toBe(expected);
  });

  it.each([
    [10.5, 10.49, '11 × 10'],
    [0, 0, '0 × 0'],
    [1919.5, 1079.4999, '1920 × 1079'],
  ])('labels %s × %s as %s', (width, height, label) => {
    expect(sizeLabel({ x: 0, y: 0, width, height })).toBe(label);
  });
});
