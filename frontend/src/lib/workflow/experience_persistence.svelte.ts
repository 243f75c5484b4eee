// Keeps the experiences the editor shows and the experience store in step: it knows what was
// last stored (the saved base), decides when and with which reason to save, chains the saves of
// one experience, retries timed saves and shows a save status. Every answer is checked against
// the module's generation (a new account scope) and, where it touches what the operator sees,
// against the experience's edit version, so a late answer never overwrites newer work.
import { v4 as uuidv4 } from 'uuid';
import { onScopeReset } from '../auth/auth.svelte';
import { scopeKey } from '../auth/auth_state.svelte';
import { invoke } from '../service/bridge';
import { create_logger } from '../service/logger';
import { settings } from '../service/settings_persistence';
import { app_store, type OpenWorkflow } from '../service/state.svelte';
import { toastWarning } from '../shell/toast_store.svelte';
import { normalizeWorkflowNode, withEndStep, defaultWorkflow } from './graph';
import { isPlainObject } from './nodeData';
import { readExperienceRecord, readSaveAnswer, type ExperienceLocalStatus } from '../service/editor_payloads';
import type { Invoke } from '$lib/service/commands';
import type {
  ExperienceContent,
  ExperienceRecord,
  ExperienceViewport,
  LocalExperienceSummary,
  SyncMetadata
} from '$lib/service/contract/answers';
export type { ExperienceContent, ExperienceViewport, LocalExperienceSummary, SyncMetadata } from '$lib/service/contract/answers';

export const SAVE_DELAY_MS = 300_000;
export const RETRY_DELAYS_MS = [2000, 4000, 8000, 15000, 30000, 60000] as const;
export const MAX_NAME_LENGTH = 100;

export type SaveReason = 'timed_meaningful' | 'timed_view' | 'editor_exit' | 'archive' | 'restore';

export type SaveStatus =
  | { kind: 'clean'; dueAt: null }
  | { kind: 'saving'; dueAt: null }
  | { kind: 'unsaved_meaningful'; dueAt: number | null }
  | { kind: 'layout_changed'; dueAt: null };

const CLEAN: SaveStatus = { kind: 'clean', dueAt: null };

// The copy of the open workflow that the shell takes on every change.
export interface WorkflowCopy {
  nodes: unknown[];
  edges: unknown[];
  viewport: ExperienceViewport | null;
  initialized: boolean;
}

export const PERSISTENCE_WARNINGS: Record<string, string> = {
  timed_save: 'Experience changes could not be saved. They will be retried.',
  leave_editor: 'Recent changes could not be saved before leaving the editor and may be lost.',
  switch_experience: 'Recent changes could not be saved before switching experiences and may be lost.',
  switch_account: 'Recent changes could not be saved before switching accounts and may be lost.',
  logout: 'Recent changes could not be saved before logging out and may be lost.',
  close_application: 'Recent changes could not be saved before closing the application and may be lost.',
  archive_cleanup: 'The archived experience could not be removed from its room.'
};

// --- content forms -------------------------------------------------------------------------------

type Dict = Record<string, unknown>;

// A plain deep copy, as JSON would carry it (members holding undefined are left out).
function plain(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : plain(v)));
  if (isPlainObject(value)) {
    const out: Dict = {};
    for (const key of Object.keys(value)) {
      const v = value[key];
      if (v !== undefined) out[key] = plain(v);
    }
    return out;
  }
  return value;
}

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => deepEqual(v, b[i]));
  }
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const ka = Object.keys(a).sort();
  const kb = Object.keys(b).sort();
  if (ka.length !== kb.length || ka.some((k, i) => k !== kb[i])) return false;
  return ka.every((k) => deepEqual(a[k], b[k]));
}

function persistedNode(node: unknown): unknown {
  if (!isPlainObject(node)) return node;
  const { measured: _m, selected: _s, dragging: _d, ...rest } = node;
  const data = isPlainObject(rest.data) ? { ...rest.data } : {};
  delete data.executing;
  return normalizeWorkflowNode({ ...rest, data });
}

function persistedEdge(edge: unknown): unknown {
  if (!isPlainObject(edge)) return edge;
  const { selected: _s, ...rest } = edge;
  return rest;
}

