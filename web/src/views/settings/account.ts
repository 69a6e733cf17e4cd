// Texts of the signed-in account row, computed from the user record the
// account commands return. Kept apart from the view so they can be checked
// case by case.

export const FALLBACK_DISPLAY_NAME = 'Kivo Cloud 用户';
export const UNBOUND_PHONE = '未绑定';

export const PLAN_LABELS: Readonly<Record<string, string>> = {
  free: 'Free',
  basic: '基础版',
  standard: '标准版',
  pro: '专业版',
  enterprise: '企业版',
};

/** The fields of the user record this view reads; every one may be null. */
export interface AccountFields {
  displayName?: string | null;
  email?: string | null;
  phone?: string | null;
  plan?: string | null;
}

function trimmed(value: string | null | undefined): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function accountDisplayName(user: AccountFields): string {
  return trimmed(user.displayName) || trimmed(user.email) || FALLBACK_DISPLAY_NAME;
}

/** First character (a whole code point, not half a surrogate pair), upper-cased. */
export function avatarInitial(displayName: string): string {
  const first = Array.from(displayName)[0] ?? '';
  return first.toUpperCase();
}

export function maskPhone(phone: string | null | undefined): string {
  const text = typeof phone === 'string' ? phone : '';
  const digits = text.replace(/[^0-9]/g, '');
  if (digits.length === 11) {
    return `${digits.slice(0, 3)}****${digits.slice(7)}`;
  }
  return text === '' ? UNBOUND_PHONE : text;
}

export function planLabel(plan: string | null | undefined): string {
  const key = trimmed(plan).toLowerCase() || 'free';
  // Own keys only, so that a plan called "constructor" or "toString" is not
  // looked up on the object's prototype. Any other plan shows as received.
  const label = Object.prototype.hasOwnProperty.call(PLAN_LABELS, key)
    ? PLAN_LABELS[key]
    : String(plan);
  return key === 'free' ? label : `${label}会员`;
}
