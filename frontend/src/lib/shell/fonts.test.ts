import { describe, expect, it } from 'vitest';
import { FONTS, subsetsOf } from './fonts';

describe('display fonts', () => {
  it('pairs each subset file of a package with its range', () => {
    const bundled = {
      '/p/a-font/files/a-font-latin-400-normal.woff2': '/_app/latin.woff2',
      '/p/a-font/files/a-font-latin-ext-400-normal.woff2': '/_app/latin-ext.woff2',
      '/p/a-font/files/a-font-latin-700-normal.woff2': '/_app/bold.woff2',
      '/p/other/files/other-latin-400-normal.woff2': '/_app/other.woff2'
    };
    expect(subsetsOf('/p/a-font', '400', { latin: 'U+0000-00FF', 'latin-ext': 'U+0100-02BA' }, bundled)).toEqual([
      { url: '/_app/latin.woff2', unicodeRange: 'U+0000-00FF' },
      { url: '/_app/latin-ext.woff2', unicodeRange: 'U+0100-02BA' }
    ]);
  });

  it('bundles every subset the packages ship, beyond Latin', () => {
    for (const f of FONTS) expect(f.sources.length, f.id).toBeGreaterThan(0);
    const ranges = (id: string) => FONTS.find((f) => f.id === id)!.sources.map((s) => s.unicodeRange ?? '');
    // Cyrillic, Greek and Vietnamese letters are covered where the font has them.
    expect(ranges('source_sans_3').some((r) => r.includes('U+0400-045F'))).toBe(true);
    expect(ranges('source_sans_3').some((r) => r.includes('U+0370'))).toBe(true);
    expect(ranges('rubik_glitch').some((r) => r.includes('U+0590'))).toBe(true);
    expect(FONTS.find((f) => f.id === 'source_sans_3')!.sources.length).toBeGreaterThan(5);
  });
});
