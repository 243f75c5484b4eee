import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  buildContentPatch,
  copyExperienceName,
  createExperiencePersistence,
  newExperienceContent,
  persistedCopy,
  type ExperienceContent,
  type PersistenceStore,
  type WorkflowCopy
} from './experience_persistence.svelte';
import type { ExperienceRecord } from '../service/contract/answers';
import type { OpenWorkflow } from '../service/state.svelte';

const ID = '11111111-1111-4111-8111-111111111111';
const OTHER = '22222222-2222-4222-8222-222222222222';
const MINUTES_5 = 300_000;

const content = (over: Partial<ExperienceContent> = {}): ExperienceContent => ({
  name: 'Vault',
  start_message: 'Begin',
  initialized: true,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes: [
    { id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {} },
    { id: 't1', type: 'timer', position: { x: 10, y: 20 }, data: { node_name: 'Wait', duration: 5 } }
  ],
  edges: [{ id: 'e1', source: 'start', target: 't1' }],
  label: null,
  ...over
});

const record = (id: string, c: ExperienceContent, hash = 'h0'): ExperienceRecord => ({
  format_version: 1,
  experience_id: id,
  content: c,
  local: { content_modified_at: `local-${hash}` },
  sync: { content_hash: hash }
});

type Call = { command: string; args: Record<string, unknown>; at: number };

// Answers like the back end: every content save moves the hash on; failures and holds on demand.
function fakeBackend() {
  const calls: Call[] = [];
  const failures: unknown[] = [];
  let gate: Promise<void> | null = null;
  let open: () => void = () => {};
  let hash = 0;
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args, at: Date.now() });
    if (gate) await gate;
    if (failures.length > 0) throw failures.shift();
    switch (command) {
      case 'save_experience':
        hash += 1;
        return { experience_id: args.experienceId, local: { content_modified_at: `local-s${hash}` }, sync: { content_hash: `s${hash}` } };
      case 'create_experience':
        return record(args.experienceId as string, args.content as ExperienceContent, 'c1');
      default:
        return null;
    }
  });
  return {
    calls,
    invoke,
    failNext: (...errors: unknown[]) => failures.push(...errors),
    hold: () => {
      gate = new Promise((resolve) => (open = resolve));
    },
    release: () => {
      gate = null;
      open();
    },
    of: (command: string) => calls.filter((c) => c.command === command)
  };
}

function freshStore(): PersistenceStore {
  return { experiences: {}, experienceMetadata: {}, experienceLocalStatuses: {}, rooms: {}, selectedExperienceId: null, workflow_state: null };
}

function fixture() {
  const backend = fakeBackend();
  const store = freshStore();
  let key: string | null = '1:u1:l1';
  let skew = 0;
  const deps = {
    store,
    invoke: backend.invoke as never,
    scopeKey: () => key,
    updateRoom: vi.fn(async () => null),
    toastWarning: vi.fn(),
    logError: vi.fn(),
    randomId: () => OTHER,
    now: () => Date.now() + skew,
    copyWorkflow: (w: OpenWorkflow) => structuredClone(w) as unknown as WorkflowCopy
  };
  const p = createExperiencePersistence(deps);
  p.applyLoadedExperienceRecords({ [ID]: record(ID, content()) });
  return {
    backend,
    store,
    deps,
    p,
    shown: () => store.experiences[ID] as ExperienceContent,
    edit: (alter: (c: ExperienceContent) => void) => {
      const next = structuredClone(store.experiences[ID]) as ExperienceContent;
      alter(next);
      p.scheduleExperienceSave(ID, next);
    },
    setKey: (k: string | null) => (key = k),
    skewClock: (ms: number) => (skew = ms)
  };
}

