// Text helpers of the dictation field. Offsets count UTF-16 code units, like
// the text field's selection.

const WHITESPACE_CLASS = "\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";
const LEADING = new RegExp(`^[${WHITESPACE_CLASS}]+`);
const TRAILING = new RegExp(`[${WHITESPACE_CLASS}]+$`);
const ONE = new RegExp(`^[${WHITESPACE_CLASS}]$`);

export function isWhitespace(ch: string): boolean {
  return ONE.test(ch);
}

export function trimWhitespace(text: string): string {
  return text.replace(LEADING, "").replace(TRAILING, "");
}

export interface Selection {
  start: number;
  end: number;
}

const clamp = (n: number, lo: number, hi: number) => Math.min(Math.max(n, lo), hi);

/** Replaces the selection (or appends) with the trimmed insertion, with single spaces towards words. */
export function insertAtSelection(
  current: string,
  insertion: string,
  selection: Selection | null,
): { text: string; caret: number } {
  const words = trimWhitespace(insertion);
  const length = current.length;
  const start = clamp(selection ? selection.start : length, 0, length);
  const end = Math.max(clamp(selection ? selection.end : length, 0, length), start);
  const before = current.slice(0, start);
  const after = current.slice(end);
  const spaceBefore = before.length > 0 && !isWhitespace(before[before.length - 1]) ? " " : "";
  const spaceAfter = after.length > 0 && !isWhitespace(after[0]) ? " " : "";
  const head = before + spaceBefore + words;
  return { text: head + spaceAfter + after, caret: head.length };
}

export function joinWithSpace(a: string, b: string): string {
  if (a.length === 0 || b.length === 0) return a + b;
  const needsSpace = !isWhitespace(a[a.length - 1]) && !isWhitespace(b[0]);
  return needsSpace ? `${a} ${b}` : a + b;
}
