// The model's answer as Markdown. The answer is untrusted text, so the renderer
// keeps it inert: raw HTML is dropped, only http(s) addresses survive (links
// open in a new browsing context, which the program hands to the default
// browser), and images are named instead of loaded.

import {
  Fragment,
  cloneElement,
  isValidElement,
  memo,
  useRef,
  type ComponentPropsWithoutRef,
  type ReactElement,
  type ReactNode,
} from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';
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

const kRemarkPlugins = [remarkGfm, remarkBreaks];

/** How react-markdown renders an answer, but for the text itself. */
export const answerMarkdownOptions = {
  components: { a: AnswerLink, img: AnswerImage, table: AnswerTable } satisfies Components,
  remarkPlugins: kRemarkPlugins,
  skipHtml: true,
  urlTransform: safeAnswerUrl,
};

function renderWhole(text: string): ReactNode {
  return Markdown({ ...answerMarkdownOptions, children: text });
}

// A long answer arrives in small pieces, and parsing all of it again for
// each piece costs more the longer it grows. Its top-level blocks are
// rendered one by one instead: once a block is closed, nothing written after
// it changes how it renders, so its elements are kept and only the text from
// the first block that may still change is parsed again (see
// firstOpenBlock). What reaches back is a definition, of a link reference or
// a footnote: it can turn text anywhere into a link, and footnotes gather at
// the end; an answer that holds one is rendered whole. The kept blocks and
// the rest, joined by the line feeds the whole render puts between blocks,
// are exactly the whole render.

interface TreeNode {
  type: string;
  position?: { start: { offset?: number } };
  children?: TreeNode[];
}

/** What the last parse found at the top of its tree. */
interface TreeFacts {
  /** Where each top-level block starts in the parsed text. */
  starts: number[];
  /** Which top-level blocks are raw HTML (rendered as nothing). */
  html: boolean[];
  /** Whether the text holds a definition anywhere. */
  definitions: boolean;
}

// Markdown() parses synchronously: the plug-in below leaves its findings here
// for the call that has just returned.
let lastFacts: TreeFacts | null = null;
let definitionsPossible = false;

const holdsDefinition = (node: TreeNode): boolean =>
  node.type === 'definition' ||
  node.type === 'footnoteDefinition' ||
  (node.children ?? []).some(holdsDefinition);

/** Reads the parsed tree, last among the plug-ins, and leaves it as it is. */
function remarkTreeFacts() {
  return (tree: TreeNode) => {
    const blocks = tree.children ?? [];
    lastFacts = {
      starts: blocks.map((block) => block.position?.start.offset ?? -1),
      html: blocks.map((block) => block.type === 'html'),
      definitions: definitionsPossible && holdsDefinition(tree),
    };
  };
}

const kReadingPlugins = [...kRemarkPlugins, remarkTreeFacts];

/** Elements of blocks that stay as they are: ten blocks each, with their separators. */
const kGroupSize = 10;

interface Rendered {
  /** The text the closed blocks were decided on: a text that starts with it keeps them. */
  decided: string;
  /** Where the text after the closed blocks starts. */
  closedEnd: number;
  /** Each closed block's element (null: it renders nothing). */
  closed: ReactNode[];
  /** Groups of closed blocks already made into one element each. */
  groups: ReactElement[];
  /** The text holds a definition: only the whole render is right. */
  whole: boolean;
}

const separated = (index: number, block: ReactNode): ReactNode[] =>
  index === 0 ? [block] : ['\n', block];

/**
 * The tail's top-level blocks as react-markdown rendered them: a block's
 * element, or null for raw HTML (skipped); null when the render has another
 * shape than one element per block with line feeds between them.
 */
function blocksOf(rendered: ReactNode, facts: TreeFacts): ReactNode[] | null {
  if (!isValidElement<{ children?: ReactNode }>(rendered)) return null;
  const children = rendered.props.children;
  const list = children === undefined ? [] : Array.isArray(children) ? children : [children];
  const blocks: ReactNode[] = [];
  let at = 0;
  for (let i = 0; i < facts.html.length; i++) {
    if (i > 0 && list[at++] !== '\n') return null;
    if (facts.html[i]) {
      blocks.push(null);
    } else {
      const element: unknown = list[at++];
      if (!isValidElement(element)) return null;
      blocks.push(element);
    }
  }
  return at === list.length ? blocks : null;
}

const isLineEnd = (c: string | undefined) => c === '\n' || c === '\r';
const isBlankLine = (line: string) => /^[ \t]*$/.test(line);

