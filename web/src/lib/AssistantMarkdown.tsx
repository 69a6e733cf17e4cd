// The model's answer as Markdown. The answer is untrusted text, so the renderer
// keeps it inert: raw HTML is dropped, only http(s) addresses survive (links
// open in a new browsing context, which the program hands to the default
// browser), and images are named instead of loaded.

import { memo, type ComponentPropsWithoutRef } from 'react';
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

const kComponents: Components = { a: AnswerLink, img: AnswerImage, table: AnswerTable };
const kRemarkPlugins = [remarkGfm, remarkBreaks];

export interface AssistantMarkdownProps {
  content: string;
}

function AssistantMarkdownView({ content }: AssistantMarkdownProps) {
  return (
    <div className="assistant-markdown">
      <Markdown
        remarkPlugins={kRemarkPlugins}
        components={kComponents}
        skipHtml
        urlTransform={safeAnswerUrl}
      >
        {content}
      </Markdown>
    </div>
  );
}

/** Renders again only when the text changed, so a streaming answer leaves earlier ones alone. */
export const AssistantMarkdown = memo(
  AssistantMarkdownView,
  (previous, next) => previous.content === next.content,
);
