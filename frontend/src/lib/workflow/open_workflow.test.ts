import { describe, expect, it, vi } from 'vitest';
import type { OpenWorkflow } from '../service/state.svelte';
import { createEditorSync } from './editor_sync.svelte';
import { copyWorkflow, type ExperienceContent } from './experience_persistence.svelte';
import { hasOpenWorkflow, publishWorkflow, selectExperience, type SelectionStore } from './open_workflow.svelte';

const ID = '11111111-1111-4111-8111-111111111111';

const stored = (): ExperienceContent => ({
  name: 'Vault',
  start_message: 'Begin',
  initialized: true,
  archived: false,
  label: null,
  viewport: { x: 5, y: 6, zoom: 1.5 },
  nodes: [
    { id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {} },
    { id: 'end_1', type: 'end_step', position: { x: 0, y: 220 }, data: {} }
  ],
  edges: []
});

function store(): SelectionStore {
  return { experiences: { [ID]: stored() }, selectedExperienceId: null, workflow_state: null };
}

describe('the open workflow', () => {
  it('selecting an experience opens its graph and view', () => {
    const s = store();
    expect(hasOpenWorkflow(s)).toBe(false);
    expect(selectExperience(ID, s)).toBe(true);
    expect(s.selectedExperienceId).toBe(ID);
    expect(s.workflow_state).toMatchObject({ experienceId: ID, initialized: true, viewport: { x: 5, y: 6, zoom: 1.5 } });
    expect(s.workflow_state?.nodes).toHaveLength(2);
    expect(hasOpenWorkflow(s)).toBe(true);
  });

  it('selecting an experience the store does not hold changes nothing', () => {
    const s = store();
    expect(selectExperience('missing', s)).toBe(false);
    expect(s.selectedExperienceId).toBeNull();
  });

  it('writes the editor’s changes into the loaded workflow and keeps what others set on it', () => {
    const s = store();
    selectExperience(ID, s);
    const loaded = s.workflow_state!;
    loaded.loading = true;
    const nodes = [{ id: 'start', type: 'start', position: { x: 40, y: 0 }, data: {} }];
    expect(publishWorkflow(loaded, { nodes, viewport: { x: 1, y: 2, zoom: 0.5 } }, s)).toBe(true);
    expect(s.workflow_state).toMatchObject({ nodes, viewport: { x: 1, y: 2, zoom: 0.5 }, initialized: true, loading: true });
  });

  it('writes nothing once another workflow has taken the place of the loaded one', () => {
    const s = store();
    selectExperience(ID, s);
    const loaded = s.workflow_state!;
    selectExperience(ID, s);
    expect(publishWorkflow(loaded, { initialized: false }, s)).toBe(false);
    expect(s.workflow_state?.initialized).toBe(true);
    s.workflow_state = null;
    expect(publishWorkflow(loaded, { initialized: false }, s)).toBe(false);
  });

  it('a published change reaches the shell’s watcher, which schedules the save', () => {
    const s = store();
    selectExperience(ID, s);
    const schedule = vi.fn();
    const sync = createEditorSync({
      shown: (id) => s.experiences[id],
      schedule,
      flushOne: async () => {},
      flushAll: async () => {},
      warn: () => {}
    });
    const watch = () => sync.observe(s.selectedExperienceId, copyWorkflow(s.workflow_state as OpenWorkflow));
    watch();
    expect(schedule).not.toHaveBeenCalled();
    const moved = (s.workflow_state!.nodes as { position: { x: number; y: number } }[]).map((n, i) =>
      i === 1 ? { ...n, position: { x: 80, y: 220 } } : n
    );
    publishWorkflow(s.workflow_state!, { nodes: moved }, s);
    watch();
    expect(schedule).toHaveBeenCalledTimes(1);
    const [id, content] = schedule.mock.calls[0];
    expect(id).toBe(ID);
    expect((content.nodes as { position: unknown }[])[1].position).toEqual({ x: 80, y: 220 });
  });
});
