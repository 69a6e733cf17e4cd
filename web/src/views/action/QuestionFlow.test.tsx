import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { StubControl } from '../../../test-support/stub-native.js';
import {
  base,
  finishCall,
  installPanelStub,
  lastQuestion,
  nextFrame,
  openPanel,
  questionInput,
  resetStub,
  settle,
  stream,
} from './panelTestKit';
import { burstChars, piecesWait } from './useQuestionFlow';

let stub: StubControl;

beforeAll(() => {
  stub = installPanelStub();
});

beforeEach(() => {
  resetStub(stub, 'ask');
  stub.setReply('ask_ai', { hold: true });
  stub.setReply('list_knowledge_bases', { ok: true, value: [] });
});

const sendButton = () => screen.queryByRole('button', { name: '发送' }) as HTMLButtonElement | null;
const stopButton = () =>
  screen.queryByRole('button', { name: '停止生成' }) as HTMLButtonElement | null;
const promptButtons = () =>
  within(screen.getByRole('region', { name: '快捷提问' })).getAllByRole<HTMLButtonElement>(
    'button',
  );
const trigger = () => document.querySelector('.knowledge-trigger') as HTMLButtonElement;
const transcript = () => document.querySelector('.chat-transcript') as HTMLElement | null;
const entries = () =>
  [...document.querySelectorAll('.chat-message')].map((entry) => [
    entry.className,
    entry.textContent,
  ]);

function ask(text: string) {
  fireEvent.change(questionInput(), { target: { value: text } });
  fireEvent.submit(questionInput().form as HTMLFormElement);
}

