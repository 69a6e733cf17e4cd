import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { Camera, Eye, EyeOff, LoaderCircle, X } from 'lucide-react';

import {
  closeCurrentWindow,
  getAppVersion,
  getAuthState,
  loginWithPhonePassword,
  loginWithSmsCode,
  logout,
  resizeSettingsWindow,
  sendSmsCode,
  showCurrentWindow,
  startCapture,
  takeCaptureFailure,
} from '../../bridge/commands';
import { listen, type UnlistenFn } from '../../bridge/native';
import type { AuthState } from '../../bridge/types';
import logoUrl from '../../assets/kivo-rulo-mark.png';
import { accountDisplayName, avatarInitial, maskPhone, planLabel } from './account';
import {
  PHONE_DIGITS,
  CODE_DIGITS,
  SIGNED_OUT_STATE,
  digitsOnly,
  failureText,
  settingsHeight,
} from './settingsLogic';
import './SettingsView.css';

type Method = 'code' | 'password';
type AccountSlot = 'logout' | 'capture' | null;

const ignore = () => {};

/** A capture this window did not start failed where the user must hear why (the desktop
 * refused the screenshot, say): the native side shows this window and sends this event;
 * the text is taken with takeCaptureFailure, at mount too, for a window made for it. */
export const kCaptureFailedEvent = 'kivo-rulo://capture-failed';