const node = (c: ExperienceContent, i: number) => c.nodes![i] as Record<string, any>;
const change =
  (f: (c: ExperienceContent) => unknown) =>
  (c: ExperienceContent): void => {
    f(c);
  };
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('when a change is saved', () => {
  it.each([
    ['a node text edited', change((c) => (node(c, 1).data.node_name = 'Hold')), 'unsaved_meaningful', 'save_experience', ['nodes']],
    ['the name edited', change((c) => (c.name = 'Crypt')), 'unsaved_meaningful', 'save_experience', ['name']],
    ['an edge removed', change((c) => (c.edges = [])), 'unsaved_meaningful', 'save_experience', ['edges']],
    ['a node moved', change((c) => (node(c, 1).position = { x: 99, y: 20 })), 'layout_changed', null, null],
    ['the canvas zoomed', change((c) => (c.viewport = { x: 0, y: 0, zoom: 1.5 })), 'clean', 'save_experience_view', null],
    ['the canvas initialised', change((c) => (c.initialized = false)), 'clean', 'save_experience_view', null],
    ['a node selected and measured', (c: ExperienceContent) => Object.assign(node(c, 1), { selected: true, measured: { width: 3 } }), 'clean', null, null],
    ['a node marked executing', change((c) => (node(c, 1).data.executing = true)), 'clean', null, null]
  ] as const)('%s: status %s, after five minutes %s', async (_, change, status, command, patchKeys) => {
    const f = fixture();
    f.edit(change);
    const shownStatus = f.p.experienceSaveStatus(ID);
    expect(shownStatus.kind).toBe(status);
    if (status === 'unsaved_meaningful') expect(shownStatus.dueAt).toBe(Date.now() + MINUTES_5);
    await vi.advanceTimersByTimeAsync(MINUTES_5 - 1);
    expect(f.backend.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.backend.calls.map((c) => c.command)).toEqual(command ? [command] : []);
    const call = f.backend.calls[0];
    if (command === 'save_experience') {
      expect(call.args).toMatchObject({ experienceId: ID, expectedContentHash: 'h0', reason: 'timed_meaningful' });
      expect(Object.keys(call.args.patch as object)).toEqual(patchKeys);
    }
    if (command === 'save_experience_view') {
      expect(call.args).toEqual({ experienceId: ID, initialized: f.shown().initialized, viewport: f.shown().viewport });
    }
    expect(f.p.experienceSaveStatus(ID).kind).toBe(status === 'layout_changed' ? 'layout_changed' : 'clean');
  });

  it('saves a stream of edits five minutes after the first of them, with the latest content', async () => {
    const f = fixture();
    const first = Date.now();
    f.edit((c) => (node(c, 1).data.node_name = 'A'));
    await vi.advanceTimersByTimeAsync(240_000);
    f.edit((c) => (node(c, 1).data.node_name = 'B'));
    expect(f.p.experienceSaveStatus(ID)).toEqual({ kind: 'unsaved_meaningful', dueAt: first + MINUTES_5 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.backend.calls).toHaveLength(1);
    expect(f.backend.calls[0].at).toBe(first + MINUTES_5);
    expect((f.backend.calls[0].args.patch as any).nodes[1].data.node_name).toBe('B');
  });

  it('runs overdue saves when the window wakes, the meaningful one before the view', async () => {
    const f = fixture();
    f.edit((c) => {
      c.name = 'Crypt';
      c.viewport = { x: 4, y: 0, zoom: 1 };
    });
    f.p.processOverdueExperienceSaves();
    await settle();
    expect(f.backend.calls).toEqual([]);
    f.skewClock(MINUTES_5);
    f.p.processOverdueExperienceSaves();
    await settle();
    expect(f.backend.calls.map((c) => [c.command, c.args.reason])).toEqual([['save_experience', 'timed_meaningful']]);
    expect(f.backend.calls[0].args.viewport).toEqual({ x: 4, y: 0, zoom: 1 });
    // Both timers went with that save: nothing is left to run.
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toHaveLength(1);
  });
});

describe('a failed timed save', () => {
  it.each([
    ['meaningful', change((c) => (c.name = 'Crypt')), 'save_experience'],
    ['view', change((c) => (c.viewport = { x: 0, y: 0, zoom: 2 })), 'save_experience_view']
  ] as const)('%s: retried after 2, 4, 8, 15, 30, 60 and 60 s with one warning', async (_, change, command) => {
    const f = fixture();
    f.backend.failNext(...Array.from({ length: 7 }, () => 'local_version_changed'));
    f.edit(change);
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    for (let i = 0; i < 7; i++) await vi.advanceTimersByTimeAsync(60_000);
    const times = f.backend.calls.map((c) => c.at);
    expect(f.backend.calls.every((c) => c.command === command)).toBe(true);
    expect(times.slice(1).map((t, i) => t - times[i])).toEqual([2000, 4000, 8000, 15000, 30000, 60000, 60000]);
    expect(f.deps.toastWarning).toHaveBeenCalledTimes(1);
    expect(f.deps.toastWarning).toHaveBeenCalledWith('Experience changes could not be saved. They will be retried.', 'timed_save');
    expect(f.deps.logError).toHaveBeenCalledWith('Failed to save experience data:', 'local_version_changed');
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
  });

  it('shows the retry as the due time, and a later run of failures warns again', async () => {
    const f = fixture();
    f.backend.failNext('experience_storage_closed');
    f.edit((c) => (c.name = 'Crypt'));
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.p.experienceSaveStatus(ID)).toEqual({ kind: 'unsaved_meaningful', dueAt: Date.now() + 2000 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    f.backend.failNext('experience_storage_closed');
    f.edit((c) => (c.name = 'Tomb'));
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.deps.toastWarning).toHaveBeenCalledTimes(2);
  });

  it('stops retrying once the sync engine replaces the record', async () => {
    const f = fixture();
    f.backend.failNext('local_version_changed', 'local_version_changed');
    f.edit((c) => (c.name = 'Crypt'));
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toHaveLength(1);
    f.p.applyReplacedExperienceRecord(record(ID, content({ name: 'Cloud' }), 'h9'));
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toHaveLength(1);
    expect(f.shown().name).toBe('Cloud');
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    f.edit((c) => (c.name = 'Again'));
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls[1].args.expectedContentHash).toBe('h9');
  });
});

