import { describe, expect, it } from 'vitest';
import { heightToRequest, panelHeightFor } from './panelHeight';

/** A panel whose last child sits at `top`, is `height` tall and has the bottom margin `margin`. */
function panelWith(top: number, height: number, margin: string): HTMLElement {
  const panel = document.createElement('main');
  panel.append(document.createElement('header'));
  const last = document.createElement('div');
  last.style.marginBottom = margin;
  Object.defineProperty(last, 'offsetTop', { value: top });
  Object.defineProperty(last, 'offsetHeight', { value: height });
  panel.append(last);
  document.body.append(panel);
  return panel;
}

describe('panel height', () => {
  it.each<[number, number]>([
    [300, 302],
    [301, 304],
    [300.5, 304],
    [299.9, 302],
    [0, 2],
  ])('content ending at %d asks for %d', (bottom, height) => {
    expect(panelHeightFor(bottom)).toBe(height);
  });

  it.each<[string, number, number, string, number | null]>([
    ['the first measurement is always sent', 200, 18, '0px', 220],
    ['the bottom margin counts', 200, 10, '10px', 222],
    ['a fractional margin rounds up to even', 200, 10, '10.5px', 224],
    ['a margin that does not parse counts as 0', 200, 10, 'auto', 212],
  ])('%s', (_name, top, height, margin, expected) => {
    expect(heightToRequest(panelWith(top, height, margin), 0)).toBe(expected);
  });

  it('sends a change of 4 and more, never one of 2', () => {
    const panel = panelWith(250, 50, '0px'); // 302
    expect(heightToRequest(panel, 302)).toBeNull();
    expect(heightToRequest(panel, 300)).toBeNull();
    expect(heightToRequest(panel, 304)).toBeNull();
    expect(heightToRequest(panel, 298)).toBe(302);
    expect(heightToRequest(panel, 306)).toBe(302);
  });

  it('measures nothing without a last element child', () => {
    const panel = document.createElement('main');
    panel.append(document.createTextNode('text only'));
    expect(heightToRequest(panel, 0)).toBeNull();
    const svgLast = document.createElement('main');
    svgLast.append(document.createElementNS('http://www.w3.org/2000/svg', 'svg'));
    expect(heightToRequest(svgLast, 0)).toBeNull();
  });
});