describe('a question', () => {
  it('pulses its thinking marker from a timer, each dot two steps behind the one before', async () => {
    await openPanel(stub);
    ask('这张图讲了什么？');
    const dots = () =>
      [...document.querySelectorAll<HTMLElement>('.answer-thinking i')].map((dot) => [
        dot.style.opacity,
        dot.style.transform,
      ]);
    // Stepped before it is first painted: dot 0 at the cycle's start, the others still resting.
    const first = dots();
    expect(first[0]).toEqual(['0.3', 'translateY(0px)']);
    expect(first[1]).toEqual(first[0]);
    await waitFor(() => expect(dots()[0]).not.toEqual(first[0]));
    const opacities = dots().map(([opacity]) => Number(opacity));
    expect(opacities[0]).toBeGreaterThan(0.3);
    expect(opacities[1]).toBeLessThanOrEqual(opacities[0]);
  });

  it('streams its answer as Markdown with its sources, then returns to idle', async () => {
    const { panel } = await openPanel(stub);
    expect(sendButton()?.disabled).toBe(true);
    ask('  这张图讲了什么？ ');

    const question = lastQuestion(stub);
    expect(Object.keys(question.request)).toEqual([
      'requestId',
      'conversationId',
      'messages',
      'knowledgeBaseIds',
    ]);
    expect(question.request.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(question.request.conversationId).toMatch(/^[0-9a-f-]{36}$/);
    expect(question.request.conversationId).not.toBe(question.request.requestId);
    expect(question.request.messages).toEqual([{ role: 'user', content: '这张图讲了什么？' }]);
    expect(question.request.knowledgeBaseIds).toEqual([]);

    // Running: thinking marker, everything else held.
    expect(entries()).toEqual([
      ['chat-message user', '这张图讲了什么？'],
      ['chat-message assistant', ''],
    ]);
    expect(panel.querySelector('.answer-thinking')?.getAttribute('aria-label')).toBe('正在回答');
    expect(panel.querySelectorAll('.answer-thinking i')).toHaveLength(3);
    expect(transcript()?.getAttribute('aria-busy')).toBe('true');
    expect(transcript()?.getAttribute('aria-live')).toBe('polite');
    expect(transcript()?.getAttribute('aria-relevant')).toBe('additions text');
    expect(questionInput().disabled).toBe(true);
    expect(questionInput().value).toBe('');
    expect(questionInput().placeholder).toBe('正在回答…');
    expect(sendButton()).toBeNull();
    expect(stopButton()?.className).toBe('stop-generation');
    expect(promptButtons().every((button) => button.disabled)).toBe(true);
    expect(trigger().disabled).toBe(true);

    // Sources first: the marker stays until the first text.
    const sources = [
      {
        index: 1,
        knowledgeBaseName: '库',
        documentName: '手册.pdf',
        citationId: 'c1',
        location: '第 3 页',
      },
      {
        index: 2,
        knowledgeBaseName: '库',
        documentName: '手册.pdf',
        citationId: 'c2',
        location: null,
      },
      {
        index: 3,
        knowledgeBaseName: '库',
        documentName: '说明.docx',
        citationId: 'c3',
        location: '',
      },
    ];
    stream(stub, question, [{ type: 'sources', sources }]);
    expect(panel.querySelector('.answer-thinking')).not.toBeNull();
    expect(panel.querySelector('.answer-sources')).toBeNull();

    // Pieces delivered out of order reach the answer in the order sent.
    stream(
      stub,
      question,
      [
        { type: 'delta', text: '**结论**：' },
        { type: 'delta', text: '这是一张表格。\n\n' },
        { type: 'delta', text: '| 列 | 值 |\n|---|---|\n| a | 1 |' },
      ],
      { first: 1, order: [2, 0, 1] },
    );
    await nextFrame();
    const answer = panel.querySelector('.chat-message.assistant .assistant-copy') as HTMLElement;
    expect(answer.querySelector('.assistant-markdown strong')?.textContent).toBe('结论');
    expect(answer.querySelector('.markdown-table-wrap table')).not.toBeNull();
    const line = answer.querySelector('.answer-sources') as HTMLElement;
    expect(line.querySelector('span')?.textContent).toBe('知识库 · 手册.pdf、手册.pdf、说明.docx');
    expect(line.title).toBe('手册.pdf · 第 3 页\n手册.pdf\n说明.docx');

    stream(stub, question, [{ type: 'done' }], { first: 4 });
    finishCall(stub, question.call, 5);
    await settle();
    expect(stopButton()).toBeNull();
    expect(questionInput().disabled).toBe(false);
    expect(document.activeElement).toBe(questionInput());
    expect(transcript()?.getAttribute('aria-busy')).toBe('false');
    expect(panel.querySelector('.failure-notice')).toBeNull();
  });

  it('shows the pieces that arrived together in one frame, and the rest with the end', async () => {
    await openPanel(stub);
    ask('讲讲');
    const question = lastQuestion(stub);
    const answer = () => document.querySelector('.chat-message.assistant')?.textContent;
    stream(stub, question, [
      { type: 'delta', text: '第一句，' },
      { type: 'delta', text: '**第二句**，' },
      { type: 'delta', text: '第三句。' },
    ]);
    // Nothing is drawn between the pieces; the next frame shows all three.
    expect(answer()).toBe('');
    await nextFrame();
    expect(answer()).toBe('第一句，第二句，第三句。');
    expect(document.querySelector('.chat-message.assistant strong')?.textContent).toBe('第二句');

    // A piece that comes while that frame is still being painted shows in a
    // later frame, not only with the end.
    stream(stub, question, [{ type: 'delta', text: '补充。' }], { first: 3 });
    await waitFor(() => expect(answer()).toBe('第一句，第二句，第三句。补充。'));

    // The end shows every piece before it at once, without waiting for a frame.
    stream(
      stub,
      question,
      [{ type: 'delta', text: '\n\n第四句' }, { type: 'delta', text: '，完。' }, { type: 'done' }],
      { first: 4 },
    );
    expect(answer()).toBe('第一句，第二句，第三句。补充。\n第四句，完。');
    expect(stopButton()).toBeNull();
  });

  it('shows a burst of more text than a frame shows over the frames after it, past the end', async () => {
    await openPanel(stub);
    ask('讲讲');
    const question = lastQuestion(stub);
    const answer = () => document.querySelector('.chat-message.assistant')?.textContent ?? '';
    const burst = '这是很长的一句话，'.repeat(1500);
    stream(stub, question, [{ type: 'delta', text: burst }, { type: 'done' }]);
    // The end shows a frame's worth of it at once, and the input is free again.
    const first = answer();
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThan(burst.length);
    expect(burst.startsWith(first)).toBe(true);
    expect(stopButton()).toBeNull();
    // A frame at a time, each after the last one's wait: on a loaded machine that takes a while.
    await waitFor(() => expect(answer()).toBe(burst), { timeout: 30_000 });
  }, 40_000);

  it('sizes the frames of a burst by what the last one cost', () => {
    // About 40 ms of work a frame, within bounds.
    for (const [shown, cost, next] of [
      [2048, 40, 2048],
      [2048, 80, 1024],
      [2048, 10, 8192],
      [2048, 0, 16384],
      [256, 400, 256],
    ]) {
      expect(burstChars(shown, cost), `${shown} in ${cost} ms`).toBe(next);
    }
  });

  it('paces the frames of the answer by what they cost', () => {
    for (const cost of [0.5, 2, 5, 8, 10, 12, 15, 19, 20, 25, 40, 100]) {
      const wait = piecesWait(cost);
      // Never more than half of the page's time, at most a quarter where a frame
      // costs 10 ms or less, and a frame every 40 ms as long as that takes no more
      // than half.
      expect(wait, `cost ${cost}`).toBeGreaterThanOrEqual(cost);
      if (cost <= 10) expect(cost / (cost + wait), `cost ${cost}`).toBeLessThanOrEqual(0.25);
      if (cost <= 20) expect(cost + wait, `cost ${cost}`).toBe(40);
      else expect(wait, `cost ${cost}`).toBe(cost);
    }
  });

  it('sends the conversation so far with each new question', async () => {
    await openPanel(stub);
    ask('第一问');
    const first = lastQuestion(stub);
    stream(stub, first, [{ type: 'delta', text: '第一答' }, { type: 'done' }]);
    await settle();

    fireEvent.click(promptButtons()[1]);
    const second = lastQuestion(stub);
    expect(second.request.requestId).not.toBe(first.request.requestId);
    expect(second.request.conversationId).toBe(first.request.conversationId);
    expect(second.request.messages).toEqual([
      { role: 'user', content: '第一问' },
      { role: 'assistant', content: '第一答' },
      { role: 'user', content: '请总结这张截图的主要内容和关键信息。' },
    ]);
    expect(promptButtons().map((button) => button.textContent)).toEqual(['解释', '总结', '翻译']);
  });

  it('an answer closed without any text stops showing the thinking marker', async () => {
    await openPanel(stub);
    ask('问');
    stream(stub, lastQuestion(stub), [{ type: 'done' }]);
    await settle();
    expect(entries()).toEqual([['chat-message user', '问']]);
    expect(document.querySelector('.answer-thinking')).toBeNull();
    ask('再问');
    expect(lastQuestion(stub).request.messages).toEqual([
      { role: 'user', content: '问' },
      { role: 'user', content: '再问' },
    ]);
  });

  it('refuses blank questions and a second question while one runs', async () => {
    await openPanel(stub);
    ask('   ');
    expect(stub.calls('ask_ai')).toHaveLength(0);
    expect(sendButton()?.disabled).toBe(true);

    // Two sends in one turn: the second is refused before any render.
    act(() => {
      fireEvent.click(promptButtons()[0]);
      fireEvent.click(promptButtons()[2]);
    });
    expect(stub.calls('ask_ai')).toHaveLength(1);
    fireEvent.submit(questionInput().form as HTMLFormElement);
    expect(stub.calls('ask_ai')).toHaveLength(1);
  });

  it('a quick prompt drops the typed text, and a failure puts the prompt back', async () => {
    await openPanel(stub);
    fireEvent.change(questionInput(), { target: { value: '我自己打的字' } });
    fireEvent.click(promptButtons()[2]);
    expect(lastQuestion(stub).request.messages).toEqual([
      { role: 'user', content: '请翻译这张截图中的文字，并尽量保留原有结构。' },
    ]);
    expect(questionInput().value).toBe('');
    stream(stub, lastQuestion(stub), [
      { type: 'error', message: 'AI 服务暂时不可用，请稍后重试。' },
    ]);
    expect(questionInput().value).toBe('请翻译这张截图中的文字，并尽量保留原有结构。');
  });
});

describe('failures', () => {
  it('an error message restores the question and offers a retry with the history of that moment', async () => {
    await openPanel(stub);
    ask('第一问');
    const first = lastQuestion(stub);
    stream(stub, first, [{ type: 'delta', text: '第一答' }, { type: 'done' }]);
    ask('第二问');
    const failed = lastQuestion(stub);
    stream(stub, failed, [
      { type: 'delta', text: '半句' },
      { type: 'error', message: '请求超时，请稍后重试。', kind: 'provider_timeout' },
    ]);
    expect(entries()).toEqual([
      ['chat-message user', '第一问'],
      ['chat-message assistant', '第一答'],
    ]);
    expect(questionInput().value).toBe('第二问');
    const notice = screen.getByRole('alert');
    expect(notice.className).toBe('failure-notice');
    expect(notice.textContent).toBe('回答超时模型本次未能及时返回，当前问题已经保留。重试');
    // The notice sits right above the composer.
    expect(notice.nextElementSibling?.className).toBe('prompt-composer');

    // Messages of the failed question that arrive late are ignored.
    stream(stub, failed, [{ type: 'delta', text: '迟到' }], { first: 2 });
    expect(entries()).toHaveLength(2);

    fireEvent.click(within(notice).getByRole('button', { name: '重试' }));
    const retry = lastQuestion(stub);
    expect(retry.request.requestId).not.toBe(failed.request.requestId);
    expect(retry.request.messages).toEqual([
      { role: 'user', content: '第一问' },
      { role: 'assistant', content: '第一答' },
      { role: 'user', content: '第二问' },
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a rejected ask_ai fails the question while it is active, and changes nothing later', async () => {
    await openPanel(stub);
    ask('问一下');
    act(() => stub.reject(lastQuestion(stub).call.id, '当前没有截图。'));
    await settle();
    expect(entries()).toEqual([]);
    expect(transcript()).toBeNull();
    expect(questionInput().value).toBe('问一下');
    expect(screen.getByRole('alert').textContent).toBe('回答失败当前没有截图。重试');

    // Typing clears the notice.
    fireEvent.change(questionInput(), { target: { value: '问一下吧' } });
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.submit(questionInput().form as HTMLFormElement);
    const later = lastQuestion(stub);
    stream(stub, later, [{ type: 'delta', text: '好的' }, { type: 'done' }]);
    act(() => stub.reject(later.call.id, '无法更新问答界面：closed'));
    await settle();
    expect(entries()).toEqual([
      ['chat-message user', '问一下吧'],
      ['chat-message assistant', '好的'],
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('ignores messages of another request', async () => {
    await openPanel(stub);
    ask('问');
    const question = lastQuestion(stub);
    act(() => {
      stub.channelMessage(question.channel, 0, {
        type: 'delta',
        requestId: 'other',
        text: '别人的',
      });
      stub.channelMessage(question.channel, 1, { type: 'done', requestId: 'other' });
    });
    expect(entries()).toEqual([
      ['chat-message user', '问'],
      ['chat-message assistant', ''],
    ]);
    expect(stopButton()).not.toBeNull();
  });

  it.each<[string, unknown, string, Record<string, unknown>]>([
    [
      'login',
      { kind: 'unauthorized', message: '登录已失效，请重新登录。' },
      'open_login_for_action',
      { mode: 'ask' },
    ],
    ['recapture', { kind: 'image_too_large', message: 'x' }, 'start_capture', {}],
  ])(
    'the %s action calls its command and shows its refusal as a question failure',
    async (_name, error, cmd, args) => {
      stub.setReply(cmd, { ok: false, error: '暂时无法连接 Kivo，请检查网络后重试。' });
      await openPanel(stub);
      ask('问');
      stream(stub, lastQuestion(stub), [{ type: 'error', ...(error as { message: string }) }]);
      const notice = screen.getByRole('alert');
      fireEvent.click(within(notice).getByRole('button'));
      expect(stub.calls(cmd).map((call) => call.args)).toEqual([args]);
      await settle();
      expect(screen.getByRole('alert').textContent).toBe(
        '网络连接不可用检查网络后重试，当前问题已经保留。重试',
      );
      expect(stub.calls('ask_ai')).toHaveLength(1);
    },
  );
});

describe('stopping', () => {
  it('a stop before any text keeps only the question; the next history has two user turns', async () => {
    stub.setReply('cancel_ai_request', { hold: true });
    await openPanel(stub);
    ask('第一问');
    const question = lastQuestion(stub);
    fireEvent.click(stopButton() as HTMLButtonElement);
    fireEvent.click(stopButton() as HTMLButtonElement);
    expect(stub.calls('cancel_ai_request').map((call) => call.args)).toEqual([
      { requestId: question.request.requestId },
    ]);
    expect(stopButton()?.disabled).toBe(true);
    act(() => stub.resolve(stub.heldIds('cancel_ai_request')[0], null));
    await settle();
    // Stopping lasts until the question ends.
    expect(stopButton()?.disabled).toBe(true);

    stream(stub, question, [{ type: 'cancelled' }]);
    await settle();
    expect(entries()).toEqual([['chat-message user', '第一问']]);
    expect(questionInput().value).toBe('');
    expect(screen.queryByRole('alert')).toBeNull();

    ask('第二问');
    expect(lastQuestion(stub).request.messages).toEqual([
      { role: 'user', content: '第一问' },
      { role: 'user', content: '第二问' },
    ]);
  });

  it('a stop after some text keeps the partial answer and its sources', async () => {
    await openPanel(stub);
    ask('问');
    const question = lastQuestion(stub);
    fireEvent.click(stopButton() as HTMLButtonElement);
    stream(stub, question, [
      {
        type: 'sources',
        sources: [
          {
            index: 1,
            knowledgeBaseName: 'k',
            documentName: 'd.md',
            citationId: 'c',
            location: null,
          },
        ],
      },
      { type: 'delta', text: '一半' },
      { type: 'cancelled' },
    ]);
    await settle();
    expect(entries()).toEqual([
      ['chat-message user', '问'],
      ['chat-message assistant', '一半知识库 · d.md'],
    ]);
    expect(sendButton()).not.toBeNull();
  });

  it('a cancelled answer of blanks is removed; a refused stop enables the button again', async () => {
    stub.setReply('cancel_ai_request', { ok: false, error: 'AI 请求状态暂时不可用。' });
    await openPanel(stub);
    ask('问');
    const question = lastQuestion(stub);
    stream(stub, question, [{ type: 'delta', text: ' \n ' }]);
    fireEvent.click(stopButton() as HTMLButtonElement);
    await settle();
    expect(stopButton()?.disabled).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    stream(stub, question, [{ type: 'cancelled' }], { first: 1 });
    expect(entries()).toEqual([['chat-message user', '问']]);
  });
});

describe('knowledge picker', () => {
  const bases = [
    base('a', 'Alpha', 3),
    base('b', 'Beta', 12),
    base('c', 'Gamma', 0, false),
    base('d', 'Delta', 5, false),
  ];
  const options = () =>
    screen
      .getAllByRole('option')
      .map((option) => [
        option.textContent,
        option.getAttribute('aria-selected'),
        option.classList.contains('active'),
      ]);

  it('shows the loading state, then lists the available bases and keeps the choice order', async () => {
    stub.setReply('list_knowledge_bases', { hold: true });
    await openPanel(stub);
    expect(trigger().textContent).toBe('正在读取知识库');
    expect(trigger().disabled).toBe(true);
    expect(trigger().querySelector('.knowledge-loading-icon')).not.toBeNull();
    act(() => stub.resolve(stub.heldIds('list_knowledge_bases')[0], bases));
    await settle();

    expect([trigger().textContent, trigger().title, trigger().getAttribute('aria-label')]).toEqual([
      '选择知识库',
      '选择要结合的云知识库',
      '选择知识库',
    ]);
    expect(trigger().getAttribute('aria-haspopup')).toBe('listbox');
    expect(trigger().getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(trigger());
    expect(trigger().getAttribute('aria-expanded')).toBe('true');
    expect(trigger().querySelector('svg.open')).not.toBeNull();
    const menu = screen.getByRole('listbox', { name: '选择知识库' });
    expect(menu.getAttribute('aria-multiselectable')).toBe('true');
    expect(options()).toEqual([
      ['不使用知识库', 'true', true],
      ['Alpha3 个文档', 'false', false],
      ['Beta12 个文档', 'false', false],
    ]);

    fireEvent.click(screen.getByRole('option', { name: /Beta/ }));
    expect(trigger().textContent).toBe('Beta');
    expect(trigger().className).toBe('knowledge-trigger selected');
    fireEvent.click(screen.getByRole('option', { name: /Alpha/ }));
    expect(options()).toEqual([
      ['不使用知识库', 'false', false],
      ['Alpha3 个文档', 'true', true],
      ['Beta12 个文档', 'true', true],
    ]);
    expect([trigger().textContent, trigger().title]).toEqual(['已选 2 个知识库', 'Alpha、Beta']);
    // Pressing an option leaves the menu open.
    expect(screen.getByRole('listbox')).toBeTruthy();

    ask('问');
    expect(lastQuestion(stub).request.knowledgeBaseIds).toEqual(['b', 'a']);
    // The menu stays open while the question runs; a change counts from the next question.
    fireEvent.click(screen.getByRole('option', { name: /Beta/ }));
    stream(stub, lastQuestion(stub), [{ type: 'done' }]);
    await settle();
    ask('再问');
    expect(lastQuestion(stub).request.knowledgeBaseIds).toEqual(['a']);

    fireEvent.click(screen.getByRole('option', { name: '不使用知识库' }));
    expect(trigger().textContent).toBe('选择知识库');
  });

  it('closes the menu on a press outside the picker, not inside it', async () => {
    stub.setReply('list_knowledge_bases', { ok: true, value: bases });
    const { panel } = await openPanel(stub);
    fireEvent.click(trigger());
    fireEvent.pointerDown(screen.getByRole('option', { name: /Alpha/ }));
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.pointerDown(panel.querySelector('.panel-header') as HTMLElement);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger());
    fireEvent.click(trigger());
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('says so when no base is available', async () => {
    stub.setReply('list_knowledge_bases', { ok: true, value: [base('c', 'Gamma', 0, false)] });
    await openPanel(stub);
    fireEvent.click(trigger());
    expect(options()).toEqual([['不使用知识库', 'true', true]]);
    expect(document.querySelector('.knowledge-menu .knowledge-empty')?.textContent).toBe(
      '暂无可用知识库',
    );
    expect(trigger().textContent).toBe('选择知识库');
  });

  it.each<[string, string, string, string, boolean]>([
    ['请先登录 Kivo。', '重新登录', '重新登录后可继续选择知识库。', 'lucide-log-in', false],
    [
      '暂时无法连接 Kivo，请检查网络后重试。',
      '重试加载知识库',
      'AI 仍可直接使用；网络恢复后可重试加载。',
      'lucide-rotate-cw',
      false,
    ],
    [
      '当前账号暂时无法使用该功能。',
      '知识库不可用',
      '当前账号暂时无法使用该功能。',
      'lucide-circle-alert',
      true,
    ],
  ])(
    'a list failure %j shows in the trigger only',
    async (error, label, detail, icon, disabled) => {
      stub.setReply('list_knowledge_bases', { ok: false, error });
      const { panel } = await openPanel(stub);
      expect([
        trigger().textContent,
        trigger().title,
        trigger().getAttribute('aria-label'),
      ]).toEqual([label, detail, `${label}：${detail}`]);
      expect(trigger().querySelector(`svg.${icon}`)).not.toBeNull();
      expect(trigger().disabled).toBe(disabled);
      expect(panel.querySelector('[role="alert"]')).toBeNull();
      // Questions still go, without knowledge bases.
      ask('问');
      expect(lastQuestion(stub).request.knowledgeBaseIds).toEqual([]);
    },
  );

  it('the trigger reloads the list after a failure, or signs in again', async () => {
    stub.setReply('list_knowledge_bases', [
      { ok: false, error: '暂时无法连接 Kivo，请检查网络后重试。' },
      { ok: true, value: bases },
    ]);
    await openPanel(stub);
    fireEvent.click(trigger());
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger().textContent).toBe('正在读取知识库');
    await settle();
    expect(stub.calls('list_knowledge_bases')).toHaveLength(2);
    expect(trigger().textContent).toBe('选择知识库');
    expect(trigger().title).toBe('选择要结合的云知识库');
  });

  it('the trigger signs in again after an expired sign-in, and shows a refusal there', async () => {
    stub.setReply('list_knowledge_bases', { ok: false, error: '登录已失效，请重新登录。' });
    stub.setReply('open_login_for_action', { ok: false, error: '无法显示设置窗口：gone' });
    await openPanel(stub);
    fireEvent.click(trigger());
    expect(stub.calls('open_login_for_action').map((call) => call.args)).toEqual([{ mode: 'ask' }]);
    await settle();
    // No word of the refusal matches, so the quiet reload is offered.
    expect(trigger().textContent).toBe('重试加载知识库');
    expect(stub.calls('list_knowledge_bases')).toHaveLength(1);
  });
});
