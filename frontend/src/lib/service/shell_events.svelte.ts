// What the back end's events do to the stores, each behind its staleness guard.
import { SvelteSet } from 'svelte/reactivity';
import { auth_store, scopeKey } from '../auth/auth.svelte';
import { invokeJson } from './bridge';
import { applyCloudState, cloudScopeGeneration } from './cloud_state.svelte';
import { cancelConfirmDialog } from '../shell/dialogs.svelte';
import {
  applyExperienceLocalStatus,
  applyReplacedExperienceRecord,
  type ExperienceRecord
} from '../workflow/experience_persistence.svelte';
import {
  readBleBusy,
  readBluetoothAdapterState,
  readBluetoothDevices,
  readDeviceLifecycle,
  readDevicesSnapshot,
  readOfflineDevices
} from '../devices/device_payloads';
import { create_logger } from './logger';
import { rememberedDevices } from './remembered_devices';
import { app_store } from './state.svelte';
import { startExperienceRun } from '../runs/run_control.svelte';
import { toastError, toastInfo, toastSuccess, toastWarning, type ToastType } from '../shell/toast_store.svelte';
import { raiseTimerPreviewMinimumRevision, requestRuntimeSync } from './workflow_runtime_sync.svelte';

const log = create_logger('routes/+layout');

type Payload = Record<string, unknown>;

