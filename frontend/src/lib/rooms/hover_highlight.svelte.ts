// Which experience card is highlighted under the pointer. Drags move elements under a still
// pointer and swallow enter/leave events, so after the last drag the card under the pointer is
// looked up again for a while until the page has settled.

export const SETTLE_FRAMES = 2;
export const RECHECK_FRAMES = 30;

export interface HoverDeps {
  // The key of the experience card at a window position, or null.
  cardAt(x: number, y: number): string | null;
  requestFrame(callback: () => void): unknown;
}

export function createHoverHighlight(deps: HoverDeps) {
  const state = $state({ hovered: null as string | null, dragging: false });
  let drags = 0;
  let pointer: { x: number; y: number } | null = null;
  // Bumped by every drag start so a re-check loop of an earlier drag stops.
  let generation = 0;

  function evaluate(): void {
    if (state.dragging) return;
    const next = pointer ? deps.cardAt(pointer.x, pointer.y) : null;
    if (next !== state.hovered) state.hovered = next;
  }

  function recheck(loop: number, left: number): void {
    if (loop !== generation || drags > 0 || left === 0) return;
    evaluate();
    deps.requestFrame(() => recheck(loop, left - 1));
  }

  function afterFrames(count: number, then: () => void): void {
    if (count === 0) then();
    else deps.requestFrame(() => afterFrames(count - 1, then));
  }

  return {
    state,
    // Pointer and mouse moves carry a position; wheel and scroll re-use the last one.
    pointerMoved(x: number, y: number): void {
      pointer = { x, y };
      evaluate();
    },
    scrolled(): void {
      evaluate();
    },
    entered(card: string): void {
      if (!state.dragging) state.hovered = card;
    },
    left(card: string): void {
      if (state.hovered === card) state.hovered = null;
    },
    dragStarted(): void {
      drags++;
      generation++;
      state.dragging = true;
      state.hovered = null;
    },
    dragEnded(): void {
      drags = Math.max(0, drags - 1);
      if (drags > 0) return;
      const loop = generation;
      afterFrames(SETTLE_FRAMES, () => {
        if (loop !== generation || drags > 0) return;
        state.dragging = false;
        deps.requestFrame(() => recheck(loop, RECHECK_FRAMES));
      });
    }
  };
}

export type HoverHighlight = ReturnType<typeof createHoverHighlight>;
