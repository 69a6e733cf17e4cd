import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';

const kViewport = { width: 1280, height: 720 };

let harness;

before(async () => {
  harness = await startHarness();
});

after(() => harness.close());

// The program's commands the view sent, in order (its event subscription aside).
async function commands(view) {
  return (await view.calls()).map((c) => c.cmd).filter((cmd) => !cmd.startsWith('shell:event.'));
}

async function openOverlay(replies = {}) {
  const view = await harness.openView({ label: 'overlay', viewport: kViewport, replies });
  await view.waitForCalls('show_current_window');
  await view.page.waitForSelector('.capture-hint');
  return view;
}

// The page's own pixels (RGBA, not premultiplied) at the given points, with
// nothing under it: what it puts over the window's picture.
async function pagePixels(page, points) {
  const shot = await page.screenshot({ omitBackground: true });
  return page.evaluate(
    async ({ png, points }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const scale = image.naturalWidth / window.innerWidth;
      return points.map(([x, y]) => [
        ...context.getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data,
      ]);
    },
    { png: shot.toString('base64'), points },
  );
}

const kDim = [9, 13, 11, 0x57];
const kClear = [0, 0, 0, 0];

// Within a step of rounding, per channel.
function assertPixels(actual, expected) {
  assert.equal(actual.length, expected.length);
  actual.forEach((pixel, i) =>
    pixel.forEach((value, c) =>
      assert.ok(
        Math.abs(value - expected[i][c]) <= 2,
        `pixel ${i}: ${pixel} against ${expected[i]}`,
      ),
    ),
  );
}

describe('overlay', () => {
  test("asks for its window at once and draws only the dim: the picture is the window's", async () => {
    const view = await openOverlay();
    const { page } = view;
    assert.deepEqual(await commands(view), ['show_current_window']);
    assertPixels(
      await pagePixels(page, [
        [5, 5],
        [640, 400],
        [1275, 715],
      ]),
      [kDim, kDim, kDim],
    );

    // While a box is dragged, the picture shows through it undimmed; the
    // rest stays dimmed, up to the box's edge.
    await page.mouse.move(140, 120);
    await page.mouse.down();
    await page.mouse.move(540, 420, { steps: 4 });
    await page.waitForSelector('.capture-selection');
    assertPixels(
      await pagePixels(page, [
        [300, 300],
        [150, 400],
        [5, 5],
        [1275, 715],
        [560, 300],
      ]),
      [kClear, kClear, kDim, kDim, kDim],
    );
    await page.mouse.up();
    await view.waitForCalls('submit_selection');
    assert.deepEqual(view.errors, []);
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
