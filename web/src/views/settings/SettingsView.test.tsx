import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import * as commands from '../../bridge/commands';
import * as native from '../../bridge/native';
import type { AuthState, AuthUser } from '../../bridge/types';
import { kCaptureFailedEvent, SettingsView } from './SettingsView';

vi.mock('../../bridge/commands', () => ({
  getAuthState: vi.fn(),
  getAppVersion: vi.fn(),
  resizeSettingsWindow: vi.fn(),
  closeCurrentWindow: vi.fn(),
  showCurrentWindow: vi.fn(),
  sendSmsCode: vi.fn(),
  loginWithSmsCode: vi.fn(),
  loginWithPhonePassword: vi.fn(),
  logout: vi.fn(),
  startCapture: vi.fn(),
  takeCaptureFailure: vi.fn(),
}));

vi.mock('../../bridge/native', () => ({ listen: vi.fn() }));

const mocked = vi.mocked(commands);
const mockedNative = vi.mocked(native);

const user: AuthUser = {
  id: 'u-1',
  email: 'lin@example.com',
  phone: '13800138000',
  displayName: '林小溪',
  role: 'member',
  organizationId: null,
  plan: 'pro',
  billingStatus: null,
  membershipExpiresAt: null,
};
const signedIn: AuthState = { loggedIn: true, user };
const signedOut: AuthState = { loggedIn: false, user: null };

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets settled command promises reach the view (works with fake timers too). */
async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

/** One timer step per second, letting React commit (and re-arm the timer) between them. */
function tickSeconds(seconds: number): void {
  for (let i = 0; i < seconds; i += 1) {
    act(() => {
      vi.advanceTimersByTime(1000);
    });
  }
}

function heights(): number[] {
  return mocked.resizeSettingsWindow.mock.calls.map(([height]) => height);
}

async function renderView(auth: AuthState = signedOut): Promise<void> {
  mocked.getAuthState.mockResolvedValue(auth);
  render(<SettingsView />);
  await flush();
}

const phoneField = () => screen.getByLabelText<HTMLInputElement>('手机号');
const codeField = () => screen.getByLabelText<HTMLInputElement>('验证码');
const passwordField = () => screen.getByLabelText<HTMLInputElement>('密码');
const submitButton = () => screen.getByRole<HTMLButtonElement>('button', { name: /^登录/ });
const sendButton = () =>
  within(document.querySelector('.settings-code-row') as HTMLElement).getByRole<HTMLButtonElement>(
    'button',
  );
const alertText = () => screen.queryByRole('alert')?.textContent ?? null;

function type(field: HTMLInputElement, value: string): void {
  fireEvent.change(field, { target: { value } });
}

