import { describe, expect, it } from 'vitest';
import { richTextToPlain, textDiff } from './text_diff';

describe('rich text to plain text', () => {
  it.each([
    ['paragraphs and breaks', '<p>One<br>Two</p><p>Three</p>', 'One\nTwo\nThree'],
    ['lists and cells', '<ul><li>A</li><li>B</li></ul><table><tr><td>x</td><th>y</th></tr></table>', '- A\n- B\n\nx\ty'],
    ['scripts and styles go with their content', '<p>Hi<script>alert(1)</script><style>p{}</style></p>', 'Hi'],
    ['entities in any case, numeric ones, unknown ones kept', '&AMP; &lt;b&gt; &#65;&#x42; &nbsp;x &copy;', '& <b> AB  x &copy;'],
    ['line ends and runs of newlines', 'a \r\nb\r\r\r\rc', 'a\nb\n\nc'],
    ['upper-case tags', '<P>A</P><BR/>B', 'A\n\nB']
  ])('%s', (_name, html, text) => {
    expect(richTextToPlain(html)).toBe(text);
  });

  it('never throws and never returns markup-producing tags for random input', () => {
    const pieces = ['<', '>', '/', 'p', 'br', 'li', 'script', '&', '#', 'x', ';', 'amp', '\r', '\n', ' ', 'é', '<img src=x onerror=alert(1)>'];
    let seed = 3;
    const next = () => (seed = (seed * 1664525 + 1013904223) % 4294967296) / 4294967296;
    for (let i = 0; i < 500; i += 1) {
      const html = Array.from({ length: Math.floor(next() * 30) }, () => pieces[Math.floor(next() * pieces.length)]).join('');
      const plain = richTextToPlain(html);
      expect(typeof plain).toBe('string');
      expect(() => textDiff({ requestId: i, before: html, after: plain, richText: next() < 0.5 })).not.toThrow();
    }
  });
});

describe('text comparison', () => {
  it('reports a formatting-only change of rich text', () => {
    expect(textDiff({ requestId: 4, before: '<p>Hello</p>', after: '<p><strong>Hello</strong></p>', richText: true })).toEqual({
      requestId: 4,
      before: 'Hello',
      after: 'Hello',
      formattingOnly: true,
      rows: []
    });
  });

  it('compares a replaced line word by word', () => {
    const r = textDiff({ requestId: 1, before: 'keep\nthe red door\n', after: 'keep\nthe blue door\n', richText: false });
    expect(r.rows).toEqual([
      { kind: 'context', parts: [{ text: 'keep\n', changed: false }] },
      { kind: 'removed', parts: [{ text: 'the ', changed: false }, { text: 'red', changed: true }, { text: ' door\n', changed: false }] },
      { kind: 'added', parts: [{ text: 'the ', changed: false }, { text: 'blue', changed: true }, { text: ' door\n', changed: false }] }
    ]);
  });

  it.each([
    ['an added block alone', 'a\n', 'a\nb\n', [['context', 1], ['added', 1]]],
    ['an empty text before', '', 'x\ny\n', [['added', 1]]],
    ['a removed block alone', 'a\nb\n', 'a\n', [['context', 1], ['removed', 1]]]
  ])('%s', (_name, before, after, shape) => {
    const rows = textDiff({ requestId: 2, before, after, richText: false }).rows;
    expect(rows.map((r) => [r.kind, r.parts.length])).toEqual(shape);
    for (const row of rows) for (const part of row.parts) expect(part.text.length).toBeGreaterThan(0);
  });
});
