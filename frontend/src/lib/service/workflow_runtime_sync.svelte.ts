// Pulls the back end's run statuses into the store; coalesced, and beaten by run events
// that arrive while a pull is on its way.
import { invoke } from './bridge';
import { coalesce } from './coalesce';
import { readWorkflowRuntimes } from './contract/readers';
import { create_logger } from './logger';
import { app_store, type WorkflowRuntime } from './state.svelte';

const log = create_logger('workflow_runtime_sync.svelte');

const minimumTimerRevision = new Map<string, number>();

export function raiseTimerPreviewMinimumRevision(experienceId: string, runId: string, revision: number): void {
  const key = `${experienceId}:${runId}`;
  if (revision > (minimumTimerRevision.get(key) ?? -Infinity)) minimumTimerRevision.set(key, revision);
}

interface TimerSnapshotLike {
  revision?: number;
  sampledAtMs?: number;
}

// Older by revision, or sampled earlier at the same revision.
function isOlder(candidate: TimerSnapshotLike, held: TimerSnapshotLike | undefined): boolean {
  if (!held) return false;
  const a = candidate.revision ?? 0;
  const b = held.revision ?? 0;
  if (a !== b) return a < b;
  return (candidate.sampledAtMs ?? 0) < (held.sampledAtMs ?? 0);
}

// The console's clock minus this page's, from the last answer: sampledAtMs against the
// midpoint of the call's request and answer times.
export const consoleClock = { offsetMs: 0 };
export const PREVIEW_HIDE_AFTER_MS = 3000;
const previewShownAt = new Map<string, number>();

// A preview no newer answer has refreshed within 3000 ms is hidden.
export function hideStaleTimerPreviews(nowMs: number): void {
  for (const [id, shownAt] of previewShownAt) {
    if (nowMs - shownAt >= PREVIEW_HIDE_AFTER_MS) {
      delete app_store.timerPreviews[id];
      previewShownAt.delete(id);
    }
  }
}

export function estimateClockOffset(statuses: WorkflowRuntime[], requestedAtMs: number, answeredAtMs: number): void {
  for (const status of statuses ?? []) {
    const sampled = (status?.timerSnapshot as TimerSnapshotLike | undefined)?.sampledAtMs;
    if (typeof sampled === 'number') {
      consoleClock.offsetMs = sampled - (requestedAtMs + answeredAtMs) / 2;
      return;
    }
  }
}

export function applyRuntimeStatuses(statuses: WorkflowRuntime[], answeredAtMs = Date.now()): void {
  const list = Array.isArray(statuses) ? statuses.filter((s) => s && typeof s.experienceId === 'string') : [];
  const listed = new Set(list.map((s) => s.experienceId));
  app_store.workflowRuntimes = list;
  for (const id of Object.keys(app_store.executingNodeIdsByExperience)) {
    if (!listed.has(id)) delete app_store.executingNodeIdsByExperience[id];
  }
  for (const id of Object.keys(app_store.repeatRemainingByExperience)) {
    if (!listed.has(id)) delete app_store.repeatRemainingByExperience[id];
  }
  for (const id of [...app_store.stoppingExperienceIds]) {
    if (!listed.has(id)) app_store.stoppingExperienceIds.delete(id);
  }
  for (const status of list) {
    if (status.state !== 'running') continue;
    delete app_store.experiencePreparations[status.experienceId];
    const minimum = minimumTimerRevision.get(`${status.experienceId}:${status.runId}`);
    const snapshot = status.timerSnapshot as TimerSnapshotLike | undefined;
    const held = app_store.timerPreviews[status.experienceId] as TimerSnapshotLike | undefined;
    if (snapshot && (minimum === undefined || (snapshot.revision ?? 0) >= minimum) && !isOlder(snapshot, held)) {
      app_store.timerPreviews[status.experienceId] = snapshot;
      previewShownAt.set(status.experienceId, answeredAtMs);
    }
    if (status.experienceId === app_store.selectedExperienceId && app_store.workflow_state) {
      app_store.workflow_state.loading = false;
    }
  }
}

// The pull, with the command call given so tests can stand in for the back end.
export function createRuntimeSync(fetchStatuses: () => Promise<WorkflowRuntime[]>) {
  let label = 'runtime';
  const pull = coalesce(async () => {
    const version = app_store.workflowRuntimeVersion;
    const source = label;
    try {
      const requestedAt = Date.now();
      const statuses = await fetchStatuses();
      const answeredAt = Date.now();
      if (app_store.workflowRuntimeVersion === version) {
        estimateClockOffset(statuses, requestedAt, answeredAt);
        applyRuntimeStatuses(statuses, answeredAt);
      }
    } catch (error) {
      log.error(`Failed to sync workflow runtime status from ${source}:`, error);
    }
  });
  return (source: string): Promise<void> => {
    label = source;
    return pull();
  };
}

export const requestRuntimeSync = createRuntimeSync(async () => readWorkflowRuntimes(await invoke('get_workflow_runtime_statuses')));
