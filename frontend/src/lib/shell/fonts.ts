// Display fonts for screens shown on room devices, bundled with the build (Latin subset).
import cinzelDecorative from '@fontsource/cinzel-decorative/files/cinzel-decorative-latin-400-normal.woff2?url';
import creepster from '@fontsource/creepster/files/creepster-latin-400-normal.woff2?url';
import dmSans from '@fontsource-variable/dm-sans/files/dm-sans-latin-standard-normal.woff2?url';
import grenzeGotisch from '@fontsource-variable/grenze-gotisch/files/grenze-gotisch-latin-wght-normal.woff2?url';
import imFellEnglish from '@fontsource/im-fell-english/files/im-fell-english-latin-400-normal.woff2?url';
import jetbrainsMono from '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2?url';
import libreBaskerville from '@fontsource-variable/libre-baskerville/files/libre-baskerville-latin-wght-normal.woff2?url';
import majorMonoDisplay from '@fontsource/major-mono-display/files/major-mono-display-latin-400-normal.woff2?url';
import orbitron from '@fontsource-variable/orbitron/files/orbitron-latin-wght-normal.woff2?url';
import pirataOne from '@fontsource/pirata-one/files/pirata-one-latin-400-normal.woff2?url';
import rubikGlitch from '@fontsource/rubik-glitch/files/rubik-glitch-latin-400-normal.woff2?url';
import sourceSans3 from '@fontsource-variable/source-sans-3/files/source-sans-3-latin-wght-normal.woff2?url';
import sourceSerif4 from '@fontsource-variable/source-serif-4/files/source-serif-4-latin-standard-normal.woff2?url';
import spaceMono from '@fontsource/space-mono/files/space-mono-latin-400-normal.woff2?url';
import unifrakturCook from '@fontsource/unifrakturcook/files/unifrakturcook-latin-700-normal.woff2?url';
import unifrakturMaguntia from '@fontsource/unifrakturmaguntia/files/unifrakturmaguntia-latin-400-normal.woff2?url';

export interface DisplayFont {
  id: string;
  label: string;
  familyName: string;
  genericFamily: string;
  sourceUrl: string;
  wheel: { weight: number; solvedWeight: number; letterSpacingEm: number; style?: string };
}

function font(
  id: string,
  label: string,
  genericFamily: string,
  sourceUrl: string,
  weight: number,
  solvedWeight: number,
  letterSpacingEm: number
): DisplayFont {
  return { id, label, familyName: label, genericFamily, sourceUrl, wheel: { weight, solvedWeight, letterSpacingEm } };
}

export const FONTS: readonly DisplayFont[] = [
  font('cinzel_decorative', 'Cinzel Decorative', 'serif', cinzelDecorative, 400, 700, 0.03),
  font('creepster', 'Creepster', 'fantasy', creepster, 400, 400, 0.02),
  font('dm_sans', 'DM Sans', 'sans-serif', dmSans, 520, 700, 0.04),
  font('grenze_gotisch', 'Grenze Gotisch', 'serif', grenzeGotisch, 520, 700, 0.01),
  font('im_fell_english', 'IM Fell English', 'serif', imFellEnglish, 400, 400, 0.02),
  font('jetbrains_mono', 'JetBrains Mono', 'monospace', jetbrainsMono, 560, 760, 0.06),
  font('libre_baskerville', 'Libre Baskerville', 'serif', libreBaskerville, 500, 700, 0.02),
  font('major_mono_display', 'Major Mono Display', 'monospace', majorMonoDisplay, 400, 400, 0.08),
  font('orbitron', 'Orbitron', 'sans-serif', orbitron, 560, 760, 0.04),
  font('pirata_one', 'Pirata One', 'serif', pirataOne, 400, 400, 0.02),
  font('rubik_glitch', 'Rubik Glitch', 'sans-serif', rubikGlitch, 400, 400, 0.01),
  font('source_sans_3', 'Source Sans 3', 'sans-serif', sourceSans3, 560, 760, 0.04),
  font('source_serif_4', 'Source Serif 4', 'serif', sourceSerif4, 520, 720, 0.02),
  font('space_mono', 'Space Mono', 'monospace', spaceMono, 700, 700, 0.06),
  font('unifraktur_cook', 'UnifrakturCook', 'cursive', unifrakturCook, 700, 700, 0.01),
  font('unifraktur_maguntia', 'UnifrakturMaguntia', 'cursive', unifrakturMaguntia, 400, 400, 0.01)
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
    const face = new FontFace(f.familyName, `url(${JSON.stringify(f.sourceUrl)})`, {
      style: f.wheel.style ?? 'normal',
      weight: String(f.wheel.weight)
    });
    await face.load();
    document.fonts.add(face);
    await document.fonts.load(`16px ${JSON.stringify(f.familyName)}`);
  })();
  loads.set(f.id, load);
  load.catch(() => loads.delete(f.id));
  return load;
}

export function loadAllFonts(): Promise<void[]> {
  return Promise.all(FONTS.map((f) => loadFont(f)));
}
