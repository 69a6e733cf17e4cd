// The settings window as the native program shows it: 360 pixels wide, as tall
// as the page last asked for. After every height request the test resizes the
// viewport the way the native side resizes the window, so the layout checks see
// what the user would.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';

const kWidth = 360;
const kInitialHeight = 230; // the window's size at creation, before any request

const kUser = {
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
const kSignedIn = { loggedIn: true, user: kUser };
const kSignedOut = { loggedIn: false, user: null };

let harness;

before(async () => {
  harness = await startHarness();
});

after(() => harness.close());

async function openSettings({ auth = kSignedOut, replies = {} } = {}) {
  const view = await harness.openView({
    label: 'settings',
    viewport: { width: kWidth, height: kInitialHeight },
    replies: { get_auth_state: { ok: true, value: auth }, ...replies },
  });
  await view.page.waitForSelector(auth.loggedIn ? '.settings-account-row' : '.settings-login-form');
  await view.page.waitForSelector('.settings-version');
  return view;
}

async function heights(view) {
  return (await view.calls('resize_settings_window')).map((c) => c.args.height);
}

/** Waits for the `count`-th height request and sizes the viewport to it. */
async function applyHeight(view, count) {
  const calls = await view.waitForCalls('resize_settings_window', count);
  const height = calls[count - 1].args.height;
  await view.page.setViewportSize({ width: kWidth, height });
  return height;
}

/** Everything inside the frame is visible, and the footer sits at its bottom. */
async function assertFits(view) {
  const box = await view.page.evaluate(() => {
    const frame = document.querySelector('.settings-window');
    const footer = document.querySelector('.settings-version').getBoundingClientRect();
    const content = document
      .querySelector('.settings-window > :nth-child(2)')
      .getBoundingClientRect();
    return {
      scroll: frame.scrollHeight,
      client: frame.clientHeight,
      viewport: window.innerHeight,
      footerBottom: footer.bottom,
      gap: footer.top - content.bottom,
    };
  });
  assert.ok(
    box.scroll <= box.client,
    `content ${box.scroll}px overflows the ${box.client}px frame`,
  );
  assert.equal(box.client, box.viewport);
  assert.ok(box.footerBottom <= box.viewport, `footer ends at ${box.footerBottom}`);
  assert.ok(box.gap >= 0, `footer overlaps the content by ${-box.gap}px`);
}

function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('aria-label') || el?.textContent?.trim() || el?.tagName;
  });
}

async function tabOrder(page, steps, key = 'Tab') {
  const seen = [];
  for (let i = 0; i < steps; i += 1) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

/** The fonts chromium actually used for the text of `selector`, as it reports them. */
async function platformFonts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((f) => f.familyName);
  } finally {
    await cdp.detach();
  }
}

/** The Chinese labels come from the CJK face, not from a fallback with missing glyphs. */
async function assertCjkFont(page) {
  await page.evaluate(() => document.fonts.ready);
  for (const selector of ['.settings-login-tabs button', '.settings-login-submit']) {
    assert.deepEqual(await platformFonts(page, selector), ['Noto Sans CJK SC'], selector);
  }
}

