// Where a step placed from the palette lands: the free spot nearest the middle of the view, so
// that a new step never covers another one.
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// A new card's size before it has been measured: the widest a card grows, and a card with a
// name and a summary line.
export const NEW_STEP_SIZE = { width: 220, height: 80 };
const GAP = 16;

const overlaps = (a: Box, b: Box) =>
  a.x < b.x + b.width + GAP && b.x < a.x + a.width + GAP && a.y < b.y + b.height + GAP && b.y < a.y + a.height + GAP;

// Candidates go out ring by ring from the centre on a grid of half a card; the first
// free one inside the view wins, else the first free one outside it.
export function freeSpot(
  centre: { x: number; y: number },
  taken: Box[],
  view: Box | null = null,
  size: { width: number; height: number } = NEW_STEP_SIZE
): { x: number; y: number; inside: boolean } {
  // Half a card apart, so that cards can sit in the gaps a coarser grid would leave.
  const stepX = (size.width + GAP) / 2;
  const stepY = (size.height + GAP) / 2;
  const origin = { x: centre.x - size.width / 2, y: centre.y - size.height / 2 };
  const inside = (b: Box) =>
    !view || (b.x >= view.x && b.y >= view.y && b.x + b.width <= view.x + view.width && b.y + b.height <= view.y + view.height);
  let outside: { x: number; y: number; inside: boolean } | null = null;
  // Past this ring no candidate can lie inside the view.
  const lastInside = view ? Math.ceil(Math.max(view.width / stepX, view.height / stepY)) : 0;
  for (let ring = 0; ring <= 60; ring++) {
    const cells: [number, number][] = [];
    for (let dy = -ring; dy <= ring; dy++)
      for (let dx = -ring; dx <= ring; dx++) if (Math.max(Math.abs(dx), Math.abs(dy)) === ring) cells.push([dx, dy]);
    // Nearest first within the ring, rows before columns so that steps fill the view across.
    cells.sort((a, b) => Math.hypot(a[0] * stepX, a[1] * stepY) - Math.hypot(b[0] * stepX, b[1] * stepY));
    for (const [dx, dy] of cells) {
      const box = { x: origin.x + dx * stepX, y: origin.y + dy * stepY, ...size };
      if (taken.some((t) => overlaps(box, t))) continue;
      if (inside(box)) return { x: box.x, y: box.y, inside: true };
      outside ??= { x: box.x, y: box.y, inside: false };
    }
    if (outside && ring >= lastInside) return outside;
  }
  return outside ?? { ...origin, inside: false };
}
