import { render } from '@testing-library/react';
import Markdown from 'react-markdown';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  AssistantMarkdown,
  kCodeGroupLines,
  safeAnswerUrl,
  warmUpAnswerRenderer,
} from './AssistantMarkdown';

// Counts the parses, to see the memo at work.
vi.mock('react-markdown', async (original) => {
  const actual = await original<typeof import('react-markdown')>();
  return { ...actual, default: vi.fn(actual.default) };
});

function renderAnswer(content: string): HTMLElement {
  const { container } = render(<AssistantMarkdown content={content} />);
  const root = container.firstElementChild as HTMLElement;
  expect(root.className).toBe('assistant-markdown');
  return root;
}

// Streams the text in 10-character steps and gives the longest text handed
// to the Markdown parser at any one step.
function streamLargestParse(text: string): { largest: number; container: HTMLElement } {
  const markdown = vi.mocked(Markdown);
  const Stream = ({ text: shown }: { text: string }) => <AssistantMarkdown content={shown} />;
  const { rerender, container } = render(<Stream text="" />);
  let largest = 0;
  for (let end = 10; end <= text.length; end += 10) {
    rerender(<Stream text={text.slice(0, end)} />);
    largest = Math.max(largest, (markdown.mock.lastCall?.[0].children as string).length);
  }
  rerender(<Stream text={text} />);
  return { largest, container };
}

describe('safeAnswerUrl', () => {
  it.each<[string, string | undefined]>([
    ['https://example.com/a?b#c', 'https://example.com/a?b#c'],
    ['http://example.com', 'http://example.com'],
    ['HTTPS://EXAMPLE.COM', 'HTTPS://EXAMPLE.COM'],
    ['javascript:alert(1)', undefined],
    ['JavaScript:alert(1)', undefined],
    ['mailto:a@example.com', undefined],
    ['data:text/html,x', undefined],
    ['file:///etc/passwd', undefined],
    ['asset://localhost/x', undefined],
    ['/relative', undefined],
    ['#anchor', undefined],
    ['//example.com', undefined],
    ['https:example.com', undefined],
    ['', undefined],
  ])('%j → %j', (url, expected) => {
    expect(safeAnswerUrl(url)).toBe(expected);
  });
});

