// A Markdown text that grows, rendered with react-markdown exactly as the
// whole text renders, at a cost that follows what changed rather than the
// text's length.
//
// Parsing all of a long answer again for each piece of it costs more the
// longer it grows. Its top-level blocks are rendered one by one instead: once
// a block is closed, nothing written after it changes how it renders, so its
// elements are kept and only the text from the first block that may still
// change is parsed again (see firstOpenBlock). That block, when it is a table
// or a list, keeps its finished rows or items the same way, and only the rest
// of it is parsed, under the table's head or after the list's last kept item
// (see keptParts); an open paragraph, heading or list item keeps the leading
// part of its text that nothing later can reach back to. What reaches back is
// a definition, of a link reference or a footnote: it can turn text anywhere
// into a link, and footnotes gather at the end; a text that holds one is
// rendered whole. The kept elements and the rest, joined as the whole render
// joins its blocks, are exactly the whole render.

import { Fragment, cloneElement, isValidElement, type ReactElement, type ReactNode } from 'react';
import Markdown, { type Options } from 'react-markdown';
import {
  closesFence,
  completeLines,
  cutAfterSpace,
  fenceOf,
  lastParagraphCut,
  leadingLines,
  pointLength,
  type Fence,
} from './openBlock';

interface TreeNode {
  type: string;
  position?: { start: { offset?: number }; end: { offset?: number } };
  children?: TreeNode[];
  spread?: boolean | null;
  checked?: boolean | null;
  depth?: number;
  value?: string;
}

/** What the last parse found at the top of its tree. */
interface TreeFacts {
  /** Where each top-level block starts in the parsed text. */
  starts: number[];
  /** Which top-level blocks are raw HTML (rendered as nothing). */
  html: boolean[];
  /** For each top-level table or list, where its rows (the header row first) or items start. */
  parts: ({ kind: 'table' | 'list'; starts: number[] } | null)[];
  /** For each top-level list, whether it is loose (its items' paragraphs keep their elements). */
  loose: boolean[];
  /** Each top-level block's type. */
  types: string[];
  /** For each top-level list, whether its last item, or the last item nested in that, is empty. */
  emptyEnd: boolean[];
  /** The first and the last top-level block, for an open paragraph's or code block's parts. */
  first: TreeNode | null;
  last: TreeNode | null;
  /** What to add to the tree's offsets for offsets in the parsed text. */
  shift: number;
  /** Whether the text holds a definition anywhere. */
  definitions: boolean;
}

// Markdown() parses synchronously: the plug-in below leaves its findings here
// for the call that has just returned.
let lastFacts: TreeFacts | null = null;
let definitionsPossible = false;
// micromark drops a byte-order mark at the start of a text before it counts
// offsets: in such a text they are one short.
let offsetShift = 0;

function startOf(node: TreeNode): number {
  const offset = node.position?.start.offset;
  return offset === undefined ? -1 : offset + offsetShift;
}

const holdsDefinition = (node: TreeNode): boolean =>
  node.type === 'definition' ||
  node.type === 'footnoteDefinition' ||
  (node.children ?? []).some(holdsDefinition);

/** A list's looseness as the Markdown-to-HTML step decides it. */
const isLooseList = (list: TreeNode): boolean =>
  list.spread === true ||
  (list.children ?? []).some((item) =>
    item.spread === null || item.spread === undefined
      ? (item.children ?? []).length > 1
      : item.spread,
  );

/** Whether a list's last item, or the last item of a list that ends that, is empty. */
function endsInEmptyItem(node: TreeNode): boolean {
  if (node.type !== 'list') return false;
  const item = node.children?.at(-1);
  const inner = item?.children?.at(-1);
  return !inner || endsInEmptyItem(inner);
}

/** Reads the parsed tree, last among the plug-ins, and leaves it as it is. */
function remarkTreeFacts() {
  return (tree: TreeNode) => {
    const blocks = tree.children ?? [];
    lastFacts = {
      starts: blocks.map(startOf),
      html: blocks.map((block) => block.type === 'html'),
      parts: blocks.map((block) =>
        block.type === 'table' || block.type === 'list'
          ? { kind: block.type, starts: (block.children ?? []).map(startOf) }
          : null,
      ),
      loose: blocks.map((block) => block.type === 'list' && isLooseList(block)),
      types: blocks.map((block) => block.type),
      emptyEnd: blocks.map(endsInEmptyItem),
      first: blocks[0] ?? null,
      last: blocks.length > 0 ? blocks[blocks.length - 1] : null,
      shift: offsetShift,
      definitions: definitionsPossible && holdsDefinition(tree),
    };
  };
}

/** Closed blocks' elements are grouped ten to an element, which React then skips whole. */
const kGroupSize = 10;

/** The first block that may still change, when it is a table or a list with finished parts. */
interface OpenRows {
  kind: 'table' | 'list';
  /**
   * The text parsed in front of the rest: a table's header and delimiter
   * lines, or a list's last kept item (so that the items after it parse as
   * they do in the whole list, and the gap between them counts).
   */
  head: string;
  /** Where the text after the kept parts starts. */
  at: number;
  /** The kept rows' or items' elements. */
  parts: ReactElement[];
  /** A list's looseness; the kept items were rendered with it. */
  loose: boolean;
  /** A list's "start" property (the first item's number), which only the whole list knows. */
  start: unknown;
}

