import { describe, expect, it } from 'vitest';
import { createHoverHighlight, RECHECK_FRAMES } from './hover_highlight.svelte';

function fixture() {
  const frames: Array<() => void> = [];
  let under: string | null = null;
  let lookups = 0;
  const hover = createHoverHighlight({
    cardAt: () => {
      lookups++;
      return under;
    },
    requestFrame: (callback) => frames.push(callback)
  });
  const runFrames = (count: number) => {
    for (let i = 0; i < count; i++) {
      const due = frames.splice(0);
      for (const callback of due) callback();
    }
  };
  return {
    hover,
    frames,
    runFrames,
    putUnder: (id: string | null) => (under = id),
    lookups: () => lookups
  };
}

describe('hover highlight', () => {
  it('follows the pointer, entering and leaving while idle', () => {
    const f = fixture();
    f.putUnder('a');
    f.hover.pointerMoved(10, 10);
    expect(f.hover.state.hovered).toBe('a');
    f.putUnder('b');
    f.hover.scrolled();
    expect(f.hover.state.hovered).toBe('b');
    f.hover.left('a');
    expect(f.hover.state.hovered).toBe('b');
    f.hover.left('b');
    expect(f.hover.state.hovered).toBeNull();
    f.hover.entered('c');
    expect(f.hover.state.hovered).toBe('c');
  });

  it('clears on drag start and ignores the pointer while dragging', () => {
    const f = fixture();
    f.hover.entered('a');
    f.hover.dragStarted();
    expect(f.hover.state).toEqual({ hovered: null, dragging: true });
    f.putUnder('b');
    f.hover.pointerMoved(1, 1);
    f.hover.entered('b');
    expect(f.hover.state.hovered).toBeNull();
  });

  it('clears dragging after two frames, then re-checks the card under the pointer for 30 frames', () => {
    const f = fixture();
    f.hover.pointerMoved(5, 5);
    f.hover.dragStarted();
    f.hover.dragEnded();
    f.putUnder('a');
    f.runFrames(1);
    expect(f.hover.state.dragging).toBe(true);
    f.runFrames(1);
    expect(f.hover.state).toEqual({ hovered: null, dragging: false });
    const before = f.lookups();
    f.runFrames(1);
    expect(f.hover.state.hovered).toBe('a');
    // The page settles under a still pointer: the highlight follows without any event.
    f.putUnder('b');
    f.runFrames(RECHECK_FRAMES - 1);
    expect(f.hover.state.hovered).toBe('b');
    expect(f.lookups() - before).toBe(RECHECK_FRAMES);
    f.runFrames(5);
    expect(f.frames).toHaveLength(0);
    expect(f.lookups() - before).toBe(RECHECK_FRAMES);
  });

  it('waits for the last of overlapping drags', () => {
    const f = fixture();
    f.hover.dragStarted();
    f.hover.dragStarted();
    f.hover.dragEnded();
    f.runFrames(3);
    expect(f.hover.state.dragging).toBe(true);
    f.hover.dragEnded();
    f.runFrames(2);
    expect(f.hover.state.dragging).toBe(false);
  });

  it.each([
    ['while the two settling frames run', 1],
    ['during the re-check frames', 10]
  ])('stops when a new drag starts %s', (_case, framesBefore) => {
    const f = fixture();
    f.hover.pointerMoved(0, 0);
    f.hover.dragStarted();
    f.hover.dragEnded();
    f.runFrames(framesBefore);
    f.hover.dragStarted();
    const before = f.lookups();
    f.putUnder('a');
    f.runFrames(RECHECK_FRAMES + 5);
    expect(f.lookups()).toBe(before);
    expect(f.hover.state).toEqual({ hovered: null, dragging: true });
    expect(f.frames).toHaveLength(0);
  });

  it('a drag ending during an earlier re-check runs one fresh re-check', () => {
    const f = fixture();
    f.hover.pointerMoved(0, 0);
    f.hover.dragStarted();
    f.hover.dragEnded();
    f.runFrames(10);
    f.hover.dragStarted();
    f.hover.dragEnded();
    const before = f.lookups();
    f.runFrames(2 + RECHECK_FRAMES + 5);
    expect(f.lookups() - before).toBe(RECHECK_FRAMES);
  });
});
