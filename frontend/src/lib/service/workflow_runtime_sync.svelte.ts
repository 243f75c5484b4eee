// Pulls the back end's run statuses into the store; coalesced, and beaten by run events
// that arrive while a pull is on its way.
import { invoke } from './bridge';
import { coalesce } from './coalesce';
import { create_logger } from './logger';
import { app_store, type WorkflowRuntime } from './state.svelte';

const log = create_logger('workflow_runtime_sync.svelte');

const minimumTimerRevision = new Map<string, number>();

export function raiseTimerPreviewMinimumRevision(experienceId: string, runId: string, revision: number): void {
  const key = `${experienceId}:${runId}`;
  if (revision > (minimumTimerRevision.get(key) ?? -Infinity)) minimumTimerRevision.set(key, revision);
}

export function applyRuntimeStatuses(statuses: WorkflowRuntime[]): void {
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
    const snapshot = status.timerSnapshot as { revision?: number } | undefined;
    if (snapshot && (minimum === undefined || (snapshot.revision ?? 0) >= minimum)) {
      app_store.timerPreviews[status.experienceId] = snapshot;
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
      const statuses = await fetchStatuses();
      if (app_store.workflowRuntimeVersion === version) applyRuntimeStatuses(statuses);
    } catch (error) {
      log.error(`Failed to sync workflow runtime status from ${source}:`, error);
    }
  });
  return (source: string): Promise<void> => {
    label = source;
    return pull();
  };
}

export const requestRuntimeSync = createRuntimeSync(() => invoke<WorkflowRuntime[]>('get_workflow_runtime_statuses'));