beforeEach(() => {
  mocked.getAppVersion.mockResolvedValue('0.1.0');
  mocked.resizeSettingsWindow.mockResolvedValue(undefined);
  mocked.closeCurrentWindow.mockResolvedValue(undefined);
  mocked.showCurrentWindow.mockResolvedValue(undefined);
  mocked.startCapture.mockResolvedValue(undefined);
  mockedNative.listen.mockResolvedValue(() => {});
  mocked.takeCaptureFailure.mockResolvedValue(null);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

describe('mount', () => {
  it('asks for the account state, then the version, then the first height', async () => {
    const order: string[] = [];
    mocked.getAuthState.mockImplementation(() => {
      order.push('auth');
      return new Promise(() => {});
    });
    mocked.getAppVersion.mockImplementation(() => {
      order.push('version');
      return new Promise(() => {});
    });
    mocked.resizeSettingsWindow.mockImplementation(async (height) => {
      order.push(`height ${height}`);
    });
    render(<SettingsView />);
    await flush();

    expect(order).toEqual(['auth', 'version', 'height 248']);
    expect(screen.getByText('正在读取账号状态…').className).toBe('settings-loading');
    expect(screen.queryByRole('form')).toBeNull();
  });

  it.each([
    ['signed in', signedIn, [248, 246]],
    ['signed out', signedOut, [248, 248]],
  ] as const)('a %s start asks for %j', async (_name, auth, expected) => {
    await renderView(auth);
    expect(heights()).toEqual(expected);
  });

  it('asks the native side once under the double mount of strict mode', async () => {
    mocked.getAuthState.mockResolvedValue(signedIn);
    render(
      <StrictMode>
        <SettingsView />
      </StrictMode>,
    );
    await flush();
    expect(mocked.getAuthState).toHaveBeenCalledTimes(1);
    expect(mocked.getAppVersion).toHaveBeenCalledTimes(1);
    expect(heights()).toEqual([248, 246]);
    expect(screen.getByText('林小溪')).toBeTruthy();
    expect(screen.getByText('v0.1.0')).toBeTruthy();
  });

  it('treats a failed account query as signed out and shows nothing for it', async () => {
    mocked.getAuthState.mockRejectedValue('登录状态暂时不可用。');
    render(<SettingsView />);
    await flush();

    expect(phoneField()).toBeTruthy();
    expect(alertText()).toBeNull();
    expect(heights()).toEqual([248, 248]);
  });

  it('shows the version footer, or none when the query fails', async () => {
    await renderView();
    expect(document.querySelector('.settings-version')?.textContent).toBe('v0.1.0');
    cleanup();

    mocked.getAppVersion.mockRejectedValue('no version');
    await renderView();
    expect(document.querySelector('.settings-version')).toBeNull();
  });

  it('ignores a rejected height request', async () => {
    mocked.resizeSettingsWindow.mockRejectedValue('window gone');
    await renderView();
    expect(phoneField()).toBeTruthy();
    expect(alertText()).toBeNull();
  });

  it('marks the header as a drag region and hides the logo from assistive technology', async () => {
    await renderView();
    const header = document.querySelector('.settings-header') as HTMLElement;
    const title = header.querySelector('.settings-title') as HTMLElement;
    const logo = title.querySelector('img.settings-logo') as HTMLImageElement;
    expect(header.hasAttribute('data-kivo-drag-region')).toBe(true);
    expect(title.hasAttribute('data-kivo-drag-region')).toBe(true);
    expect(logo.getAttribute('alt')).toBe('');
    expect(logo.getAttribute('aria-hidden')).toBe('true');
    expect(title.querySelector('.settings-brand')?.textContent).toBe('Kivo Rulo');
  });

  it('the close button closes the window, ignores a rejection and keeps the error', async () => {
    mocked.sendSmsCode.mockRejectedValue('验证码发送失败。');
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(sendButton());
    await flush();

    mocked.closeCurrentWindow.mockRejectedValue('无法读取待处理操作。');
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    await flush();

    expect(mocked.closeCurrentWindow).toHaveBeenCalledTimes(1);
    expect(alertText()).toBe('验证码发送失败。');
  });
});

describe('sign-in form fields', () => {
  it('focuses the phone field when the form is shown', async () => {
    await renderView();
    expect(document.activeElement).toBe(phoneField());
  });

  it('keeps only ASCII digits, cut after filtering, and clears the error on every edit', async () => {
    mocked.sendSmsCode.mockRejectedValue('请输入 11 位手机号。');
    await renderView();

    // The full-width ８ is dropped like a letter; the cut comes after the filter.
    type(phoneField(), '138abc0013８8000999');
    expect(phoneField().value).toBe('13800138000');
    type(codeField(), '12a3 4567');
    expect(codeField().value).toBe('123456');

    fireEvent.click(sendButton());
    await flush();
    expect(alertText()).toBe('请输入 11 位手机号。');
    // A letter typed at the end filters away to the same value; the error still goes.
    type(phoneField(), '13800138000x');
    expect(phoneField().value).toBe('13800138000');
    expect(alertText()).toBeNull();
  });

  it('keeps the password exactly as typed and toggles its visibility', async () => {
    await renderView();
    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    type(passwordField(), '  p@ss 字 ');
    expect(passwordField().value).toBe('  p@ss 字 ');
    expect(passwordField().type).toBe('password');

    fireEvent.click(screen.getByRole('button', { name: '显示密码' }));
    expect(passwordField().type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: '隐藏密码' }));
    expect(passwordField().type).toBe('password');
  });

  it('marks the selected tab and keeps code, password and countdown across switches', async () => {
    vi.useFakeTimers();
    mocked.sendSmsCode.mockResolvedValue({ resendAfterSeconds: 30 });
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(sendButton());
    await flush();

    const codeTab = screen.getByRole('tab', { name: '验证码登录' });
    const passwordTab = screen.getByRole('tab', { name: '密码登录' });
    expect(codeTab.getAttribute('aria-selected')).toBe('true');
    expect(codeTab.className).toBe('active');
    fireEvent.click(passwordTab);
    expect(passwordTab.getAttribute('aria-selected')).toBe('true');
    expect(codeTab.getAttribute('aria-selected')).toBe('false');
    type(passwordField(), 'secret');
    tickSeconds(5);
    fireEvent.click(codeTab);

    expect(codeField().value).toBe('123456');
    expect(sendButton().textContent).toBe('25s');
    fireEvent.click(passwordTab);
    expect(passwordField().value).toBe('secret');
  });

  it('enables submit only for a complete form; a password of blanks counts', async () => {
    await renderView();
    expect(submitButton().disabled).toBe(true);
    type(phoneField(), '1380013800');
    type(codeField(), '123456');
    expect(submitButton().disabled).toBe(true);
    type(phoneField(), '13800138000');
    expect(submitButton().disabled).toBe(false);
    type(codeField(), '12345');
    expect(submitButton().disabled).toBe(true);

    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    expect(submitButton().disabled).toBe(true);
    type(passwordField(), '   ');
    expect(submitButton().disabled).toBe(false);
  });
});