describe('the saves of one experience', () => {
  it('never overlap, and each starts from the hash the last one answered', async () => {
    const f = fixture();
    f.backend.hold();
    f.edit((c) => (c.name = 'A'));
    const first = f.p.flushExperience(ID);
    await settle();
    expect(f.p.experienceSaveStatus(ID).kind).toBe('saving');
    f.edit((c) => (c.name = 'B'));
    const second = f.p.flushExperience(ID);
    await settle();
    expect(f.backend.calls).toHaveLength(1);
    f.backend.release();
    await Promise.all([first, second]);
    expect(f.backend.calls.map((c) => [c.args.reason, c.args.expectedContentHash, (c.args.patch as any).name])).toEqual([
      ['editor_exit', 'h0', 'A'],
      ['editor_exit', 's1', 'B']
    ]);
    expect(f.p.storedSync(ID)?.content_hash).toBe('s2');
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
  });

  it.each([
    ['the edit version stayed', false, 'local-s1', 'clean'],
    ['an edit came in meanwhile', true, 'local-h0', 'unsaved_meaningful']
  ] as const)('an answer after which %s', async (_, editMeanwhile, metadata, status) => {
    const f = fixture();
    f.backend.hold();
    f.edit((c) => (c.name = 'A'));
    const flushed = f.p.flushExperience(ID);
    await settle();
    if (editMeanwhile) f.edit((c) => (c.name = 'B'));
    f.backend.release();
    await flushed;
    expect(f.store.experienceMetadata[ID]).toEqual({ content_modified_at: metadata });
    expect(f.p.savedBase(ID)?.name).toBe('A');
    expect(f.shown().name).toBe(editMeanwhile ? 'B' : 'A');
    expect(f.p.experienceSaveStatus(ID).kind).toBe(status);
  });

  it('ignores an answer that arrives after the account changed', async () => {
    const f = fixture();
    f.backend.hold();
    f.edit((c) => (c.name = 'A'));
    const flushed = f.p.flushExperience(ID);
    await settle();
    f.p.applyLoadedExperienceRecords({ [ID]: record(ID, content({ name: 'Other account' }), 'n0') });
    f.backend.release();
    await flushed;
    expect(f.store.experienceMetadata[ID]).toEqual({ content_modified_at: 'local-n0' });
    expect(f.p.storedSync(ID)?.content_hash).toBe('n0');
    expect(f.p.savedBase(ID)?.name).toBe('Other account');
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toHaveLength(1);
  });
});

