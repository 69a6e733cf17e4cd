// Where the open block at the end of a growing Markdown text can be cut, so
// that the part before the cut is rendered once and kept while only the part
// after it is parsed again. The rules are micromark's (react-markdown's
// parser) for a paragraph's inline content and for a code block's lines.

/** A parsed node, as far as the cutting needs it. */
export interface InlineNode {
  type: string;
  position?: { start: { offset?: number }; end: { offset?: number } };
  children?: InlineNode[];
}

// micromark's classes of characters: whitespace (and none at all), Unicode
// punctuation and symbols, and every other character.
const kWhitespace = /\s/;
const kPunctuation = /[\p{P}\p{S}]/u;
const kLetter = /\p{L}/u;
const kAsciiPunctuation = /[!-/:-@[-`{-~]/;

const kOther = 0;
const kSpaceClass = 1;
const kPunctuationClass = 2;

const classOf = (ch: string | undefined) =>
  ch === undefined || kWhitespace.test(ch)
    ? kSpaceClass
    : kPunctuation.test(ch)
      ? kPunctuationClass
      : kOther;

/** The character (code point) that starts at `at`. */
function pointAt(text: string, at: number): string | undefined {
  const code = text.codePointAt(at);
  return code === undefined ? undefined : String.fromCodePoint(code);
}

/** The character (code point) that ends at `at`. */
function pointBefore(text: string, at: number): string | undefined {
  if (at <= 0) return undefined;
  const low = text.charCodeAt(at - 1);
  if (low >= 0xdc00 && low <= 0xdfff && at >= 2) {
    const high = text.charCodeAt(at - 2);
    if (high >= 0xd800 && high <= 0xdbff) return text.slice(at - 2, at);
  }
  return text[at - 1];
}

/**
 * Whether a run of `*`, `_` or `~` from `from` to `to` can open emphasis,
 * strong emphasis or strikethrough, as micromark decides it from the
 * characters on either side; a run at the end of the text may yet.
 */
function runMayOpen(text: string, from: number, to: number): boolean {
  if (to >= text.length) return true;
  const marker = text[from];
  const previous = pointBefore(text, from);
  const next = pointAt(text, to);
  const before = classOf(previous);
  const after = classOf(next);
  if (marker === '~') {
    return (
      to - from <= 2 && (after === kOther || (after === kPunctuationClass && before !== kOther))
    );
  }
  // A tilde beside a run loosens it, as strikethrough registers its marker.
  const open =
    after === kOther || (after === kPunctuationClass && before !== kOther) || next === '~';
  if (marker === '*') return open;
  const close =
    before === kOther || (before === kPunctuationClass && after !== kOther) || previous === '~';
  return open && (before !== kOther || !close);
}

/** Whether an address (www. or a scheme's ://) starts at `at`. */
function startsAddress(text: string, at: number): boolean {
  const ch = text[at];
  if (ch === 'w' || ch === 'W') return text.slice(at, at + 4).toLowerCase() === 'www.';
  return ch === ':' && text.startsWith('//', at + 1);
}

/** What the parser's offsets are short of offsets in the text (a byte-order mark it dropped). */
let shift = 0;

const offsets = (node: InlineNode): [number, number] | null => {
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  return start === undefined || end === undefined ? null : [start + shift, end + shift];
};

/**
 * The parts of a paragraph's source that hold nothing a later character can
 * still reach: whole code spans, raw HTML, links and images (what is inside a
 * label was resolved when it closed), and the markers of emphasis, strong
 * emphasis and strikethrough that were matched. In source order.
 */
function settledRanges(node: InlineNode, text: string, out: [number, number][]) {
  for (const child of node.children ?? []) {
    const range = offsets(child);
    if (!range) {
      settledRanges(child, text, out);
      continue;
    }
    const [start, end] = range;
    switch (child.type) {
      case 'inlineCode':
      case 'html':
      case 'link':
      case 'image':
      case 'linkReference':
      case 'imageReference':
      case 'footnoteReference':
        out.push(range);
        break;
      case 'strong':
      case 'emphasis':
      case 'delete': {
        let size = child.type === 'strong' ? 2 : 1;
        if (child.type === 'delete') while (size < 2 && text[start + size] === '~') size++;
        out.push([start, start + size]);
        settledRanges(child, text, out);
        out.push([end - size, end]);
        break;
      }
      default:
        settledRanges(child, text, out);
    }
  }
}

/**
 * Whether the characters around `at` let a paragraph be cut there: the part
 * after the cut must start with a letter (no block or inline construct starts
 * with one), and the part before it must end with a space after a visible
 * character other than a quote marker (the space is dropped from the end of
 * the part parsed alone and given back) or with a full-width punctuation mark that no address can run
 * through, followed by a letter that cannot start one.
 */
function cuttableAt(text: string, at: number, inAddress: boolean): boolean {
  const next = pointAt(text, at);
  if (next === undefined || !kLetter.test(next)) return false;
  // A space after a quote marker starts a quoted line: the part before would
  // end in an empty quoted line, not in a space.
  if (text[at - 1] === ' ')
    return at >= 2 && !kWhitespace.test(text[at - 2]) && text[at - 2] !== '>';
  const previous = pointBefore(text, at) ?? '';
  return (
    !inAddress &&
    previous.charCodeAt(0) > 0x7f &&
    kPunctuation.test(previous) &&
    next.charCodeAt(0) > 0x7f
  );
}

/**
 * The last offset in `text` at which the paragraph `paragraph` (parsed from
 * `text`, starting at `from`) can be cut so that the part before renders
 * alone as it renders in the whole paragraph, whatever follows; -1 when
 * there is none. Before the cut there must be nothing open that a later
 * character could still close or match: no bracket of a link or image
 * (a bracket closed by a later one is spent), no backtick run (an unclosed
 * code span), no < that could begin an autolink or raw HTML, no run of
 * emphasis or strikethrough markers that could open; the cut lies in no
 * construct but text; and the cut's line holds no pipe before it, since a
 * delimiter row under the line would make the whole line a table's head.
 * The tree's offsets plus `offsetShift` are offsets in `text`.
 */
export function lastParagraphCut(
  text: string,
  paragraph: InlineNode,
  from: number,
  offsetShift: number,
): number {
  shift = offsetShift;
  const settled: [number, number][] = [];
  settledRanges(paragraph, text, settled);
  const spans = (paragraph.children ?? [])
    .filter((child) => child.type !== 'text')
    .map(offsets)
    .filter((range): range is [number, number] => range !== null);
  const end = offsets(paragraph)?.[1] ?? text.length;
  let best = -1;
  let brackets = 0;
  let pipe = false;
  let inAddress = false;
  let skipTo = -1;
  let settledAt = 0;
  let spanAt = 0;
  for (let at = from; at < end; at++) {
    while (spanAt < spans.length && spans[spanAt][1] <= at) spanAt++;
    const inSpan = spanAt < spans.length && spans[spanAt][0] < at;
    if (at > from && brackets === 0 && !pipe && !inSpan && cuttableAt(text, at, inAddress)) {
      best = at;
    }
    const ch = text[at];
    if (ch === '\n' || ch === '\r') pipe = false;
    else if (ch === '|') pipe = true;
    if (kWhitespace.test(ch)) inAddress = false;
    else if (startsAddress(text, at)) inAddress = true;
    if (at < skipTo) continue;
    while (settledAt < settled.length && settled[settledAt][1] <= at) settledAt++;
    if (settledAt < settled.length && settled[settledAt][0] <= at) {
      skipTo = settled[settledAt][1];
      continue;
    }
    switch (ch) {
      case '\\':
        if (kAsciiPunctuation.test(text[at + 1] ?? '')) skipTo = at + 2;
        break;
      case '[':
        brackets++;
        break;
      case ']':
        if (brackets > 0) brackets--;
        break;
      case '`':
        return best;
      case '<':
        if (!kWhitespace.test(text[at + 1] ?? 'x')) return best;
        break;
      case '*':
      case '_':
      case '~': {
        let start = at;
        while (start > 0 && text[start - 1] === ch) start--;
        if (start < at && text[start - 1] === '\\') return best;
        let stop = at;
        while (text[stop] === ch) stop++;
        if (runMayOpen(text, start, stop)) return best;
        skipTo = stop;
        break;
      }
    }
  }
  return best;
}

