// The action panel as the native program shows it: created at 360 × 220, then as
// tall as the page last asked for (kept within 180–720). After each height request
// the test resizes the viewport the way the native side resizes the window, so
// layout checks and screenshots see what the user would.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { desktopPicture } from '../test-support/fixtures.js';
import { startHarness } from './harness.mjs';

const kWidth = 360;
const kCreatedHeight = 220;
const kImagePath = '/cache/com.kivo.rulo/captures/selection-7.png';
const kImage = { width: 640, height: 300 };
// A code block of several line groups: long lines that scroll, Han text, blank lines.
const kLongCodeText = Array.from({ length: 60 }, (_, i) =>
  i % 9 === 8
    ? '\n'
    : `    value_${i} = transform(value, step=${i})  # 第${i}步：处理输入的数据，然后写回\n`,
).join('');
const kLongCode = `\n\n\`\`\`python\n${kLongCodeText}\`\`\`\n`;

const kBases = [
  { id: 'kb-a', name: '产品手册', status: 'ready', documentCount: 12, available: true },
  { id: 'kb-b', name: '客服话术', status: 'ready', documentCount: 3, available: true },
  { id: 'kb-c', name: '草稿', status: 'processing', documentCount: 0, available: false },
];

let harness;

before(async () => {
  harness = await startHarness();
  harness.server.addAsset(kImagePath, desktopPicture(kImage.width, kImage.height));
});

after(() => harness.close());

async function openPanel(mode, replies = {}) {
  const view = await harness.openView({
    label: 'action',
    query: `?mode=${mode}`,
    viewport: { width: kWidth, height: kCreatedHeight },
    replies: {
      get_action_panel_payload: {
        ok: true,
        value: {
          imagePath: kImagePath,
          imageWidth: kImage.width,
          imageHeight: kImage.height,
          mode,
        },
      },
      list_knowledge_bases: { ok: true, value: kBases },
      ...replies,
    },
  });
  await view.page.waitForSelector('.capture-preview.loaded img');
  await view.page.waitForFunction(() => document.querySelector('.capture-preview img').complete);
  return view;
}

async function heights(view) {
  return (await view.calls('resize_action_panel')).map((c) => c.args.height);
}

/** The height the page should ask for now: where its last section ends, plus 2, even. */
function expectedHeight(page) {
  return page.evaluate(() => {
    const last = document.querySelector('.action-panel').lastElementChild;
    const end =
      last.offsetTop + last.offsetHeight + parseFloat(getComputedStyle(last).marginBottom);
    return Math.ceil((end + 2) / 2) * 2;
  });
}

/** Waits until the last request matches the content, then sizes the window to it. */
async function followHeight(view) {
  await view.page.waitForFunction(
    () => {
      const calls = window.__KIVO_STUB__.calls('resize_action_panel');
      const last = document.querySelector('.action-panel').lastElementChild;
      const end =
        last.offsetTop + last.offsetHeight + parseFloat(getComputedStyle(last).marginBottom);
      return (
        calls.length > 0 && calls[calls.length - 1].args.height === Math.ceil((end + 2) / 2) * 2
      );
    },
    null,
    { timeout: 15000 },
  );
  const all = await heights(view);
  const height = Math.min(720, Math.max(180, all[all.length - 1]));
  await view.page.setViewportSize({ width: kWidth, height });
  return all[all.length - 1];
}

function box(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) return null;
    const r = element.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
  }, selector);
}

/** Everything of the panel is inside the window and nothing scrolls. */
async function assertFits(page) {
  const fit = await page.evaluate(() => {
    const panel = document.querySelector('.action-panel');
    return { scroll: panel.scrollHeight, client: panel.clientHeight, inner: window.innerHeight };
  });
  assert.ok(fit.scroll <= fit.client, `panel scrolls: ${JSON.stringify(fit)}`);
  assert.equal(fit.client, fit.inner);
}

/** The ask_ai call's request id and channel. */
async function heldQuestion(view, count = 1) {
  const calls = await view.waitForCalls('ask_ai', count);
  const call = calls[count - 1];
  return {
    id: call.id,
    requestId: call.args.request.requestId,
    channel: call.args.onEvent.__kivoChannel,
  };
}

