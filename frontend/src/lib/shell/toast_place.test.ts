import { describe, expect, it } from 'vitest';
import { belowHeaders } from './toast_place';

type El = { getBoundingClientRect: () => DOMRect; children: El[] };
// An element at [left, right] x [top, bottom], with its parts.
const el = (left: number, right: number, top: number, bottom: number, ...children: El[]): El => ({
  getBoundingClientRect: () => ({ left, right, top, bottom, width: right - left, height: bottom - top }) as DOMRect,
  children
});
const hidden = el(0, 0, 0, 0);
const doc = (bars: El[], headers: El[]) =>
  ({ querySelectorAll: (selector: string) => (selector === '[data-toast-clear]' ? bars : selector === '.app-page-header' ? headers : []) }) as unknown as Pick<Document, 'querySelectorAll'>;

const bar = (width: number) => el(0, width, 0, 48);

describe('toast place', () => {
  // At 1280 px the toasts' column is x 864..1264; at 1000 px, 584..984.
  it.each([
    ['the bar alone', 1280, doc([bar(1280)], []), 60],
    // The editor running at 1280: the run controls wrapped to a second line at the right.
    ['the editor header, its run controls on a second line', 1280, doc([bar(1280)], [el(0, 1280, 48, 180, el(24, 300, 72, 108), el(900, 1256, 116, 156))]), 168],
    // At 1000: the same, Stop and "Jump to…" reaching into the narrower column from its left.
    ['the editor header at 1000 px, the run controls at its middle', 1000, doc([bar(1000)], [el(0, 1000, 48, 180, el(24, 300, 72, 108), el(560, 700, 116, 156))]), 168],
    // Devices: only the title, far to the left; the header's empty right may hold the toasts.
    ['a header whose only part is its title on the left', 1280, doc([bar(1280)], [el(0, 1280, 48, 128, el(24, 140, 72, 104))]), 60],
    ['a header part left of the column', 1000, doc([bar(1000)], [el(0, 1000, 48, 180, el(24, 583, 116, 156))]), 60],
    ['a header part right of the column', 1280, doc([bar(1280)], [el(0, 1280, 48, 128, el(1265, 1280, 72, 104))]), 60],
    ['a header without parts counts whole', 1280, doc([bar(1280)], [el(0, 1280, 48, 132)]), 144],
    ['a hidden part of a header', 1280, doc([bar(1280)], [el(0, 1280, 48, 128, hidden)]), 60],
    ['a hidden bar', 1280, doc([hidden], [el(0, 1280, 0, 80, el(900, 1000, 20, 60))]), 72],
    ['a section far down the page', 1280, doc([bar(1280)], [el(0, 1280, 400, 480, el(900, 1200, 420, 460))]), 60],
    // Scrolled away: the header's parts are above the window.
    ['a header scrolled out of view', 1280, doc([bar(1280)], [el(0, 1280, -100, -20, el(900, 1200, -80, -40))]), 60],
    ['nothing measured', 1280, doc([], []), 0]
  ])('%s', (_case, width, d, top) => expect(belowHeaders(d, width)).toBe(top));
});
