import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { desktopPicture } from '../test-support/fixtures.js';
import { startHarness } from './harness.mjs';

const kPath = '/home/tester/.cache/com.kivo.rulo/captures/capture-5e1c0a52.png';
const kViewport = { width: 1280, height: 720 };
const kPayload = { imagePath: kPath, imageWidth: 2560, imageHeight: 1440 };

let harness;
let picture;

before(async () => {
  harness = await startHarness();
  picture = desktopPicture(kViewport.width, kViewport.height);
  harness.server.addAsset(kPath, picture);
});

after(() => harness.close());

// The program's commands the view sent, in order (its event subscription aside).
async function commands(view) {
  return (await view.calls()).map((c) => c.cmd).filter((cmd) => !cmd.startsWith('shell:event.'));
}

async function openOverlay(replies = {}) {
  const view = await harness.openView({
    label: 'overlay',
    viewport: kViewport,
    replies: { get_capture_payload: { ok: true, value: kPayload }, ...replies },
  });
  await view.waitForCalls('show_current_window');
  await view.page.waitForSelector('img.capture-background');
  return view;
}

describe('overlay', () => {
  test('shows its window only once the picture has loaded', async () => {
    const heldPath = '/home/tester/.cache/com.kivo.rulo/captures/capture-held.png';
    const asset = harness.server.addAsset(heldPath, picture, { held: true });
    const view = await harness.openView({
      label: 'overlay',
      viewport: kViewport,
      replies: { get_capture_payload: { ok: true, value: { ...kPayload, imagePath: heldPath } } },
    });
    await asset.requested;
    assert.deepEqual(await commands(view), ['get_capture_payload']);
    assert.equal(await view.page.locator('img.capture-background').count(), 0);

    asset.release();
    await view.waitForCalls('show_current_window');
    const shown = await view.page.$eval('img.capture-background', (img) => ({
      complete: img.complete,
      naturalWidth: img.naturalWidth,
      src: img.getAttribute('src'),
    }));
    assert.deepEqual(shown, {
      complete: true,
      naturalWidth: kViewport.width,
      src: `${harness.server.assetBase}/${encodeURIComponent(heldPath)}`,
    });
    assert.deepEqual(await commands(view), [
      'get_capture_payload',
      'show_current_window',
    ]);
    await view.close();
  });

  test('cancels the capture without showing a window when the picture is missing', async () => {
    const view = await harness.openView({
      label: 'overlay',
      viewport: kViewport,
      replies: {
        get_capture_payload: { ok: true, value: { ...kPayload, imagePath: '/nowhere.png' } },
      },
    });
    await view.waitForCalls('cancel_capture');
    assert.deepEqual(await commands(view), ['get_capture_payload', 'cancel_capture']);
    await view.close();
  });

  test('dragging sends the rectangle in page pixels with the window size', async () => {
    const view = await openOverlay();
    const { page } = view;
    await view.screenshot('overlay-ready');
    assert.equal(await page.textContent('.capture-hint'), '拖动鼠标选择区域，按 Esc 取消');

    await page.mouse.move(140.5, 120.25);
    await page.mouse.down();
    await page.mouse.move(300, 200, { steps: 4 });
    await page.mouse.move(540.75, 420.5, { steps: 4 });
    const box = await page.$eval('.capture-selection', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, label: el.textContent };
    });
    assert.deepEqual(box, {
      x: 140.5,
      y: 120.25,
      width: 400.25,
      height: 300.25,
      label: '400 × 300',
    });
    assert.equal(await page.locator('.capture-hint').count(), 0);
    await view.screenshot('overlay-dragging');
    await page.mouse.up();

    const [call] = await view.waitForCalls('submit_selection');
    assert.deepEqual(call.args, {
      request: {
        x: 140.5,
        y: 120.25,
        width: 400.25,
        height: 300.25,
        viewportWidth: 1280,
        viewportHeight: 720,
      },
    });
    assert.deepEqual(Object.keys(call.args.request), [
      'x',
      'y',
      'width',
      'height',
      'viewportWidth',
      'viewportHeight',
    ]);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('a drag from bottom right to top left past the window edge keeps being tracked', async () => {
    const view = await openOverlay();
    const { page } = view;
    await page.mouse.move(400, 300);
    await page.mouse.down();
    await page.mouse.move(100, 100, { steps: 3 });
    await page.mouse.move(-40, -30, { steps: 3 });
    await page.mouse.up();
    const [call] = await view.waitForCalls('submit_selection');
    assert.deepEqual(call.args.request, {
      x: -40,
      y: -30,
      width: 440,
      height: 330,
      viewportWidth: 1280,
      viewportHeight: 720,
    });
    await view.close();
  });

  test('a click, or a drag under 8 pixels, sends nothing and brings the hint back', async () => {
    const view = await openOverlay();
    const { page } = view;
    await page.mouse.click(600, 400);
    await page.mouse.move(600, 400);
    await page.mouse.down();
    await page.mouse.move(607.5, 700, { steps: 3 });
    await page.mouse.up();
    await page.waitForSelector('.capture-hint');
    assert.equal(await page.locator('.capture-selection').count(), 0);
    assert.deepEqual((await view.calls('submit_selection')).length, 0);
    await view.close();
  });

  test('Esc cancels the capture, also while a submission is in flight', async () => {
    const view = await openOverlay({ submit_selection: { hold: true } });
    const { page } = view;
    await page.keyboard.press('Escape');
    await view.waitForCalls('cancel_capture', 1);
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(300, 300, { steps: 3 });
    await page.mouse.up();
    await view.waitForCalls('submit_selection');
    await page.keyboard.press('Escape');
    await view.waitForCalls('cancel_capture', 2);
    await view.close();
  });

  test('the secondary button cancels the capture without a context menu', async () => {
    const view = await openOverlay();
    const { page } = view;
    await page.evaluate(() => {
      window.__menuPrevented = null;
      window.addEventListener('contextmenu', (e) => (window.__menuPrevented = e.defaultPrevented));
    });
    await page.mouse.click(500, 300, { button: 'right' });
    await view.waitForCalls('cancel_capture');
    assert.equal(await page.evaluate(() => window.__menuPrevented), true);
    assert.equal((await view.calls('submit_selection')).length, 0);
    await view.close();
  });
});