describe('AssistantMarkdown', () => {
  it('keeps web links, opening them outside, and turns every other link into its text', () => {
    const root = renderAnswer(
      [
        '[web](https://example.com/x "标题") [caps](HTTP://EXAMPLE.COM)',
        '[js](javascript:alert(1)) [mail](mailto:a@example.com) [rel](./a.md) [anchor](#top) [empty]()',
        'bare www.example.com and https://kivo.example/path and a@example.com',
      ].join('\n'),
    );
    const links = [...root.querySelectorAll('a')].map((a) => ({
      href: a.getAttribute('href'),
      text: a.textContent,
      rel: a.getAttribute('rel'),
      target: a.getAttribute('target'),
      title: a.getAttribute('title'),
    }));
    expect(links).toEqual([
      {
        href: 'https://example.com/x',
        text: 'web',
        rel: 'noreferrer noopener',
        target: '_blank',
        title: '标题',
      },
      {
        href: 'HTTP://EXAMPLE.COM',
        text: 'caps',
        rel: 'noreferrer noopener',
        target: '_blank',
        title: null,
      },
      {
        href: 'http://www.example.com',
        text: 'www.example.com',
        rel: 'noreferrer noopener',
        target: '_blank',
        title: null,
      },
      {
        href: 'https://kivo.example/path',
        text: 'https://kivo.example/path',
        rel: 'noreferrer noopener',
        target: '_blank',
        title: null,
      },
    ]);
    const plain = [...root.querySelectorAll('p > span')].map((span) => [
      span.textContent,
      span.attributes.length,
    ]);
    expect(plain).toEqual([
      ['js', 0],
      ['mail', 0],
      ['rel', 0],
      ['anchor', 0],
      ['empty', 0],
      ['a@example.com', 0],
    ]);
    expect(root.innerHTML).not.toMatch(/javascript:|mailto:|href="#|href="\.\//i);
  });

  it('drops raw HTML, keeping the text between inline tags', () => {
    const root = renderAnswer(
      'a <b onclick="x()">bold</b> <img src=x onerror="alert(1)"> <script>alert(1)</script> c\n\n<div>\nblock\n</div>\n\nafter',
    );
    expect(root.querySelector('b, img, script, div > div')).toBeNull();
    expect(root.innerHTML).not.toMatch(/onclick|onerror|<script/);
    expect([...root.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'a bold  alert(1) c',
      'after',
    ]);
  });

  it('names images instead of loading them', () => {
    const root = renderAnswer(
      '![流程图](https://example.com/a.png) ![](https://example.com/b.png)',
    );
    expect(root.querySelector('img')).toBeNull();
    expect(
      [...root.querySelectorAll('.markdown-image-fallback')].map((span) => span.textContent),
    ).toEqual(['图片：流程图', '图片']);
  });

  it('wraps tables in a focusable region and keeps their cells', () => {
    const root = renderAnswer('| 名称 | 数量 |\n|:--|--:|\n| 苹果 | 3 |\n| 梨 | 5 |');
    const wrap = root.querySelector('.markdown-table-wrap') as HTMLElement;
    expect(wrap.getAttribute('role')).toBe('region');
    expect(wrap.getAttribute('aria-label')).toBe('表格内容');
    expect(wrap.tabIndex).toBe(0);
    const table = wrap.firstElementChild as HTMLTableElement;
    expect(table.tagName).toBe('TABLE');
    expect([...table.querySelectorAll('tr')].map((tr) => tr.textContent)).toEqual([
      '名称数量',
      '苹果3',
      '梨5',
    ]);
  });

  it('keeps every line break and renders code, lists, tasks and strikethrough', () => {
    const root = renderAnswer(
      '第一行\n第二行\n\n`inline`\n\n```ts\nconst a = 1;\n```\n\n- [x] 完成\n- [ ] 未完成\n\n~~删除~~',
    );
    const first = root.querySelector('p') as HTMLElement;
    expect(first.querySelectorAll('br')).toHaveLength(1);
    expect(first.textContent).toBe('第一行\n第二行');
    expect(root.querySelector('p > code')?.textContent).toBe('inline');
    expect(root.querySelector('pre > code')?.textContent).toBe('const a = 1;\n');
    expect(root.querySelector('ul.contains-task-list')).not.toBeNull();
    expect(
      [...root.querySelectorAll('li.task-list-item input')].map(
        (input) => (input as HTMLInputElement).checked,
      ),
    ).toEqual([true, false]);
    expect(root.querySelector('del')?.textContent).toBe('删除');
  });

  it('lays a code block out in groups of lines that hold its text exactly', () => {
    const lines = Array.from({ length: 2 * kCodeGroupLines + 3 }, (_, i) =>
      i === kCodeGroupLines - 1 ? '\n' : `line_${i} = 1  # 第${i}行\n`,
    );
    const root = renderAnswer(`\`\`\`py\n${lines.join('')}\`\`\``);
    const code = root.querySelector('pre > code') as HTMLElement;
    expect(code.className).toBe('language-py');
    expect(code.textContent).toBe(lines.join(''));
    expect([...code.children].map((group) => [group.className, group.textContent])).toEqual([
      ['code-lines', lines.slice(0, kCodeGroupLines).join('')],
      ['code-lines', lines.slice(kCodeGroupLines, 2 * kCodeGroupLines).join('')],
      ['code-lines', lines.slice(2 * kCodeGroupLines).join('')],
    ]);
    expect(renderAnswer('    a\n    b').querySelector('pre')?.innerHTML).toBe(
      '<code><span class="code-lines">a\nb\n</span></code>',
    );
    expect(renderAnswer('```\n```').querySelector('pre')?.innerHTML).toBe('<code></code>');
  });

  it('turns footnote references into plain text', () => {
    const root = renderAnswer('正文[^1]\n\n[^1]: 注释');
    expect(root.querySelector('a')).toBeNull();
    expect(root.querySelector('sup')?.textContent).toBe('1');
  });

  it('parses again only the text from the last block on, unless a definition reaches back', () => {
    const markdown = vi.mocked(Markdown);
    const parsed = () => (markdown.mock.lastCall?.[0].children as string).length;
    const section = (n: number) =>
      `## 第${n}节\n\n这是第${n}段，**加粗**与 \`代码\`。\n\n- 甲\n- 乙\n\n| a | b |\n|---|---|\n| ${n} | x |\n\n`;
    let answer = '';
    for (let n = 1; n <= 30; n++) answer += section(n);
    const Stream = ({ text }: { text: string }) => <AssistantMarkdown content={text} />;
    const { rerender, container } = render(<Stream text="" />);
    let largest = 0;
    for (let end = 20; end < answer.length; end += 20) {
      rerender(<Stream text={answer.slice(0, end)} />);
      largest = Math.max(largest, parsed());
    }
    rerender(<Stream text={answer} />);
    expect(answer.length).toBeGreaterThan(2000);
    expect(largest).toBeLessThan(section(30).length);
    expect(container.querySelectorAll('h2')).toHaveLength(30);

    // A definition at the end turns "[甲]" anywhere into a link: all of it is parsed.
    const withDefinition = `[甲]\n\n${answer}[甲]: https://example.com/a\n`;
    rerender(<Stream text={withDefinition.slice(0, 40)} />);
    rerender(<Stream text={withDefinition} />);
    expect(parsed()).toBe(withDefinition.length);
    expect(container.querySelector('a')?.getAttribute('href')).toBe('https://example.com/a');
  }, 60_000);

  it.each([
    [
      'table',
      '| 名称 | 值 |\n|---|---|\n',
      (n: number) => `| 第${n}行 | ${n * 10} |\n`,
      'tbody tr',
    ],
    ['list', '', (n: number) => `${n}. 第${n}步：打开设置\n    - 注意\n`, 'ol > li'],
  ])(
    'parses an open %s from its last rows or items only',
    (_kind, head, part, selector) => {
      let text = head;
      for (let n = 1; n <= 40; n++) text += part(n);
      const { largest, container } = streamLargestParse(text);
      expect(text.length).toBeGreaterThan(600);
      expect(largest).toBeLessThan(head.length + 4 * part(40).length);
      expect(container.querySelectorAll(selector)).toHaveLength(40);
    },
    60_000,
  );

  it.each([
    ['paragraph', '', '，说明 `x` 与 **y**'],
    ['quoted paragraph', '> ', '，说明 `x` 与 **y**'],
    ['fenced code block', '```\n', '\n  `x` ~y'],
  ])(
    'does not parse a long %s again whole when a blank line ends it',
    (_kind, head, piece) => {
      let block = head;
      for (let n = 1; n <= 80; n++) block += `第${n}句${piece}`;
      if (head === '```\n') block += '\n```';
      const text = `${block}\n\n后面的一段。\n\n- 项\n`;
      const { largest, container } = streamLargestParse(text);
      expect(block.length).toBeGreaterThan(1000);
      expect(largest).toBeLessThan(block.length / 4);
      expect(container.querySelector('li')?.textContent).toBe('项');
    },
    60_000,
  );

  it.each([
    ['a tight list', '- 甲\n- ', '\n  ', 'li code'],
    ['a nested list', '1. 甲\n   - ', '\n     ', 'li code'],
    ['a loose list', '- 甲\n\n- ', '\n  ', 'li code'],
    ['a heading of number signs', '说明\n\n## ', '', 'h2 code'],
  ])(
    'parses the long open text of %s from its last part only',
    (_kind, head, lineBreak, selector) => {
      let block = head;
      for (let n = 1; n <= 80; n++) {
        block += `第${n}句，说明 \`x\` 与 **y**${n % 20 ? '' : lineBreak}`;
      }
      const { largest, container } = streamLargestParse(block);
      expect(block.length).toBeGreaterThan(1000);
      expect(largest).toBeLessThan(block.length / 4);
      expect(container.querySelectorAll(selector)).toHaveLength(80);
    },
    60_000,
  );

  it('grows an open fenced code block without parsing it, but where a line may close it', () => {
    const markdown = vi.mocked(Markdown);
    const line = (n: number) =>
      n % 10 === 0 ? '  `x` ~y\n' : `\tvalue_${n} = step(${n})  # 第${n}步\n`;
    let text = '说明：\n\n```python\n';
    for (let n = 1; n <= 40; n++) text += line(n);
    const Stream = ({ text: shown }: { text: string }) => <AssistantMarkdown content={shown} />;
    const { rerender, container } = render(<Stream text="" />);
    const parsedAt: number[] = [];
    for (let end = 10; end <= text.length; end += 10) {
      const calls = markdown.mock.calls.length;
      rerender(<Stream text={text.slice(0, end)} />);
      if (markdown.mock.calls.length > calls) parsedAt.push(end);
    }
    rerender(<Stream text={`${text}\`\`\`\n`} />);
    expect(container.querySelector('pre > code')?.textContent).toBe(
      text.slice(text.indexOf('python\n') + 7),
    );
    // Parsed until the block keeps lines, then only around the lines that start with a backtick.
    const afterStart = parsedAt.filter((end) => end > text.indexOf(line(3)));
    expect(afterStart.length).toBeGreaterThan(0);
    expect(afterStart.length).toBeLessThan(text.length / 10 / 4);
  });

  it('renders again only when the text changes', () => {
    const markdown = vi.mocked(Markdown);
    markdown.mockClear();
    const Holder = ({ content }: { content: string; tick: number }) => (
      <AssistantMarkdown content={content} />
    );
    const { rerender, container } = render(<Holder content="一" tick={1} />);
    rerender(<Holder content="一" tick={2} />);
    expect(markdown).toHaveBeenCalledTimes(1);
    rerender(<Holder content="一二" tick={3} />);
    expect(markdown).toHaveBeenCalledTimes(2);
    expect(container.textContent).toBe('一二');
  });
});

describe('warmUpAnswerRenderer', () => {
  afterEach(() => vi.useRealTimers());

  it('renders its samples out of sight, leaves the document as it was and stops when cancelled', async () => {
    vi.useFakeTimers();
    const before = document.body.innerHTML;
    const added: Element[] = [];
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) if (node instanceof Element) added.push(node);
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });

    const cancel = warmUpAnswerRenderer();
    vi.advanceTimersToNextTimer();
    await Promise.resolve();
    const boxes = added.filter((node) => node.parentElement === null && node.matches('article'));
    expect(boxes).toHaveLength(1);
    expect(boxes[0].getAttribute('aria-hidden')).toBe('true');
    expect((boxes[0] as HTMLElement).style.visibility).toBe('hidden');
    const rendered = added.find((node) => node.matches('.assistant-markdown'));
    expect(rendered?.querySelector('h1')?.textContent).toBe('标题');
    expect(document.body.innerHTML).toBe(before);

    cancel();
    const seen = added.length;
    vi.runAllTimers();
    await Promise.resolve();
    expect(added).toHaveLength(seen);

    // A whole run, every sample through, leaves nothing behind either.
    warmUpAnswerRenderer();
    vi.runAllTimers();
    expect(vi.getTimerCount()).toBe(0);
    expect(document.body.innerHTML).toBe(before);
    observer.disconnect();
  });
});
