import { describe, expect, it, vi } from 'vitest';
import { SelectionGesture, contentRect, hintText, lassoPath, toNormalized, type PointerLike } from './selection_layer';

const frame = { width: 1600, height: 900 };
const press = (x: number, y: number, m: Partial<PointerLike> = {}): PointerLike => ({ pointerId: 1, button: 0, x, y, ...m });

describe('the picture inside the layer', () => {
  it('letterboxes a 16:9 frame in a square layer and ignores presses in the bars', () => {
    const rect = contentRect({ width: 400, height: 400 }, frame)!;
    expect(rect).toEqual({ left: 0, top: 87.5, width: 400, height: 225 });
    expect(toNormalized({ x: 200, y: 40 }, rect, false)).toBeNull();
    expect(toNormalized({ x: 200, y: 87.5 }, rect, false)).toEqual({ x: 0.5, y: 0 });
    expect(toNormalized({ x: 500, y: -20 }, rect, true)).toEqual({ x: 1, y: 0 });
  });

  it('is unknown while a side is zero', () => {
    expect(contentRect({ width: 0, height: 10 }, frame)).toBeNull();
    expect(contentRect({ width: 10, height: 10 }, null)).toBeNull();
    expect(contentRect({ width: 10, height: 10 }, { width: 0, height: 5 })).toBeNull();
  });

  it('gives the same point for the same spot at another size', () => {
    const small = contentRect({ width: 320, height: 180 }, frame)!;
    const large = contentRect({ width: 1280, height: 900 }, frame)!;
    const a = toNormalized({ x: small.left + 0.3 * small.width, y: small.top + 0.6 * small.height }, small, false)!;
    const b = toNormalized({ x: large.left + 0.3 * large.width, y: large.top + 0.6 * large.height }, large, false)!;
    expect(a.x).toBeCloseTo(b.x, 9);
    expect(a.y).toBeCloseTo(b.y, 9);
  });
});

describe('gestures', () => {
  const rect = contentRect({ width: 1000, height: 1000 }, { width: 1000, height: 1000 })!;

  it('captures a lasso of three points, skipping steps within 0.001 and clamping at the edge', () => {
    const capture = vi.fn();
    const g = new SelectionGesture({ capture, box: vi.fn() });
    expect(g.down(press(100, 100), 'add_tag', true, rect)).toBe(true);
    g.move(press(100.5, 100.9), 'add_tag', rect);
    g.move(press(300, 100), 'add_tag', rect);
    g.move(press(1200, 600), 'add_tag', rect);
    g.move(press(300, 300, { pointerId: 2 }), 'add_tag', rect);
    expect(g.up(press(50, 50), 'add_tag')).toBe(true);
    expect(capture).toHaveBeenCalledWith([
      { x: 0.1, y: 0.1 },
      { x: 0.3, y: 0.1 },
      { x: 1, y: 0.6 }
    ]);
  });

  it.each([
    ['a two-point lasso', 'add_tag', [[100, 100], [500, 500]], 0, 0],
    ['a box 0.009 wide', 'edit_box', [[100, 100], [109, 500]], 0, 0],
    ['a box 0.011 by 0.011', 'edit_box', [[100, 100], [111, 111]], 0, 1]
  ] as const)('%s', (_name, mode, moves, captures, boxes) => {
    const capture = vi.fn();
    const box = vi.fn();
    const g = new SelectionGesture({ capture, box });
    g.down(press(moves[0][0], moves[0][1]), mode, true, rect);
    for (const [x, y] of moves.slice(1)) g.move(press(x, y), mode, rect);
    g.up(press(0, 0), mode);
    expect(capture).toHaveBeenCalledTimes(captures);
    expect(box).toHaveBeenCalledTimes(boxes);
  });

  it('ignores a secondary button, a non-interactive layer and mode none', () => {
    const g = new SelectionGesture({ capture: vi.fn(), box: vi.fn() });
    expect(g.down(press(10, 10, { button: 2 }), 'add_tag', true, rect)).toBe(false);
    expect(g.down(press(10, 10), 'add_tag', false, rect)).toBe(false);
    expect(g.down(press(10, 10), 'none', true, rect)).toBe(false);
  });

  it('draws the lasso path in layer pixels', () => {
    expect(lassoPath([{ x: 0, y: 0 }, { x: 0.5, y: 1 }], rect)).toBe('M 0 0 L 500 1000');
    expect(lassoPath([{ x: 0, y: 0 }], rect)).toBe('');
  });
});

describe('hints', () => {
  it.each([
    ['add_tag', true, false, 'search area', 'Draw a lasso on the preview to create a pattern'],
    ['add_tag', false, false, 'search area', 'Pattern capture needs a live preview'],
    ['edit_box', true, false, 'search area', 'Draw a box on the preview to set the search area'],
    ['edit_box', false, false, 'search area', 'Search area editing needs a live preview'],
    ['edit_box', false, false, '', 'B editing needs a live preview'],
    ['add_tag', true, true, 'rule area', 'Capturing pattern from device'],
    ['none', true, false, 'search area', null]
  ] as const)('%s interactive=%s capturing=%s', (mode, interactive, capturing, label, text) => {
    expect(hintText(mode, interactive, capturing, label)).toBe(text);
  });
});
