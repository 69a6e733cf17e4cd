// A streamed answer, at every step, renders exactly as its text so far does
// when react-markdown renders it whole with the answer's options, whatever
// the pieces it arrived in.
import { tests as specExamples } from 'commonmark-spec';
import Markdown from 'react-markdown';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { afterAll, describe, expect, it } from 'vitest';
import { AssistantMarkdown, answerMarkdownOptions } from './AssistantMarkdown';

/** A small seeded generator (mulberry32), so every cutting can be replayed. */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The lengths after each piece: up to `pieces` random cuts, then the whole text. */
function randomCuts(length: number, random: () => number, pieces: number): number[] {
  const cuts = new Set<number>();
  const count = 1 + Math.floor(random() * pieces);
  for (let i = 0; i < count; i++) cuts.add(1 + Math.floor(random() * Math.max(1, length - 1)));
  return [...cuts, length].filter((cut) => cut <= length).sort((a, b) => a - b);
}

const everyCut = (length: number) => Array.from({ length }, (_, i) => i + 1);

// One container shows the answer as it streams, the other the whole render of
// the same text; both are React DOM renders, so their HTML compares exactly.
const streamed = document.createElement('div');
const whole = document.createElement('div');
const streamedRoot: Root = createRoot(streamed);
const wholeRoot: Root = createRoot(whole);
let streams = 0;

// Each of these tests renders thousands of steps; on a loaded two-core
// machine that takes a while.
const kLongTest = 180_000;

afterAll(() => {
  streamedRoot.unmount();
  wholeRoot.unmount();
});

/**
 * Renders the texts one after the other in one AssistantMarkdown, and
 * returns the first whose HTML differs from the whole render of the same text
 * (null when none does).
 */
function firstDifferenceOf(texts: string[]) {
  const key = ++streams;
  for (const text of texts) {
    flushSync(() => streamedRoot.render(<AssistantMarkdown key={key} content={text} />));
    flushSync(() =>
      wholeRoot.render(
        <div key={key} className="assistant-markdown">
          <Markdown {...answerMarkdownOptions}>{text}</Markdown>
        </div>,
      ),
    );
    if (streamed.innerHTML !== whole.innerHTML) {
      return { text, streamed: streamed.innerHTML, whole: whole.innerHTML };
    }
  }
  return null;
}

/** Streams `text` in pieces that end at the given lengths. */
const firstDifference = (text: string, cuts: number[]) =>
  firstDifferenceOf(cuts.map((cut) => text.slice(0, cut)));