// The content without the canvas's transient members, nodes in canonical form.
export function persistedCopy(content: unknown): ExperienceContent {
  const copy = (isPlainObject(content) ? plain(content) : {}) as ExperienceContent;
  copy.nodes = Array.isArray(copy.nodes) ? copy.nodes.map(persistedNode) : [];
  copy.edges = Array.isArray(copy.edges) ? copy.edges.map(persistedEdge) : [];
  if (isPlainObject(copy.viewport)) copy.viewport = { ...copy.viewport };
  return copy;
}

// Two contents are compared in this form, so what the editor fills in or renames is no change.
export function normalizeExperienceContent(content: unknown): ExperienceContent {
  return persistedCopy(content);
}

// The content as the store keeps it: no view.
function shareableForm(content: ExperienceContent): ExperienceContent {
  return { ...content, initialized: false, viewport: { x: 0, y: 0, zoom: 1 } };
}

// What a timed save is for: everything but the view and where the nodes stand.
function meaningfulForm(content: ExperienceContent): ExperienceContent {
  const shareable = shareableForm(content);
  shareable.nodes = (content.nodes ?? []).map((node) => {
    if (!isPlainObject(node)) return node;
    const { position: _p, ...rest } = node;
    return rest;
  });
  return shareable;
}

export interface ExperienceChange {
  shareable: boolean;
  meaningful: boolean;
  layoutOnly: boolean;
  view: boolean;
}

// Both sides are persisted copies.
export function classifyExperienceChange(base: ExperienceContent, content: ExperienceContent): ExperienceChange {
  const shareable = !deepEqual(shareableForm(base), shareableForm(content));
  const meaningful = shareable && !deepEqual(meaningfulForm(base), meaningfulForm(content));
  const view = (base.initialized === true) !== (content.initialized === true) || !deepEqual(base.viewport, content.viewport);
  return { shareable, meaningful, layoutOnly: shareable && !meaningful, view };
}

// Only what differs; the view travels beside the patch.
export function buildContentPatch(base: ExperienceContent, copy: ExperienceContent): Dict {
  const patch: Dict = {};
  if (base.name !== copy.name) patch.name = copy.name;
  if (base.start_message !== copy.start_message) patch.startMessage = copy.start_message;
  if (base.archived !== copy.archived) patch.archived = copy.archived;
  if (!deepEqual(base.nodes, copy.nodes)) patch.nodes = copy.nodes;
  if (!deepEqual(base.edges, copy.edges)) patch.edges = copy.edges;
  if ((base.label ?? null) !== (copy.label ?? null)) {
    patch.labelChanged = true;
    patch.label = copy.label ?? null;
  }
  return patch;
}

export function contentFromWorkflow(content: ExperienceContent, workflow: WorkflowCopy): ExperienceContent {
  return persistedCopy({
    ...content,
    initialized: workflow.initialized === true,
    viewport: workflow.viewport ?? content.viewport,
    nodes: workflow.nodes.map((node) => (isPlainObject(node) ? { ...node, data: plain(node.data ?? {}) } : node)),
    edges: [...workflow.edges]
  });
}

export function copyWorkflow(workflow: OpenWorkflow): WorkflowCopy {
  const snapshot = $state.snapshot(workflow) as OpenWorkflow;
  return {
    nodes: (snapshot.nodes ?? []).map((node) => {
      const n = node as { data?: Dict };
      return { ...n, data: { ...(n.data ?? {}) } };
    }),
    edges: [...(snapshot.edges ?? [])],
    viewport: snapshot.viewport ? { ...snapshot.viewport } : null,
    initialized: snapshot.initialized === true
  };
}

// The open workflow of a content, as the editor takes it when an experience is selected.
export function workflowFromContent(experienceId: string, content: ExperienceContent): OpenWorkflow {
  const copy = plain(content) as ExperienceContent;
  return {
    experienceId,
    nodes: copy.nodes ?? [],
    edges: copy.edges ?? [],
    viewport: copy.viewport ?? { x: 0, y: 0, zoom: 1 },
    initialized: copy.initialized === true
  };
}

const COPY_SUFFIX = / - copy(?: \(\d+\))?$/;

// The first free name of the form "<name> - copy", "<name> - copy (1)", ... within the limit.
export function copyExperienceName(name: string, takenNames: Iterable<string>): string {
  const taken = new Set(takenNames);
  const stem = Array.from(name.replace(COPY_SUFFIX, ''));
  for (let n = 0; ; n++) {
    const suffix = n === 0 ? ' - copy' : ` - copy (${n})`;
    const room = Math.max(0, MAX_NAME_LENGTH - Array.from(suffix).length);
    const candidate = stem.slice(0, room).join('').trimEnd() + suffix;
    if (!taken.has(candidate)) return candidate;
  }
}

