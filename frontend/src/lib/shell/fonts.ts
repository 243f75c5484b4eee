// Display fonts for screens shown on room devices, bundled with the build: every subset file the
// font's package ships (Latin, Latin Extended, Cyrillic, Greek, Vietnamese, Hebrew, as the font
// covers them), each loaded for its own Unicode range, so that the whole font is there.

// Each font package lists its subsets and their Unicode ranges.
const RANGES = import.meta.glob(
  [
    '/node_modules/@fontsource/cinzel-decorative/unicode.json',
    '/node_modules/@fontsource/creepster/unicode.json',
    '/node_modules/@fontsource-variable/dm-sans/unicode.json',
    '/node_modules/@fontsource-variable/grenze-gotisch/unicode.json',
    '/node_modules/@fontsource/im-fell-english/unicode.json',
    '/node_modules/@fontsource-variable/jetbrains-mono/unicode.json',
    '/node_modules/@fontsource-variable/libre-baskerville/unicode.json',
    '/node_modules/@fontsource/major-mono-display/unicode.json',
    '/node_modules/@fontsource-variable/orbitron/unicode.json',
    '/node_modules/@fontsource/pirata-one/unicode.json',
    '/node_modules/@fontsource/rubik-glitch/unicode.json',
    '/node_modules/@fontsource-variable/source-sans-3/unicode.json',
    '/node_modules/@fontsource-variable/source-serif-4/unicode.json',
    '/node_modules/@fontsource/space-mono/unicode.json',
    '/node_modules/@fontsource/unifrakturcook/unicode.json',
    '/node_modules/@fontsource/unifrakturmaguntia/unicode.json'
  ],
  { import: 'default', eager: true }
) as Record<string, Record<string, string>>;

const FILES = import.meta.glob(
  [
    '/node_modules/@fontsource/cinzel-decorative/files/*-400-normal.woff2',
    '/node_modules/@fontsource/creepster/files/*-400-normal.woff2',
    '/node_modules/@fontsource-variable/dm-sans/files/*-standard-normal.woff2',
    '/node_modules/@fontsource-variable/grenze-gotisch/files/*-wght-normal.woff2',
    '/node_modules/@fontsource/im-fell-english/files/*-400-normal.woff2',
    '/node_modules/@fontsource-variable/jetbrains-mono/files/*-wght-normal.woff2',
    '/node_modules/@fontsource-variable/libre-baskerville/files/*-wght-normal.woff2',
    '/node_modules/@fontsource/major-mono-display/files/*-400-normal.woff2',
    '/node_modules/@fontsource-variable/orbitron/files/*-wght-normal.woff2',
    '/node_modules/@fontsource/pirata-one/files/*-400-normal.woff2',
    '/node_modules/@fontsource/rubik-glitch/files/*-400-normal.woff2',
    '/node_modules/@fontsource-variable/source-sans-3/files/*-wght-normal.woff2',
    '/node_modules/@fontsource-variable/source-serif-4/files/*-standard-normal.woff2',
    '/node_modules/@fontsource/space-mono/files/*-400-normal.woff2',
    '/node_modules/@fontsource/unifrakturcook/files/*-700-normal.woff2',
    '/node_modules/@fontsource/unifrakturmaguntia/files/*-400-normal.woff2'
  ],
  { query: '?url', import: 'default', eager: true }
) as Record<string, string>;

export interface FontSource {
  url: string;
  unicodeRange: string | null;
}

// The subset files of a package ("<name>-<subset>-<variant>-normal.woff2"), as bundled URLs
// with the ranges its list gives them.
export function subsetsOf(folder: string, variant: string, ranges: Record<string, string>, bundled: Record<string, string>): FontSource[] {
  const name = folder.slice(folder.lastIndexOf('/') + 1);
  const prefix = `${folder}/files/${name}-`;
  const suffix = `-${variant}-normal.woff2`;
  return Object.keys(bundled)
    .filter((file) => file.startsWith(prefix) && file.endsWith(suffix))
    .sort()
    .map((file) => ({ url: bundled[file], unicodeRange: ranges[file.slice(prefix.length, -suffix.length)] ?? null }));
}

export interface DisplayFont {
  id: string;
  label: string;
  familyName: string;
  genericFamily: string;
  sources: FontSource[];
  wheel: { weight: number; solvedWeight: number; letterSpacingEm: number; style?: string };
}