// Answers as a model writes them: prose with inline marks and links, lists
// loose and tight with nested items and tasks, tables, fenced and indented
// code, quotations, headings of both kinds, raw HTML, and in the last one
// footnotes and reference links defined at its end.
const kAnswers: Record<string, string> = {
  'a code explanation': [
    '## 读取配置\n\n',
    '程序启动时调用 `load_config()`，从 `~/.config/app/settings.json` 读取设置，',
    '详见[文档](https://example.com/docs "配置说明")。\n如果文件不存在，就使用**默认值**，',
    '并记录一条*警告*。\n\n',
    '需要注意：\n- **路径**：固定在用户目录下\n- **编码**：必须是 UTF-8\n',
    '  - 带 BOM 的文件也能识别\n  - 参见 https://example.org/encoding\n',
    '- [x] 支持热重载\n- [ ] 远程配置\n\n',
    '| 参数 | 类型 | 说明 |\n|:--|:-:|--:|\n| `name` | string | 名称，必填 |\n',
    '| `retry` | number | 重试次数 \\| 默认 3 |\n| `tags` | string[] |\n\n',
    '```python\ndef load_config(path):\n    """读取并校验"""\n    value = read(path)\n\n',
    '    return value\n```\n\n',
    '> 提示：修改后无需重启。\n> 程序会在几秒内应用新设置。\n\n',
    '1. 打开设置窗口\n2. 修改参数，然后点击“保存”\n\n3. 观察日志\n\n',
    '---\n\n~~旧的手动重启~~已经不需要了，见 www.example.com/changelog。',
  ].join(''),
  'a translated page': [
    '关于本项目\n=========\n\n',
    'This page was translated from English.  \n原文保留了部分<abbr title="HyperText">HTML</abbr>标记，',
    '它们不会显示为元素。\n\n',
    '<div class="note">\n*这一段在 HTML 块里*\n</div>\n\n',
    '### 第一章\n\n',
    '* 第一项\n\n  第一项的第二段，带有_强调_和 __加粗__。\n\n* 第二项\n',
    '  1. 子步骤一\n  2. 子步骤二\n\n',
    '    缩进的代码块\n    第二行\n\n',
    '> 引用里的列表：\n> - 甲\n> - 乙\n>\n> 引用的最后一段\n\n',
    '![示意图](https://example.com/a.png "图") 和 ![](https://example.com/b.png)\n\n',
    '第二章\n------\n\n',
    '一段很长的话，',
    '跨越了\n好几行，\n其中有 *跨行的\n强调* 和 `代码`，',
    '还有一个 <https://example.com/auto> 尖括号链接与一个邮箱 foo@example.com。\n\n',
    '~~~\n波浪线围起来的代码\n~~~\n',
  ].join(''),
  'an answer with notes at its end': [
    '结论见下[^1]，方法参考[官方指南][guide]和[工具]。\n\n',
    '| 方案 | 耗时 |\n|---|---|\n| 甲 | 3 s |\n| 乙 | 5 s |\n\n',
    '- 甲方案更快[^2]\n- 乙方案更稳\n\n',
    '[不安全的链接](javascript:alert(1)) 与 [相对链接](./a.md)\n\n',
    '[^1]: 数据来自 2024 年的测试。\n',
    '[^2]: 在默认设置下。\n\n',
    '[guide]: https://example.com/guide "指南"\n',
    '[工具]: https://example.com/tool\n',
  ].join(''),
};

/**
 * Each text, cut at every point; then with Windows line endings, each line
 * ending split between two pieces, and in random pieces.
 */
function itRendersEachAsWhole(texts: Record<string, string>, seed: number, cuttings: number) {
  it.each(Object.entries(texts))(
    '%s, cut at every point',
    (_name, text) => {
      expect(firstDifference(text, everyCut(text.length))).toBeNull();
    },
    kLongTest,
  );

  it(
    'the same with Windows line endings, each split and in random pieces',
    () => {
      const random = seeded(seed);
      for (const text of Object.values(texts)) {
        const crlf = text.replace(/\n/g, '\r\n');
        const splits = [...crlf.matchAll(/\r/g)].map((found) => found.index + 1);
        expect(firstDifference(crlf, [...splits, crlf.length])).toBeNull();
        for (let cutting = 0; cutting < cuttings; cutting++) {
          expect(firstDifference(crlf, randomCuts(crlf.length, random, 40))).toBeNull();
        }
      }
    },
    kLongTest,
  );
}

describe('a streamed answer renders as its text rendered whole', () => {
  itRendersEachAsWhole(kAnswers, 7, 6);
});

// Blocks that follow one another without a blank line, or whose first line
// could still join the block before: a list item that interrupts a paragraph
// parses differently from one at the start of a text, a bare "2" becomes an
// item of the list above it once its "." arrives, a line continues a quoted
// paragraph lazily. A block after indented code or after an empty item does
// not parse as it would at the start of a text. And a byte-order mark, which
// only the start of a text drops; an HTML comment whose end comes late.
const kAdjacentBlocks = [
  'Foo\n* *\nbar\n',
  'Foo\n*\nbar\n',
  'Foo\n2. a\nb\n',
  'Foo\n- a\n\nb\n',
  'Foo\n    not code\nbar\n',
  'Foo\n---\n\nFoo\n\n---\n',
  '> a\n- b\nc\n',
  '> a\n***\n> b\n',
  '- a\nb\n- c\n',
  '1. a\n\n2. b\n\n   3. c\n\n4\n',
  'a\n# h\nb\n',
  'a\n<div>\nb\n\nc\n',
  'a\n```\ncode\n```\nb\n',
  '| a |\n|---|\nb\n\n| c |\n',
  'a\n\n\ufeffb\n\nc\n',
  '    code\n\n- \nx\n\n    code\n\n2. b\n',
  '-\n\n    code > q\n    more code\n\n-\n  x\n',
  '\ufeff\ta *b*\n\n2.===\n# h\n',
  '\ufeff -# h\n\n x \n> q\n\n[x]~~~\n',
  '```x\r-\n\n```y\n',
  'a\n\n<!--\n\nb\n-->\nc\n\n<!-- d --\n>\n\ne -->\n\nf\n',
];