export function newExperienceContent(): ExperienceContent {
  const workflow = defaultWorkflow();
  return {
    name: 'Unnamed Experience',
    start_message: 'The Experience Has Begun',
    initialized: false,
    archived: false,
    viewport: workflow.viewport,
    nodes: workflow.nodes,
    edges: workflow.edges,
    label: null
  };
}

// --- the persistence layer -----------------------------------------------------------------------

export interface PersistenceStore {
  experiences: Record<string, ExperienceContent>;
  experienceMetadata: Record<string, unknown>;
  experienceLocalStatuses: Record<string, unknown>;
  rooms: Record<string, unknown>;
  selectedExperienceId: string | null;
  workflow_state: OpenWorkflow | null;
}

export interface PersistenceDeps {
  store: PersistenceStore;
  invoke: Invoke;
  scopeKey: () => string | null;
  updateRoom: (uuid: string, room: unknown, key: string | null) => Promise<unknown>;
  toastWarning: (message: string, context: string) => void;
  logError: (message: string, error: unknown) => void;
  randomId: () => string;
  now: () => number;
  copyWorkflow: (workflow: OpenWorkflow) => WorkflowCopy;
}

interface Timers {
  meaningfulDueAt: number | null;
  viewDueAt: number | null;
  meaningfulHandle?: ReturnType<typeof setTimeout>;
  viewHandle?: ReturnType<typeof setTimeout>;
}

type TimerKind = 'meaningful' | 'view';
type TimedReason = 'timed_meaningful' | 'timed_view';

const timerKind = (reason: TimedReason): TimerKind => (reason === 'timed_view' ? 'view' : 'meaningful');

function contentNeeded(reason: SaveReason, change: ExperienceChange): boolean {
  switch (reason) {
    case 'editor_exit':
      return change.shareable;
    case 'timed_meaningful':
      return change.meaningful;
    case 'archive':
    case 'restore':
      return true;
    case 'timed_view':
      return false;
  }
}

