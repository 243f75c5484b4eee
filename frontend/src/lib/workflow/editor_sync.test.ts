import { describe, expect, it, vi } from 'vitest';
import { createEditorSync, workflowDiffers } from './editor_sync.svelte';
import type { ExperienceContent, WorkflowCopy } from './experience_persistence.svelte';

const copy = (over: Partial<WorkflowCopy> = {}): WorkflowCopy => ({
  nodes: [{ id: 'start', data: {} }],
  edges: [],
  viewport: { x: 0, y: 0, zoom: 1 },
  initialized: true,
  ...over
});
const shown: ExperienceContent = {
  name: 'Vault',
  start_message: 'Begin',
  initialized: true,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes: [{ id: 'start', data: {} }],
  edges: [],
  label: null
};

describe('editor changes', () => {
  it.each([
    ['nothing changed', copy(), false],
    ['the viewport moved', copy({ viewport: { x: 5, y: 0, zoom: 1 } }), true],
    ['the zoom changed', copy({ viewport: { x: 0, y: 0, zoom: 2 } }), true],
    ['the graph was not initialised', copy({ initialized: false }), true],
    ['a node changed', copy({ nodes: [{ id: 'start', data: { label: 'Go' } }] }), true],
    ['an edge was added', copy({ edges: [{ id: 'e', source: 'a', target: 'b' }] }), true]
  ])('%s: differs %s', (_, next, differs) => {
    expect(workflowDiffers(shown, next)).toBe(differs);
  });

  function fixture() {
    const deps = {
      shown: (_id: string): ExperienceContent | undefined => shown,
      schedule: vi.fn(),
      flushOne: vi.fn(async () => {}),
      flushAll: vi.fn(async () => {}),
      warn: vi.fn()
    };
    return { deps, sync: createEditorSync(deps) };
  }

  it('schedules changes and flushes the experience left behind', async () => {
    const { deps, sync } = fixture();
    sync.observe('e1', copy());
    expect(deps.schedule).not.toHaveBeenCalled();
    sync.observe('e1', copy({ viewport: { x: 9, y: 0, zoom: 1 } }));
    expect(deps.schedule).toHaveBeenCalledWith('e1', expect.objectContaining({ name: 'Vault', viewport: { x: 9, y: 0, zoom: 1 } }));
    sync.observe('e2', null);
    expect(deps.schedule).toHaveBeenCalledTimes(2);
    expect(deps.flushOne).toHaveBeenCalledWith('e1');
  });

  it('neither schedules nor flushes an experience that left the store', () => {
    const { deps, sync } = fixture();
    deps.shown = () => undefined;
    sync.observe('e1', copy({ viewport: { x: 9, y: 0, zoom: 1 } }));
    sync.observe(null, null);
    expect(deps.schedule).not.toHaveBeenCalled();
    expect(deps.flushOne).not.toHaveBeenCalled();
  });

  it('reports a failed flush on switching', async () => {
    const { deps, sync } = fixture();
    deps.flushOne.mockRejectedValueOnce('experience_storage_closed');
    sync.observe('e1', copy());
    sync.observe(null, null);
    await vi.waitFor(() => expect(deps.warn).toHaveBeenCalledWith('switch_experience', 'experience_storage_closed'));
  });

  it('flushes everything, with the open workflow first', async () => {
    const { deps, sync } = fixture();
    await sync.flush('e1', copy({ initialized: false }));
    expect(deps.schedule).toHaveBeenCalledTimes(1);
    expect(deps.flushAll).toHaveBeenCalledTimes(1);
  });
});
