import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRequestId, readActionMode, selectView } from './page';

describe('selectView', () => {
  it.each([
    ['overlay', 'overlay'],
    ['toolbar', 'toolbar'],
    ['action', 'action'],
    ['settings', 'settings'],
    ['Overlay', 'settings'],
    ['toolbar ', 'settings'],
    ['', 'settings'],
    ['main', 'settings'],
  ])('label %j shows %s', (label, view) => {
    expect(selectView(label)).toBe(view);
  });

  it('reads the injected label when given none', () => {
    // No injected object in this test file: the settings view.
    expect(selectView()).toBe('settings');
  });
});

describe('readActionMode', () => {
  it.each([
    ['?mode=ocr', 'ocr'],
    ['mode=ocr', 'ocr'],
    ['?x=1&mode=ocr', 'ocr'],
    ['?mode=ocr&mode=ask', 'ocr'],
    ['?mode=ask&mode=ocr', 'ask'],
    ['?mode=OCR', 'ask'],
    ['?mode=', 'ask'],
    ['?mode=ocr%20', 'ask'],
    ['', 'ask'],
    ['?mode=ask', 'ask'],
  ])('%j reads as %s', (search, mode) => {
    expect(readActionMode(search)).toBe(mode);
  });
});

describe('createRequestId', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('makes distinct lower-case version-4 UUIDs', () => {
    const ids = new Set(Array.from({ length: 20 }, () => createRequestId()));
    expect(ids.size).toBe(20);
    for (const id of ids) {
      expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
  });

  it('falls back to time and random hex digits without randomUUID', () => {
    vi.stubGlobal('crypto', {});
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123);
    vi.spyOn(Math, 'random').mockReturnValue(0.75);
    expect(createRequestId()).toBe('1700000000123-c');
  });
});
