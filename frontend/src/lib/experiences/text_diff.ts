// The text comparison behind a revision's text changes: rich text reduced to readable text,
// then a line diff whose replaced lines are compared again word by word. Pure; the worker
// runs it off the page's thread.
import { diffLines, diffWordsWithSpace } from 'diff';

export interface TextDiffRequest {
  requestId: number;
  before: string;
  after: string;
  richText: boolean;
}

export interface DiffPart {
  text: string;
  changed: boolean;
}

export interface DiffRow {
  kind: 'removed' | 'added' | 'context';
  parts: DiffPart[];
}

export interface TextDiffResponse {
  requestId: number;
  before: string;
  after: string;
  formattingOnly: boolean;
  rows: DiffRow[];
}

const NAMED: Record<string, string> = { amp: '&', apos: "'", gt: '>', lt: '<', nbsp: ' ', quot: '"' };

function decodeEntities(text: string): string {
  return text.replace(/&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);/g, (whole, name: string) => {
    if (name.startsWith('#')) {
      const hex = name[1] === 'x' || name[1] === 'X';
      const code = parseInt(name.slice(hex ? 2 : 1), hex ? 16 : 10);
      if (!Number.isFinite(code) || code < 0 || code > 0x10ffff) return whole;
      try {
        return String.fromCodePoint(code);
      } catch {
        return whole;
      }
    }
    const named = NAMED[name.toLowerCase()];
    return named ?? whole;
  });
}

// The readable text of editor HTML, for display only: the result is plain text and is never
// put back into markup.
export function richTextToPlain(html: string): string {
  let text = String(html ?? '');
  text = text.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '');
  text = text.replace(/<br\b[^>]*>/gi, '\n');
  text = text.replace(/<li\b[^>]*>/gi, '- ');
  text = text.replace(/<\/(td|th)\s*>/gi, '\t');
  text = text.replace(/<\/(p|div|li|h[1-6]|blockquote|pre|ul|ol|table|tr)\s*>/gi, '\n');
  text = text.replace(/<[^>]*>/g, '');
  text = decodeEntities(text);
  text = text.replace(/\r\n?/g, '\n');
  text = text.replace(/[ \t]+\n/g, '\n');
  text = text.replace(/\n{3,}/g, '\n\n');
  return text.trim();
}

const parts = (pieces: DiffPart[]): DiffPart[] => pieces.filter((p) => p.text.length > 0);

export function textDiff(request: TextDiffRequest): TextDiffResponse {
  const rawBefore = String(request.before ?? '');
  const rawAfter = String(request.after ?? '');
  const before = request.richText ? richTextToPlain(rawBefore) : rawBefore;
  const after = request.richText ? richTextToPlain(rawAfter) : rawAfter;
  const base = { requestId: request.requestId, before, after };
  if (request.richText && before === after && rawBefore !== rawAfter) return { ...base, formattingOnly: true, rows: [] };
  const blocks = diffLines(before, after);
  const rows: DiffRow[] = [];
  for (let i = 0; i < blocks.length; i += 1) {
    const block = blocks[i];
    const next = blocks[i + 1];
    if (block.removed && next?.added) {
      const words = diffWordsWithSpace(block.value, next.value);
      rows.push({ kind: 'removed', parts: parts(words.filter((w) => !w.added).map((w) => ({ text: w.value, changed: !!w.removed }))) });
      rows.push({ kind: 'added', parts: parts(words.filter((w) => !w.removed).map((w) => ({ text: w.value, changed: !!w.added }))) });
      i += 1;
      continue;
    }
    const kind = block.added ? 'added' : block.removed ? 'removed' : 'context';
    rows.push({ kind, parts: parts([{ text: block.value, changed: kind !== 'context' }]) });
  }
  return { ...base, formattingOnly: false, rows };
}