describe('flushing', () => {
  it.each([
    ['a moved node', change((c) => (node(c, 1).position = { x: 5, y: 5 })), 'save_experience'],
    ['a zoom alone', change((c) => (c.viewport = { x: 0, y: 0, zoom: 3 })), 'save_experience_view'],
    ['nothing', change(() => null), null]
  ] as const)('saves %s when the editor is left', async (_, change, command) => {
    const f = fixture();
    f.edit(change);
    await f.p.flushAllExperiences();
    expect(f.backend.calls.map((c) => c.command)).toEqual(command ? [command] : []);
    if (command === 'save_experience') expect(f.backend.calls[0].args.reason).toBe('editor_exit');
  });

  it('folds the open workflow of the selected experience in first', async () => {
    const f = fixture();
    f.store.selectedExperienceId = ID;
    const nodes = structuredClone(f.shown().nodes!) as Record<string, any>[];
    nodes[1].data.node_name = 'Folded';
    f.store.workflow_state = { experienceId: ID, nodes, edges: [], viewport: { x: 1, y: 2, zoom: 1 }, initialized: true };
    await f.p.flushAllExperiences();
    const args = f.backend.calls[0].args;
    expect(Object.keys(args.patch as object)).toEqual(['nodes', 'edges']);
    expect(args.viewport).toEqual({ x: 1, y: 2, zoom: 1 });
    expect(f.shown().edges).toEqual([]);
  });

  it('waits for every experience and then fails with the first failure', async () => {
    const f = fixture();
    f.p.applyLoadedExperienceRecords({ [ID]: record(ID, content()), [OTHER]: record(OTHER, content({ name: 'Two' })) });
    f.edit((c) => (c.name = 'One changed'));
    f.p.scheduleExperienceSave(OTHER, content({ name: 'Two changed' }));
    f.backend.failNext('experience_storage_closed');
    await expect(f.p.flushAllExperiences()).rejects.toBe('experience_storage_closed');
    expect(f.backend.calls).toHaveLength(2);
    expect(f.p.savedBase(OTHER)?.name).toBe('Two changed');
  });

  it('refuses an experience it holds no saved base for', async () => {
    const f = fixture();
    f.p.scheduleExperienceSave(OTHER, content());
    await expect(f.p.flushExperience(OTHER)).rejects.toBe('experience_save_base_missing');
    expect(f.backend.calls).toEqual([]);
  });

  it('saves the workflow before a start', async () => {
    const f = fixture();
    const workflow = { nodes: [content().nodes![0]], edges: [], viewport: { x: 0, y: 0, zoom: 1 }, initialized: true };
    await f.p.flushWorkflowBeforeStart(ID, workflow);
    expect(f.backend.calls[0].args).toMatchObject({ reason: 'editor_exit', patch: { edges: [] } });
    expect((f.backend.calls[0].args.patch as any).nodes).toHaveLength(1);
  });
});