export function SettingsView() {
  const [authState, setAuthState] = useState<AuthState | null>(null);
  const [version, setVersion] = useState('');
  const [method, setMethod] = useState<Method>('code');
  const [phone, setPhone] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [passwordVisible, setPasswordVisible] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [submitting, setSubmitting] = useState(false);
  const [sending, setSending] = useState(false);
  const [accountSlot, setAccountSlot] = useState<AccountSlot>(null);
  const [error, setError] = useState('');

  // The in-flight guards are mirrored in refs: two presses that land before
  // React re-renders (and disables the button) must still start one action.
  const submittingRef = useRef(false);
  const sendingRef = useRef(false);
  const accountSlotRef = useRef<AccountSlot>(null);

  // React's development double mount runs the mount effects twice on this one
  // component; these refs keep the native side asked once, as in production.
  const mountQueries = useRef<{ auth: Promise<AuthState>; version: Promise<string> } | null>(null);
  const sentHeightFor = useRef<string | null>(null);

  // Mount: account state first, then the version; the first height request
  // follows from the effect below, which is declared after this one.
  useEffect(() => {
    let alive = true;
    mountQueries.current ??= {
      auth: getAuthState().catch(() => SIGNED_OUT_STATE),
      version: getAppVersion().then(
        (text) => (typeof text === 'string' ? text : String(text ?? '')),
        () => '',
      ),
    };
    mountQueries.current.auth.then((state) => {
      if (alive) setAuthState(state);
    });
    mountQueries.current.version.then((text) => {
      if (alive) setVersion(text);
    });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    let mounted = true;
    let unlisten: UnlistenFn | null = null;
    const takeFailure = () => {
      takeCaptureFailure().then((text) => {
        // Not tied to this mount: strict mode's second mount finds it taken.
        if (text) setError(text);
      }, ignore);
    };
    listen(kCaptureFailedEvent, takeFailure).then((stop) => {
      if (mounted) unlisten = stop;
      else stop(); // unmounted while the subscription was on its way
    }, ignore);
    takeFailure();
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  // The window height depends only on "loggedIn" (undefined while loading)
  // and on the error text; any change of either asks again.
  const loggedIn = authState?.loggedIn;
  useEffect(() => {
    const inputs = JSON.stringify([loggedIn ?? null, error]);
    if (sentHeightFor.current === inputs) return;
    sentHeightFor.current = inputs;
    resizeSettingsWindow(settingsHeight(loggedIn, error)).catch(ignore);
  }, [loggedIn, error]);

  useEffect(() => {
    if (countdown <= 0) return undefined;
    const timer = window.setTimeout(() => {
      setCountdown((value) => Math.max(0, value - 1));
    }, 1000);
    return () => window.clearTimeout(timer);
  }, [countdown]);

  const phoneComplete = phone.length === PHONE_DIGITS;
  const formComplete =
    phoneComplete && (method === 'code' ? code.length === CODE_DIGITS : password.length > 0);

  const handleSendCode = async () => {
    if (!phoneComplete || submittingRef.current || sendingRef.current || countdown > 0) return;
    sendingRef.current = true;
    setSending(true);
    setError('');
    try {
      const reply = await sendSmsCode(phone);
      setCountdown(wholeSeconds(reply?.resendAfterSeconds));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const handleSubmit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError('');
    try {
      const state =
        method === 'code'
          ? await loginWithSmsCode(phone, code)
          : await loginWithPhonePassword(phone, password);
      setAuthState(state);
      setPassword('');
      setCode('');
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  const holdAccountSlot = (slot: Exclude<AccountSlot, null>): boolean => {
    if (accountSlotRef.current !== null) return false;
    accountSlotRef.current = slot;
    setAccountSlot(slot);
    return true;
  };
  const releaseAccountSlot = () => {
    accountSlotRef.current = null;
    setAccountSlot(null);
  };

  const handleLogout = async () => {
    if (!holdAccountSlot('logout')) return;
    setError('');
    try {
      const state = await logout();
      setAuthState(state);
      setPhone('');
      setPassword('');
      setCode('');
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      releaseAccountSlot();
    }
  };

  const handleCapture = async () => {
    if (!holdAccountSlot('capture')) return;
    setError('');
    try {
      await startCapture();
    } catch (failure) {
      // The native side hid this window before the capture failed; bring it
      // back so the user sees why.
      showCurrentWindow().catch(ignore);
      setError(failureText(failure));
    } finally {
      releaseAccountSlot();
    }
  };

  const selectMethod = (next: Method) => {
    setMethod(next);
    setError('');
  };
  const editPhone = (event: ChangeEvent<HTMLInputElement>) => {
    setPhone(digitsOnly(event.target.value, PHONE_DIGITS));
    setError('');
  };
  const editCode = (event: ChangeEvent<HTMLInputElement>) => {
    setCode(digitsOnly(event.target.value, CODE_DIGITS));
    setError('');
  };
  const editPassword = (event: ChangeEvent<HTMLInputElement>) => {
    setPassword(event.target.value);
    setError('');
  };

  let body;
  if (authState === null) {
    body = <div className="settings-loading">正在读取账号状态…</div>;
  } else if (authState.loggedIn === true && authState.user) {
    const user = authState.user;
    const name = accountDisplayName(user);
    body = (
      <section className="settings-content">
        <div className="settings-account-row">
          <div className="settings-account-avatar" aria-hidden="true">
            {avatarInitial(name)}
          </div>
          <div className="settings-account-copy">
            <strong>{name}</strong>
            <div className="settings-account-meta">
              <span>{maskPhone(user.phone)}</span>
              <span className="settings-account-dot" aria-hidden="true" />
              <span>{planLabel(user.plan)}</span>
            </div>
          </div>
          <button
            type="button"
            className="account-logout-button"
            disabled={accountSlot !== null}
            onClick={handleLogout}
          >
            {accountSlot === 'logout' ? '退出中' : '退出'}
          </button>
        </div>
        {error !== '' && (
          <p className="settings-action-error" role="alert">
            {error}
          </p>
        )}
        <div className="settings-shortcut-row">
          <div className="settings-shortcut-copy">
            <strong>快捷截图</strong>
            <span>全局快捷键</span>
          </div>
          <div className="shortcut-keys" role="img" aria-label="Ctrl 加 Shift 加 1">
            <kbd>Ctrl + Shift + 1</kbd>
          </div>
        </div>
        <div className="settings-bottom">
          <span>截图与对话不保留历史</span>
          <button
            type="button"
            className="settings-capture-button"
            disabled={accountSlot !== null}
            onClick={handleCapture}
          >
            {accountSlot === 'capture' ? (
              <>
                <LoaderCircle size={14} className="settings-loading-icon" aria-hidden="true" />
                正在打开
              </>
            ) : (
              <>
                <Camera size={15} aria-hidden="true" />
                开始截图
              </>
            )}
          </button>
        </div>
      </section>
    );
  } else {
    const sendLabel = countdown > 0 ? `${countdown}s` : sending ? '发送中' : '获取验证码';
    body = (
      <form className="settings-login-form" onSubmit={handleSubmit}>
        <div className="settings-login-tabs" role="tablist" aria-label="登录方式">
          <button
            type="button"
            role="tab"
            aria-selected={method === 'code'}
            className={method === 'code' ? 'active' : undefined}
            disabled={submitting}
            onClick={() => selectMethod('code')}
          >
            验证码登录
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={method === 'password'}
            className={method === 'password' ? 'active' : undefined}
            disabled={submitting}
            onClick={() => selectMethod('password')}
          >
            密码登录
          </button>
        </div>
        <input
          className="settings-login-input"
          aria-label="手机号"
          placeholder="手机号"
          autoComplete="tel"
          inputMode="numeric"
          maxLength={PHONE_DIGITS}
          value={phone}
          onChange={editPhone}
          disabled={submitting}
          autoFocus
        />
        {method === 'code' ? (
          <div className="settings-code-row">
            <input
              className="settings-login-input"
              aria-label="验证码"
              placeholder="验证码"
              autoComplete="one-time-code"
              inputMode="numeric"
              maxLength={CODE_DIGITS}
              value={code}
              onChange={editCode}
              disabled={submitting}
            />
            <button
              type="button"
              disabled={submitting || !phoneComplete || sending || countdown > 0}
              onClick={handleSendCode}
            >
              {sendLabel}
            </button>
          </div>
        ) : (
          <div className="settings-password-field">
            <input
              aria-label="密码"
              placeholder="密码"
              autoComplete="current-password"
              type={passwordVisible ? 'text' : 'password'}
              value={password}
              onChange={editPassword}
              disabled={submitting}
            />
            <button
              type="button"
              aria-label={passwordVisible ? '隐藏密码' : '显示密码'}
              disabled={submitting}
              onClick={() => setPasswordVisible((visible) => !visible)}
            >
              {passwordVisible ? (
                <EyeOff size={16} aria-hidden="true" />
              ) : (
                <Eye size={16} aria-hidden="true" />
              )}
            </button>
          </div>
        )}
        {error !== '' && (
          <p className="settings-login-error" role="alert">
            {error}
          </p>
        )}
        <div className="settings-login-submit-row">
          <button
            type="submit"
            className="settings-login-submit"
            disabled={submitting || !formComplete}
          >
            {submitting ? '登录中' : '登录'}
          </button>
        </div>
      </form>
    );
  }

  return (
    <div className="settings-window">
      <header className="settings-header" data-kivo-drag-region="">
        <div className="settings-title" data-kivo-drag-region="">
          <img className="settings-logo" src={logoUrl} alt="" aria-hidden="true" />
          <span className="settings-brand">Kivo Rulo</span>
        </div>
        <button
          type="button"
          aria-label="关闭"
          onClick={() => {
            closeCurrentWindow().catch(ignore);
          }}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </header>
      {body}
      {version !== '' && <footer className="settings-version">v{version}</footer>}
    </div>
  );
}

/** The countdown only ever holds whole, non-negative seconds. */
function wholeSeconds(value: unknown): number {
  const seconds = Number(value);
  return Number.isFinite(seconds) && seconds > 0 ? Math.ceil(seconds) : 0;
}

export default SettingsView;