describe('settings window, signed out', () => {
  test('shows the SMS form, focuses the phone field and asks for 248 twice', async () => {
    const view = await openSettings();
    const { page } = view;
    await applyHeight(view, 2);
    assert.deepEqual(await heights(view), [248, 248]);
    const commands = (await view.calls())
      .filter((c) => !c.cmd.startsWith('shell:event'))
      .map((c) => c.cmd);
    // The page also asks once for a failed capture's text to show.
    assert.ok(commands.includes('take_capture_failure'), commands.join(', '));
    assert.deepEqual(
      commands.filter((cmd) => cmd !== 'take_capture_failure').slice(0, 3),
      ['get_auth_state', 'shell:app.version', 'resize_settings_window'],
    );
    assert.equal(await focused(page), '手机号');
    await assertCjkFont(page);
    await assertFits(view);
    assert.equal(await page.textContent('.settings-version'), 'v0.1.0');
    assert.equal(await page.getAttribute('.settings-code-row button', 'disabled'), '');
    await view.screenshot('settings-signed-out-sms');

    // Letters disappear; a paste is cut to 11 characters before the digits are kept.
    await page.keyboard.type('13a8');
    assert.equal(await page.inputValue('[aria-label="手机号"]'), '138');
    await page.fill('[aria-label="手机号"]', '');
    await page.keyboard.insertText('138 0013 8000');
    assert.equal(await page.inputValue('[aria-label="手机号"]'), '138001380');
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('keyboard order runs through the form; Enter submits only a complete form', async () => {
    const view = await openSettings();
    const { page } = view;
    await applyHeight(view, 2);
    assert.deepEqual(await tabOrder(page, 3, 'Shift+Tab'), ['密码登录', '验证码登录', '关闭']);
    await page.focus('[aria-label="手机号"]');
    await page.keyboard.type('13800138000');
    // The submit button is disabled while the code is missing, so Tab skips it.
    assert.deepEqual(await tabOrder(page, 2), ['验证码', '获取验证码']);
    await page.focus('[aria-label="验证码"]');
    await page.keyboard.type('12345');
    await page.keyboard.press('Enter');
    await page.keyboard.type('6');
    assert.deepEqual(await tabOrder(page, 2), ['获取验证码', '登录']);
    assert.equal((await view.calls('login_with_sms_code')).length, 0);

    await page.focus('[aria-label="验证码"]');
    await page.keyboard.press('Enter');
    const [call] = await view.waitForCalls('login_with_sms_code');
    assert.deepEqual(call.args, { phone: '13800138000', code: '123456' });
    await view.close();
  });

  test('counts down from the reply of the code request', async () => {
    const view = await openSettings({ replies: { send_sms_code: { hold: true } } });
    const { page } = view;
    // Paused: a clock that flows on its own ends each second by itself, and a
    // loaded machine can miss the one-second label in between. The clock is
    // the browser context's, so it flows again for the tests after this one.
    await page.clock.install({ time: new Date('2026-01-01T08:00:00') });
    await page.clock.pauseAt(new Date('2026-01-01T08:01:00'));
    try {
      // The page sets each second's timer in an effect, after the label has
      // painted; the clock moves on only once that timer exists (on a loaded
      // machine the label can show well before it), or the second never ends.
      await page.evaluate(() => {
        const setTimer = window.setTimeout;
        window.secondTimers = 0;
        window.setTimeout = (handler, delay, ...rest) => {
          if (delay === 1000) window.secondTimers += 1;
          return setTimer(handler, delay, ...rest);
        };
      });
      const nextSecond = async (timers) => {
        await page.waitForFunction((n) => window.secondTimers >= n, timers);
        await page.clock.runFor(1000);
      };
      await page.fill('[aria-label="手机号"]', '13800138000');
      await page.click('text=获取验证码');
      await page.waitForSelector('.settings-code-row button:disabled >> text=发送中');
      const [id] = await view.heldIds('send_sms_code');
      assert.deepEqual((await view.calls('send_sms_code'))[0].args, { phone: '13800138000' });
      await view.resolve(id, { resendAfterSeconds: 2 });
      await page.waitForSelector('.settings-code-row button:disabled >> text=2s');
      await nextSecond(1);
      await page.waitForSelector('.settings-code-row button:disabled >> text=1s');
      await nextSecond(2);
      await page.waitForSelector('.settings-code-row button:enabled >> text=获取验证码');
    } finally {
      await page.clock.resume();
    }
    await view.close();
  });

  test('shows a failure as it came, asks for 272 and fits the taller window', async () => {
    const text = '暂时无法连接 Kivo，请检查网络后重试。';
    const view = await openSettings({
      replies: { login_with_sms_code: { ok: false, error: text } },
    });
    const { page } = view;
    await page.fill('[aria-label="手机号"]', '13800138000');
    await page.fill('[aria-label="验证码"]', '123456');
    await page.click('.settings-login-submit');
    await page.waitForSelector('.settings-login-error[role="alert"]');
    assert.equal(await page.textContent('.settings-login-error'), text);
    await applyHeight(view, 3);
    assert.deepEqual(await heights(view), [248, 248, 272]);
    await assertFits(view);
    await view.screenshot('settings-error');

    // An edit clears it and the window goes back to 248.
    await page.focus('[aria-label="验证码"]');
    await page.keyboard.press('Backspace');
    await applyHeight(view, 4);
    assert.deepEqual(await heights(view), [248, 248, 272, 248]);
    assert.equal(await page.$('.settings-login-error'), null);
    await view.close();
  });

  test('password method: masked field, eye button, focus order and sign-in', async () => {
    const view = await openSettings({
      replies: { login_with_phone_password: { ok: true, value: kSignedIn } },
    });
    const { page } = view;
    await applyHeight(view, 2);
    await page.click('text=密码登录');
    assert.equal(await page.getAttribute('text=密码登录', 'aria-selected'), 'true');
    await page.fill('[aria-label="手机号"]', '13800138000');
    await page.fill('[aria-label="密码"]', ' p@ss ');
    assert.equal(await page.getAttribute('[aria-label="密码"]', 'type'), 'password');
    await page.focus('[aria-label="手机号"]');
    assert.deepEqual(await tabOrder(page, 3), ['密码', '显示密码', '登录']);
    await assertFits(view);
    await view.screenshot('settings-password');

    await page.click('[aria-label="显示密码"]');
    assert.equal(await page.getAttribute('[aria-label="密码"]', 'type'), 'text');
    await page.waitForSelector('[aria-label="隐藏密码"]');
    await view.screenshot('settings-password-visible');

    await page.click('.settings-login-submit');
    const [call] = await view.waitForCalls('login_with_phone_password');
    assert.deepEqual(call.args, { phone: '13800138000', password: ' p@ss ' });
    await page.waitForSelector('.settings-account-row');
    await applyHeight(view, 3);
    assert.deepEqual(await heights(view), [248, 248, 246]);
    await view.close();
  });
});

describe('settings window, signed in', () => {
  test('shows the account, asks for 248 then 246 and fits', async () => {
    const view = await openSettings({ auth: kSignedIn });
    const { page } = view;
    await applyHeight(view, 2);
    assert.deepEqual(await heights(view), [248, 246]);
    await assertFits(view);
    assert.equal(await page.textContent('.settings-account-avatar'), '林');
    assert.equal(await page.textContent('.settings-account-copy strong'), '林小溪');
    assert.equal(await page.textContent('.settings-account-meta'), '138****8000专业版会员');
    assert.equal(await page.textContent('.shortcut-keys'), 'Ctrl + Shift + 1');
    const logo = await page.$eval('.settings-logo', (img) => ({
      width: img.getBoundingClientRect().width,
      height: img.getBoundingClientRect().height,
      loaded: img.complete && img.naturalWidth > 0,
      alt: img.getAttribute('alt'),
      hidden: img.getAttribute('aria-hidden'),
    }));
    assert.deepEqual(logo, { width: 17, height: 17, loaded: true, alt: '', hidden: 'true' });
    // The account name is cut with an ellipsis rather than pushing the button out.
    const overflow = await page.$eval(
      '.account-logout-button',
      (b) => b.getBoundingClientRect().right,
    );
    assert.ok(overflow <= kWidth - 18, `sign-out button ends at ${overflow}`);
    await view.screenshot('settings-signed-in');
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('a failed capture brings the window back, then shows the text at 266', async () => {
    const view = await openSettings({
      auth: kSignedIn,
      replies: { start_capture: { hold: true } },
    });
    const { page } = view;
    await applyHeight(view, 2);
    await page.click('.settings-capture-button');
    await page.waitForSelector('.settings-capture-button:disabled >> text=正在打开');
    assert.equal(await page.$eval('.account-logout-button', (b) => b.disabled), true);
    assert.ok(await page.$('.settings-capture-button svg.settings-loading-icon'));
    await view.screenshot('settings-capture-starting');

    const [id] = await view.heldIds('start_capture');
    await view.reject(id, '截图状态锁定失败。');
    await page.waitForSelector('.settings-action-error[role="alert"]');
    assert.equal(await page.textContent('.settings-action-error'), '截图状态锁定失败。');
    const cmds = (await view.calls()).map((c) => c.cmd);
    assert.ok(cmds.indexOf('show_current_window') > cmds.indexOf('start_capture'));
    await applyHeight(view, 3);
    assert.deepEqual(await heights(view), [248, 246, 266]);
    await assertFits(view);
    await view.screenshot('settings-signed-in-error');
    await view.close();
  });

  test('signs out back to an empty, focused form', async () => {
    const view = await openSettings({
      auth: kSignedIn,
      replies: { logout: { ok: true, value: kSignedOut } },
    });
    const { page } = view;
    await page.click('text=退出');
    await page.waitForSelector('.settings-login-form');
    assert.equal(await page.inputValue('[aria-label="手机号"]'), '');
    assert.equal(await focused(page), '手机号');
    await applyHeight(view, 3);
    assert.deepEqual(await heights(view), [248, 246, 248]);
    await view.close();
  });
});

describe('settings window header', () => {
  test('drags the window from the header but not from the close button', async () => {
    const view = await openSettings();
    const { page } = view;
    await page.mouse.click(200, 22);
    await view.waitForCalls('shell:window.start_drag');
    await page.click('.settings-brand');
    await view.waitForCalls('shell:window.start_drag', 2);
    await page.click('[aria-label="关闭"]');
    await view.waitForCalls('close_current_window');
    assert.equal((await view.calls('shell:window.start_drag')).length, 2);
    await view.close();
  });
});
