// Where the help window may stand: inside the main area, one margin in from its edges.
import type { HelpGeometry } from './help_store.svelte';

export const HELP_DEFAULT_SIZE = { width: 420, height: 440 };
export const HELP_MIN_SIZE = { width: 300, height: 180 };
export const HELP_MARGIN = 16;

export interface Bounds {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

function limits(bounds: Bounds) {
  const availableWidth = Math.max(1, bounds.width - 2 * HELP_MARGIN);
  const availableHeight = Math.max(1, bounds.height - 2 * HELP_MARGIN);
  return {
    availableWidth,
    availableHeight,
    minWidth: Math.min(HELP_MIN_SIZE.width, availableWidth),
    minHeight: Math.min(HELP_MIN_SIZE.height, availableHeight)
  };
}

// The main area less a side panel at its right that the page marks to be kept clear (the
// editor's step panel): the help window stands beside the panel it explains, not over it.
export function boundsBeside(main: Bounds, panels: readonly Bounds[]): Bounds {
  let right = main.left + main.width;
  for (const p of panels) {
    if (p.width <= 0 || p.height <= 0 || p.left <= main.left + main.width / 2) continue;
    right = Math.min(right, p.left);
  }
  return { ...main, width: right - main.left };
}

export function defaultHelpGeometry(bounds: Bounds): HelpGeometry {
  const { availableWidth, availableHeight } = limits(bounds);
  const width = Math.min(HELP_DEFAULT_SIZE.width, availableWidth);
  const height = Math.min(HELP_DEFAULT_SIZE.height, availableHeight);
  return {
    x: bounds.left + bounds.width - HELP_MARGIN - width,
    y: bounds.top + bounds.height - HELP_MARGIN - height,
    width,
    height
  };
}

export function clampHelpGeometry(g: HelpGeometry, bounds: Bounds): HelpGeometry {
  const { availableWidth, availableHeight, minWidth, minHeight } = limits(bounds);
  const width = clamp(g.width, minWidth, availableWidth);
  const height = clamp(g.height, minHeight, availableHeight);
  const left = bounds.left + HELP_MARGIN;
  const top = bounds.top + HELP_MARGIN;
  const x = clamp(g.x, left, Math.max(left, bounds.left + bounds.width - HELP_MARGIN - width));
  const y = clamp(g.y, top, Math.max(top, bounds.top + bounds.height - HELP_MARGIN - height));
  return { x, y, width, height };
}

export type ResizeEdge = 'left' | 'right' | 'bottom' | 'bottom-left' | 'bottom-right';

export function resizeHelpGeometry(
  start: HelpGeometry,
  edge: ResizeEdge,
  dx: number,
  dy: number,
  bounds: Bounds
): HelpGeometry {
  const { minWidth, minHeight } = limits(bounds);
  let { x, y, width, height } = start;
  if (edge === 'left' || edge === 'bottom-left') {
    const right = start.x + start.width;
    x = clamp(start.x + dx, bounds.left + HELP_MARGIN, right - minWidth);
    width = right - x;
  }
  if (edge === 'right' || edge === 'bottom-right') {
    width = clamp(start.width + dx, minWidth, bounds.left + bounds.width - HELP_MARGIN - start.x);
  }
  if (edge === 'bottom' || edge === 'bottom-left' || edge === 'bottom-right') {
    height = clamp(start.height + dy, minHeight, bounds.top + bounds.height - HELP_MARGIN - start.y);
  }
  return clampHelpGeometry({ x, y, width, height }, bounds);
}