/** Whether a cut at `at` (a space before it) lost that space from the part before. */
export const cutAfterSpace = (text: string, at: number) => text[at - 1] === ' ';

/** The length of the character at `at`, which the cut was decided on too. */
export const pointLength = (text: string, at: number) => pointAt(text, at)?.length ?? 0;

/** A fenced code block's opening fence: its marker and length. */
export interface Fence {
  marker: string;
  size: number;
}

/** The opening fence of a code block whose first line is `line`; null for indented code. */
export function fenceOf(line: string): Fence | null {
  const found = /^ {0,3}(`{3,}|~{3,})/.exec(line);
  return found ? { marker: found[1][0], size: found[1].length } : null;
}

/** Whether `line` (without its line ending) closes a block opened with `fence`. */
export function closesFence(line: string, fence: Fence): boolean {
  const found = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return found !== null && found[1][0] === fence.marker && found[1].length >= fence.size;
}

/**
 * The complete lines of `text` from `from` on: where each starts, and where
 * the next starts. A carriage return at the very end has not ended its line,
 * since a line feed may still follow it.
 */
export function completeLines(text: string, from: number): [number, number][] {
  const lines: [number, number][] = [];
  let start = from;
  for (let at = from; at < text.length; at++) {
    const ch = text[at];
    if (ch === '\n' || (ch === '\r' && at + 1 < text.length && text[at + 1] !== '\n')) {
      lines.push([start, at + 1]);
      start = at + 1;
    }
  }
  return lines;
}

/** The first `count` lines of a code block's text, each with its line ending; null if it has fewer. */
export function leadingLines(value: string, count: number): string | null {
  const ending = /\r\n|\r|\n/g;
  let end = 0;
  for (let i = 0; i < count; i++) {
    if (!ending.exec(value)) return null;
    end = ending.lastIndex;
  }
  return value.slice(0, end);
}
