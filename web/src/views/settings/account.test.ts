import { describe, expect, it } from 'vitest';

import { accountDisplayName, avatarInitial, maskPhone, planLabel } from './account';

describe('accountDisplayName and avatarInitial', () => {
  it.each([
    [{ displayName: '  林小溪 ', email: 'x@example.com' }, '林小溪', '林'],
    [{ displayName: '   ', email: ' mei@example.com ' }, 'mei@example.com', 'M'],
    [{ displayName: null, email: 'ann@example.com' }, 'ann@example.com', 'A'],
    [{ displayName: '   ', email: null }, 'Kivo Cloud 用户', 'K'],
    [{ displayName: '', email: '  ' }, 'Kivo Cloud 用户', 'K'],
    [{ displayName: 'émile' }, 'émile', 'É'],
    // A character outside the BMP is one initial, not half of a surrogate pair.
    [{ displayName: '𝒵oe' }, '𝒵oe', '𝒵'],
  ])('%j shows %s with initial %s', (user, name, initial) => {
    expect(accountDisplayName(user)).toBe(name);
    expect(avatarInitial(accountDisplayName(user))).toBe(initial);
  });
});

describe('maskPhone', () => {
  it.each([
    ['13800138000', '138****8000'],
    ['138 0013 8000', '138****8000'],
    ['138-0013-8000', '138****8000'],
    ['+86 138 0013 8000', '+86 138 0013 8000'],
    ['1380013800', '1380013800'],
    // Full-width digits are not ASCII digits and do not count.
    ['１３８００１３８０００', '１３８００１３８０００'],
    ['', '未绑定'],
    [null, '未绑定'],
    [undefined, '未绑定'],
  ])('%j shows %s', (phone, shown) => {
    expect(maskPhone(phone)).toBe(shown);
  });
});

describe('planLabel', () => {
  it.each([
    ['free', 'Free'],
    ['FREE', 'Free'],
    ['', 'Free'],
    ['   ', 'Free'],
    [null, 'Free'],
    ['basic', '基础版会员'],
    ['standard', '标准版会员'],
    ['  PRO ', '专业版会员'],
    ['Enterprise', '企业版会员'],
    ['team', 'team会员'],
    // Outside the table the plan shows exactly as received, blanks included.
    [' Team ', ' Team 会员'],
    // Names of the lookup object's prototype are not plans of the table.
    ['constructor', 'constructor会员'],
    ['toString', 'toString会员'],
  ])('%j shows %s', (plan, shown) => {
    expect(planLabel(plan)).toBe(shown);
  });
});
