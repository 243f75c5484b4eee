import { describe, expect, it } from 'vitest';
import { HEX_MESSAGE, areaKey, areaPoint, clampHue, hexToHsv, hsvToHex, parseHex } from './color';

const HEX = /^#[0-9a-f]{6}$/;

describe('hex field', () => {
  it.each([
    ['#abc', '#aabbcc'],
    ['abc', '#aabbcc'],
    ['#ABCDEF', '#abcdef'],
    ['  1d1E20 ', '#1d1e20'],
    ['#12', null],
    ['1234', null],
    ['#12345', null],
    ['#1234567', null],
    ['##abc', null],
    ['#ggg', null],
    ['', null]
  ])('%j reads as %j', (text, expected) => {
    expect(parseHex(text)).toBe(expected);
  });

  it('names the accepted forms in its message', () => {
    expect(HEX_MESSAGE).toBe('Use a 3- or 6-digit hex color.');
  });
});

describe('hue, saturation and brightness', () => {
  it.each([
    [{ h: 0, s: 100, v: 100 }, '#ff0000'],
    [{ h: 120, s: 100, v: 100 }, '#00ff00'],
    [{ h: 240, s: 100, v: 100 }, '#0000ff'],
    [{ h: 360, s: 100, v: 100 }, '#ff0000'],
    [{ h: 60, s: 50, v: 100 }, '#ffff80'],
    [{ h: 200, s: 0, v: 100 }, '#ffffff'],
    [{ h: 200, s: 80, v: 0 }, '#000000'],
    [{ h: -20, s: 140, v: 100 }, '#ff0000'],
    [{ h: 400, s: 100, v: 100 }, '#ff0000']
  ])('%o writes %s', (hsv, hex) => {
    expect(hsvToHex(hsv)).toBe(hex);
  });

  it.each(['#1d1e20', '#1a1a1a', '#dedede', '#336699', '#abcdef', '#000000', '#ffffff', '#ff0080'])(
    '%s comes back unchanged',
    (hex) => {
      const out = hsvToHex(hexToHsv(hex));
      expect(out).toMatch(HEX);
      expect(out).toBe(hex);
    }
  );

  it('keeps the hue of a grey', () => {
    expect(hexToHsv('#808080', 210).h).toBe(210);
    expect(hexToHsv('#ff0000', 210).h).toBe(0);
  });

  it.each([
    [-1, 0],
    [0, 0],
    [180, 180],
    [360, 360],
    [361, 360],
    [Number.NaN, 0]
  ])('hue %s is held at %s', (h, expected) => {
    expect(clampHue(h)).toBe(expected);
  });
});

describe('saturation and brightness area', () => {
  const at = { h: 30, s: 50, v: 50 };
  it.each([
    ['ArrowRight', false, 51, 50],
    ['ArrowLeft', false, 49, 50],
    ['ArrowUp', false, 50, 51],
    ['ArrowDown', false, 50, 49],
    ['ArrowRight', true, 60, 50],
    ['ArrowLeft', true, 40, 50],
    ['ArrowUp', true, 50, 60],
    ['ArrowDown', true, 50, 40],
    ['Home', false, 0, 50],
    ['End', false, 100, 50],
    ['PageUp', false, 50, 100],
    ['PageDown', false, 50, 0]
  ])('%s (Shift %s) moves to saturation %s, brightness %s', (key, shift, s, v) => {
    expect(areaKey(at, key, shift)).toEqual({ h: 30, s, v });
  });

  it.each([
    [{ h: 30, s: 95, v: 50 }, 'ArrowRight', { h: 30, s: 100, v: 50 }],
    [{ h: 30, s: 50, v: 4 }, 'ArrowDown', { h: 30, s: 50, v: 0 }]
  ])('stops at the edge: %o %s', (from, key, expected) => {
    expect(areaKey(from, key, true)).toEqual(expected);
  });

  it('ignores other keys', () => {
    expect(areaKey(at, 'a', false)).toBeNull();
    expect(areaKey(at, 'Enter', true)).toBeNull();
  });

  it.each([
    [0, 0, 0, 100],
    [1, 1, 100, 0],
    [0.25, 0.75, 25, 25],
    [-0.5, 1.5, 0, 0]
  ])('a pointer at %s, %s is saturation %s, brightness %s', (x, y, s, v) => {
    expect(areaPoint(at, x, y)).toEqual({ h: 30, s, v });
  });

  it('writes six lower-case digits from every key step', () => {
    let hsv = hexToHsv('#336699');
    for (const key of ['ArrowRight', 'ArrowUp', 'ArrowLeft', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']) {
      hsv = areaKey(hsv, key, false)!;
      expect(hsvToHex(hsv)).toMatch(HEX);
    }
  });
});
