import { describe, expect, it } from 'vitest';
import { NEW_STEP_SIZE, freeSpot, type Box } from './placement';

const overlap = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const place = (count: number, taken: Box[], view: Box, centre = { x: view.x + view.width / 2, y: view.y + view.height / 2 }) => {
  const boxes = [...taken];
  for (let i = 0; i < count; i++) {
    const { x, y } = freeSpot(centre, boxes, view);
    boxes.push({ x, y, ...NEW_STEP_SIZE });
  }
  return boxes;
};

describe('placing steps from the palette', () => {
  it.each([
    ['a wide view', { x: -600, y: -300, width: 1200, height: 600 }],
    ['a narrow view, as at 1000 by 640', { x: -250, y: -220, width: 500, height: 440 }]
  ])('eight steps in %s cover neither each other nor the start and end', (_, view) => {
    const start = { x: 0, y: 0, width: 180, height: 40 };
    const end = { x: 0, y: 220, width: 180, height: 40 };
    const boxes = place(8, [start, end], view, { x: 90, y: 110 });
    for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) expect(overlap(boxes[i], boxes[j]), `${i} and ${j}`).toBe(false);
  });

  it('the first step lands in the middle of an empty view', () => {
    expect(freeSpot({ x: 0, y: 0 }, [], { x: -500, y: -500, width: 1000, height: 1000 })).toEqual({
      x: -NEW_STEP_SIZE.width / 2,
      y: -NEW_STEP_SIZE.height / 2,
      inside: true
    });
  });

  it('stays inside the view while there is room, then goes beyond it', () => {
    const view = { x: 0, y: 0, width: 800, height: 300 };
    const boxes = place(12, [], view);
    const inside = boxes.map((b) => b.x >= 0 && b.y >= 0 && b.x + b.width <= 800 && b.y + b.height <= 300);
    // The view fills first; only then do steps land outside it, still apart.
    const firstOutside = inside.indexOf(false);
    expect(firstOutside).toBeGreaterThanOrEqual(6);
    expect(inside.slice(firstOutside).every((x) => !x)).toBe(true);
    for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) expect(overlap(boxes[i], boxes[j])).toBe(false);
  });
});