describe('send code and countdown', () => {
  it('stays disabled until the phone holds 11 digits', async () => {
    await renderView();
    expect(sendButton().disabled).toBe(true);
    type(phoneField(), '1380013800');
    expect(sendButton().disabled).toBe(true);
    type(phoneField(), '13800138000');
    expect(sendButton().disabled).toBe(false);
    expect(sendButton().textContent).toBe('获取验证码');
  });

  it('counts down one second at a time from the reply, then offers to send again', async () => {
    vi.useFakeTimers();
    const reply = deferred<{ resendAfterSeconds: number }>();
    mocked.sendSmsCode.mockReturnValue(reply.promise);
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(sendButton());

    expect(mocked.sendSmsCode).toHaveBeenCalledWith('13800138000');
    expect(sendButton().textContent).toBe('发送中');
    expect(sendButton().disabled).toBe(true);
    // A second press while the request is in flight sends nothing more.
    fireEvent.click(sendButton());
    expect(mocked.sendSmsCode).toHaveBeenCalledTimes(1);

    reply.resolve({ resendAfterSeconds: 60 });
    await flush();
    const seen = [sendButton().textContent];
    for (let i = 0; i < 60; i += 1) {
      tickSeconds(1);
      seen.push(sendButton().textContent);
    }
    expect(seen.slice(0, 3)).toEqual(['60s', '59s', '58s']);
    expect(seen.slice(-2)).toEqual(['1s', '获取验证码']);
    expect(seen).toHaveLength(61);
    expect(sendButton().disabled).toBe(false);
    expect(mocked.sendSmsCode).toHaveBeenCalledTimes(1);
  });

  it('a reply of 1 shows 1s for exactly one second', async () => {
    vi.useFakeTimers();
    mocked.sendSmsCode.mockResolvedValue({ resendAfterSeconds: 1 });
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(sendButton());
    await flush();

    expect(sendButton().textContent).toBe('1s');
    act(() => {
      vi.advanceTimersByTime(999);
    });
    expect(sendButton().textContent).toBe('1s');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(sendButton().textContent).toBe('获取验证码');
  });

  it('a failed request shows the text unchanged and leaves the button usable', async () => {
    mocked.sendSmsCode.mockRejectedValue('登录失败（503）。');
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(sendButton());
    await flush();

    expect(alertText()).toBe('登录失败（503）。');
    expect(document.querySelector('.settings-login-error')?.getAttribute('role')).toBe('alert');
    expect(sendButton().textContent).toBe('获取验证码');
    expect(sendButton().disabled).toBe(false);
    expect(heights()).toEqual([248, 248, 272]);
  });

  it('does not block the submit button while a code request is in flight', async () => {
    mocked.sendSmsCode.mockReturnValue(new Promise(() => {}));
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(sendButton());
    expect(sendButton().disabled).toBe(true);
    expect(submitButton().disabled).toBe(false);
  });
});