function lineStart(text: string, offset: number): number {
  let at = offset;
  while (at > 0 && !isLineEnd(text[at - 1])) at--;
  return at;
}

/**
 * The first block that may still change, with where its line starts and
 * where that line ends; the blocks before it are closed, whatever follows.
 * A block is known to start a part of its own once a blank line separates it
 * from the block before (there is no paragraph it could interrupt or
 * continue lazily) and its first line has ended (so that line can no longer
 * turn out to belong to the block before, as a bare "2" becomes the list
 * item "2."). From such a block's line on, the text parses alone as the rest
 * of the whole text does, except that a byte-order mark is dropped only at
 * the start of a text. Block 0 when no block is known to be closed.
 */
function firstOpenBlock(
  tail: string,
  starts: number[],
): { block: number; cut: number; end: number } {
  for (let block = starts.length - 1; block > 0; block--) {
    const cut = lineStart(tail, starts[block]);
    if (cut <= 0 || tail.charCodeAt(cut) === 0xfeff) continue;
    const previous = tail.slice(lineStart(tail, cut - 1), cut).replace(/\r?\n$|\r$/, '');
    if (!isBlankLine(previous)) continue;
    let end = starts[block];
    while (end < tail.length && !isLineEnd(tail[end])) end++;
    if (end < tail.length) return { block, cut, end: end + 1 };
  }
  return { block: 0, cut: 0, end: 0 };
}

function rekey(block: ReactNode, index: number): ReactNode {
  return isValidElement(block) ? cloneElement(block, { key: `b${index}` }) : block;
}

/** Renders `content`, reusing (and extending) what `state` holds for a text it starts with. */
function renderAnswer(content: string, state: Rendered | null): [ReactNode, Rendered] {
  let kept = state;
  if (!kept || !content.startsWith(kept.decided)) {
    kept = { decided: '', closedEnd: 0, closed: [], groups: [], whole: false };
  }
  if (kept.whole) return [renderWhole(content), kept];
  const from = kept.closedEnd;
  const tail = content.slice(from);
  definitionsPossible = tail.includes(']:');
  lastFacts = null;
  const rendered = Markdown({
    ...answerMarkdownOptions,
    children: tail,
    remarkPlugins: kReadingPlugins,
  });
  const facts = lastFacts as TreeFacts | null;
  // A definition, or a render of another shape than one element per block,
  // leaves only the whole render.
  const blocks = facts && !facts.definitions ? blocksOf(rendered, facts) : null;
  if (!facts || !blocks) {
    return [renderWhole(content), { ...kept, whole: true }];
  }

  const { block: open, cut, end } = firstOpenBlock(tail, facts.starts);
  if (open > 0) {
    const first = kept.closed.length;
    const closed = [...kept.closed, ...blocks.slice(0, open).map((b, i) => rekey(b, first + i))];
    const groups = [...kept.groups];
    while ((groups.length + 1) * kGroupSize <= closed.length) {
      const start = groups.length * kGroupSize;
      const nodes = closed
        .slice(start, start + kGroupSize)
        .flatMap((block, i) => separated(start + i, block));
      groups.push(<Fragment key={`g${groups.length}`}>{nodes}</Fragment>);
    }
    kept = {
      decided: content.slice(0, from + end),
      closedEnd: from + cut,
      closed,
      groups,
      whole: false,
    };
  }
  const start = kept.groups.length * kGroupSize;
  const live = [
    ...kept.closed.slice(start),
    ...blocks.slice(open).map((b, i) => rekey(b, kept.closed.length + i)),
  ].flatMap((block, i) => separated(start + i, block));
  const nodes = [...kept.groups, <Fragment key={`g${kept.groups.length}`}>{live}</Fragment>];
  return [nodes, kept];
}

export interface AssistantMarkdownProps {
  content: string;
}

function AssistantMarkdownView({ content }: AssistantMarkdownProps) {
  // Keyed by the text it was rendered from, so a render that is thrown away
  // and made again renders the same.
  const rendered = useRef<Rendered | null>(null);
  const [nodes, next] = renderAnswer(content, rendered.current);
  rendered.current = next;
  return <div className="assistant-markdown">{nodes}</div>;
}

/** Renders again only when the text changed, so a streaming answer leaves earlier ones alone. */
export const AssistantMarkdown = memo(
  AssistantMarkdownView,
  (previous, next) => previous.content === next.content,
);
