// The model's answer as Markdown. The answer is untrusted text, so the renderer
// keeps it inert: raw HTML is dropped, only http(s) addresses survive (links
// open in a new browsing context, which the program hands to the default
// browser), and images are named instead of loaded.

import { memo, useRef, type ComponentPropsWithoutRef } from 'react';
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