function font(
  id: string,
  label: string,
  genericFamily: string,
  pkg: string,
  variant: string,
  weight: number,
  solvedWeight: number,
  letterSpacingEm: number
): DisplayFont {
  const folder = `/node_modules/${pkg}`;
  const sources = subsetsOf(folder, variant, RANGES[`${folder}/unicode.json`] ?? {}, FILES);
  return { id, label, familyName: label, genericFamily, sources, wheel: { weight, solvedWeight, letterSpacingEm } };
}

export const FONTS: readonly DisplayFont[] = [
  font('cinzel_decorative', 'Cinzel Decorative', 'serif', '@fontsource/cinzel-decorative', '400', 400, 700, 0.03),
  font('creepster', 'Creepster', 'fantasy', '@fontsource/creepster', '400', 400, 400, 0.02),
  font('dm_sans', 'DM Sans', 'sans-serif', '@fontsource-variable/dm-sans', 'standard', 520, 700, 0.04),
  font('grenze_gotisch', 'Grenze Gotisch', 'serif', '@fontsource-variable/grenze-gotisch', 'wght', 520, 700, 0.01),
  font('im_fell_english', 'IM Fell English', 'serif', '@fontsource/im-fell-english', '400', 400, 400, 0.02),
  font('jetbrains_mono', 'JetBrains Mono', 'monospace', '@fontsource-variable/jetbrains-mono', 'wght', 560, 760, 0.06),
  font('libre_baskerville', 'Libre Baskerville', 'serif', '@fontsource-variable/libre-baskerville', 'wght', 500, 700, 0.02),
  font('major_mono_display', 'Major Mono Display', 'monospace', '@fontsource/major-mono-display', '400', 400, 400, 0.08),
  font('orbitron', 'Orbitron', 'sans-serif', '@fontsource-variable/orbitron', 'wght', 560, 760, 0.04),
  font('pirata_one', 'Pirata One', 'serif', '@fontsource/pirata-one', '400', 400, 400, 0.02),
  font('rubik_glitch', 'Rubik Glitch', 'sans-serif', '@fontsource/rubik-glitch', '400', 400, 400, 0.01),
  font('source_sans_3', 'Source Sans 3', 'sans-serif', '@fontsource-variable/source-sans-3', 'wght', 560, 760, 0.04),
  font('source_serif_4', 'Source Serif 4', 'serif', '@fontsource-variable/source-serif-4', 'standard', 520, 720, 0.02),
  font('space_mono', 'Space Mono', 'monospace', '@fontsource/space-mono', '400', 700, 700, 0.06),
  font('unifraktur_cook', 'UnifrakturCook', 'cursive', '@fontsource/unifrakturcook', '700', 700, 700, 0.01),
  font('unifraktur_maguntia', 'UnifrakturMaguntia', 'cursive', '@fontsource/unifrakturmaguntia', '400', 400, 400, 0.01)
];

export const DEFAULT_FONT_ID = 'source_sans_3';

export function normalizeFontId(id: unknown): string {
  return FONTS.some((f) => f.id === id) ? (id as string) : DEFAULT_FONT_ID;
}

export function getFont(id: unknown): DisplayFont {
  const normalized = normalizeFontId(id);
  return FONTS.find((f) => f.id === normalized)!;
}

export function fontFamilyCss(fontOrId: DisplayFont | string): string {
  const f = typeof fontOrId === 'string' ? getFont(fontOrId) : fontOrId;
  return `"${f.familyName.replace(/"/g, '\\"')}", ${f.genericFamily}`;
}

const loads = new Map<string, Promise<void>>();

export function loadFont(fontOrId: DisplayFont | string): Promise<void> {
  const f = typeof fontOrId === 'string' ? getFont(fontOrId) : fontOrId;
  if (typeof FontFace === 'undefined' || typeof document === 'undefined' || !document.fonts) return Promise.resolve();
  const started = loads.get(f.id);
  if (started) return started;
  const load = (async () => {
    const faces = f.sources.map(
      (source) =>
        new FontFace(f.familyName, `url(${JSON.stringify(source.url)})`, {
          style: f.wheel.style ?? 'normal',
          weight: String(f.wheel.weight),
          ...(source.unicodeRange ? { unicodeRange: source.unicodeRange } : {})
        })
    );
    await Promise.all(faces.map((face) => face.load()));
    for (const face of faces) document.fonts.add(face);
    await document.fonts.load(`16px ${JSON.stringify(f.familyName)}`);
  })();
  loads.set(f.id, load);
  load.catch(() => loads.delete(f.id));
  return load;
}

export function loadAllFonts(): Promise<void[]> {
  return Promise.all(FONTS.map((f) => loadFont(f)));
}