describe('changes from the pages', () => {
  it.each([
    ['set', 'Red room', 'Red room'],
    ['cleared', null, null]
  ] as const)('a label %s on the rooms page is saved at once', async (_, label, sent) => {
    const f = fixture();
    if (label === null) f.p.applyLoadedExperienceRecords({ [ID]: record(ID, content({ label: 'Old' })) });
    await f.p.updateExperience(ID, { ...f.shown(), label });
    expect(f.backend.calls.map((c) => [c.args.reason, c.args.patch])).toEqual([['timed_meaningful', { labelChanged: true, label: sent }]]);
  });

  it('schedules a name edited in the sidebar', async () => {
    const f = fixture();
    await f.p.updateExperience(ID, { ...f.shown(), name: 'Crypt' });
    expect(f.backend.calls).toEqual([]);
    expect(f.p.experienceSaveStatus(ID).kind).toBe('unsaved_meaningful');
  });

  it('archives at once and takes the experience out of the rooms that are not archived', async () => {
    const f = fixture();
    f.store.rooms = {
      r1: { name: 'One', archived: false, experience_ids: [ID, OTHER] },
      r2: { name: 'Two', archived: true, experience_ids: [ID] },
      r3: { name: 'Three', archived: false, experience_ids: [OTHER] }
    };
    await f.p.updateExperience(ID, { ...f.shown(), archived: true }, 'archive');
    expect(f.backend.calls.map((c) => [c.args.reason, c.args.patch])).toEqual([['archive', { archived: true }]]);
    expect(f.deps.updateRoom).toHaveBeenCalledTimes(1);
    expect(f.deps.updateRoom).toHaveBeenCalledWith('r1', { name: 'One', archived: false, experience_ids: [OTHER] }, '1:u1:l1');
    expect((f.store.rooms.r1 as any).experience_ids).toEqual([OTHER]);
  });

  it('reverts a failed archive on screen and passes the failure on', async () => {
    const f = fixture();
    f.backend.failNext('local_version_changed');
    await expect(f.p.updateExperience(ID, { ...f.shown(), archived: true }, 'archive')).rejects.toBe('local_version_changed');
    expect(f.shown().archived).toBe(false);
    expect(f.store.experienceMetadata[ID]).toEqual({ content_modified_at: 'local-h0' });
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    expect(f.deps.updateRoom).not.toHaveBeenCalled();
  });

  it('warns when a room cannot be updated under the same account, and not after a switch', async () => {
    const f = fixture();
    f.store.rooms = { r1: { archived: false, experience_ids: [ID] } };
    f.deps.updateRoom.mockRejectedValueOnce('settings_failed');
    await f.p.updateExperience(ID, { ...f.shown(), archived: true }, 'archive');
    expect(f.deps.toastWarning).toHaveBeenCalledWith('The archived experience could not be removed from its room.', 'archive_cleanup');
    f.store.rooms = { r1: { archived: false, experience_ids: [ID] } };
    f.deps.updateRoom.mockImplementationOnce(async () => {
      f.setKey('2:u2:l2');
      throw 'stale_scope';
    });
    await f.p.cleanupArchivedExperienceRooms();
    expect(f.deps.toastWarning).toHaveBeenCalledTimes(1);
  });
});