// An open table keeps its finished rows; the lines after them may still
// end it (a list item, a quotation, a fence, a blank line) or go on with it.
const kRow = (n: number) =>
  `| 第${n}行 | \`v${n}\` | [链接](https://example.com/${n}) \\| ${n} |\n`;
const kTableHead = '| 名称 | 值 | 说明 |\n|:--|:-:|--:|\n';
const kOpenTables: Record<string, string> = {
  'fifteen rows':
    kTableHead + Array.from({ length: 15 }, (_, i) => kRow(i + 1)).join('') + '\n完。\n',
  'ended by a list item': kTableHead + kRow(1) + kRow(2) + '-\n- 列表结束了表格\n',
  'ended by a quotation': kTableHead + kRow(1) + kRow(2) + kRow(3) + '> 引用\n',
  'ended by a fence': kTableHead + kRow(1) + kRow(2) + '```\ncode\n```\n',
  'followed by another':
    kTableHead + kRow(1) + kRow(2) + 'a row\n\n' + kTableHead + kRow(3) + kRow(4),
  'rows short and long': '| a |\n|---|\n| 1 |\n| 2 |\n| 3 | 4 |\n|\n| x\n',
};

// An open list keeps its finished items: the list's looseness, its first
// number and whether any item is a task still come from all of its items.
const kStep = (n: number) =>
  `${n}. **第${n}步**：打开设置，修改第${n}项\n   - 注意 \`v${n}\`\n   - 参见 www.example.com/${n}\n`;
const kOpenLists: Record<string, string> = {
  'eight tight items': Array.from({ length: 8 }, (_, i) => kStep(i + 1)).join('') + '\n完。\n',
  'loose items': '- 甲\n\n  甲的第二段\n\n- 乙\n\n- 丙\n\n  > 引用\n\n- 丁\n',
  'looseness changing late': '- a\n- b\n- c\n- d\n\n- e\n- f\n',
  'looseness from an item inside': '* a\n* b\n* c\n  \n  c2\n* d\n',
  'a task only later': '- a\n- b\n- c\n- [x] d\n- e\n',
  'a task only first': '- [x] a\n- b\n- c\n- d\n- e\n',
  'starting at three': '3. a\n4. b\n5. c\n\n6. d\n',
  'ended by a paragraph and another bullet': '- a\n- b\n- c\n\npara\n\n+ x\n+ y\n+ z\n',
  'items with code and lazy lines':
    '1. a\nlazy\n2. b\n   ```\n   code\n   ```\n3. c\n\n       indented\n4. d\n',
  'empty and bare items': '- a\n-\n- \n  c\n- d\n2\n- e\n',
};

describe('blocks close only once nothing after them can change them', () => {
  it.each(Object.entries(kOpenLists))(
    'an open list %s, cut at every point',
    (_name, text) => {
      expect(firstDifference(text, everyCut(text.length))).toBeNull();
    },
    kLongTest,
  );

  it.each(Object.entries(kOpenTables))(
    'an open table %s, cut at every point',
    (_start, text) => {
      expect(firstDifference(text, everyCut(text.length))).toBeNull();
    },
    kLongTest,
  );

  it.each(kAdjacentBlocks)('%j, cut at every point', (text) => {
    expect(firstDifference(text, everyCut(text.length))).toBeNull();
  });

  it(
    'the same with Windows line endings and with old Mac ones, cut at every point',
    () => {
      for (const text of kAdjacentBlocks) {
        for (const ending of ['\r\n', '\r']) {
          const other = text.replace(/\r?\n/g, ending);
          expect(firstDifference(other, everyCut(other.length))).toBeNull();
        }
      }
    },
    kLongTest,
  );
});

