import { describe, expect, it } from 'vitest';
import { boundsBeside, clampHelpGeometry, defaultHelpGeometry, resizeHelpGeometry, type Bounds } from './help_geometry';

const main: Bounds = { left: 0, top: 48, width: 1000, height: 592 };

describe('help window geometry', () => {
  it.each([
    ['a large area', main, { x: 564, y: 184, width: 420, height: 440 }],
    ['a small area', { left: 0, top: 0, width: 332, height: 200 }, { x: 16, y: 16, width: 300, height: 168 }],
    ['a tiny area', { left: 0, top: 0, width: 20, height: 20 }, { x: 3, y: 3, width: 1, height: 1 }]
  ])('opens at the bottom right of %s', (_, bounds, expected) => {
    expect(defaultHelpGeometry(bounds)).toEqual(expected);
  });

  // The editor at 1000x640: a step panel 288 px wide, 24 px in from the right.
  const panel: Bounds = { left: 688, top: 130, width: 288, height: 486 };
  it.each([
    ['an open step panel at the right', [panel], { left: 0, top: 48, width: 688, height: 592 }],
    ['a folded panel', [{ ...panel, width: 0, height: 0 }], main],
    ['a panel at the left', [{ left: 24, top: 130, width: 250, height: 486 }], main],
    ['no panel', [], main]
  ])('stands beside %s', (_, panels, expected) => {
    const bounds = boundsBeside(main, panels);
    expect(bounds).toEqual(expected);
    const g = defaultHelpGeometry(bounds);
    expect(g).toMatchObject({ width: 420, height: 440, y: 184 });
    expect(g.x + g.width).toBe(bounds.left + bounds.width - 16);
  });

  it.each([
    ['past the right and bottom edges', { x: 900, y: 600, width: 420, height: 440 }, { x: 564, y: 184, width: 420, height: 440 }],
    ['past the left and top edges', { x: -50, y: 0, width: 420, height: 440 }, { x: 16, y: 64, width: 420, height: 440 }],
    ['below the minimum size', { x: 100, y: 100, width: 50, height: 20 }, { x: 100, y: 100, width: 300, height: 180 }],
    ['larger than the area', { x: 0, y: 0, width: 5000, height: 5000 }, { x: 16, y: 64, width: 968, height: 560 }]
  ])('is clamped when %s', (_, geometry, expected) => {
    expect(clampHelpGeometry(geometry, main)).toEqual(expected);
  });

  const start = { x: 400, y: 100, width: 420, height: 300 };
  it.each([
    ['left', -100, 0, { x: 300, y: 100, width: 520, height: 300 }],
    ['left', 500, 0, { x: 520, y: 100, width: 300, height: 300 }],
    ['left', -1000, 0, { x: 16, y: 100, width: 804, height: 300 }],
    ['right', 1000, 0, { x: 400, y: 100, width: 584, height: 300 }],
    ['right', -1000, 0, { x: 400, y: 100, width: 300, height: 300 }],
    ['bottom', 0, 1000, { x: 400, y: 100, width: 420, height: 524 }],
    ['bottom-right', -1000, -1000, { x: 400, y: 100, width: 300, height: 180 }],
    ['bottom-left', 50, 50, { x: 450, y: 100, width: 370, height: 350 }]
  ] as const)('resizing from %s by (%d, %d) gives %j', (edge, dx, dy, expected) => {
    expect(resizeHelpGeometry(start, edge, dx, dy, main)).toEqual(expected);
  });
});