describe('creating an experience', () => {
  it('shows it at once, then takes the stored record as its base', async () => {
    const f = fixture();
    f.backend.hold();
    const created = f.p.createExperience(newExperienceContent());
    expect(f.store.selectedExperienceId).toBe(OTHER);
    expect((f.store.experiences[OTHER] as ExperienceContent).name).toBe('Unnamed Experience');
    expect(f.store.workflow_state?.experienceId).toBe(OTHER);
    f.backend.release();
    await created;
    const args = f.backend.of('create_experience')[0].args;
    expect(args.experienceId).toBe(OTHER);
    expect((args.content as ExperienceContent).nodes!.map((n: any) => n.type)).toEqual(['start', 'end_step']);
    expect(f.p.storedSync(OTHER)?.content_hash).toBe('c1');
    expect(f.p.experienceSaveStatus(OTHER).kind).toBe('clean');
  });

  it.each([
    ['nothing changed meanwhile', false, false],
    ['it was edited meanwhile', true, true]
  ] as const)('a failed creation when %s', async (_, editMeanwhile, kept) => {
    const f = fixture();
    f.store.selectedExperienceId = ID;
    const previousWorkflow = { experienceId: ID, nodes: [], edges: [] };
    f.store.workflow_state = previousWorkflow;
    f.backend.hold();
    f.backend.failNext('experience_already_exists:x');
    const created = f.p.createExperience(content({ name: 'New' }));
    if (editMeanwhile) f.p.scheduleExperienceSave(OTHER, content({ name: 'New, edited' }));
    f.backend.release();
    await expect(created).rejects.toBe('experience_already_exists:x');
    expect(OTHER in f.store.experiences).toBe(kept);
    expect(f.store.selectedExperienceId).toBe(kept ? OTHER : ID);
    if (!kept) expect(f.store.workflow_state).toBe(previousWorkflow);
    expect(f.backend.of('create_experience')).toHaveLength(1);
  });

  it('keeps an edit made while the creation was under way, and saves it later', async () => {
    const f = fixture();
    f.backend.hold();
    const created = f.p.createExperience(content({ name: 'New' }), { select: false });
    f.p.scheduleExperienceSave(OTHER, content({ name: 'New, edited' }));
    f.backend.release();
    await created;
    expect((f.store.experiences[OTHER] as ExperienceContent).name).toBe('New, edited');
    expect(f.store.selectedExperienceId).toBe(null);
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.of('save_experience')[0].args).toMatchObject({ expectedContentHash: 'c1', patch: { name: 'New, edited' } });
  });

  // The editor shows the new experience before the store answers, so its panel can be used at once.
  it.each([
    ['deleted', (f: ReturnType<typeof fixture>) => f.p.updateExperience(OTHER, { ...content({ name: 'New' }), archived: true }, 'archive'), 'archive', { archived: true }],
    ['left with an edit', (f: ReturnType<typeof fixture>) => {
      f.p.scheduleExperienceSave(OTHER, content({ name: 'New, edited' }));
      return f.p.flushExperience(OTHER);
    }, 'editor_exit', { name: 'New, edited' }]
  ] as const)('an experience %s before its creation is answered is saved after it', async (_, act, reason, patch) => {
    const f = fixture();
    f.backend.hold();
    const created = f.p.createExperience(content({ name: 'New' }));
    await settle();
    const saved = act(f);
    await settle();
    expect(f.backend.calls.map((c) => c.command)).toEqual(['create_experience']);
    f.backend.release();
    await Promise.all([created, saved]);
    expect(f.backend.of('save_experience').map((c) => c.args)).toMatchObject([{ reason, expectedContentHash: 'c1', patch }]);
    expect(f.p.savedBase(OTHER)).toMatchObject(patch);
    expect(f.p.experienceSaveStatus(OTHER).kind).toBe('clean');
  });

  it('a creation that fails refuses the delete asked for meanwhile, and the delete asks nothing of the store', async () => {
    const f = fixture();
    f.backend.hold();
    f.backend.failNext('experience_storage_closed');
    const created = f.p.createExperience(content({ name: 'New' }));
    const archived = f.p.updateExperience(OTHER, { ...content({ name: 'New' }), archived: true }, 'archive');
    f.backend.release();
    await expect(created).rejects.toBe('experience_storage_closed');
    await expect(archived).rejects.toBe('experience_save_base_missing');
    expect(f.backend.calls.map((c) => c.command)).toEqual(['create_experience']);
  });
});