// An open paragraph keeps its leading part up to where nothing can reach
// back, and an open code block its finished lines: long ones, with what
// could still reach back (a bracket, a star, a backtick, a pipe on the line
// a delimiter row could make a table's head) and what turns them into
// another block at their end.
const kSentence = (n: number) =>
  `第${n}句：调用 \`load_${n}()\` 读取**第${n}项**，见[文档](https://example.com/${n})、` +
  `www.example.com/${n}，或写信给 a${n}@example.com。Then check_${n} ${n % 4 ? '' : 'a*b '}and ${n % 5 ? '' : '1~2 '}[${n}] ` +
  `\\* &amp; x < y `;
const kProse = (count: number) =>
  Array.from({ length: count }, (_, i) => kSentence(i + 1)).join('');
const kCodeLine = (n: number) =>
  n % 7 === 0 ? '\n' : n % 5 === 0 ? '``\n' : `\tvalue_${n} = transform(value)  # 第${n}步 \`x\`\n`;
const kCode = (count: number) => Array.from({ length: count }, (_, i) => kCodeLine(i + 1)).join('');
const kOpenBlocks: Record<string, string> = {
  'a paragraph of prose with inline marks': kProse(6) + '\n\n完。\n',
  'a paragraph over several lines with hard breaks': `${kProse(2)}\n${kProse(2)}  \n${kProse(2)}\\\n${kProse(1)}\n`,
  'a paragraph whose first bracket closes late': `[${kProse(3)}](https://example.com/late) 后${kProse(2)}`,
  'a paragraph whose first star closes late': `*${kProse(3)}*后${kProse(2)}`,
  'a paragraph whose backtick closes late': `${kProse(2)}\`开${kProse(2)}\`${kProse(1)}`,
  'a paragraph that ends as a heading': `${kProse(3)}\n===\n\n${kProse(3)}\n---\n`,
  'a paragraph whose last line becomes a table head': `${kProse(3)}\n${kProse(1)}| 乙\n--|--\n| 1 | 2 |\n`,
  'a paragraph a list item ends': `${kProse(3)}\n- 列表\n\n${kProse(3)}\n> 引用\n`,
  'a block quote of one long paragraph, quoted and lazy lines': `> ${kProse(4)}\n> ${kProse(2)}\n${kProse(1)}\n>${kProse(1)}\n\n后\n`,
  'a quoted paragraph that ends as a heading, a list, a second paragraph or a table':
    `> ${kProse(3)}\n> ---\n\n> ${kProse(3)}\n> - 项\n\n> ${kProse(3)}\n>\n> ${kProse(1)}\n\n` +
    `> ${kProse(3)}\n> ${kProse(1)}| 乙\n> --|--\n`,
  'a quoted paragraph that a nested quote or a lazy break ends': `> ${kProse(3)}\n>> ${kProse(2)}\n\n> ${kProse(3)}\n***\n`,
  'long headings of number signs, one closed by them, and text underlined after them': `## ${kProse(4)} ##\n后\n\n### ${kProse(3)}\n\n#${kProse(1)}\n===\n\n# ${kProse(3)}\n===\n\n   #### ${kProse(2)}#\n`,
  'a fenced code block': '```python\n' + kCode(40) + '```\n\n后\n',
  'a fenced code block closed by a longer fence, then open to the end':
    '~~~~ sh\n' + kCode(20) + '~~~\n```\n  ~~~~~  \n\n   ```\n' + kCode(20),
  'a fenced code block indented, then one with a NUL and lines that start like a fence':
    '  ```\n' + kCode(12) + '  ```\n\n```\n' + kCode(12) + 'a\0b\n  ~~~\n \t`\n' + kCode(12),
  'an indented code block with blank lines': kCode(30).replace(/^/gm, '    ') + '\n\n后\n',
  'a paragraph, a quote and a fenced block each ended by a blank line and the next block':
    `${kProse(4)}\n\n2. 项\n\n> ${kProse(4)}\n\n> 又一段\n\n\`\`\`\n${kCode(12)}\`\`\`\n\n` +
    `    缩进\n\n${kProse(3)}\n \t\n| a |\n|---|\n`,
};

