import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';

const kViewport = { width: 240, height: 42 };
const kShown = 'kivo-rulo://toolbar-shown';

let harness;

before(async () => {
  harness = await startHarness();
});

after(() => harness.close());

async function openToolbar(options = {}) {
  const view = await harness.openView({ label: 'toolbar', viewport: kViewport, ...options });
  await view.page.waitForSelector('.quick-toolbar');
  await view.page.waitForFunction((e) => window.__KIVO_STUB__.listeners(e).length === 1, kShown);
  return view;
}

function buttonStates(page) {
  return page.$$eval('.quick-toolbar button', (buttons) => buttons.map((b) => b.disabled));
}

describe('toolbar', () => {
  test('lays the strip and its four buttons out in the 240 × 42 window', async () => {
    const view = await openToolbar();
    const { page } = view;
    await page.waitForFunction(() =>
      document.getAnimations().every((a) => a.playState === 'finished'),
    );
    await view.screenshot('toolbar');
    const layout = await page.evaluate(() => {
      const strip = document.querySelector('.quick-toolbar').getBoundingClientRect();
      const buttons = [...document.querySelectorAll('.quick-toolbar button')].map((b) => {
        const r = b.getBoundingClientRect();
        return {
          x: r.x,
          y: r.y,
          width: r.width,
          height: r.height,
          text: b.textContent,
          label: b.getAttribute('aria-label'),
        };
      });
      return { strip: { width: strip.width, height: strip.height }, buttons };
    });
    assert.deepEqual(layout.strip, { width: 240, height: 42 });
    assert.deepEqual(
      layout.buttons.map((b) => b.text || b.label),
      ['问 AI', '提取文字', '复制截图', '关闭'],
    );
    for (const b of layout.buttons) {
      assert.equal(b.y, 4);
      assert.equal(b.height, 34);
    }
    assert.equal(layout.buttons[0].x, 4);
    for (let i = 1; i < 4; i += 1) {
      assert.equal(layout.buttons[i].x, layout.buttons[i - 1].x + layout.buttons[i - 1].width + 1);
    }
    assert.deepEqual(
      layout.buttons.slice(2).map((b) => b.width),
      [31, 31],
    );
    const last = layout.buttons[3];
    assert.ok(last.x + last.width <= 236, `buttons end at ${last.x + last.width}`);
    await view.close();
  });

  test('each button calls its command', async () => {
    const view = await openToolbar();
    const { page } = view;
    const expected = [
      ['问 AI', 'open_action_panel', { mode: 'ask' }],
      ['提取文字', 'open_action_panel', { mode: 'ocr' }],
      ['复制截图', 'copy_capture', {}],
      ['关闭', 'close_capture_flow', {}],
    ];
    for (const [name] of expected) {
      await page.getByRole('button', { name, exact: true }).click();
      await page.waitForFunction(() => !document.querySelector('.quick-toolbar button:disabled'));
    }
    const calls = (await view.calls()).filter((c) => !c.cmd.startsWith('shell:'));
    assert.deepEqual(
      calls.map((c) => [c.cmd, c.args]),
      expected.map(([, cmd, args]) => [cmd, args]),
    );
    await view.close();
  });

  test('a command in flight disables every button until it settles', async () => {
    const view = await openToolbar({ replies: { open_action_panel: { hold: true } } });
    const { page } = view;
    await page.getByRole('button', { name: '提取文字' }).click();
    await page.waitForSelector('.quick-toolbar[aria-busy="true"]');
    assert.deepEqual(await buttonStates(page), [true, true, true, true]);
    await view.screenshot('toolbar-busy');
    await page.getByRole('button', { name: '提取文字' }).click({ force: true });
    await page.getByRole('button', { name: '关闭' }).click({ force: true });
    assert.equal((await view.calls('open_action_panel')).length, 1);
    assert.equal((await view.calls('close_capture_flow')).length, 0);

    const [id] = await view.heldIds('open_action_panel');
    await view.reject(id, '请先登录 Kivo。');
    await page.waitForSelector('.quick-toolbar[aria-busy="false"]');
    assert.deepEqual(await buttonStates(page), [false, false, false, false]);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('every toolbar-shown event rebuilds the strip and replays its entry, keeping the busy slot', async () => {
    const view = await openToolbar({ replies: { copy_capture: { hold: true } } });
    const { page } = view;
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.evaluate(() => {
      window.__firstStrip = document.querySelector('.quick-toolbar');
      // The entry lasts 0.12 s, which a busy machine can let pass before the test
      // looks; the start events stay on record.
      window.__entries = [];
      document.addEventListener('animationstart', (event) =>
        window.__entries.push({ name: event.animationName, target: event.target }),
      );
    });

    await view.emit(kShown, { any: 'payload' });
    await page.waitForFunction(
      () => document.querySelector('.quick-toolbar') !== window.__firstStrip,
    );
    await page.waitForFunction(() => window.__entries.length > 0);
    const replay = await page.evaluate(() =>
      window.__entries.map((e) => [e.name, e.target === document.querySelector('.quick-toolbar')]),
    );
    assert.deepEqual(replay, [['quick-toolbar-enter', true]]);

    await page.getByRole('button', { name: '复制截图' }).click();
    await page.waitForSelector('.quick-toolbar[aria-busy="true"]');
    await page.evaluate(() => (window.__busyStrip = document.querySelector('.quick-toolbar')));
    await view.emit(kShown);
    await page.waitForFunction(
      () => document.querySelector('.quick-toolbar') !== window.__busyStrip,
    );
    assert.equal(await page.getAttribute('.quick-toolbar', 'aria-busy'), 'true');
    assert.deepEqual(await buttonStates(page), [true, true, true, true]);
    await view.close();
  });

  test('with reduced motion the entry lasts 0.01 ms', async () => {
    const view = await openToolbar({ reducedMotion: 'reduce' });
    const timing = await view.page.$eval('.quick-toolbar', (el) => {
      const style = getComputedStyle(el);
      return [style.animationName, style.animationDuration];
    });
    assert.deepEqual(timing, ['quick-toolbar-enter', '1e-05s']);
    await view.close();
  });
});