export function createExperiencePersistence(deps: PersistenceDeps) {
  const { store } = deps;
  const bases = new Map<string, ExperienceContent>();
  // What the store last answered for each experience: its local metadata and sync state.
  const stored = new Map<string, { local: Record<string, unknown>; sync: SyncMetadata }>();
  const versions = new Map<string, number>();
  const timers = new Map<string, Timers>();
  const chains = new Map<string, Promise<void>>();
  const failures = new Map<string, { count: number; warned: boolean }>();
  const saveState: Record<string, SaveStatus> = $state({});
  let generation = 0;

  const version = (id: string) => versions.get(id) ?? 0;
  const bump = (id: string) => {
    const next = version(id) + 1;
    versions.set(id, next);
    return next;
  };
  const shown = (id: string): ExperienceContent | null => store.experiences[id] ?? null;

  function warnPersistenceFailure(context: string, error: unknown): void {
    deps.logError(`Experience persistence failed during ${context}:`, error);
    deps.toastWarning(PERSISTENCE_WARNINGS[context] ?? 'Recent changes could not be saved and may be lost.', context);
  }

  function cancelTimer(id: string, kind: TimerKind): void {
    const t = timers.get(id);
    if (!t) return;
    if (kind === 'meaningful') {
      clearTimeout(t.meaningfulHandle);
      t.meaningfulHandle = undefined;
      t.meaningfulDueAt = null;
    } else {
      clearTimeout(t.viewHandle);
      t.viewHandle = undefined;
      t.viewDueAt = null;
    }
    if (t.meaningfulDueAt === null && t.viewDueAt === null) timers.delete(id);
  }

  function cancelTimers(id: string): void {
    cancelTimer(id, 'meaningful');
    cancelTimer(id, 'view');
  }

  // A scheduled save keeps its due time unless `replace` asks for the new delay.
  function scheduleTimer(id: string, kind: TimerKind, delay: number, replace = false): void {
    let t = timers.get(id);
    const due = kind === 'meaningful' ? t?.meaningfulDueAt : t?.viewDueAt;
    if (due !== null && due !== undefined && !replace) return;
    if (replace) cancelTimer(id, kind);
    t = timers.get(id) ?? { meaningfulDueAt: null, viewDueAt: null };
    timers.set(id, t);
    const reason: TimedReason = kind === 'meaningful' ? 'timed_meaningful' : 'timed_view';
    const handle = setTimeout(() => void runTimedSave(id, reason), delay);
    if (kind === 'meaningful') {
      t.meaningfulDueAt = deps.now() + delay;
      t.meaningfulHandle = handle;
    } else {
      t.viewDueAt = deps.now() + delay;
      t.viewHandle = handle;
    }
  }

  function refreshStatus(id: string, change: ExperienceChange | null): void {
    if (change?.meaningful) {
      saveState[id] = { kind: 'unsaved_meaningful', dueAt: timers.get(id)?.meaningfulDueAt ?? null };
    } else if (change?.layoutOnly) {
      saveState[id] = { kind: 'layout_changed', dueAt: null };
    } else {
      delete saveState[id];
    }
  }

  function rescheduleExperienceSaves(id: string): void {
    const base = bases.get(id);
    const content = shown(id);
    if (!base || !content) {
      cancelTimers(id);
      refreshStatus(id, null);
      return;
    }
    const change = classifyExperienceChange(base, persistedCopy(content));
    if (change.meaningful) scheduleTimer(id, 'meaningful', SAVE_DELAY_MS);
    else cancelTimer(id, 'meaningful');
    if (change.view) scheduleTimer(id, 'view', SAVE_DELAY_MS);
    else cancelTimer(id, 'view');
    refreshStatus(id, change);
  }

  async function saveExperienceNow(
    id: string,
    copy: ExperienceContent,
    reason: SaveReason,
    editVersion: number,
    gen: number
  ): Promise<void> {
    if (gen !== generation) return;
    const base = bases.get(id);
    const sync = stored.get(id)?.sync;
    if (!base || !sync) throw 'experience_save_base_missing';
    const change = classifyExperienceChange(base, copy);
    const withContent = contentNeeded(reason, change);
    if (!withContent && !change.view) return;
    saveState[id] = { kind: 'saving', dueAt: null };
    const view = { initialized: copy.initialized === true, viewport: copy.viewport ?? { x: 0, y: 0, zoom: 1 } };
    let summary: LocalExperienceSummary | null = null;
    if (withContent) {
      summary = readSaveAnswer(
        await deps.invoke('save_experience', {
          experienceId: id,
          expectedContentHash: sync.content_hash,
          patch: buildContentPatch(base, copy),
          reason,
          ...view
        })
      );
    } else {
      await deps.invoke('save_experience_view', { experienceId: id, ...view });
    }
    if (gen !== generation) return;
    const next: ExperienceContent = { ...base, ...view };
    if (summary) {
      Object.assign(next, {
        name: copy.name,
        start_message: copy.start_message,
        archived: copy.archived,
        nodes: copy.nodes,
        edges: copy.edges,
        label: copy.label ?? null
      });
      stored.set(id, { local: summary.local, sync: summary.sync });
      if (version(id) === editVersion) store.experienceMetadata[id] = summary.local;
    }
    bases.set(id, next);
  }

  function queueExperienceSave(id: string, reason: SaveReason): Promise<void> {
    const copy = persistedCopy(shown(id) ?? {});
    const editVersion = version(id);
    const gen = generation;
    if (reason === 'timed_view') cancelTimer(id, 'view');
    else cancelTimers(id);
    const previous = chains.get(id) ?? Promise.resolve();
    const run = previous.catch(() => {}).then(() => saveExperienceNow(id, copy, reason, editVersion, gen));
    chains.set(id, run);
    const settle = () => {
      if (chains.get(id) === run) chains.delete(id);
      if (gen === generation) rescheduleExperienceSaves(id);
    };
    run.then(settle, settle);
    return run;
  }

  async function runTimedSave(id: string, reason: TimedReason): Promise<void> {
    const gen = generation;
    try {
      await queueExperienceSave(id, reason);
      if (gen === generation) failures.delete(id);
    } catch (error) {
      if (gen !== generation) return;
      const failure = failures.get(id) ?? { count: 0, warned: false };
      failure.count += 1;
      failures.set(id, failure);
      const delay = RETRY_DELAYS_MS[Math.min(failure.count, RETRY_DELAYS_MS.length) - 1];
      scheduleTimer(id, timerKind(reason), delay, true);
      const base = bases.get(id);
      const content = shown(id);
      refreshStatus(id, base && content ? classifyExperienceChange(base, persistedCopy(content)) : null);
      if (!failure.warned) {
        failure.warned = true;
        warnPersistenceFailure('timed_save', error);
      } else {
        deps.logError('Failed to save experience data:', error);
      }
    }
  }

  async function whenIdle(id: string): Promise<void> {
    for (let chain = chains.get(id); chain; chain = chains.get(id)) await chain.catch(() => {});
  }

  // The open workflow becomes the content of the selected experience when it differs.
  function foldOpenWorkflow(id: string): void {
    const workflow = store.workflow_state;
    if (store.selectedExperienceId !== id || !workflow) return;
    if (workflow.experienceId !== undefined && workflow.experienceId !== id) return;
    const content = shown(id);
    if (!content) return;
    const folded = contentFromWorkflow(content, deps.copyWorkflow(workflow));
    if (deepEqual(persistedCopy(content), folded)) return;
    store.experiences[id] = folded;
    bump(id);
  }

  async function flushExperience(id: string): Promise<void> {
    foldOpenWorkflow(id);
    try {
      await queueExperienceSave(id, 'editor_exit');
    } finally {
      await whenIdle(id);
    }
  }

  async function flushAllExperiences(): Promise<void> {
    const ids = new Set<string>([...timers.keys(), ...chains.keys()]);
    const selected = store.selectedExperienceId;
    if (selected && shown(selected)) ids.add(selected);
    for (const [id, base] of bases) {
      const content = shown(id);
      if (!content) continue;
      const change = classifyExperienceChange(base, persistedCopy(content));
      if (change.shareable || change.view) ids.add(id);
    }
    // Every flush runs to its end, so a close waits for all of them.
    const results = await Promise.allSettled([...ids].map((id) => flushExperience(id)));
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) throw failed.reason;
  }

  function processOverdueExperienceSaves(): void {
    const now = deps.now();
    for (const [id, t] of [...timers]) {
      if (t.meaningfulDueAt !== null && t.meaningfulDueAt <= now) void runTimedSave(id, 'timed_meaningful');
      else if (t.viewDueAt !== null && t.viewDueAt <= now) void runTimedSave(id, 'timed_view');
    }
  }

  function scheduleExperienceSave(id: string, content: ExperienceContent): void {
    store.experiences[id] = persistedCopy(content);
    bump(id);
    rescheduleExperienceSaves(id);
  }

  async function flushWorkflowBeforeStart(id: string, workflow: WorkflowCopy): Promise<void> {
    const content = shown(id);
    if (content) scheduleExperienceSave(id, contentFromWorkflow(content, workflow));
    await flushExperience(id);
  }

  async function removeArchivedExperienceFromRooms(id: string): Promise<void> {
    const key = deps.scopeKey();
    for (const [roomId, value] of Object.entries(store.rooms)) {
      if (!isPlainObject(value) || value.archived === true) continue;
      const ids = Array.isArray(value.experience_ids) ? value.experience_ids : [];
      if (!ids.includes(id)) continue;
      const room = { ...(plain(value) as Dict), experience_ids: ids.filter((e) => e !== id) };
      store.rooms[roomId] = room;
      try {
        await deps.updateRoom(roomId, room, key);
      } catch (error) {
        if (deps.scopeKey() === key) warnPersistenceFailure('archive_cleanup', error);
      }
    }
  }

  async function cleanupArchivedExperienceRooms(): Promise<void> {
    const key = deps.scopeKey();
    for (const id of Object.keys(store.experiences)) {
      if (deps.scopeKey() !== key) return;
      if (shown(id)?.archived === true) await removeArchivedExperienceFromRooms(id);
    }
  }

  async function updateExperience(id: string, content: ExperienceContent, reason: SaveReason = 'timed_meaningful'): Promise<void> {
    const next = persistedCopy(content);
    const labelChanged = (shown(id)?.label ?? null) !== (next.label ?? null);
    const atOnce = reason === 'archive' || reason === 'restore';
    store.experiences[id] = next;
    const editVersion = bump(id);
    if (!labelChanged && !atOnce) {
      rescheduleExperienceSaves(id);
      return;
    }
    const gen = generation;
    try {
      await queueExperienceSave(id, reason);
    } catch (error) {
      if (atOnce && gen === generation && version(id) === editVersion) {
        const base = bases.get(id);
        if (base) store.experiences[id] = persistedCopy(base);
        if (stored.has(id)) store.experienceMetadata[id] = stored.get(id)!.local;
        rescheduleExperienceSaves(id);
      }
      throw error;
    }
    if (reason === 'archive' && gen === generation) await removeArchivedExperienceFromRooms(id);
  }

  async function createExperience(
    content: ExperienceContent,
    options: { experienceId?: string; select?: boolean } = {}
  ): Promise<ExperienceRecord> {
    const id = options.experienceId ?? deps.randomId();
    const select = options.select ?? true;
    const copy = persistedCopy(content);
    const gen = generation;
    const previousSelection = store.selectedExperienceId;
    const previousWorkflow = store.workflow_state;
    store.experiences[id] = copy;
    const editVersion = bump(id);
    if (select) {
      store.selectedExperienceId = id;
      store.workflow_state = workflowFromContent(id, copy);
    }
    const created = (async () => {
      let record: ExperienceRecord;
      try {
        record = readExperienceRecord(await deps.invoke('create_experience', { experienceId: id, content: copy }));
      } catch (error) {
        if (gen === generation && version(id) === editVersion) {
          delete store.experiences[id];
          delete store.experienceMetadata[id];
          if (select && store.selectedExperienceId === id) {
            store.selectedExperienceId = previousSelection;
            store.workflow_state = previousWorkflow;
          }
        }
        throw error;
      }
      if (gen === generation) {
        bases.set(id, persistedCopy(record.content));
        stored.set(id, { local: record.local, sync: record.sync });
        cancelTimers(id);
        failures.delete(id);
        if (version(id) === editVersion) {
          store.experiences[id] = persistedCopy(record.content);
          store.experienceMetadata[id] = record.local;
        }
        rescheduleExperienceSaves(id);
      }
      return record;
    })();
    // The editor shows the experience before the store answers: a save asked for meanwhile (its
    // deletion, leaving it) waits in its chain for the record, which is its base.
    const done = created.then(() => undefined);
    chains.set(id, done);
    const settle = () => {
      if (chains.get(id) === done) chains.delete(id);
    };
    done.then(settle, settle);
    return created;
  }

  // The record as base and stored metadata; the shown content is the caller's to place.
  function takeRecord(id: string, record: ExperienceRecord): ExperienceContent {
    bases.set(id, persistedCopy(record.content));
    stored.set(id, { local: record.local, sync: record.sync });
    return persistedCopy(record.content);
  }

  function resetExperiencePersistence(): void {
    generation += 1;
    for (const id of [...timers.keys()]) cancelTimers(id);
    bases.clear();
    stored.clear();
    versions.clear();
    chains.clear();
    failures.clear();
    for (const id of Object.keys(saveState)) delete saveState[id];
  }

  function applyLoadedExperienceRecords(records: Record<string, ExperienceRecord> | null | undefined): void {
    resetExperiencePersistence();
    const experiences: Record<string, ExperienceContent> = {};
    const metadata: Record<string, unknown> = {};
    for (const record of Object.values(records ?? {})) {
      const id = record.experience_id;
      experiences[id] = takeRecord(id, record);
      metadata[id] = record.local;
      versions.set(id, 0);
    }
    store.experiences = experiences;
    store.experienceMetadata = metadata;
  }

  // A first load that answers after its waiters were let go: whatever was created or edited
  // since (it has a local version) stays as shown, with its pending saves; the rest is added.
  function mergeLateExperienceRecords(records: Record<string, ExperienceRecord> | null | undefined): void {
    for (const record of Object.values(records ?? {})) {
      const id = record.experience_id;
      if (version(id) > 0 && shown(id)) {
        if (!bases.has(id) && !chains.has(id)) {
          takeRecord(id, record);
          rescheduleExperienceSaves(id);
        }
        continue;
      }
      store.experiences[id] = takeRecord(id, record);
      store.experienceMetadata[id] = record.local;
      versions.set(id, 0);
    }
  }

  function applyReplacedExperienceRecord(record: ExperienceRecord): void {
    const id = record.experience_id;
    if (id === '') return;
    cancelTimers(id);
    failures.delete(id);
    chains.delete(id);
    const content = takeRecord(id, record);
    store.experiences[id] = content;
    store.experienceMetadata[id] = record.local;
    bump(id);
    if (store.selectedExperienceId === id) store.workflow_state = workflowFromContent(id, content);
    refreshStatus(id, null);
    if (content.archived === true) void removeArchivedExperienceFromRooms(id);
  }

  function applyContinuedLocalExperience(result: LocalExperienceSummary): void {
    const id = result.experience_id;
    const content = shown(id);
    if (!content) return;
    bases.set(id, persistedCopy(content));
    stored.set(id, { local: result.local, sync: result.sync });
    store.experienceMetadata[id] = result.local;
    bump(id);
    rescheduleExperienceSaves(id);
  }

  // The status as the bridge checked it (`experience-local-status`).
  function applyExperienceLocalStatus(status: ExperienceLocalStatus): void {
    store.experienceLocalStatuses[status.experience_id] = status;
  }

  function experienceSaveStatus(id: string): SaveStatus {
    return saveState[id] ?? CLEAN;
  }

  // The content of a copy of an experience, with the open workflow folded in when it is selected.
  function copyContentOf(id: string): ExperienceContent | null {
    const content = shown(id);
    if (!content) return null;
    const workflow = store.selectedExperienceId === id ? store.workflow_state : null;
    const source = workflow ? contentFromWorkflow(content, deps.copyWorkflow(workflow)) : persistedCopy(content);
    const taken = Object.values(store.experiences)
      .filter((c) => c.archived !== true)
      .map((c) => c.name);
    return { ...source, name: copyExperienceName(source.name, taken), nodes: withEndStep(source.nodes) };
  }

  return {
    createExperience,
    updateExperience,
    scheduleExperienceSave,
    flushExperience,
    flushAllExperiences,
    processOverdueExperienceSaves,
    flushWorkflowBeforeStart,
    experienceSaveStatus,
    applyLoadedExperienceRecords,
    mergeLateExperienceRecords,
    applyReplacedExperienceRecord,
    applyContinuedLocalExperience,
    applyExperienceLocalStatus,
    cleanupArchivedExperienceRooms,
    resetExperiencePersistence,
    warnPersistenceFailure,
    copyContentOf,
    savedBase: (id: string) => bases.get(id),
    storedSync: (id: string) => stored.get(id)?.sync ?? null
  };
}