describe('sign-in', () => {
  it('signs in by code, disabling the form while in flight', async () => {
    const pending = deferred<AuthState>();
    mocked.loginWithSmsCode.mockReturnValue(pending.promise);
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '654321');
    fireEvent.click(submitButton());

    expect(mocked.loginWithSmsCode).toHaveBeenCalledWith('13800138000', '654321');
    expect(submitButton().textContent).toBe('登录中');
    for (const element of [
      phoneField(),
      codeField(),
      sendButton(),
      submitButton(),
      ...screen.getAllByRole('tab'),
    ]) {
      expect((element as HTMLInputElement | HTMLButtonElement).disabled).toBe(true);
    }
    // A second submission while one is in flight does nothing.
    fireEvent.submit(document.querySelector('form') as HTMLFormElement);
    expect(mocked.loginWithSmsCode).toHaveBeenCalledTimes(1);

    pending.resolve(signedIn);
    await flush();
    expect(screen.getByText('林小溪')).toBeTruthy();
    expect(heights()).toEqual([248, 248, 246]);
  });

  it('signs in by password with the password exactly as typed', async () => {
    mocked.loginWithPhonePassword.mockResolvedValue(signedIn);
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    type(passwordField(), ' secret ');
    fireEvent.click(screen.getByRole('button', { name: '显示密码' }));
    fireEvent.click(submitButton());
    await flush();

    expect(mocked.loginWithPhonePassword).toHaveBeenCalledWith('13800138000', ' secret ');
    expect(mocked.loginWithSmsCode).not.toHaveBeenCalled();
    expect(screen.getByText('林小溪')).toBeTruthy();
  });

  it('empties code and password after a sign-in but keeps the phone', async () => {
    // The result is taken as the new state even when it is signed out, which
    // keeps the form on screen where the fields can be seen.
    mocked.loginWithSmsCode.mockResolvedValue(signedOut);
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    type(passwordField(), 'secret');
    fireEvent.click(screen.getByRole('tab', { name: '验证码登录' }));
    type(codeField(), '123456');
    fireEvent.click(submitButton());
    await flush();

    expect(phoneField().value).toBe('13800138000');
    expect(codeField().value).toBe('');
    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    expect(passwordField().value).toBe('');
  });

  it.each([
    [
      'a message string',
      '该手机号尚未注册，请先使用已有 Kivo 账号。',
      '该手机号尚未注册，请先使用已有 Kivo 账号。',
    ],
    ['an error object', new Error('无法安全保存登录状态：locked'), '无法安全保存登录状态：locked'],
  ])('shows %s unchanged and stays on the form', async (_name, failure, shown) => {
    mocked.loginWithSmsCode.mockRejectedValue(failure);
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(submitButton());
    await flush();

    expect(alertText()).toBe(shown);
    expect(submitButton().textContent).toBe('登录');
    expect(codeField().value).toBe('123456');
    expect(heights()).toEqual([248, 248, 272]);
  });

  it('clears a shown error at the start of the next action and shows the new one', async () => {
    const second = deferred<AuthState>();
    mocked.loginWithSmsCode
      .mockRejectedValueOnce('验证码错误或已过期。')
      .mockReturnValueOnce(second.promise);
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(submitButton());
    await flush();
    expect(heights()).toEqual([248, 248, 272]);

    fireEvent.click(submitButton());
    expect(alertText()).toBeNull();
    await flush();
    expect(heights()).toEqual([248, 248, 272, 248]);

    second.reject('验证码错误或已过期。');
    await flush();
    expect(alertText()).toBe('验证码错误或已过期。');
    expect(heights()).toEqual([248, 248, 272, 248, 272]);
  });

  it('a tab press clears the error, the selected tab included; the eye button does not', async () => {
    mocked.sendSmsCode.mockRejectedValue('验证码发送失败。');
    await renderView();
    type(phoneField(), '13800138000');
    fireEvent.click(sendButton());
    await flush();
    expect(alertText()).toBe('验证码发送失败。');
    fireEvent.click(screen.getByRole('tab', { name: '验证码登录' }));
    expect(alertText()).toBeNull();

    fireEvent.click(sendButton());
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: '密码登录' }));
    expect(alertText()).toBeNull();

    mocked.loginWithPhonePassword.mockRejectedValue('手机号或密码不正确。');
    type(passwordField(), 'x');
    fireEvent.click(submitButton());
    await flush();
    fireEvent.click(screen.getByRole('button', { name: '显示密码' }));
    expect(alertText()).toBe('手机号或密码不正确。');
  });

  it('applies a late code reply even after the sign-in succeeded', async () => {
    vi.useFakeTimers();
    const reply = deferred<{ resendAfterSeconds: number }>();
    mocked.sendSmsCode.mockReturnValue(reply.promise);
    mocked.loginWithSmsCode.mockResolvedValue(signedIn);
    mocked.logout.mockResolvedValue(signedOut);
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(sendButton());
    fireEvent.click(submitButton());
    await flush();
    reply.resolve({ resendAfterSeconds: 40 });
    await flush();

    fireEvent.click(screen.getByRole('button', { name: '退出' }));
    await flush();
    tickSeconds(10);
    expect(sendButton().textContent).toBe('30s');
  });
});

