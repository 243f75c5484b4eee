// Starting, stopping and jumping runs from the console: the start flow locks the run's
// devices, starts it, and gives the locks back when the start fails after the lock.
import { invoke as bridgeInvoke } from '../service/bridge';
import { app_store, type WorkflowRuntime } from '../service/state.svelte';
import { requestRuntimeSync } from '../service/workflow_runtime_sync.svelte';
import { confirmDialog } from '../shell/dialogs.svelte';
import { toastError } from '../shell/toast_store.svelte';

export interface RunControlDeps {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  confirm: (title: string, message: string) => Promise<boolean>;
  notifyError: (message: string) => void;
  sync: (reason: string) => Promise<void> | void;
}

const defaultDeps: RunControlDeps = {
  invoke: (command, args) => bridgeInvoke(command, args),
  confirm: (title, message) => confirmDialog(title, '?', false, message),
  notifyError: (message) => void toastError(message),
  sync: (reason) => requestRuntimeSync(reason)
};

export const ALREADY_ACTIVE = 'This experience is already preparing or running.';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function runtimeOf(experienceId: string): WorkflowRuntime | undefined {
  return app_store.workflowRuntimes.find((r) => r.experienceId === experienceId);
}

export interface StartRequest {
  experienceId: string;
  nodes: unknown[];
  edges: unknown[];
  sourceDeviceId?: string | null;
}

// Resolves with the run id, or rejects with the text the operator is shown.
export async function startExperienceRun(request: StartRequest, deps: RunControlDeps = defaultDeps): Promise<string> {
  const { experienceId, nodes, edges } = request;
  const sourceDeviceId = request.sourceDeviceId ?? null;
  if (app_store.startingExperienceIds.has(experienceId) || runtimeOf(experienceId)) throw new Error(ALREADY_ACTIVE);
  app_store.startingExperienceIds.add(experienceId);
  app_store.experiencePreparations[experienceId] = {
    runId: '',
    stage: 'waiting_for_locks',
    percentage: 0,
    fileIndex: 0,
    totalFiles: 0,
    sourceDeviceId
  };
  let runId: string | null = null;
  try {
    runId = await deps.invoke<string>('lock_experience_devices', { experienceId, sourceDeviceId, nodes, edges });
    app_store.workflowRuntimes = [
      ...app_store.workflowRuntimes.filter((r) => r.experienceId !== experienceId),
      { experienceId, runId, state: 'preparing', sourceDeviceId }
    ];
    app_store.experiencePreparations[experienceId] = {
      ...app_store.experiencePreparations[experienceId],
      runId,
      stage: 'starting'
    };
    await deps.invoke('start_workflow', { nodes, edges, experienceId, runId });
    return runId;
  } catch (error) {
    delete app_store.experiencePreparations[experienceId];
    if (runId !== null) {
      try {
        await deps.invoke('unlock_experience_devices', { experienceId, runId });
      } catch (unlockError) {
        deps.notifyError(`Failed to release devices: ${message(unlockError)}`);
      }
    }
    throw new Error(message(error));
  } finally {
    app_store.startingExperienceIds.delete(experienceId);
    app_store.workflowRuntimeVersion += 1;
    void deps.sync('start');
  }
}

// True when the stop was requested (or was already under way).
export async function stopExperienceRun(status: WorkflowRuntime, deps: RunControlDeps = defaultDeps): Promise<boolean> {
  if (status.state !== 'running' || app_store.stoppingExperienceIds.has(status.experienceId)) return false;
  let stopped = false;
  try {
    stopped = await deps.invoke<boolean>('stop_workflow', {
      expectedRunId: status.runId,
      expectedExperienceId: status.experienceId
    });
  } catch (error) {
    deps.notifyError(message(error));
  }
  if (stopped) {
    app_store.stoppingExperienceIds.add(status.experienceId);
    delete app_store.timerPreviews[status.experienceId];
    app_store.workflowRuntimeVersion += 1;
  }
  void deps.sync('stop');
  return stopped;
}

// Asks first; false when the operator declined or the jump failed (the failure is shown).
export async function jumpToStep(
  stepId: string,
  status: WorkflowRuntime,
  deps: RunControlDeps = defaultDeps
): Promise<boolean> {
  if (status.state !== 'running') return false;
  if (!(await deps.confirm('Confirm Jump', 'Jump to this step?'))) return false;
  try {
    await deps.invoke('jump_to_step', { stepId, expectedRunId: status.runId, expectedExperienceId: status.experienceId });
    return true;
  } catch (error) {
    deps.notifyError(message(error));
    return false;
  }
}
