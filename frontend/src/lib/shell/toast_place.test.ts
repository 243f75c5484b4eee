import { describe, expect, it } from 'vitest';
import { belowHeaders } from './toast_place';

const box = (top: number, bottom: number, width = 800) => ({ getBoundingClientRect: () => ({ top, bottom, width, height: bottom - top }) });
const doc = (...boxes: ReturnType<typeof box>[]) => ({ querySelectorAll: () => boxes }) as unknown as Pick<Document, 'querySelectorAll'>;

describe('toast place', () => {
  it.each([
    ['the bar and a page header', doc(box(0, 48), box(48, 132)), 144],
    ['a hidden header and the bar', doc(box(0, 48), box(0, 0, 0)), 60],
    ['a section far down the page', doc(box(0, 48), box(400, 480)), 60],
    ['nothing measured', doc(), 0]
  ])('%s: %d', (_case, d, top) => expect(belowHeaders(d)).toBe(top));
});
