// The page's Markdown pipeline (react-markdown with the page's two remark
// plug-ins) on a made-up answer of headings, paragraphs, lists, a table and
// code, Chinese and English: one parse of a whole answer of that length, what
// the action panel pays at every update of a streaming answer that holds link
// definitions or footnotes (stream_bench.py measures the streamed panel).
// Figures: the first parse, then the mean of eight after three warm-ups.
import Markdown from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';

const paragraph =
  '这是一个**测试**段落，包含 `code`、[链接](https://example.com) 和一些中文文字。' +
  'Some English text with *emphasis* too.\n\n';
const table =
  '| 列一 | 列二 | 列三 |\n|---|---|---|\n' + '| 单元格 | 123 | abc |\n'.repeat(10) + '\n';
const code = '```js\n' + 'const x = 1; // 注释\n'.repeat(20) + '```\n\n';
const list = '- 项目一\n- 项目二\n  - 子项目\n\n';

globalThis.renderBench = (length) => {
  let answer = '';
  while (answer.length < length)
    answer += '## 标题\n\n' + paragraph + list + table + code + paragraph;
  const render = () => Markdown({ children: answer, remarkPlugins: [remarkGfm, remarkBreaks] });
  let start = Date.now();
  render();
  const first = Date.now() - start;
  for (let i = 0; i < 3; i++) render();
  const runs = 8;
  start = Date.now();
  for (let i = 0; i < runs; i++) render();
  const mean = (Date.now() - start) / runs;
  return `${answer.length} characters: first parse ${first} ms, then ${mean.toFixed(1)} ms each`;
};
