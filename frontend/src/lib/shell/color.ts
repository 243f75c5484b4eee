// Colour values of the colour picker: always "#" and six lower-case hexadecimal digits.
// The picker edits hue (0-360), saturation and brightness (0-100) and writes hex from them.

export const HEX_MESSAGE = 'Use a 3- or 6-digit hex color.';

export interface Hsv {
  h: number;
  s: number;
  v: number;
}

const clamp = (n: number, low: number, high: number) => Math.min(high, Math.max(low, Number.isFinite(n) ? n : low));
export const clampHue = (h: number) => clamp(h, 0, 360);
export const clampPercent = (n: number) => clamp(n, 0, 100);

// "abc", "#abc", "AABBCC" or "#aabbcc" (surrounding blanks ignored); anything else is null.
export function parseHex(text: string): string | null {
  const digits = text.trim().replace(/^#/, '');
  if (!/^([0-9a-f]{3}|[0-9a-f]{6})$/i.test(digits)) return null;
  const six = digits.length === 3 ? [...digits].map((d) => d + d).join('') : digits;
  return `#${six.toLowerCase()}`;
}

export function hsvToHex({ h, s, v }: Hsv): string {
  const sat = clampPercent(s) / 100;
  const val = clampPercent(v) / 100;
  const sector = (clampHue(h) % 360) / 60;
  const channel = (n: number) => {
    const k = (n + sector) % 6;
    return val - val * sat * Math.max(0, Math.min(k, 4 - k, 1));
  };
  return '#' + [5, 3, 1].map((n) => Math.round(channel(n) * 255).toString(16).padStart(2, '0')).join('');
}

// Hue is kept as given when the colour has none (greys), so a grey does not jump the hue to red.
export function hexToHsv(hex: string, keepHue = 0): Hsv {
  const parsed = parseHex(hex) ?? '#000000';
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(parsed.slice(i, i + 2), 16) / 255);
  const max = Math.max(r, g, b);
  const delta = max - Math.min(r, g, b);
  let h = keepHue;
  if (delta > 0) {
    if (max === r) h = 60 * (((g - b) / delta + 6) % 6);
    else if (max === g) h = 60 * ((b - r) / delta + 2);
    else h = 60 * ((r - g) / delta + 4);
  }
  return { h, s: max === 0 ? 0 : (delta / max) * 100, v: max * 100 };
}

// The saturation and brightness area's keys: arrows step 1 (Shift 10), Home and End go to no and
// full saturation, PageUp and PageDown to full and no brightness. Null for any other key.
export function areaKey(at: Hsv, key: string, shift: boolean): Hsv | null {
  const step = shift ? 10 : 1;
  const next = { ...at };
  switch (key) {
    case 'ArrowRight': next.s += step; break;
    case 'ArrowLeft': next.s -= step; break;
    case 'ArrowUp': next.v += step; break;
    case 'ArrowDown': next.v -= step; break;
    case 'Home': next.s = 0; break;
    case 'End': next.s = 100; break;
    case 'PageUp': next.v = 100; break;
    case 'PageDown': next.v = 0; break;
    default: return null;
  }
  return { h: at.h, s: clampPercent(next.s), v: clampPercent(next.v) };
}

// A pointer position inside the area (fractions of its width and height from the top left).
export function areaPoint(at: Hsv, x: number, y: number): Hsv {
  return { h: at.h, s: clampPercent(x * 100), v: clampPercent(100 - y * 100) };
}
