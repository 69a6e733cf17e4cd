// CommonMark's reference examples, as the npm package commonmark-spec
// exports them (it ships no types).
declare module 'commonmark-spec' {
  export interface SpecExample {
    /** The example's Markdown, with tabs written as "→". */
    markdown: string;
    html: string;
    section: string;
    number: number;
  }
  export const tests: SpecExample[];
}
