// The small tooltip that explains a control while the pointer rests on it.
export type AnchorX = 'left' | 'center' | 'right';
export type AnchorY = 'top' | 'center' | 'bottom';
export interface Anchor {
  x: AnchorX;
  y: AnchorY;
}

export interface HoverHelpOptions {
  title?: string;
  messages?: string[];
  variant?: 'invalid';
  offset?: { x: number; y: number };
  verticalAnchor?: 'bottom';
  editorOnly?: boolean;
}

export interface HoverHelpState {
  x: number;
  y: number;
  anchor: { element: Element; x: AnchorX; y: AnchorY };
  title: string;
  messages: string[];
  variant?: 'invalid';
  offset?: { x: number; y: number };
  verticalAnchor?: 'bottom';
  editorOnly: boolean;
}

export const hover_help = $state({
  current: null as HoverHelpState | null,
  suppressAll: false,
  suppressEditing: false
});

export function anchorPoint(element: Element, anchor: Anchor): { x: number; y: number } {
  const r = element.getBoundingClientRect();
  const x = anchor.x === 'left' ? r.left : anchor.x === 'right' ? r.right : r.left + r.width / 2;
  const y = anchor.y === 'top' ? r.top : anchor.y === 'bottom' ? r.bottom : r.top + r.height / 2;
  return { x, y };
}

export function showHoverHelp(
  element: Element,
  anchor: Anchor = { x: 'center', y: 'center' },
  options: HoverHelpOptions = {}
): void {
  const editorOnly = options.editorOnly === true;
  if (hover_help.suppressAll || (editorOnly && hover_help.suppressEditing)) return;
  const point = anchorPoint(element, anchor);
  hover_help.current = {
    ...point,
    anchor: { element, x: anchor.x, y: anchor.y },
    title: options.title ?? '',
    messages: options.messages ?? [],
    variant: options.variant,
    offset: options.offset,
    verticalAnchor: options.verticalAnchor,
    editorOnly
  };
}

export function hideHoverHelp(): void {
  hover_help.current = null;
}

export function suppressHoverHelp(flag: boolean, scope: 'all' | 'editing' = 'all'): void {
  if (scope === 'all') hover_help.suppressAll = flag;
  else hover_help.suppressEditing = flag;
  const current = hover_help.current;
  if (flag && current && (scope === 'all' || current.editorOnly)) hover_help.current = null;
}

export const currentHoverHelp = () => hover_help.current;

export const HOVER_MARGIN = 10;
export const HOVER_GAP = 12;

// Where the tooltip goes for an anchor point, inside a window of the given size.
export function placeHoverHelp(
  point: { x: number; y: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
  verticalAnchor?: 'bottom'
): { left: number; top: number } {
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
  const left = clamp(point.x - size.width / 2, HOVER_MARGIN, view.width - size.width - HOVER_MARGIN);
  if (verticalAnchor === 'bottom') {
    const bottom = clamp(point.y - HOVER_GAP, HOVER_MARGIN + size.height, view.height - HOVER_MARGIN);
    return { left, top: bottom - size.height };
  }
  let top: number;
  if (point.y - HOVER_GAP - size.height >= HOVER_MARGIN) top = point.y - HOVER_GAP - size.height;
  else if (point.y + HOVER_GAP + size.height <= view.height - HOVER_MARGIN) top = point.y + HOVER_GAP;
  else top = point.y - size.height / 2;
  return { left, top: clamp(top, HOVER_MARGIN, view.height - size.height - HOVER_MARGIN) };
}
