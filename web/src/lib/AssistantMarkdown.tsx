// The model's answer as Markdown. The answer is untrusted text, so the renderer
// keeps it inert: raw HTML is dropped, only http(s) addresses survive (links
// open in a new browsing context, which the program hands to the default
// browser), and images are named instead of loaded.

import {
  isValidElement,
  memo,
  useRef,
  type ComponentPropsWithoutRef,
  type ReactElement,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import type { Components, ExtraProps } from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';
import { renderStreamed, type StreamedState } from './streamedMarkdown';
import './AssistantMarkdown.css';

const kWebAddress = /^https?:\/\//i;

/**
 * Every address-bearing attribute goes through here: web addresses pass
 * unchanged, anything else (other schemes, relative paths, in-page anchors,
 * empty addresses) is removed.
 */
export function safeAnswerUrl(url: string): string | undefined {
  return kWebAddress.test(url) ? url : undefined;
}

type LinkProps = ComponentPropsWithoutRef<'a'> & ExtraProps;
type ImageProps = ComponentPropsWithoutRef<'img'> & ExtraProps;
type TableProps = ComponentPropsWithoutRef<'table'> & ExtraProps;
type PreProps = ComponentPropsWithoutRef<'pre'> & ExtraProps;

function AnswerLink({ node: _node, href, children, ...rest }: LinkProps) {
  if (!href) return <span>{children}</span>;
  return (
    <a {...rest} href={href} rel="noreferrer noopener" target="_blank">
      {children}
    </a>
  );
}

function AnswerImage({ alt }: ImageProps) {
  return <span className="markdown-image-fallback">{alt ? `图片：${alt}` : '图片'}</span>;
}

function AnswerTable({ node: _node, ...props }: TableProps) {
  return (
    <div className="markdown-table-wrap" role="region" aria-label="表格内容" tabIndex={0}>
      <table {...props} />
    </div>
  );
}

/** The text of a code element's children: strings, or fragments of them as a stream keeps them. */
function textOf(node: ReactNode): string {
  if (typeof node === 'string') return node;
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (isValidElement<{ children?: ReactNode }>(node)) return textOf(node.props.children);
  return '';
}

/** How many lines of a code block go in one of its line groups. */
export const kCodeGroupLines = 24;

/** A code block's line groups as last rendered, and where each ends in its text. */
interface CodeGroups {
  text: string;
  groups: ReactElement[];
  ends: number[];
}

/**
 * A code block's text in groups of lines, each a block of its own inside the
 * <code>: the engine lays out only the group that changed, so a code block
 * that grows as it streams costs what its last lines cost, not its length.
 * Each group ends with its line feed, so the lines, their wrapping and the
 * text a selection copies are those of one text. A text that grew from the
 * last render's keeps that render's finished groups (every group but the last
 * holds its whole count of lines), so that only the new lines are split.
 */
function AnswerPre({ node: _node, children, ...rest }: PreProps) {
  const last = useRef<CodeGroups | null>(null);
  const code = children as ReactElement<{ children?: ReactNode; className?: string }>;
  if (!isValidElement(code) || code.type !== 'code') return <pre {...rest}>{children}</pre>;
  const text = textOf(code.props.children);
  const grown = last.current && text.startsWith(last.current.text) ? last.current : null;
  const finished = grown ? grown.groups.length - 1 : 0;
  const groups = grown ? grown.groups.slice(0, finished) : [];
  const ends = grown ? grown.ends.slice(0, finished) : [];
  let from = ends.at(-1) ?? 0;
  while (from < text.length) {
    let to = from;
    for (let line = 0; line < kCodeGroupLines && to < text.length; line++) {
      const end = text.indexOf('\n', to);
      to = end < 0 ? text.length : end + 1;
    }
    groups.push(
      <span key={groups.length} className="code-lines">
        {text.slice(from, to)}
      </span>,
    );
    ends.push(to);
    from = to;
  }
  last.current = { text, groups, ends };
  return (
    <pre {...rest}>
      <code className={code.props.className}>{groups}</code>
    </pre>
  );
}

const kRemarkPlugins = [remarkGfm, remarkBreaks];

/** How react-markdown renders an answer, but for the text itself. */
export const answerMarkdownOptions = {
  components: {
    a: AnswerLink,
    img: AnswerImage,
    pre: AnswerPre,
    table: AnswerTable,
  } satisfies Components,
  remarkPlugins: kRemarkPlugins,
  skipHtml: true,
  urlTransform: safeAnswerUrl,
};

export interface AssistantMarkdownProps {
  content: string;
}

function AssistantMarkdownView({ content }: AssistantMarkdownProps) {
  // Keyed by the text it was rendered from, so a render that is thrown away
  // and made again renders the same.
  const rendered = useRef<StreamedState | null>(null);
  const [nodes, next] = renderStreamed(content, rendered.current, answerMarkdownOptions);
  rendered.current = next;
  return <div className="assistant-markdown">{nodes}</div>;
}

/** Renders again only when the text changed, so a streaming answer leaves earlier ones alone. */
export const AssistantMarkdown = memo(
  AssistantMarkdownView,
  (previous, next) => previous.content === next.content,
);

// Every kind of block and inline mark an answer uses, and a definition (which
// takes the whole-text path), in a few short samples.
const kWarmUpSamples: readonly string[] = [
  '# 标题\n\n这是**一段**说明，含 *强调*、`代码`、~~删除~~、[链接](https://example.com "标题")、' +
    'https://example.org 和 a@b.co。\n第二行 &amp; \\* <b>x</b>\n\n## 小标题\n\n### 三级\n\n',
  '- **路径**：说明\n  - 子项目 `~/.config`\n- [x] 已完成\n- [ ] 未完成\n\n1. 第一步\n2. 第二步\n\n',
  '| 参数 | 类型 |\n|:---|---:|\n| `a` | 字符串 |\n| b | 数字 |\n\n',
  '```python\ndef f(x):\n    """读取"""\n    return x\n```\n\n    缩进代码\n\n> 提示：**引用**\n\n' +
    '---\n\n![图](https://example.com/a.png)\n\n<div>\n块\n</div>\n',
  '脚注[^1]与[引用][r]。\n\n[^1]: 说明\n\n[r]: https://example.com\n',
];

/**
 * Renders a few samples as an answer, one per task, into a hidden copy of an
 * answer's box that is laid out and removed within the task, never painted.
 * Without a JIT the engine compiles each function on its first call, and the
 * first text in a new face (bold, code, a heading) loads its fonts; this way a
 * panel's first answer does not pay for either. Returns a function that
 * cancels the samples not yet rendered.
 */
export function warmUpAnswerRenderer(): () => void {
  let timer: number | null = null;
  let next = 0;
  const run = () => {
    const sample = kWarmUpSamples[next++];
    const box = document.createElement('article');
    box.className = 'chat-message assistant';
    box.setAttribute('aria-hidden', 'true');
    box.style.cssText = 'position:fixed;left:0;top:0;width:330px;visibility:hidden';
    const copy = box.appendChild(document.createElement('div'));
    copy.className = 'assistant-copy';
    document.body.appendChild(box);
    const root = createRoot(copy);
    // Half the sample first, so that the kept blocks' path runs too.
    for (const text of [sample.slice(0, sample.length >> 1), sample]) {
      flushSync(() => root.render(<AssistantMarkdown content={text} />));
      void box.offsetHeight;
    }
    root.unmount();
    box.remove();
    timer = next < kWarmUpSamples.length ? window.setTimeout(run, 0) : null;
  };
  timer = window.setTimeout(run, 0);
  return () => {
    if (timer !== null) window.clearTimeout(timer);
    timer = null;
  };
}