describe('account view', () => {
  it('shows initial, name, masked phone, plan and the fixed shortcut', async () => {
    await renderView(signedIn);
    const row = document.querySelector('.settings-account-row') as HTMLElement;
    expect(row.querySelector('.settings-account-avatar')?.textContent).toBe('林');
    expect(row.querySelector('.settings-account-avatar')?.getAttribute('aria-hidden')).toBe('true');
    expect(row.querySelector('strong')?.textContent).toBe('林小溪');
    expect(row.querySelector('.settings-account-meta')?.textContent).toBe('138****8000专业版会员');
    expect(screen.getByLabelText('Ctrl 加 Shift 加 1').textContent).toBe('Ctrl + Shift + 1');
    expect(screen.getByText('截图与对话不保留历史')).toBeTruthy();
    expect(screen.queryByLabelText('手机号')).toBeNull();
  });

  it('falls back to "Kivo Cloud 用户" for a user with no name and no email', async () => {
    await renderView({
      loggedIn: true,
      user: { ...user, displayName: '  ', email: null, phone: null, plan: '' },
    });
    const row = document.querySelector('.settings-account-row') as HTMLElement;
    expect(row.querySelector('.settings-account-avatar')?.textContent).toBe('K');
    expect(row.querySelector('strong')?.textContent).toBe('Kivo Cloud 用户');
    expect(row.querySelector('.settings-account-meta')?.textContent).toBe('未绑定Free');
  });

  it('signs out, holding the slot, and empties every field', async () => {
    const pending = deferred<AuthState>();
    mocked.logout.mockReturnValue(pending.promise);
    mocked.loginWithSmsCode.mockResolvedValue(signedIn);
    await renderView();
    type(phoneField(), '13800138000');
    type(codeField(), '123456');
    fireEvent.click(submitButton());
    await flush();

    const logoutButton = screen.getByRole<HTMLButtonElement>('button', { name: '退出' });
    fireEvent.click(logoutButton);
    expect(logoutButton.textContent).toBe('退出中');
    expect(logoutButton.disabled).toBe(true);
    const captureButton = screen.getByRole<HTMLButtonElement>('button', { name: '开始截图' });
    expect(captureButton.disabled).toBe(true);
    fireEvent.click(captureButton);
    fireEvent.click(logoutButton);
    expect(mocked.startCapture).not.toHaveBeenCalled();
    expect(mocked.logout).toHaveBeenCalledTimes(1);

    pending.resolve(signedOut);
    await flush();
    expect(phoneField().value).toBe('');
    expect(codeField().value).toBe('');
    expect(document.activeElement).toBe(phoneField());
    expect(heights()).toEqual([248, 248, 246, 248]);
  });

  it('a failed sign-out keeps the user signed in and shows the text', async () => {
    mocked.logout.mockRejectedValue('无法清除登录凭据：access denied');
    await renderView(signedIn);
    fireEvent.click(screen.getByRole('button', { name: '退出' }));
    await flush();

    const error = document.querySelector('.settings-action-error');
    expect(error?.textContent).toBe('无法清除登录凭据：access denied');
    expect(error?.getAttribute('role')).toBe('alert');
    expect(screen.getByText('林小溪')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '退出' }).disabled).toBe(false);
    expect(heights()).toEqual([248, 246, 266]);
  });

  it('starts a capture, holding the slot, with nothing more on success', async () => {
    const pending = deferred<void>();
    mocked.startCapture.mockReturnValue(pending.promise);
    await renderView(signedIn);
    fireEvent.click(screen.getByRole('button', { name: '开始截图' }));

    const captureButton = screen.getByRole<HTMLButtonElement>('button', { name: '正在打开' });
    expect(captureButton.disabled).toBe(true);
    expect(captureButton.querySelector('svg.settings-loading-icon')).not.toBeNull();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '退出' }).disabled).toBe(true);

    pending.resolve();
    await flush();
    expect(mocked.startCapture).toHaveBeenCalledTimes(1);
    expect(mocked.showCurrentWindow).not.toHaveBeenCalled();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '开始截图' }).disabled).toBe(
      false,
    );
    expect(heights()).toEqual([248, 246]);
  });

  it('a failed capture brings the window back before showing the error', async () => {
    const order: string[] = [];
    mocked.startCapture.mockRejectedValue('截图状态锁定失败。');
    mocked.showCurrentWindow.mockImplementation(async () => {
      order.push(`show (error: ${alertText() ?? 'none'})`);
      throw 'show failed';
    });
    mocked.resizeSettingsWindow.mockImplementation(async (height) => {
      order.push(`height ${height}`);
    });
    await renderView(signedIn);
    fireEvent.click(screen.getByRole('button', { name: '开始截图' }));
    await flush();

    expect(order).toEqual(['height 248', 'height 246', 'show (error: none)', 'height 266']);
    expect(document.querySelector('.settings-action-error')?.textContent).toBe(
      '截图状态锁定失败。',
    );
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '开始截图' }).disabled).toBe(
      false,
    );
  });

  it('shows the text of a capture that failed elsewhere: at mount and on the event', async () => {
    const failure = '无法捕获屏幕：the desktop refused the screenshot (no permission was given)';
    mocked.takeCaptureFailure.mockResolvedValueOnce(failure);
    await renderView(signedIn);
    const shown = () => document.querySelector('.settings-action-error')?.textContent;
    expect(shown()).toBe(failure);
    expect(heights().at(-1)).toBe(266);

    // Once taken, the event brings the next one; an event with nothing to take changes nothing.
    const [event, handler] = mockedNative.listen.mock.calls[0];
    expect(event).toBe(kCaptureFailedEvent);
    mocked.takeCaptureFailure.mockResolvedValueOnce('无法捕获屏幕：again');
    handler({ event, payload: null });
    await flush();
    expect(shown()).toBe('无法捕获屏幕：again');
    handler({ event, payload: null });
    await flush();
    expect(shown()).toBe('无法捕获屏幕：again');
  });
});
