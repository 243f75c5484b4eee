import { describe, expect, it } from 'vitest';
import { createPanelGuard, lacksDevice } from './step_panel_guard';

function guarded(withoutDevice: string[], answers: boolean[]) {
  const asked: string[] = [];
  const reopened: string[] = [];
  const missing = new Set(withoutDevice);
  const guard = createPanelGuard({
    needsDevice: (id) => missing.has(id),
    ask: async (id) => (asked.push(id), answers.shift() ?? true),
    reopen: (id) => reopened.push(id)
  });
  return { guard, asked, reopened, missing };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('closing a step panel without a device', () => {
  it.each([
    [{ device: null }, true],
    [{ device: 'tablet' }, true],
    [{ device: '0a1b2c3d' }, false],
    [{ duration: 5 }, false],
    [null, false]
  ])('%j lacks a device: %s', (data, lacks) => expect(lacksDevice(data)).toBe(lacks));

  it('asks when the panel closes, and No opens it again without a second question', async () => {
    const g = guarded(['story', 'audio'], [false, true]);
    g.guard.changed('story');
    g.guard.changed(null);
    await settle();
    expect(g.asked).toEqual(['story']);
    expect(g.reopened).toEqual(['story']);
    // The reopening is the guard's own change; another step taking the panel asks nothing.
    g.guard.changed('story');
    g.guard.changed('audio');
    await settle();
    expect(g.asked).toEqual(['story']);
    g.guard.changed(null);
    await settle();
    expect(g.asked).toEqual(['story', 'audio']);
    expect(g.reopened).toEqual(['story']);
  });

  it("asks nothing for a step with a device, a deleted step, or the editor's own change", async () => {
    const g = guarded(['story'], [false]);
    g.guard.changed('timer');
    g.guard.changed(null);
    g.guard.changed('story');
    g.guard.expect('new-step');
    g.guard.changed('new-step');
    g.guard.changed('story');
    g.missing.delete('story');
    g.guard.changed(null);
    await settle();
    expect(g.asked).toEqual([]);
  });

  it('a graph loaded afresh has no panel to close', async () => {
    const g = guarded(['story'], []);
    g.guard.changed('story');
    g.guard.reset();
    g.guard.changed(null);
    await settle();
    expect(g.asked).toEqual([]);
  });
});
