// The drawing layer over the camera preview: a lasso for template capture or a box for an
// area, both in coordinates normalised to the video frame, whatever size the preview has.

export type InteractionMode = 'none' | 'add_tag' | 'edit_box';

export interface NormalizedPoint {
  x: number;
  y: number;
}
export interface NormalizedBox {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface ContentRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const LASSO_MIN_STEP = 0.001;
export const BOX_MIN_SIDE = 0.01;
export const LASSO_MIN_POINTS = 3;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// Where the whole, centred picture lies inside the layer; null while a side is unknown.
export function contentRect(
  layer: { width: number; height: number },
  frame: { width: number; height: number } | null
): ContentRect | null {
  if (!frame || layer.width <= 0 || layer.height <= 0 || frame.width <= 0 || frame.height <= 0) return null;
  const scale = Math.min(layer.width / frame.width, layer.height / frame.height);
  const width = frame.width * scale;
  const height = frame.height * scale;
  return { left: (layer.width - width) / 2, top: (layer.height - height) / 2, width, height };
}

// A position relative to the layer as a normalised point; without clamping, one outside the
// picture (its edges count as inside) gives none.
export function toNormalized(
  position: { x: number; y: number },
  rect: ContentRect | null,
  clamp: boolean
): NormalizedPoint | null {
  if (!rect) return null;
  const inside =
    position.x >= rect.left &&
    position.x <= rect.left + rect.width &&
    position.y >= rect.top &&
    position.y <= rect.top + rect.height;
  if (!clamp && !inside) return null;
  const px = Math.min(rect.left + rect.width, Math.max(rect.left, position.x));
  const py = Math.min(rect.top + rect.height, Math.max(rect.top, position.y));
  return { x: clamp01((px - rect.left) / rect.width), y: clamp01((py - rect.top) / rect.height) };
}

export function boxBetween(a: NormalizedPoint, b: NormalizedPoint): NormalizedBox {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function toLayerBox(box: NormalizedBox, rect: ContentRect): ContentRect {
  return {
    left: rect.left + box.x * rect.width,
    top: rect.top + box.y * rect.height,
    width: box.width * rect.width,
    height: box.height * rect.height
  };
}

// "M x y L x y ..." in layer pixels; empty below two points.
export function lassoPath(points: NormalizedPoint[], rect: ContentRect): string {
  if (points.length < 2) return '';
  return points
    .map((p, i) => `${i === 0 ? 'M' : 'L'} ${rect.left + p.x * rect.width} ${rect.top + p.y * rect.height}`)
    .join(' ');
}

export function hintText(mode: InteractionMode, interactive: boolean, capturing: boolean, boxLabel: string): string | null {
  if (capturing) return 'Capturing pattern from device';
  if (mode === 'add_tag') return interactive ? 'Draw a lasso on the preview to create a pattern' : 'Pattern capture needs a live preview';
  if (mode === 'edit_box') {
    if (interactive) return 'Draw a box on the preview to set the ' + boxLabel;
    const first = boxLabel.length > 0 ? boxLabel[0].toUpperCase() + boxLabel.slice(1) : 'B';
    return first + ' editing needs a live preview';
  }
  return null;
}

export interface PointerLike {
  pointerId: number;
  button: number;
  x: number; // relative to the layer
  y: number;
}

export interface GestureCallbacks {
  capture: (points: NormalizedPoint[]) => void;
  box: (box: NormalizedBox) => void;
}

// One tracked pointer at a time; shapes in progress end with the gesture.
export class SelectionGesture {
  lasso: NormalizedPoint[] = [];
  box: NormalizedBox | null = null;
  anchor: NormalizedPoint | null = null;
  pointer: number | null = null;

  constructor(private readonly done: GestureCallbacks) {}

  // True when the gesture began (the caller captures the pointer and prevents the default).
  down(e: PointerLike, mode: InteractionMode, interactive: boolean, rect: ContentRect | null): boolean {
    if (e.button !== 0 || !interactive || mode === 'none' || this.pointer !== null) return false;
    const p = toNormalized(e, rect, false);
    if (!p) return false;
    this.pointer = e.pointerId;
    if (mode === 'add_tag') {
      this.lasso = [p];
      this.box = null;
      this.anchor = null;
    } else {
      this.anchor = p;
      this.box = { x: p.x, y: p.y, width: 0, height: 0 };
      this.lasso = [];
    }
    return true;
  }

  move(e: PointerLike, mode: InteractionMode, rect: ContentRect | null): void {
    if (this.pointer !== e.pointerId) return;
    const p = toNormalized(e, rect, true);
    if (!p) return;
    if (mode === 'add_tag') {
      const last = this.lasso[this.lasso.length - 1];
      if (last && Math.abs(last.x - p.x) <= LASSO_MIN_STEP && Math.abs(last.y - p.y) <= LASSO_MIN_STEP) return;
      this.lasso = [...this.lasso, p];
    } else if (this.anchor) {
      this.box = boxBetween(this.anchor, p);
    }
  }

  // True when the pointer was the tracked one (the caller releases its capture).
  up(e: PointerLike, mode: InteractionMode): boolean {
    if (this.pointer !== e.pointerId) return false;
    const lasso = this.lasso;
    const box = this.box;
    this.clear();
    if (mode === 'add_tag') {
      if (lasso.length >= LASSO_MIN_POINTS) this.done.capture(lasso);
    } else if (box && box.width >= BOX_MIN_SIDE && box.height >= BOX_MIN_SIDE) {
      this.done.box(box);
    }
    return true;
  }

  cancel(e: PointerLike): void {
    if (this.pointer === e.pointerId) this.clear();
  }

  clear(): void {
    this.lasso = [];
    this.box = null;
    this.anchor = null;
    this.pointer = null;
  }
}