// A trimmed, non-empty text, else null.
export function readId(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

function asObject(payload: unknown): Payload {
  return payload !== null && typeof payload === 'object' ? (payload as Payload) : {};
}

// Run events may carry a bare experience id instead of an object.
function runIdentity(payload: unknown): { experienceId: string | null; runId: string | null; data: Payload } {
  if (typeof payload === 'string') return { experienceId: readId(payload), runId: null, data: {} };
  const data = asObject(payload);
  return { experienceId: readId(data.experienceId), runId: readId(data.runId), data };
}

export function stepIdOf(data: Payload): string | null {
  const id = readId(data.stepId) ?? readId(data.nodeId);
  if (id === null) return null;
  return id.endsWith('_wait') ? id.slice(0, -'_wait'.length) || null : id;
}

// null means "no limit"; undefined means "unreadable".
export function readRemainingCount(value: unknown): number | null | undefined {
  if (value === null) return null;
  if (typeof value === 'number' && Number.isFinite(value) && value >= 0) return Math.floor(value);
  if (typeof value === 'string' && /^\s*\d+\s*$/.test(value)) return Number.parseInt(value, 10);
  return undefined;
}

function runtimeOf(experienceId: string) {
  return app_store.workflowRuntimes.find((r) => r.experienceId === experienceId);
}

export function onDevicesUpdated(payload: unknown): void {
  const snapshot = readDevicesSnapshot(payload);
  const version = snapshot?.snapshotVersion;
  if (!snapshot || !(snapshot.snapshotVersion > app_store.lastDevicesSnapshotVersion)) {
    log.warn(
      `Ignoring stale devices-updated snapshot. incoming=${String(version)}, current=${app_store.lastDevicesSnapshotVersion}`
    );
    return;
  }
  app_store.lastDevicesSnapshotVersion = snapshot.snapshotVersion;
  app_store.devices = snapshot.devices;
}

export function onBluetoothDevicesUpdated(payload: unknown): void {
  app_store.bluetooth_devices = readBluetoothDevices(payload);
}

export function onBleOperationBusyChanged(payload: unknown): void {
  app_store.ble_operation_busy = readBleBusy(payload);
}

export function onBluetoothAdapterState(payload: unknown): void {
  const found = readBluetoothAdapterState(payload);
  if (found !== null) app_store.bluetooth_adapter_found = found;
}

const LIFECYCLE: Record<string, { type: ToastType; message: (n: string) => string; group: string; summary: (c: number) => string }> = {
  connected: {
    type: 'success',
    message: (n) => `Device '${n}' connected.`,
    group: 'device-connected',
    summary: (c) => `${c} devices connected.`
  },
  reconnected: {
    type: 'success',
    message: (n) => `Device '${n}' reconnected.`,
    group: 'device-connected',
    summary: (c) => `${c} devices connected.`
  },
  disconnected: {
    type: 'warning',
    message: (n) => `Device '${n}' disconnected.`,
    group: 'device-disconnected',
    summary: (c) => `${c} devices disconnected.`
  },
  reconnecting: {
    type: 'info',
    message: (n) => `Device '${n}' disconnected, attempting to reconnect.`,
    group: 'device-reconnecting',
    summary: (c) => `Attempting to reconnect ${c} devices.`
  },
  connectionFailed: {
    type: 'error',
    message: (n) => `Could not connect to device '${n}'.`,
    group: 'device-connection-failed',
    summary: (c) => `Could not connect to ${c} devices.`
  }
};

const TOASTS = { error: toastError, warning: toastWarning, success: toastSuccess, info: toastInfo };

export function onDeviceLifecycleNotify(payload: unknown): void {
  const notice = readDeviceLifecycle(payload);
  const entry = notice ? LIFECYCLE[notice.kind] : undefined;
  if (!notice || !entry) return;
  TOASTS[entry.type](entry.message(notice.displayName), {
    group: { key: entry.group, itemKey: notice.deviceId, summary: entry.summary }
  });
}

const notifyText = (payload: unknown) => (typeof payload === 'string' ? payload : JSON.stringify(payload));
export const onErrorNotify = (payload: unknown) => toastError(notifyText(payload));
export const onConnectNotify = (payload: unknown) => toastSuccess(notifyText(payload));
export const onInfoNotify = (payload: unknown) => toastInfo(notifyText(payload));

export function onAutoconnectUpdated(payload: unknown): void {
  if (auth_store.phase !== 'authenticated') return;
  const snapshot = rememberedDevices.receive(payload);
  if (snapshot) app_store.offline_devices = readOfflineDevices(snapshot.devices);
}

export function onCurrentNetworkUpdate(payload: unknown): void {
  app_store.current_network = payload ?? null;
}

export function onTimerStateChanged(payload: unknown): void {
  if (auth_store.phase !== 'authenticated') return;
  const { experienceId, runId, data } = runIdentity(payload);
  if (experienceId && runId) {
    const runtime = runtimeOf(experienceId);
    if (runtime && runtime.runId === runId && runtime.state === 'running' && typeof data.revision === 'number') {
      raiseTimerPreviewMinimumRevision(experienceId, runId, data.revision);
    }
  }
  void requestRuntimeSync('timer-state-changed');
}

// Remaining counts of the open workflow's repeat connections, as a new run starts them.
function freshRepeatCounts(edges: unknown[]): Record<string, number | null> {
  const counts: Record<string, number | null> = {};
  for (const raw of edges) {
    const edge = asObject(raw);
    const id = readId(edge.id);
    if (!id || (edge.type !== 'repeat' && edge.sourceHandle !== 'repeat')) continue;
    const data = asObject(edge.data);
    counts[id] = data.mode === 'number_of_times' ? (readRemainingCount(data.repeat_count) ?? 1) : null;
  }
  return counts;
}

export function onWorkflowStarted(payload: unknown): void {
  const { experienceId, runId, data } = runIdentity(payload);
  if (!experienceId || !runId) {
    log.warn(`Ignoring workflow-started event with missing identity. experience_id=${experienceId}, run_id=${runId}`);
    void requestRuntimeSync(`workflow-started-missing-identity:${runId ?? 'unknown-run'}`);
    return;
  }
  const sourceDeviceId = readId(data.sourceDeviceId);
  app_store.workflowRuntimeVersion += 1;
  delete app_store.timerPreviews[experienceId];
  delete app_store.experiencePreparations[experienceId];
  app_store.stoppingExperienceIds.delete(experienceId);
  app_store.workflowRuntimes = [
    ...app_store.workflowRuntimes.filter((r) => r.experienceId !== experienceId),
    { experienceId, runId, state: 'running', sourceDeviceId }
  ];
  app_store.executingNodeIdsByExperience[experienceId] = new SvelteSet();
  const workflow = app_store.workflow_state;
  if (workflow && app_store.selectedExperienceId === experienceId) {
    app_store.repeatRemainingByExperience[experienceId] = freshRepeatCounts(workflow.edges ?? []);
  }
  if (sourceDeviceId) {
    const device = asObject(app_store.devices[sourceDeviceId]);
    const experience = asObject(app_store.experiences[experienceId]);
    const content = asObject(experience.content);
    const deviceName = readId(device.display_name) ?? sourceDeviceId;
    const experienceName = readId(experience.name) ?? readId(content.name) ?? experienceId;
    toastSuccess(`${deviceName} started ${experienceName}.`);
  }
  void requestRuntimeSync(`workflow-started:${runId}`);
  if (workflow) workflow.loading = false;
}

export function onWorkflowStopped(payload: unknown): void {
  const { experienceId, runId } = runIdentity(payload);
  if (!experienceId || !runId) {
    log.warn(`Received workflow-stopped event without identity. experience_id=${experienceId}, run_id=${runId}`);
    void requestRuntimeSync('workflow-stopped-missing-identity');
    return;
  }
  const runtime = runtimeOf(experienceId);
  if (!runtime || runtime.runId !== runId) {
    log.warn(`Ignoring stale workflow-stopped event. experience_id=${experienceId}, incoming_run_id=${runId}`);
    void requestRuntimeSync(`workflow-stopped-stale:${runId}`);
    return;
  }
  app_store.workflowRuntimeVersion += 1;
  delete app_store.timerPreviews[experienceId];
  app_store.stoppingExperienceIds.delete(experienceId);
  app_store.workflowRuntimes = app_store.workflowRuntimes.filter(
    (r) => !(r.experienceId === experienceId && r.runId === runId)
  );
  cancelConfirmDialog({ kind: 'jump-to-step', experienceId });
  delete app_store.executingNodeIdsByExperience[experienceId];
  delete app_store.repeatRemainingByExperience[experienceId];
  void requestRuntimeSync(`workflow-stopped:${runId}`);
  if (app_store.workflow_state) app_store.workflow_state.loading = false;
}

// The experience id when the run event belongs to the current run, else null (warned).
function currentRun(event: string, experienceId: string | null, runId: string | null): string | null {
  if (!experienceId || !runId) return null;
  const runtime = runtimeOf(experienceId);
  if (!runtime || runtime.runId !== runId) {
    log.warn(`Ignoring stale ${event} event. experience_id=${experienceId}, incoming_run_id=${runId}`);
    return null;
  }
  return experienceId;
}

export function onStepEvent(event: 'step-started' | 'step-finished', payload: unknown): void {
  const { experienceId, runId, data } = runIdentity(payload);
  const stepId = stepIdOf(data);
  if (!experienceId || !runId || !stepId) return;
  if (!currentRun(event, experienceId, runId)) return;
  let steps = app_store.executingNodeIdsByExperience[experienceId];
  if (!steps) app_store.executingNodeIdsByExperience[experienceId] = steps = new SvelteSet();
  if (event === 'step-started') steps.add(stepId);
  else steps.delete(stepId);
}

export function onRepeatEvent(event: 'repeat-fired' | 'repeat-counters-updated', payload: unknown): void {
  const { experienceId, runId, data } = runIdentity(payload);
  if (!experienceId || !runId) return;
  if (event === 'repeat-fired' && !readId(data.edgeId)) return;
  if (!currentRun(event, experienceId, runId)) return;
  const updates = Array.isArray(data.counterUpdates) ? data.counterUpdates : [];
  const counts = (app_store.repeatRemainingByExperience[experienceId] ??= {});
  for (const raw of updates) {
    const update = asObject(raw);
    const edgeId = readId(update.edgeId);
    const remaining = readRemainingCount(update.remainingCount);
    if (!edgeId || remaining === undefined) continue;
    counts[edgeId] = remaining;
  }
}

export function onUploadPercentage(payload: unknown): void {
  const data = asObject(payload);
  const experienceId = readId(data.experienceId);
  const runId = readId(data.runId);
  if (!experienceId || !runId || typeof data.percentage !== 'number') return;
  const preparation = app_store.experiencePreparations[experienceId];
  if (!preparation || preparation.runId !== runId) return;
  preparation.percentage = data.percentage;
  if (app_store.selectedExperienceId === experienceId && app_store.workflow_state) {
    app_store.workflow_state.upload_percentage = data.percentage;
  }
}

export async function onStartWorkflow(payload: unknown): Promise<void> {
  const data = asObject(payload);
  const experienceId = readId(data.experienceId);
  const content = experienceId ? (app_store.experiences[experienceId] as { nodes?: unknown; edges?: unknown }) : undefined;
  if (!experienceId || !content) {
    toastError('The room tablet requested an experience that is no longer available.');
    return;
  }
  const sourceDeviceId = readId(data.sourceDeviceId) ?? null;
  try {
    await startExperienceRun({
      experienceId,
      nodes: Array.isArray(content.nodes) ? content.nodes : [],
      edges: Array.isArray(content.edges) ? content.edges : [],
      sourceDeviceId
    });
  } catch (error) {
    toastError(error instanceof Error ? error.message : String(error));
  }
}

export async function onExperienceRecordReplaced(payload: unknown): Promise<void> {
  const data = asObject(payload);
  const key = scopeKey();
  const generation = cloudScopeGeneration();
  if (key === null || generation === null || generation !== data.scope_generation) return;
  try {
    const record = await invokeJson<ExperienceRecord>('load_local_experience', {
      experienceId: data.experience_id,
      expectedContentHash: data.content_hash,
      scopeGeneration: data.scope_generation
    });
    if (scopeKey() === key && cloudScopeGeneration() === generation) applyReplacedExperienceRecord(record);
  } catch (error) {
    log.error('Failed to load replaced experience:', error);
  }
}

export const onExperienceCloudState = (payload: unknown) => applyCloudState(payload);
export const onExperienceLocalStatus = (payload: unknown) => applyExperienceLocalStatus(payload);
