// The toasts' column: 16 px from the window's right edge, as wide as the widest toast.
export const TOAST_MARGIN = 16;
export const TOAST_MAX_WIDTH = 400;
const GAP = 12;
// Headers are near the top; a section far down the page is no header the toasts must clear.
const HEADER_BAND = 200;

type Box = Pick<DOMRect, 'top' | 'bottom' | 'left' | 'right' | 'width' | 'height'>;
type Measured = { getBoundingClientRect(): Box; children?: ArrayLike<Measured> };
const all = (doc: Pick<Document, 'querySelectorAll'>, selector: string) => Array.from(doc.querySelectorAll(selector) as ArrayLike<Measured>);

const shown = (box: Box) => box.width > 0 && box.height > 0 && box.top < HEADER_BAND;

// Where the toasts begin: 12 px below whatever of the top they would lie over that matters: the
// bar ([data-toast-clear]) whole, and of a page's header each part (its title, its buttons, the
// editor's run controls) that reaches into the toasts' column. A header's empty room beside its
// title may hold a toast; none is ever over a control. 0 when nothing is measured.
export function belowHeaders(doc: Pick<Document, 'querySelectorAll'>, viewportWidth: number): number {
  const right = viewportWidth - TOAST_MARGIN;
  const left = right - TOAST_MAX_WIDTH;
  let bottom = 0;
  const clear = (box: Box) => {
    if (shown(box) && box.right > left && box.left < right) bottom = Math.max(bottom, box.bottom);
  };
  for (const bar of all(doc, '[data-toast-clear]')) {
    const box = bar.getBoundingClientRect();
    if (shown(box)) bottom = Math.max(bottom, box.bottom);
  }
  for (const header of all(doc, '.app-page-header')) {
    const parts: Measured[] = Array.from(header.children ?? []);
    if (parts.length === 0) clear(header.getBoundingClientRect());
    for (const part of parts) clear(part.getBoundingClientRect());
  }
  return bottom > 0 ? Math.round(bottom + GAP) : 0;
}

// Calls `place` (once a frame at most) whenever the top may have moved while toasts are shown:
// a page came or went, a header or one of its parts changed size (the run controls wrap to a
// second line once running), the window was resized. Returns the way to stop.
export function followHeaders(doc: Document, win: Window, place: () => void): () => void {
  let frame = 0;
  const soon = () => {
    if (frame === 0) frame = win.requestAnimationFrame(() => ((frame = 0), place(), watchSizes()));
  };
  // Only elements new to it are observed: observing reports a size at once, which would call
  // back every frame if all were observed anew.
  const sizes = new ResizeObserver(soon);
  let watched = new Set<Element>();
  const watchSizes = () => {
    const now = new Set(doc.querySelectorAll('[data-toast-clear], .app-page-header, .app-page-header > *'));
    for (const el of watched) if (!now.has(el)) sizes.unobserve(el);
    for (const el of now) if (!watched.has(el)) sizes.observe(el);
    watched = now;
  };
  const pages = new MutationObserver(soon);
  pages.observe(doc.body, { childList: true, subtree: true });
  win.addEventListener('resize', soon);
  place();
  watchSizes();
  return () => {
    if (frame !== 0) win.cancelAnimationFrame(frame);
    sizes.disconnect();
    pages.disconnect();
    win.removeEventListener('resize', soon);
  };
}