describe('long open blocks', () => {
  itRendersEachAsWhole(kOpenBlocks, 13, 3);
});

// A list's last item ending in a long paragraph keeps its leading part:
// tight and loose, nested, after wide markers, and with what follows it
// reaching back: a blank line that makes the list loose, an underline that
// makes the paragraph a heading, lines that fall in or out of its items.
const kOpenItems: Record<string, string> = {
  'a tight list whose last item is a long paragraph, lazy lines and all': `- 短\n- ${kProse(4)}\n  ${kProse(2)}\n${kProse(1)}\n- 后\n`,
  'a nested item after wide ordered markers': `10.  项\n     - ${kProse(4)}\n       ${kProse(1)}\n     - 又\n11.  完\n`,
  'items nested on one line': `- - ${kProse(3)}\n    ${kProse(1)}\n  ${kProse(1)}\n`,
  'a loose list, its long paragraph after another': `- 甲\n\n- 乙\n\n  ${kProse(4)}\n  ${kProse(1)}\n`,
  'a tight list a blank line makes loose after a long kept part': `- 甲\n- ${kProse(4)}\n\n- 乙\n`,
  'a tight item a second paragraph makes loose': `* ${kProse(4)}\n \n  ${kProse(1)}\n`,
  'a long item paragraph an underline makes a heading': `- ${kProse(3)}\n  ---\n- ${kProse(3)}\n  ===\n\n- ${kProse(3)}\n---\n`,
  'lines that fall in and out of the items after a long part': `1. ${kProse(3)}\n   - 子\n  - 兄\n 1. 新\n> 引\n\n- ${kProse(3)}\n      代码\n  > 引\n  | a |\n  |---|\n`,
  'a task item and an item whose paragraph shares it': `- [ ] ${kProse(3)}\n- 甲\n  > 引\n  ${kProse(3)}\n`,
};

describe('long open list items', () => {
  itRendersEachAsWhole(kOpenItems, 17, 3);
});

// Every CommonMark reference example, each in three random cuttings of up
// to eight pieces; grouped by the sections the examples come in.
const kSections = [...new Set(specExamples.map((example) => example.section))];

describe('CommonMark examples, streamed in random pieces', () => {
  it.each(kSections)(
    '%s',
    (section) => {
      const random = seeded(section.length * 7919 + 1);
      const failures: string[] = [];
      for (const example of specExamples.filter((e) => e.section === section)) {
        const markdown = example.markdown.replace(/→/g, '\t');
        for (let cutting = 0; cutting < 3; cutting++) {
          const cuts = randomCuts(markdown.length, random, 8);
          const difference = firstDifference(markdown, cuts);
          if (difference) {
            failures.push(`example ${example.number}, cut ${cuts}: ${JSON.stringify(difference)}`);
            break;
          }
        }
      }
      expect(failures).toEqual([]);
    },
    kLongTest,
  );
});

// The examples of inline Markdown, a few at a time inside one long paragraph of
// prose, so that they come after a kept leading part and before more of it.
const kInlineSections = new Set([
  'Backslash escapes',
  'Entity and numeric character references',
  'Code spans',
  'Emphasis and strong emphasis',
  'Links',
  'Images',
  'Autolinks',
  'Raw HTML',
  'Hard line breaks',
  'Soft line breaks',
  'Textual content',
]);
const kJoiners = [' 然后，', ' and then ', '，接着', ' x_y ', '。再', ' | ', '\n'];