describe('records from elsewhere', () => {
  it('a replaced record of the selected experience reopens it and leaves its rooms when archived', async () => {
    const f = fixture();
    f.store.selectedExperienceId = ID;
    f.store.rooms = { r1: { archived: false, experience_ids: [ID] } };
    f.edit((c) => (c.name = 'Local edit'));
    f.p.applyReplacedExperienceRecord(record(ID, content({ name: 'Cloud', archived: true }), 'h5'));
    expect(f.store.workflow_state?.experienceId).toBe(ID);
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    await settle();
    expect(f.deps.updateRoom).toHaveBeenCalledWith('r1', { archived: false, experience_ids: [] }, '1:u1:l1');
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toEqual([]);
  });

  it('a local version kept in a review becomes the base', async () => {
    const f = fixture();
    f.edit((c) => (c.name = 'Mine'));
    f.p.applyContinuedLocalExperience({ experience_id: ID, local: { content_modified_at: 'kept' }, sync: { content_hash: 'k1' } });
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    expect(f.store.experienceMetadata[ID]).toEqual({ content_modified_at: 'kept' });
    f.edit((c) => (c.name = 'Mine again'));
    await f.p.flushExperience(ID);
    expect(f.backend.calls[0].args).toMatchObject({ expectedContentHash: 'k1', patch: { name: 'Mine again' } });
  });

  it('a reset forgets every timer and status', async () => {
    const f = fixture();
    f.edit((c) => (c.name = 'Crypt'));
    f.p.resetExperiencePersistence();
    expect(f.p.experienceSaveStatus(ID).kind).toBe('clean');
    await vi.advanceTimersByTimeAsync(MINUTES_5);
    expect(f.backend.calls).toEqual([]);
  });
});

describe('the content patch', () => {
  const base = persistedCopy(content({ label: 'Old' }));
  it.each([
    ['nothing', {}, {}],
    ['the name', { name: 'N' }, { name: 'N' }],
    ['the start message', { start_message: 'S' }, { startMessage: 'S' }],
    ['the archived flag', { archived: true }, { archived: true }],
    ['the edges', { edges: [] }, { edges: [] }],
    ['a new label', { label: 'New' }, { labelChanged: true, label: 'New' }],
    ['no label', { label: null }, { labelChanged: true, label: null }],
    ['only the view', { viewport: { x: 9, y: 9, zoom: 2 }, initialized: false }, {}]
  ] as const)('%s', (_, change, patch) => {
    expect(buildContentPatch(base, persistedCopy({ ...base, ...change }))).toEqual(patch);
  });

  it('carries the whole node list when one node changed', () => {
    const next = persistedCopy(base);
    (next.nodes![1] as any).data.duration = 9;
    expect(buildContentPatch(base, next)).toEqual({ nodes: next.nodes });
  });
});

describe('the name of a copy', () => {
  const long = 'x'.repeat(98);
  it.each([
    ['Vault', [], 'Vault - copy'],
    ['Vault', ['Vault - copy'], 'Vault - copy (1)'],
    ['Vault', ['Vault - copy', 'Vault - copy (1)'], 'Vault - copy (2)'],
    ['Vault - copy', [], 'Vault - copy'],
    ['Vault - copy (4)', ['Vault - copy'], 'Vault - copy (1)'],
    ['Vault - copy - copy', [], 'Vault - copy - copy'],
    [long, [], `${'x'.repeat(93)} - copy`],
    [`${'a'.repeat(92)} ${'b'.repeat(7)}`, [], `${'a'.repeat(92)} - copy`],
    [long, [`${'x'.repeat(93)} - copy`], `${'x'.repeat(89)} - copy (1)`]
  ])('%s with %j taken gives %s', (name, taken, expected) => {
    const result = copyExperienceName(name, taken);
    expect(result).toBe(expected);
    expect(result.length).toBeLessThanOrEqual(100);
  });

  it('copies the selected experience with its open workflow and an end step, named apart from live ones', () => {
    const f = fixture();
    f.p.applyLoadedExperienceRecords({
      [ID]: record(ID, content()),
      [OTHER]: record(OTHER, content({ name: 'Vault - copy', archived: true }))
    });
    f.store.selectedExperienceId = ID;
    f.store.workflow_state = { experienceId: ID, nodes: [content().nodes![0]], edges: [], viewport: { x: 0, y: 0, zoom: 1 }, initialized: true };
    const copy = f.p.copyContentOf(ID)!;
    expect(copy.name).toBe('Vault - copy');
    expect(copy.nodes!.map((n: any) => n.type)).toEqual(['start', 'end_step']);
    expect(copy.edges).toEqual([]);
  });
});