describe('action panel', () => {
  test('ask mode: header, preview, prompts, picker and composer in a 360-pixel window', async () => {
    const view = await openPanel('ask');
    const { page } = view;
    const first = await followHeight(view);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await view.screenshot('action-ask');

    const header = await box(page, '.panel-header');
    assert.deepEqual([header.y, header.height, header.width], [0, 44, kWidth]);
    const back = await box(page, '.panel-back');
    const close = await box(page, '.panel-close');
    assert.deepEqual([back.width, back.height, close.width, close.height], [29, 29, 29, 29]);
    assert.equal(back.x, 9);
    assert.equal(close.right, kWidth - 9);

    // The picture keeps its proportions within the panel's width less the margins.
    const image = await box(page, '.capture-preview img');
    assert.equal(image.width, kWidth - 24);
    assert.ok(Math.abs(image.height - (336 * kImage.height) / kImage.width) < 1, `${image.height}`);
    assert.equal(image.y, 44 + 3);
    assert.equal(image.x, 12);

    const prompts = await page.$$eval('.suggestion-row button', (buttons) =>
      buttons.map((b) => [b.textContent, b.getBoundingClientRect().height]),
    );
    assert.deepEqual(prompts, [
      ['解释', 25],
      ['总结', 25],
      ['翻译', 25],
    ]);
    const trigger = await box(page, '.knowledge-trigger');
    assert.equal(trigger.height, 28);
    const composer = await box(page, '.prompt-composer');
    assert.deepEqual([composer.x, composer.width, composer.height], [12, kWidth - 24, 40]);
    assert.equal(first, Math.ceil((composer.bottom + 10 + 2) / 2) * 2);
    assert.equal(
      await page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
      '向 AI 提问',
    );
    await assertFits(page);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('ocr mode: extraction, the text, copying, and the heights that follow', async () => {
    const view = await openPanel('ocr', { extract_text: { hold: true } });
    const { page } = view;
    const first = await followHeight(view);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await view.screenshot('action-ocr');
    const button = await box(page, '.primary-wide');
    assert.equal(button.height, 29);
    assert.equal(button.right, kWidth - 12);
    assert.equal(first, Math.ceil((button.bottom + 10 + 2) / 2) * 2);
    assert.equal((await view.calls('extract_text')).length, 0);

    await page.getByRole('button', { name: '提取文字' }).click();
    await page.waitForSelector('.primary-wide:disabled .ocr-loading-icon');
    const [id] = await view.heldIds('extract_text');
    const text = [
      'Kivo Rulo 使用说明',
      '1. 按 Ctrl+Shift+1 截图',
      '2. 选择区域后点击“提取文字”',
      'averyveryverylongwordwithoutanyspacesthatmustbreakinsidetheresultboxandnotwidenthepanel',
    ].join('\n');
    await view.resolve(id, text);
    await page.waitForSelector('.ocr-result pre');
    const tall = await followHeight(view);
    assert.ok(tall > first, `${tall} > ${first}`);
    await assertFits(page);
    const result = await page.evaluate(() => {
      const element = document.querySelector('.ocr-result');
      return { scrollWidth: element.scrollWidth, clientWidth: element.clientWidth };
    });
    assert.ok(result.scrollWidth <= result.clientWidth, JSON.stringify(result));
    assert.deepEqual(
      await page.$$eval('.ocr-actions button', (buttons) => buttons.map((b) => b.textContent)),
      ['复制文字', '重新提取'],
    );
    await page.getByRole('button', { name: '复制文字' }).click();
    await page.waitForSelector('.ocr-copy-button >> text=已复制');
    assert.deepEqual(
      (await view.calls('copy_text')).map((c) => c.args),
      [{ text }],
    );
    await view.screenshot('action-ocr-text');
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('a streamed answer renders as Markdown with its sources, the window growing with it', async () => {
    const view = await openPanel('ask', { ask_ai: { hold: true } });
    const { page } = view;
    const idle = await followHeight(view);
    await page.getByLabel('向 AI 提问').fill('这张截图讲了什么？');
    await page.keyboard.press('Enter');
    const question = await heldQuestion(view);
    await page.waitForSelector('.answer-thinking');
    const thinking = await followHeight(view);
    assert.ok(thinking > idle);

    const pieces = [
      {
        type: 'sources',
        sources: [
          {
            index: 1,
            knowledgeBaseName: '产品手册',
            documentName: '快捷键.md',
            citationId: 'c1',
            location: '第 2 节',
          },
          {
            index: 2,
            knowledgeBaseName: '产品手册',
            documentName: '截图.pdf',
            citationId: 'c2',
            location: null,
          },
        ],
      },
      { type: 'delta', text: '### 概览\n这是一张**桌面截图**，\n包含三个窗口。\n\n' },
      { type: 'delta', text: '- 左侧：编辑器\n- 右侧：浏览器\n\n' },
      {
        type: 'delta',
        text: '| 窗口 | 位置 | 说明 | 备注 | 更多一列 | 再多一列 |\n|---|---|---|---|---|---|\n| 编辑器 | 左上 | 代码文件 | 无 | 宽表格会在框内横向滚动 | 不会撑宽面板 |\n\n',
      },
      {
        type: 'delta',
        text: '运行 `npm test`，详见 [文档](https://example.com/docs) 与 [脚本](javascript:alert(1))。',
      },
      { type: 'delta', text: kLongCode },
      { type: 'done' },
    ];
    // Delivered out of order: the page hands them over in the order sent.
    for (const index of [2, 0, 1, 5, 4, 3]) {
      await view.channelMessage(question.channel, index, {
        ...pieces[index],
        requestId: question.requestId,
      });
    }
    await page.waitForFunction(() => document.querySelector('.assistant-markdown a'));
    await page.waitForFunction(
      (text) => document.querySelector('.assistant-markdown pre')?.textContent === text,
      kLongCodeText,
    );
    const grown = await followHeight(view);
    assert.ok(grown > thinking, `${grown} > ${thinking}`);

    const answer = await page.evaluate(() => {
      const root = document.querySelector('.chat-message.assistant');
      const wrap = root.querySelector('.markdown-table-wrap');
      return {
        heading: root.querySelector('h3')?.textContent,
        breaks: root.querySelectorAll('p br').length,
        items: [...root.querySelectorAll('li')].map((li) => li.textContent),
        links: [...root.querySelectorAll('a')].map((a) => [a.textContent, a.href, a.target, a.rel]),
        code: root.querySelector('code')?.textContent,
        tableScrolls: wrap.scrollWidth > wrap.clientWidth,
        tableFits: wrap.getBoundingClientRect().right <= root.getBoundingClientRect().right,
        sources: root.querySelector('.answer-sources span')?.textContent,
        tooltip: root.querySelector('.answer-sources')?.title,
        panelScrollsSideways: document.querySelector('.action-panel').scrollWidth > 360,
      };
    });
    assert.deepEqual(answer, {
      heading: '概览',
      breaks: 1,
      items: ['左侧：编辑器', '右侧：浏览器'],
      links: [['文档', 'https://example.com/docs', '_blank', 'noreferrer noopener']],
      code: 'npm test',
      tableScrolls: true,
      tableFits: true,
      sources: '知识库 · 快捷键.md、截图.pdf',
      tooltip: '快捷键.md · 第 2 节\n截图.pdf',
      panelScrollsSideways: false,
    });
    // A long code block is laid out in groups of lines, and looks, wraps and
    // copies as one text would.
    const code = await page.evaluate(() => {
      const pre = document.querySelector('.assistant-markdown pre');
      const plain = document.createElement('pre');
      // One text in an inline <code>, as a code block was laid out before.
      const text = plain.appendChild(document.createElement('code'));
      text.textContent = pre.textContent;
      text.style.display = 'inline';
      pre.after(plain);
      const box = (element) => [element.scrollWidth, element.getBoundingClientRect().height];
      const sizes = { grouped: box(pre), plain: box(plain) };
      plain.remove();
      const range = document.createRange();
      range.selectNodeContents(pre.querySelector('code'));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      const copied = selection.toString();
      selection.removeAllRanges();
      return {
        groups: pre.querySelectorAll('code > .code-lines').length,
        language: pre.querySelector('code').className,
        text: pre.textContent,
        copied,
        ...sizes,
      };
    });
    assert.equal(code.text, kLongCodeText);
    assert.equal(code.copied.replace(/\n$/, ''), kLongCodeText.replace(/\n$/, ''));
    assert.equal(code.language, 'language-python');
    assert.ok(code.groups > 1, `${code.groups} groups`);
    assert.deepEqual(code.grouped, code.plain);
    // The transcript follows its end while the answer runs.
    const transcript = await page.evaluate(() => {
      const t = document.querySelector('.chat-transcript');
      return { top: t.scrollTop, max: t.scrollHeight - t.clientHeight, height: t.clientHeight };
    });
    assert.ok(
      transcript.max <= 0 || Math.abs(transcript.top - transcript.max) <= 1,
      JSON.stringify(transcript),
    );
    assert.ok(transcript.height <= 240);

    await view.channelMessage(question.channel, 6, { ...pieces[6], requestId: question.requestId });
    await view.channelEnd(question.channel, 7);
    await view.resolve(question.id, null);
    await page.waitForSelector('.prompt-composer button[aria-label="发送"]');
    await page.waitForFunction(
      () => document.activeElement?.getAttribute('aria-label') === '向 AI 提问',
    );
    await followHeight(view);
    await assertFits(page);
    // The table region is reachable with Tab and scrolls with the arrow keys.
    await page.focus('.markdown-table-wrap');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('.markdown-table-wrap').scrollLeft > 0);
    // Arrow-key scrolling is animated; let it come to rest before putting the table back.
    await page.evaluate(async () => {
      const wrap = document.querySelector('.markdown-table-wrap');
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      let last = -1;
      while (wrap.scrollLeft !== last) {
        last = wrap.scrollLeft;
        await frame();
        await frame();
      }
      wrap.scrollLeft = 0;
    });
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await view.screenshot('action-answer');

    // Every request was even and at least 4 pixels from the one before.
    const sent = await heights(view);
    for (let i = 0; i < sent.length; i += 1) {
      assert.equal(sent[i] % 2, 0);
      if (i > 0) assert.ok(Math.abs(sent[i] - sent[i - 1]) >= 4, JSON.stringify(sent));
    }
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('the knowledge picker opens in the flow, pushes the composer down and closes outside', async () => {
    const view = await openPanel('ask', { ask_ai: { hold: true } });
    const { page } = view;
    const closed = await followHeight(view);
    const composerBefore = await box(page, '.prompt-composer');

    await page.getByRole('button', { name: '选择知识库' }).click();
    await page.waitForSelector('.knowledge-menu');
    const open = await followHeight(view);
    const menu = await box(page, '.knowledge-menu');
    const composerAfter = await box(page, '.prompt-composer');
    assert.ok(composerAfter.y >= menu.bottom, 'the composer sits below the menu');
    assert.ok(composerAfter.y > composerBefore.y);
    assert.ok(open > closed);
    assert.ok(menu.width <= 286);
    assert.deepEqual(
      await page.$$eval('.knowledge-option', (options) =>
        options.map((o) => [
          o.querySelector('strong').textContent,
          o.querySelector('small')?.textContent ?? null,
        ]),
      ),
      [
        ['不使用知识库', null],
        ['产品手册', '12 个文档'],
        ['客服话术', '3 个文档'],
      ],
    );

    await page.getByRole('option', { name: /客服话术/ }).click();
    await page.getByRole('option', { name: /产品手册/ }).click();
    const trigger = page.locator('.knowledge-trigger');
    assert.equal(await trigger.textContent(), '已选 2 个知识库');
    assert.equal(await trigger.getAttribute('title'), '产品手册、客服话术');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await view.screenshot('action-knowledge-menu');

    // A press on the header (a drag region) closes the menu; the window shrinks again.
    await page.mouse.click(200, 20);
    await page.waitForSelector('.knowledge-menu', { state: 'detached' });
    assert.equal(await followHeight(view), closed);

    await page.getByLabel('向 AI 提问').fill('结合知识库回答');
    await page.keyboard.press('Enter');
    const question = await heldQuestion(view);
    const [call] = await view.calls('ask_ai');
    assert.deepEqual(call.args.request.knowledgeBaseIds, ['kb-b', 'kb-a']);
    assert.equal(await trigger.isDisabled(), true);

    // Esc with the menu closed returns to the toolbar.
    await view.channelMessage(question.channel, 0, { type: 'done', requestId: question.requestId });
    await page.keyboard.press('Escape');
    await view.waitForCalls('return_to_toolbar');
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test('a failed question shows its notice above the composer, and retry sends it again', async () => {
    const view = await openPanel('ask', { ask_ai: { hold: true } });
    const { page } = view;
    await followHeight(view);
    await page.getByRole('button', { name: '解释' }).click();
    const question = await heldQuestion(view);
    await view.channelMessage(question.channel, 0, {
      type: 'error',
      requestId: question.requestId,
      message: '暂时无法连接 Kivo，请检查网络后重试。',
      kind: 'network_error',
    });
    await page.waitForSelector('.failure-notice');
    await followHeight(view);
    await assertFits(page);
    assert.equal(await page.getByLabel('向 AI 提问').inputValue(), '请解释这张截图中的内容。');
    const notice = await box(page, '.failure-notice');
    const composer = await box(page, '.prompt-composer');
    assert.deepEqual([notice.x, notice.width], [12, kWidth - 24]);
    assert.ok(composer.y >= notice.bottom);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await view.screenshot('action-failure');

    await page.locator('.failure-notice button').click();
    const again = await heldQuestion(view, 2);
    assert.notEqual(again.requestId, question.requestId);
    await page.waitForSelector('.failure-notice', { state: 'detached' });
    assert.deepEqual(view.errors, []);
    await view.close();
  });
});