describe('CommonMark and GFM examples inside long paragraphs, streamed in random pieces', () => {
  it.each([
    ['', 29],
    ['> ', 31],
    ['- 甲\n- ', 37],
    ['1. 甲\n   - ', 41],
  ])(
    'every inline example, after %j',
    (container, seed) => {
      const random = seeded(seed);
      const examples = [
        ...specExamples
          .filter((example) => kInlineSections.has(example.section))
          .map((example) => example.markdown),
        ...kExtensionCases.strikethrough,
        ...kExtensionCases['literal autolinks'],
      ].map((markdown) => markdown.replace(/→/g, '\t').replace(/\n+$/, '').replace(/\n\n+/g, '\n'));
      const failures: string[] = [];
      for (let first = 0; first < examples.length; first += 4) {
        let text = container + kProse(2);
        for (const example of examples.slice(first, first + 4)) {
          text += example + kJoiners[Math.floor(random() * kJoiners.length)] + kProse(2);
        }
        const cuts = randomCuts(text.length, random, 40);
        const difference = firstDifference(text, cuts);
        if (difference) failures.push(`cut ${cuts}: ${JSON.stringify(difference)}`);
      }
      expect(failures).toEqual([]);
    },
    kLongTest,
  );
});

// The extensions of GitHub-flavoured Markdown, with the edges that change
// meaning as a text grows: a delimiter row that turns a paragraph into a
// table, a row that ends one, a closing tilde, an address's last character.
const kExtensionCases: Record<string, string[]> = {
  tables: [
    '| a | b |\n| --- | --- |\n| c | d |\n| e | f |\n',
    'a | b\n--|--\nc | d\n',
    '| 左 | 中 | 右 |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n',
    '| a | b |\n|---|---|\n| `x \\| y` | **z** |\n| \\| | [l](https://example.com) |\n',
    '| a | b | c |\n|---|---|---|\n| 1 |\n| 1 | 2 | 3 | 4 |\n',
    '| a |\n|---|\n| b |\nno blank line, still a row\n\nafter\n',
    '| a |\n|---|\n| b |\n> quoted\n',
    '| a |\n|---|\n| b |\n# heading\n',
    '| a | b |\n| - |\n| c | d |\n',
    '| a |\n|---|\n',
    'intro line\n| a | b |\n|---|---|\n| c | d |\n',
    '> | a |\n> |---|\n> | b |\n\n- | x |\n  |---|\n  | y |\n',
    '| 名称 | 数量 |\n| ---- | ---: |\n| 苹果 | 3 |\n\n| 二 |\n|---|\n| 表 |\n',
  ],
  'task lists': [
    '- [ ] todo\n- [x] done\n- [X] done too\n',
    '1. [x] ordered\n2. [ ] task\n',
    '- [ ] outer\n  - [x] inner\n  - plain\n- [ ]\n- [x]no space\n',
    '- [ ] loose\n\n- [x] items\n',
    '* [ ] a\n+ [x] b\n',
  ],
  strikethrough: [
    '~~struck~~ and ~one tilde~ and ~~~three~~~\n',
    '~~across\nlines~~ and a~~b~~c\n',
    '~~**bold inside**~~ ~~unclosed\n\nnext ~~',
    '\\~~escaped~~ `~~code~~`\n',
  ],
  'literal autolinks': [
    'www.commonmark.org and www.commonmark.org/help for more.\n',
    'Visit www.commonmark.org/a.b. Or http://example.com/a_b_c.\n',
    '(www.google.com/search?q=Markdown) and www.google.com/search?q=(business))+ok\n',
    'www.commonmark.org/he<lp and http://commonmark.org\n',
    'www.google.com/search?q=commonmark&hl=en and www.google.com/search?q=commonmark&hl;\n',
    'foo@bar.baz hello@mail+xyz.example a.b-c_d@a.b a.b-c_d@a.b. a.b-c_d@a.b- a.b-c_d@a.b_\n',
    'mailto:foo@bar.baz xmpp:foo@bar.baz/txt@bin.com https://例子.测试/路径?查=询\n',
    'HTTPS://EXAMPLE.COM/UPPER www.example.com/!trailing? ~www.example.com~\n',
  ],
  'footnotes and definitions': [
    'text[^note] more[^other]\n\n[^note]: the note\n[^other]: another\n    with a second line\n',
    '[^early]: defined first\n\nused later[^early] and [^missing]\n',
    '[link][ref] and [ref] and [Ref][]\n\n[ref]: https://example.com "title"\n',
    '[ref]: https://example.com\n\nafter the definition: [ref]\n',
    '> [quoted]: https://example.com\n\n[quoted]\n',
    'not a definition [x]: y z\n\n[x]\n',
  ],
};

