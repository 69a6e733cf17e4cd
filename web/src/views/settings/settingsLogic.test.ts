import { describe, expect, it } from 'vitest';

import { digitsOnly, failureText, settingsHeight } from './settingsLogic';

describe('settingsHeight', () => {
  it.each([
    [true, '', 246],
    [true, '无法清除登录凭据：denied', 266],
    [false, '', 248],
    [false, '验证码错误或已过期。', 272],
    [undefined, '', 248],
    [undefined, 'x', 272],
  ] as const)('loggedIn %s with error %j asks for %i', (loggedIn, error, height) => {
    expect(settingsHeight(loggedIn, error)).toBe(height);
  });
});

describe('digitsOnly', () => {
  it.each([
    ['138a0013b8000', 11, '13800138000'],
    ['1380013800012345', 11, '13800138000'],
    ['１２３456', 6, '456'],
    ['12 34 56 78', 6, '123456'],
    ['abc', 6, ''],
  ])('%j limited to %i keeps %j', (value, limit, kept) => {
    expect(digitsOnly(value, limit)).toBe(kept);
  });
});

describe('failureText', () => {
  it.each([
    ['暂时无法连接 Kivo，请检查网络后重试。', '暂时无法连接 Kivo，请检查网络后重试。'],
    ['  padded  ', '  padded  '],
    [new Error('boom'), 'boom'],
    [{ message: '没有识别到文字。', kind: 'empty_response' }, '没有识别到文字。'],
    [42, '42'],
  ])('%j is shown as %j', (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