/** Nodes kept in order, the earlier ones grouped into elements that React skips whole. */
interface Kept {
  groups: ReactElement[];
  loose: ReactNode[];
  count: number;
}

const kNoneKept: Kept = { groups: [], loose: [], count: 0 };

function keptWith(kept: Kept, nodes: ReactNode[], prefix: string): Kept {
  let loose = [...kept.loose, ...nodes.map((node, i) => rekey(node, `${prefix}${kept.count + i}`))];
  const groups = [...kept.groups];
  while (loose.length >= kGroupSize) {
    groups.push(
      <Fragment key={`${prefix}g${groups.length}`}>{loose.slice(0, kGroupSize)}</Fragment>,
    );
    loose = loose.slice(kGroupSize);
  }
  return { groups, loose, count: kept.count + nodes.length };
}

const keptNodes = (kept: Kept): ReactNode[] => [...kept.groups, ...kept.loose];

/**
 * The first block that may still change, when it is a code block with
 * finished lines, or a paragraph (or a block quote that holds only a
 * paragraph, a heading of number signs, or a list whose last item ends in a
 * paragraph) with a finished leading part: the text after them is parsed
 * under the fence line (nothing for an indented block), alone, after a
 * quote marker, after the heading's number signs, or after the markers that
 * open the list's last items, and joined to what is kept.
 */
interface OpenText {
  kind: 'code' | 'paragraph' | 'blockquote' | 'heading' | 'item';
  head: string;
  at: number;
  /** A fenced block's fence; null for indented code and paragraphs. */
  fence: Fence | null;
  /** The kept lines' text (a code block) or the leading part's elements (a paragraph's). */
  kept: Kept;
  /** Whether the kept part of a paragraph holds a star, underscore or tilde. */
  marks: boolean;
  /**
   * A code block's last element, whose children the lines replace; or the
   * list whose last item's last paragraph is open, whose children it replaces.
   */
  element?: ReactElement;
  /** How many lists down that paragraph's item is, and whether its list is loose. */
  depth?: number;
  loose?: boolean;
}

type OpenPart = OpenRows | OpenText;

const isRows = (open: OpenPart): open is OpenRows => open.kind === 'table' || open.kind === 'list';

export interface StreamedState {
  /** The text the kept parts were decided on: a text that starts with it keeps them. */
  decided: string;
  /** Where the text after the closed blocks starts. */
  closedEnd: number;
  /** Each closed block's element (null: it renders nothing). */
  closed: ReactNode[];
  /** Groups of closed blocks already made into one element each. */
  groups: ReactElement[];
  /** The groups, ten at a time, made into one element each: a long answer's top stays short. */
  supers: ReactElement[];
  open: OpenPart | null;
  /** The text holds a definition: only the whole render is right. */
  whole: boolean;
  /** The last whole render and its text. */
  wholeRender?: { text: string; element: ReactNode };
}

const kNothingKept: StreamedState = {
  decided: '',
  closedEnd: 0,
  closed: [],
  groups: [],
  supers: [],
  open: null,
  whole: false,
};

type Parent = ReactElement<{ children?: ReactNode; className?: unknown; start?: unknown }>;

const asList = (children: unknown): unknown[] =>
  children === undefined ? [] : Array.isArray(children) ? children : [children];

const separated = (index: number, block: ReactNode): ReactNode[] =>
  index === 0 ? [block] : ['\n', block];

function rekey<T extends ReactNode>(node: T, key: string): T {
  return isValidElement(node) ? (cloneElement(node, { key }) as T) : node;
}

/**
 * The top-level blocks as react-markdown rendered them: a block's element,
 * or null for raw HTML (skipped); null when the render has another shape than
 * one element per block with line feeds between them.
 */