export type ExperiencePersistence = ReturnType<typeof createExperiencePersistence>;

const log = create_logger('experience_persistence.svelte');

const persistence = createExperiencePersistence({
  store: app_store,
  invoke: (command, ...args) => invoke(command, ...args),
  scopeKey: () => scopeKey(),
  updateRoom: (uuid, room, key) => settings.run('update_room', { uuid, room }, key),
  toastWarning: (message, context) =>
    toastWarning(message, { group: { key: `experience-persistence:${context}`, itemKey: context, summary: () => message } }),
  logError: (message, error) => log.error(message, error),
  randomId: () => uuidv4(),
  now: () => Date.now(),
  copyWorkflow
});

export const createExperience = persistence.createExperience;
export const updateExperience = persistence.updateExperience;
export const scheduleExperienceSave = persistence.scheduleExperienceSave;
export const flushExperience = persistence.flushExperience;
export const flushAllExperiences = persistence.flushAllExperiences;
export const processOverdueExperienceSaves = persistence.processOverdueExperienceSaves;
export const flushWorkflowBeforeStart = persistence.flushWorkflowBeforeStart;
export const experienceSaveStatus = persistence.experienceSaveStatus;
export const applyLoadedExperienceRecords = persistence.applyLoadedExperienceRecords;
export const mergeLateExperienceRecords = persistence.mergeLateExperienceRecords;
export const applyReplacedExperienceRecord = persistence.applyReplacedExperienceRecord;
export const applyContinuedLocalExperience = persistence.applyContinuedLocalExperience;
export const applyExperienceLocalStatus = persistence.applyExperienceLocalStatus;
export const cleanupArchivedExperienceRooms = persistence.cleanupArchivedExperienceRooms;
export const resetExperiencePersistence = persistence.resetExperiencePersistence;
onScopeReset(resetExperiencePersistence);
export const warnPersistenceFailure = persistence.warnPersistenceFailure;
export const copyExperienceContent = persistence.copyContentOf;