describe('GitHub-flavoured extensions, streamed in random pieces', () => {
  it.each(Object.entries(kExtensionCases))(
    '%s',
    (name, cases) => {
      const random = seeded(name.length * 104729 + 3);
      for (const text of cases) {
        for (let cutting = 0; cutting < 8; cutting++) {
          expect(firstDifference(text, randomCuts(text.length, random, 10))).toBeNull();
        }
      }
    },
    kLongTest,
  );
});

describe('an answer far longer than a cloud is asked for', () => {
  it(
    'keeps its whole render so far once a definition would have it rendered whole at each step',
    () => {
      const part = kAnswers['a code explanation'] + '\n\n' + kAnswers['a translated page'] + '\n\n';
      const text =
        '[链接][ref] 与 [ref]\n\n[ref]: https://example.com "标题"\n\n' +
        part.repeat(Math.ceil(34_000 / part.length));
      const ends = [...text.matchAll(/\n\n/g)].map((found) => found.index + 2);
      const cuts = ends.filter((_, i) => i % 80 === 79);
      expect(firstDifference(text, [...cuts, text.length])).toBeNull();
    },
    kLongTest,
  );
});

describe('a text that changes otherwise than by growing', () => {
  it.each([
    [['- a\n\nb\n', '- a\n\n  b, still in the item\n']],
    [['# t\n\npara\n\nnext\n', '# t\n\npara\n\n    code now\n', '# t\n\nother\n']],
    [['一\n\n二\n\n三\n', '一\n\n二', '一\n\n二\n\n[二]: https://example.com\n', '一\n\n']],
    [['```\nA\nB\nC\n', '```\nA\nB\n', '| a |\n|---|\n| 1 |\n| 2 |\n', '| a |\n|---|\n| 1 |\n']],
  ])('renders each text as itself: %j', (texts) => {
    expect(firstDifferenceOf(texts)).toBeNull();
  });
});

describe('the streamed answer stays inert', () => {
  it('at every step: no raw HTML, only web links, images named and never loaded', () => {
    const text = [
      '开始 <script>alert(1)</script> <b onclick="x()">粗</b> <img src=x onerror="alert(1)">\n\n',
      '<iframe src="https://example.com"></iframe>\n\n<style>p{}</style>\n\n',
      '[网页](https://example.com) [脚本](javascript:alert(1)) [JS](JavaScript:void(0))\n',
      '[数据](data:text/html,x) [相对](/etc/passwd) [锚点](#top) [空]() <mailto:a@example.com>\n',
      '![图一](https://example.com/a.png) ![](javascript:alert(1)) www.example.com\n\n',
      '[引用][r]\n\n[r]: javascript:alert(1)\n',
    ].join('');
    const random = seeded(11);
    const key = ++streams;
    let length = 0;
    while (length < text.length) {
      length = Math.min(text.length, length + 1 + Math.floor(random() * 12));
      flushSync(() =>
        streamedRoot.render(<AssistantMarkdown key={key} content={text.slice(0, length)} />),
      );
      expect(streamed.querySelector('script, img, iframe, style, b')).toBeNull();
      for (const element of streamed.querySelectorAll('*')) {
        for (const attribute of element.attributes) {
          expect(attribute.name.startsWith('on')).toBe(false);
        }
      }
      for (const element of streamed.querySelectorAll('[href], [src]')) {
        expect(element.getAttribute('href') ?? element.getAttribute('src')).toMatch(
          /^https?:\/\//i,
        );
      }
    }
    expect([...streamed.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([
      'https://example.com',
      'http://www.example.com',
    ]);
    expect(
      [...streamed.querySelectorAll('.markdown-image-fallback')].map((span) => span.textContent),
    ).toEqual(['图片：图一', '图片']);
  });
});