function blocksOf(rendered: ReactNode, facts: TreeFacts): ReactNode[] | null {
  if (!isValidElement<{ children?: ReactNode }>(rendered)) return null;
  const list = asList(rendered.props.children);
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

/** A table element's head and body rows, or a list element's items; null for another shape. */
function partsOf(
  kind: 'table' | 'list',
  block: ReactNode,
): { head?: ReactElement; body?: Parent; parts: ReactElement[] } | null {
  if (!isValidElement<{ children?: ReactNode }>(block)) return null;
  const children = asList(block.props.children);
  if (kind === 'list') {
    const items = children.filter((child) => child !== '\n');
    return items.every((item) => isValidElement(item) && item.type === 'li')
      ? { parts: items as ReactElement[] }
      : null;
  }
  const [head, body, ...rest] = children;
  if (rest.length > 0 || !isValidElement(head) || !isValidElement<{ children?: ReactNode }>(body)) {
    return null;
  }
  if (body.type !== 'tbody') return null;
  const rows = asList(body.props.children);
  return rows.every((row) => isValidElement(row) && row.type === 'tr')
    ? { head, body, parts: rows as ReactElement[] }
    : null;
}

const isTaskItem = (item: ReactElement) =>
  (item.props as { className?: unknown }).className === 'task-list-item';

/** The whole table or list: the kept parts, then those parsed after them. */
function joined(
  open: OpenRows,
  block: Parent,
  parsed: ReactElement[],
  head?: ReactElement,
  body?: Parent,
) {
  const later = parsed.map((part, i) => rekey(part, `${open.kind[0]}${open.parts.length + i}`));
  const all = [...open.parts, ...later];
  if (open.kind === 'table') {
    return cloneElement(block, undefined, head, cloneElement(body as Parent, undefined, ...all));
  }
  // As the whole list is rendered: line feeds around and between its items,
  // the first item's number, and the task-list class when any item is a task.
  const task = all.some(isTaskItem);
  const children =
    all.length > 0 ? ['\n', ...all.flatMap((item, i) => separated(i, item)), '\n'] : [];
  return cloneElement(
    block,
    { start: open.start, className: task ? 'contains-task-list' : undefined },
    ...children,
  );
}

const isLineEnd = (c: string | undefined) => c === '\n' || c === '\r';

/**
 * A head parsed in front of the rest ends with a line feed: a carriage
 * return there would join a line feed that starts the rest into one line
 * ending, and the rest's first line would go.
 */
const endedByLineFeed = (head: string) => (head.endsWith('\r') ? `${head.slice(0, -1)}\n` : head);
const isBlankLine = (line: string) => /^[ \t]*$/.test(line);

/** Whether the line before the one that `offset` is on is blank (false on the first line). */
function afterBlankLine(text: string, offset: number): boolean {
  const cut = lineStart(text, offset);
  if (cut <= 0) return false;
  const ending = text[cut - 1] === '\n' && text[cut - 2] === '\r' ? cut - 2 : cut - 1;
  return isBlankLine(text.slice(lineStart(text, ending), ending));
}

function lineStart(text: string, offset: number): number {
  let at = offset;
  while (at > 0 && !isLineEnd(text[at - 1])) at--;
  return at;
}

/** Whether the line that `offset` is on has ended. */
function lineEnded(text: string, offset: number): boolean {
  let at = offset;
  while (at < text.length && !isLineEnd(text[at])) at++;
  return at < text.length;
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
 * the start of a text; a heading of number signs at its line's start is
 * known to at once. Block 0 when no block is known to be closed.
 */
function firstOpenBlock(
  tail: string,
  { starts, types, emptyEnd }: TreeFacts,
): { block: number; cut: number; end: number } {
  for (let block = starts.length - 1; block > 0; block--) {
    const cut = lineStart(tail, starts[block]);
    if (cut <= 0 || tail.charCodeAt(cut) === 0xfeff) continue;
    // After indented code, micromark reads the next block as one that
    // interrupts (an empty item or a list not counted from 1 starts none).
    const before = lineStart(tail, starts[block - 1]);
    if (types[block - 1] === 'code' && !fenceOf(tail.slice(before, before + 8))) continue;
    // After an empty item, it splits indented code at each line.
    if (emptyEnd[block - 1]) continue;
    if (!afterBlankLine(tail, cut)) continue;
    let end = starts[block];
    while (end < tail.length && !isLineEnd(tail[end])) end++;
    if (end < tail.length) return { block, cut, end: end + 1 };
    // A line of number signs and a space at its start is a heading, whatever
    // follows on it: it belongs to no block before.
    if (/^#{1,6}[ \t]/.test(tail.slice(cut, cut + 8))) return { block, cut, end };
  }
  return { block: 0, cut: 0, end: 0 };
}

/**
 * What an open table or list can keep after this parse, with the text to
 * parse in front of the rest from then on and where the rest starts: every
 * body row but the last, which may still grow (rows are lines of their own,
 * each rendered alone under the table's head); every item but the last, once
 * the last one's first line has ended (an item is closed once the next has
 * begun, and renders alone but for the list's looseness).
 */
function keptParts(
  kind: 'table' | 'list',
  starts: number[],
  parsed: ReactElement[],
  tail: string,
): { keep: ReactElement[]; head: string; at: number } | null {
  if (kind === 'table') {
    // The header row is a part of the tree's table, not of its body.
    if (starts.length < 3 || parsed.length !== starts.length - 1) return null;
    const at = lineStart(tail, starts[starts.length - 1]);
    return {
      keep: parsed.slice(0, -1),
      head: endedByLineFeed(tail.slice(lineStart(tail, starts[0]), lineStart(tail, starts[1]))),
      at,
    };
  }
  if (starts.length < 2 || parsed.length !== starts.length) return null;
  if (!lineEnded(tail, starts[starts.length - 1])) return null;
  const at = lineStart(tail, starts[starts.length - 1]);
  const head = endedByLineFeed(tail.slice(lineStart(tail, starts[starts.length - 2]), at));
  return { keep: parsed.slice(0, -1), head, at };
}

/** The state that keeps `open`, decided on the text up to `decided`. */
const keptOpen = (
  kept: StreamedState,
  content: string,
  decided: number,
  open: OpenPart,
): StreamedState => ({
  ...kept,
  decided: content.slice(0, Math.max(kept.decided.length, decided)),
  open,
});

/** The top of the render: the kept groups, ten to an element where they can be, and the rest. */
const topLevel = (kept: StreamedState, live: ReactNode[]): ReactNode[] => [
  ...kept.supers,
  ...kept.groups.slice(kept.supers.length * kGroupSize),
  <Fragment key={`g${kept.groups.length}`}>{live}</Fragment>,
];

/** Parses and renders `text`, leaving what the tree showed in the facts. */
function parsed(text: string, options: Options): { rendered: ReactNode; facts: TreeFacts | null } {
  definitionsPossible = text.includes(']:');
  offsetShift = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  lastFacts = null;
  const rendered = Markdown({
    ...options,
    children: text,
    remarkPlugins: [...(options.remarkPlugins ?? []), remarkTreeFacts],
  });
  return { rendered, facts: lastFacts as TreeFacts | null };
}

/** The paragraph of a block quote element that holds only that, as react-markdown renders it. */
function quotedParagraph(block: ReactNode): Parent | null {
  if (!isValidElement<{ children?: ReactNode }>(block) || block.type !== 'blockquote') return null;
  const [before, paragraph, after, ...rest] = asList(block.props.children);
  return before === '\n' &&
    after === '\n' &&
    rest.length === 0 &&
    isValidElement<{ children?: ReactNode }>(paragraph) &&
    paragraph.type === 'p'
    ? (paragraph as Parent)
    : null;
}

/** A top-level block quote's only child, when that is a paragraph. */
const quoteParagraph = (node: TreeNode | null): TreeNode | null =>
  node?.type === 'blockquote' &&
  node.children?.length === 1 &&
  node.children[0].type === 'paragraph'
    ? node.children[0]
    : null;

/**
 * The open paragraph at the end of a list: the last item's last paragraph,
 * in the last item of each list nested last in it. `head` is the line that
 * opens the same items at the same columns (each marker where it stands, its
 * content where it starts), so that lines after it fall in or out of each
 * item as they do in the whole list. Null when an item's content does not
 * start on its marker's line one to four spaces after it, a tab stands
 * before it (columns would count otherwise), an item is a task, or the
 * paragraph shares a tight item with another block (its elements would not
 * be the item's only ones).
 */
function itemParagraph(
  list: TreeNode,
  tail: string,
): { head: string; paragraph: TreeNode; depth: number; loose: boolean; alone: boolean } | null {
  let head = '';
  let column = 0;
  let alone = true;
  for (let node = list, depth = 0; ; depth++) {
    const item = node.children?.at(-1);
    const first = item?.children?.[0];
    const inner = item?.children?.at(-1);
    if (!item || !first || !inner || typeof item.checked === 'boolean') return null;
    alone &&= node.children?.length === 1 && item.children?.length === 1;
    const marker = startOf(item);
    const content = startOf(first);
    const line = lineStart(tail, marker);
    const opening = tail.slice(marker, content);
    if (
      !/^(?:[-+*]|\d{1,9}[.)]) {1,4}$/.test(opening) ||
      tail.slice(line, content).includes('\t')
    ) {
      return null;
    }
    if (marker - line < column || marker - line > column + 3) return null;
    head += ' '.repeat(marker - line - column) + opening;
    column = content - line;
    if (inner.type === 'list') {
      node = inner;
      continue;
    }
    if (inner.type !== 'paragraph') return null;
    const loose = isLooseList(node);
    if (!loose && item.children?.length !== 1) return null;
    return { head, paragraph: inner, depth, loose, alone };
  }
}

/**
 * The list element with the last item `depth` lists down changed by
 * `change`; null for another shape. Around and between items, and after a
 * nested list, the render has line feeds.
 */
function withLastItem(
  list: ReactNode,
  depth: number,
  change: (item: Parent) => ReactElement | null,
): ReactElement | null {
  if (!isValidElement<{ children?: ReactNode }>(list)) return null;
  const children = asList(list.props.children);
  let last = children.length - 1;
  while (last >= 0 && children[last] === '\n') last--;
  const item = children[last];
  if (!isValidElement<{ children?: ReactNode }>(item) || item.type !== 'li') return null;
  let changed: ReactElement | null;
  if (depth === 0) {
    changed = change(item as Parent);
  } else {
    const inside = asList(item.props.children);
    if (inside.at(-1) !== '\n') return null;
    const inner = withLastItem(inside.at(-2) as ReactNode, depth - 1, change);
    changed =
      inner && cloneElement(item, undefined, ...(inside.slice(0, -2) as ReactNode[]), inner, '\n');
  }
  return (
    changed &&
    cloneElement(
      list,
      undefined,
      ...(children.slice(0, last) as ReactNode[]),
      changed,
      ...(children.slice(last + 1) as ReactNode[]),
    )
  );
}

/** The elements of a lone tight item's paragraph: all that item holds. */
function itemNodes(list: ReactNode, depth: number): ReactNode[] | null {
  let nodes: ReactNode[] | null = null;
  withLastItem(list, depth, (item) => {
    nodes = asList(item.props.children) as ReactNode[];
    return null;
  });
  return nodes;
}

/** The list with its open paragraph's elements `nodes`, loose (in its <p>) or tight. */
const itemWith = (list: ReactNode, open: OpenText, nodes: ReactNode[]) =>
  withLastItem(list, open.depth ?? 0, (item) => {
    if (!open.loose) return cloneElement(item, undefined, ...nodes);
    const inside = asList(item.props.children);
    const paragraph = inside.at(-2);
    if (inside.at(-1) !== '\n' || !isValidElement(paragraph) || paragraph.type !== 'p') return null;
    return cloneElement(
      item,
      undefined,
      ...(inside.slice(0, -2) as ReactNode[]),
      cloneElement(paragraph, undefined, ...nodes),
      '\n',
    );
  });

/**
 * An open list as the whole text renders it, from the rest of its open
 * paragraph parsed after the head that opens its items: the rest must be
 * that paragraph alone, in lone items as deep as the kept ones, with no
 * blank line (which could end the paragraph, or make a tight list loose, at
 * its end or before what follows). Null otherwise.
 */
function mergedItem(open: OpenText, tail: string, facts: TreeFacts, block: ReactNode) {
  if (facts.types.length !== 1 || facts.types[0] !== 'list' || !open.element) return null;
  if (holdsBlankLine(tail.slice(open.head.length))) return null;
  const found = itemParagraph(facts.last as TreeNode, tail);
  if (!found || !found.alone || found.head !== open.head || found.depth !== open.depth) return null;
  const nodes = itemNodes(block, found.depth);
  return nodes && itemWith(open.element, open, [...keptNodes(open.kept), ...nodes]);
}

/**
 * An open code block or paragraph as the whole text renders it: the kept
 * lines' text before the text of the lines parsed after them (the code's
 * text ends with a line feed, as react-markdown ends it), or the kept
 * leading part's elements before those parsed after it; null for another
 * shape. `node` is the block's tree node (a code block's text is its
 * value); `pre` is what a code block renders as: the options' component for
 * it, or the element.
 */
function mergedText(
  open: OpenText,
  block: ReactNode,
  node: TreeNode | null,
  pre: unknown,
): ReactNode | null {
  if (!isValidElement<{ children?: ReactNode }>(block)) return null;
  const children = asList(block.props.children) as ReactNode[];
  if (open.kind === 'paragraph' || open.kind === 'heading') {
    return block.type === (open.kind === 'heading' ? headingTag(open.head) : 'p')
      ? cloneElement(block, undefined, ...keptNodes(open.kept), ...children)
      : null;
  }
  if (open.kind === 'blockquote') {
    const paragraph = quotedParagraph(block);
    return paragraph
      ? cloneElement(
          block,
          undefined,
          '\n',
          cloneElement(
            paragraph,
            undefined,
            ...keptNodes(open.kept),
            ...(asList(paragraph.props.children) as ReactNode[]),
          ),
          '\n',
        )
      : null;
  }
  const [code, ...rest] = children;
  if (block.type !== pre || rest.length > 0 || !isValidElement(code) || code.type !== 'code') {
    return null;
  }
  const text = `${node?.value ?? ''}\n`;
  return cloneElement(
    block,
    undefined,
    cloneElement(code, undefined, ...keptNodes(open.kept), text),
  );
}

/**
 * What an open code block can keep after this parse: its lines before the
 * last complete one (for indented code, the last complete one that is not
 * blank, since blank lines at its end are not its own), which may still be
 * the closing fence or end the block; that line is parsed again with the
 * rest under the fence line. Lines that are followed by more of the block
 * are its text whatever comes. `start` is where the block's first line
 * starts in `tail`, or where the rest starts when `open` has kept lines.
 */
function grownCode(
  tail: string,
  start: number,
  value: string,
  open: OpenText | null,
): { head: string; fence: Fence | null; text: string; at: number } | null {
  let head = open ? open.head : '';
  let fence = open ? open.fence : null;
  if (!open) {
    fence = fenceOf(tail.slice(start, start + 8));
    if (fence) {
      const first = completeLines(tail.slice(0, tail.indexOf('\n', start) + 1), start)[0];
      if (!first) return null;
      head = endedByLineFeed(tail.slice(start, first[1]));
    }
  }
  const body = start + head.length;
  const lines = completeLines(tail, body);
  const lineText = (i: number) => tail.slice(lines[i][0], lines[i][1]).replace(/\r?\n$|\r$/, '');
  let last = lines.length - 1;
  if (!fence) while (last >= 0 && isBlankLine(lineText(last))) last--;
  if (last <= 0 || (fence && closesFence(lineText(last), fence))) return null;
  const text = leadingLines(value, last);
  return text === null ? null : { head, fence, text, at: lines[last][0] };
}

/**
 * An open fenced code block as it grows, without parsing: from a fence line
 * that starts its line (so that no indentation is taken off the lines after
 * it), every line after it is the block's text as it stands until a line
 * could close the fence, and the text ends before the last line ending. A
 * line that starts with a backtick or tilde after spaces or tabs (a closing
 * fence, or the start of one), or a NUL (which the parser replaces), leaves
 * the parse to decide. The finished lines but the last are kept, as the
 * parse would keep them. Null when the parse must decide.
 */
function grownFence(
  content: string,
  kept: StreamedState,
  open: OpenText,
): [ReactNode, StreamedState] | null {
  if (!open.fence || !open.element || /^[ \t]/.test(open.head)) return null;
  const rest = content.slice(open.at);
  if (rest === '' || rest.includes('\0') || /(^|[\r\n])[ \t]*[`~]/.test(rest)) return null;
  const lines = completeLines(rest, 0);
  const keep = lines.length >= 2 ? lines[lines.length - 1][0] : 0;
  const lineText = keep > 0 ? keptWith(open.kept, [rest.slice(0, keep)], 'c') : open.kept;
  const text = `${rest.slice(keep).replace(/(\r\n|\r|\n)$/, '')}\n`;
  const pre = open.element as Parent;
  const code = asList(pre.props.children)[0] as Parent;
  const block = cloneElement(
    pre,
    undefined,
    cloneElement(code, undefined, ...keptNodes(lineText), text),
  );
  const at = open.at + keep;
  const next: StreamedState = {
    ...kept,
    decided: content.slice(0, Math.max(kept.decided.length, at)),
    open: { ...open, at, kept: lineText },
  };
  const from = next.groups.length * kGroupSize;
  const live = [...next.closed.slice(from), rekey(block, `b${next.closed.length}`)].flatMap(
    (node, i) => separated(from + i, node),
  );
  return [topLevel(next, live), next];
}

/**
 * micromark resolves emphasis and strikethrough one after the other, in the
 * order their markers first come in the paragraph, and which comes first can
 * change how markers of both kinds pair. The part after a cut orders them as
 * the whole paragraph does when it holds markers of one kind only, or when
 * the part before the cut holds none.
 */
const ordersMarks = (marksBefore: boolean, after: string) =>
  !marksBefore || !/[*_]/.test(after) || !after.includes('~');

/** A paragraph keeps a leading part once this much of it would be parsed again, and at least… */
const kParagraphRest = 256;
/** …this much of it would be kept. */
const kParagraphLead = 64;

/**
 * What an open paragraph, or the paragraph a block quote holds, can keep
 * after this parse: the part before its last cut after which nothing can
 * reach back (see lastParagraphCut), rendered alone (as a quote, for a
 * quote's), with the space before the cut that a part parsed alone loses at
 * its end. The text after the cut, on its own or after a quote marker, then
 * parses as it does in the whole block: it starts with a letter, which opens
 * no block, and the lines after it continue a paragraph, quoted or lazily,
 * in both.
 */
function grownParagraph(
  kind: 'paragraph' | 'blockquote' | 'heading',
  tail: string,
  start: number,
  paragraph: TreeNode,
  shift: number,
  marksBefore: boolean,
  options: Options,
): { nodes: ReactNode[]; cut: number; marks: boolean } | null {
  if (tail.length - start < kParagraphRest) return null;
  const cut = lastParagraphCut(tail, paragraph, start, shift);
  if (cut - start < kParagraphLead) return null;
  const marks = marksBefore || /[*_~]/.test(tail.slice(start, cut));
  if (!ordersMarks(marks, tail.slice(cut))) return null;
  const { rendered, facts } = parsed(tail.slice(start, cut), options);
  if (!facts || facts.definitions || facts.types.length !== 1 || facts.types[0] !== kind) {
    return null;
  }
  if (kind === 'blockquote' && !quoteParagraph(facts.last)) return null;
  const blocks = blocksOf(rendered, facts);
  const block = kind === 'blockquote' ? quotedParagraph(blocks?.[0]) : blocks?.[0];
  const tag = kind === 'heading' ? `h${paragraph.depth}` : 'p';
  if (!isValidElement<{ children?: ReactNode }>(block) || block.type !== tag) return null;
  const nodes = asList(block.props.children) as ReactNode[];
  return { nodes: cutAfterSpace(tail, cut) ? [...nodes, ' '] : nodes, cut, marks };
}

/**
 * Whether `rest` holds a blank line (a line of spaces or none that has
 * ended): the open paragraph ends there, and what follows could make a tight
 * list loose.
 */
function holdsBlankLine(rest: string): boolean {
  const lines = rest.split(/\r\n|\r|\n/);
  return lines.some((line, i) => i > 0 && i < lines.length - 1 && isBlankLine(line));
}

/**
 * What an open list can keep of its open paragraph (see itemParagraph)
 * after this parse: the part before the paragraph's last cut (see
 * lastParagraphCut), rendered after the head that opens its items, with the
 * space before the cut. The text after the cut, parsed after that head,
 * then falls in the same items at the same columns, so it continues the
 * paragraph, or ends it, as it does in the whole list.
 */
function grownItem(
  tail: string,
  list: TreeNode,
  shift: number,
  marksBefore: boolean,
  options: Options,
) {
  // A byte-order mark takes no column in the whole text, but would in the head.
  if (tail.charCodeAt(0) === 0xfeff) return null;
  const found = itemParagraph(list, tail);
  if (!found) return null;
  const start = startOf(found.paragraph);
  if (tail.length - start < kParagraphRest) return null;
  const cut = lastParagraphCut(tail, found.paragraph, start, shift);
  if (cut - start < kParagraphLead || holdsBlankLine(tail.slice(cut))) return null;
  const marks = marksBefore || /[*_~]/.test(tail.slice(start, cut));
  if (!ordersMarks(marks, tail.slice(cut))) return null;
  const text = found.head + tail.slice(start, cut);
  const { rendered, facts } = parsed(text, options);
  if (!facts || facts.definitions || facts.types.length !== 1 || facts.types[0] !== 'list') {
    return null;
  }
  const alone = itemParagraph(facts.last as TreeNode, text);
  if (!alone?.alone || alone.head !== found.head || alone.depth !== found.depth) return null;
  const nodes = itemNodes(blocksOf(rendered, facts)?.[0], found.depth);
  if (!nodes) return null;
  return {
    nodes: cutAfterSpace(tail, cut) ? [...nodes, ' '] : nodes,
    cut,
    marks,
    head: found.head,
    depth: found.depth,
    loose: found.loose,
  };
}

/**
 * Whether the heading that starts at `offset` is one of number signs: it
 * ends with its line, and its text after a cut, parsed after as many number
 * signs, is a heading of the same level whose text goes on as in the whole
 * (number signs closing it are dropped in both). An underlined heading's
 * text is a paragraph's until its underline, and is parsed whole.
 */
const isAtxHeading = (tail: string, offset: number) =>
  /^ {0,3}#{1,6}([ \t\r\n]|$)/.test(tail.slice(lineStart(tail, offset), offset + 8));

/** The element a heading parsed after `head` (its number signs and a space) renders as. */
const headingTag = (head: string) => `h${head.length - 1}`;

/** What the text after a quote's cut is parsed after, so that it stays in the quote. */
const kQuoteMarker = '> ';

/**
 * The most text a render parses, and the length up to which a text with a
 * definition is rendered whole. An answer a cloud writes as asked never comes
 * near it; one that goes on far past what was asked is parsed a window at a
 * time, each window's blocks closed as they were parsed, so that no render
 * takes long, at the price of a construct that spans two windows.
 */
const kWindow = 32768;

/**
 * Renders `content` with `options` (react-markdown's, but for the text),
 * reusing and extending what `state` holds for a text it starts with.
 */
export function renderStreamed(
  content: string,
  state: StreamedState | null,
  options: Options,
): [ReactNode, StreamedState] {
  // A text cut back to where an open block's rest starts has lost the line
  // that was parsed after the kept ones; the kept lines alone would end the
  // block otherwise than the whole render does.
  const keeps =
    state && content.startsWith(state.decided) && content.length > (state.open?.at ?? -1);
  let kept = keeps ? state : kNothingKept;
  if (kept.whole) {
    const last = kept.wholeRender;
    if (content.length <= kWindow || !last || !content.startsWith(last.text)) {
      const element = Markdown({ ...options, children: content });
      return [element, { ...kept, wholeRender: { text: content, element } }];
    }
    // Past the window, the whole render so far is kept as one closed block.
    kept = {
      ...kNothingKept,
      decided: last.text,
      closedEnd: last.text.length,
      closed: [rekey(last.element, 'w')],
    };
  }

  // The text to parse: from the first block that may still change, after the
  // head of its kept parts when it has some; `at` places an offset of it
  // after that head in the whole text.
  const open = kept.open;
  if (open?.kind === 'code') {
    const grown = grownFence(content, kept, open);
    if (grown) return grown;
  }
  const head = open ? open.head : '';
  const resume = open ? open.at : kept.closedEnd;
  const tail = head + content.slice(resume);
  const at = (offset: number) => resume + offset - head.length;
  const { rendered, facts } = parsed(tail, options);
  // A definition, or a render of another shape than one element per block,
  // leaves only the whole render.
  const windowed = content.length > kWindow;
  const blocks = facts && (!facts.definitions || windowed) ? blocksOf(rendered, facts) : null;
  if (!facts || !blocks) {
    if (windowed) {
      // Of another shape: the window's render is one closed block.
      const closed = [...kept.closed, rekey(rendered, `b${kept.closed.length}`)];
      const state = { ...kNothingKept, decided: content, closedEnd: content.length, closed };
      const from = kept.groups.length * kGroupSize;
      const live = closed.slice(from).flatMap((block, i) => separated(from + i, block));
      const next = { ...state, groups: kept.groups, supers: kept.supers };
      return [topLevel(next, live), next];
    }
    const element = Markdown({ ...options, children: content });
    return [element, { ...kept, whole: true, wholeRender: { text: content, element } }];
  }

  // The kept parts go in front of those parsed after them. A parse where they
  // no longer fit (the table ended with its next line, the list's looseness
  // changed, the code block or paragraph ended or became another block) is
  // made again from the block's start.
  const first = open && isRows(open) ? partsOf(open.kind, blocks[0]) : null;
  if (open?.kind === 'item') {
    const merged = ordersMarks(open.marks, tail.slice(open.head.length))
      ? mergedItem(open as OpenText, tail, facts, blocks[0])
      : null;
    if (!merged) return renderStreamed(content, { ...kept, open: null }, options);
    blocks[0] = merged;
  } else if (open && !isRows(open)) {
    // The block may also have ended at a blank line: a paragraph, a quote or
    // a fenced block that ended there ends there in the whole text too, and
    // the blocks after it are parsed as any blocks after a blank line are.
    const ended =
      facts.types.length > 1 &&
      (open.kind !== 'code' || open.fence !== null) &&
      afterBlankLine(tail, facts.starts[1]);
    const alone =
      (facts.types.length === 1 || ended) &&
      facts.types[0] === open.kind &&
      (open.kind !== 'blockquote' || quoteParagraph(facts.first) !== null) &&
      lineStart(tail, facts.starts[0]) === 0 &&
      ordersMarks(open.marks, tail);
    const merged = alone
      ? mergedText(open, blocks[0], facts.first, options.components?.pre ?? 'pre')
      : null;
    if (!merged) return renderStreamed(content, { ...kept, open: null }, options);
    blocks[0] = merged;
  } else if (open) {
    const parts = facts.parts[0];
    const fits =
      first !== null &&
      parts?.kind === open.kind &&
      (open.kind === 'table'
        ? first.parts.length === parts.starts.length - 1
        : facts.loose[0] === open.loose && first.parts.length === parts.starts.length);
    if (!fits) return renderStreamed(content, { ...kept, open: null }, options);
    const later = open.kind === 'list' ? first.parts.slice(1) : first.parts;
    blocks[0] = joined(open, blocks[0] as Parent, later, first.head, first.body);
  }

  // Past the window, what has been parsed is closed as it is, and the text
  // after it is parsed on its own.
  const {
    block: index,
    cut,
    end,
  } = tail.length > kWindow
    ? { block: blocks.length, cut: tail.length, end: tail.length }
    : firstOpenBlock(tail, facts);
  if (index > 0) {
    const start = kept.closed.length;
    const closed = [
      ...kept.closed,
      ...blocks.slice(0, index).map((b, i) => rekey(b, `b${start + i}`)),
    ];
    const groups = [...kept.groups];
    while ((groups.length + 1) * kGroupSize <= closed.length) {
      const from = groups.length * kGroupSize;
      const nodes = closed
        .slice(from, from + kGroupSize)
        .flatMap((block, i) => separated(from + i, block));
      groups.push(<Fragment key={`g${groups.length}`}>{nodes}</Fragment>);
    }
    const supers = [...kept.supers];
    while ((supers.length + 1) * kGroupSize <= groups.length) {
      const from = supers.length * kGroupSize;
      supers.push(
        <Fragment key={`s${supers.length}`}>{groups.slice(from, from + kGroupSize)}</Fragment>,
      );
    }
    kept = {
      ...kNothingKept,
      decided: content.slice(0, at(end)),
      closedEnd: at(cut),
      closed,
      groups,
      supers,
    };
  }

  const parts = facts.parts[index];
  const type = facts.types[index];
  // An open list whose last item ends in a long paragraph keeps that
  // paragraph's leading part, and with it the whole list but the rest.
  const itemOpen = index === 0 && open?.kind === 'item' ? (open as OpenText) : null;
  const item =
    parts?.kind === 'list' && index === blocks.length - 1
      ? grownItem(tail, facts.last as TreeNode, facts.shift, itemOpen?.marks ?? false, options)
      : null;
  if (item) {
    kept = keptOpen(kept, content, at(item.cut) + pointLength(tail, item.cut), {
      kind: 'item',
      head: item.head,
      at: at(item.cut),
      fence: null,
      kept: keptWith(itemOpen ? itemOpen.kept : kNoneKept, item.nodes, 'p'),
      marks: item.marks,
      element: itemOpen ? itemOpen.element : (blocks[index] as ReactElement),
      depth: item.depth,
      loose: itemOpen ? itemOpen.loose : item.loose,
    });
  } else if (itemOpen) {
    // It keeps what it kept.
  } else if (parts) {
    const { kind, starts } = parts;
    const same = index === 0 && open !== null && isRows(open) ? open : null;
    const parsedParts = same ? first : partsOf(kind, blocks[index]);
    // A list's kept item parsed again in front is neither kept again nor counted.
    const skip = same && kind === 'list' ? 1 : 0;
    const found = parsedParts && keptParts(kind, starts, parsedParts.parts, tail);
    if (found && found.keep.length > skip) {
      const before = same ? same.parts : [];
      const keep = found.keep
        .slice(skip)
        .map((part, i) => rekey(part, `${kind[0]}${before.length + i}`));
      kept = {
        ...kept,
        decided: content.slice(0, Math.max(kept.decided.length, at(found.at))),
        open: {
          kind,
          head: same && kind === 'table' ? same.head : found.head,
          at: at(found.at),
          parts: [...before, ...keep],
          loose: same ? same.loose : facts.loose[index],
          start: same ? same.start : (blocks[index] as Parent).props.start,
        },
      };
    }
  } else if (
    index === blocks.length - 1 &&
    (type === 'code' ||
      type === 'paragraph' ||
      quoteParagraph(facts.last) !== null ||
      (type === 'heading' && isAtxHeading(tail, facts.starts[index])))
  ) {
    // The open block is the last: a code block keeps its finished lines, a
    // paragraph (quoted or not) its leading part up to the last point nothing
    // can reach back to.
    const same = index === 0 && open !== null && open.kind === type ? (open as OpenText) : null;
    const start = same ? 0 : lineStart(tail, facts.starts[index]);
    const last = facts.last as TreeNode;
    if (type === 'code') {
      const grown = grownCode(tail, start, last.value ?? '', same);
      if (grown) {
        kept = {
          ...kept,
          decided: content.slice(0, Math.max(kept.decided.length, at(grown.at))),
          open: {
            kind: type,
            head: grown.head,
            at: at(grown.at),
            fence: grown.fence,
            kept: keptWith(same ? same.kept : kNoneKept, [grown.text], 'c'),
            marks: false,
            element: blocks[index] as ReactElement,
          },
        };
      }
    } else {
      const kind = type === 'blockquote' || type === 'heading' ? type : 'paragraph';
      const paragraph = kind === 'blockquote' ? (quoteParagraph(last) as TreeNode) : last;
      const marks = same?.marks ?? false;
      const grown = grownParagraph(kind, tail, start, paragraph, facts.shift, marks, options);
      if (grown) {
        kept = keptOpen(kept, content, at(grown.cut) + pointLength(tail, grown.cut), {
          kind,
          head:
            kind === 'blockquote'
              ? kQuoteMarker
              : kind === 'heading'
                ? `${'#'.repeat(last.depth ?? 1)} `
                : '',
          at: at(grown.cut),
          fence: null,
          kept: keptWith(same ? same.kept : kNoneKept, grown.nodes, 'p'),
          marks: grown.marks,
        });
      }
    }
  }

  const from = kept.groups.length * kGroupSize;
  const live = [
    ...kept.closed.slice(from),
    ...blocks.slice(index).map((b, i) => rekey(b, `b${kept.closed.length + i}`)),
  ].flatMap((block, i) => separated(from + i, block));
  return [topLevel(kept, live), kept];
}
