// What the back end's events do to the stores, each behind its staleness guard.
import { SvelteSet } from 'svelte/reactivity';
import { auth_store, scopeKey } from '../auth/auth.svelte';
import { invokeJson } from './bridge';
import type { EventPayloads } from './events';
import { applyCloudState, cloudScopeGeneration } from './cloud_state.svelte';
import { cancelConfirmDialog } from '../shell/dialogs.svelte';
import { applyExperienceLocalStatus, applyReplacedExperienceRecord } from '../workflow/experience_persistence.svelte';
import { readExperienceRecord } from './editor_payloads';
import { create_logger } from './logger';
import { whenAccountDataApplied } from './authenticated_data.svelte';
import { createReadinessRefresh } from './network_readiness';
import { settings } from './settings_persistence';
import { rememberedDevices } from './remembered_devices';
import { app_store } from './state.svelte';
import { startExperienceRun } from '../runs/run_control.svelte';
import { keepNotice, toastError, toastInfo, toastSuccess, toastWarning } from '../shell/toast_store.svelte';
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

// Each handler takes its event's payload as the bridge checked it (events.ts: fitsShape).
type Of<K extends keyof EventPayloads> = EventPayloads[K];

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

export function onDevicesUpdated(snapshot: Of<'devices-updated'>): void {
  if (!(snapshot.snapshotVersion > app_store.lastDevicesSnapshotVersion)) {
    log.warn(
      `Ignoring stale devices-updated snapshot. incoming=${snapshot.snapshotVersion}, current=${app_store.lastDevicesSnapshotVersion}`
    );
    return;
  }
  app_store.lastDevicesSnapshotVersion = snapshot.snapshotVersion;
  app_store.devices = snapshot.devices;
}

export function onBluetoothDevicesUpdated(payload: Of<'bluetooth-devices-updated'>): void {
  app_store.bluetooth_devices = payload;
}

export function onBleOperationBusyChanged(payload: Of<'ble-operation-busy-changed'>): void {
  app_store.ble_operation_busy = payload;
}

export function onBluetoothAdapterState({ found }: Of<'bluetooth-adapter-state'>): void {
  app_store.bluetooth_adapter_found = found;
}

const LIFECYCLE: Record<string, { type: 'error' | 'warning' | 'success' | 'info'; message: (n: string) => string; group: string; summary: (c: number) => string }> = {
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

export function onDeviceLifecycleNotify(notice: Of<'device-lifecycle-notify'>): void {
  const entry = Object.hasOwn(LIFECYCLE, notice.kind) ? LIFECYCLE[notice.kind] : undefined;
  if (!entry) return;
  TOASTS[entry.type](entry.message(notice.displayName), {
    group: { key: entry.group, itemKey: notice.deviceId, summary: entry.summary }
  });
}

export const onErrorNotify = (payload: Of<'error-notify'>) => toastError(payload);
export const onConnectNotify = (payload: Of<'connect-notify'>) => toastSuccess(payload);
export const onPersistentNotice = ({ key, text }: Of<'persistent-notice'>) => keepNotice(key, text);

export function onAutoconnectUpdated(payload: Of<'autoconnect-updated'>): void {
  if (auth_store.phase !== 'authenticated') return;
  const snapshot = rememberedDevices.receive(payload);
  if (snapshot) app_store.offline_devices = snapshot.devices;
}

export function onCurrentNetworkUpdate(payload: Of<'current-network-update'>): void {
  app_store.current_network = payload;
}

const refreshNetworkReadiness = createReadinessRefresh({
  target: app_store,
  scopeKey,
  whenLoaded: whenAccountDataApplied,
  read: () => invokeJson('get_settings'),
  selectedNetwork: () => app_store.preferences.selected_network,
  preferencesVersion: () => settings.version('preferences'),
  onError: (error) => log.warn('Could not read the saved-network credentials again:', error)
});

export function onNetworkCredentialsUpdated(payload: Of<'network-credentials-updated'>): void {
  if (auth_store.phase !== 'authenticated') return;
  void refreshNetworkReadiness(payload.revision);
}

export function onTimerStateChanged({ experienceId, runId, revision }: Of<'timer-state-changed'>): void {
  if (auth_store.phase !== 'authenticated') return;
  const runtime = runtimeOf(experienceId);
  if (runtime && runtime.runId === runId && runtime.state === 'running') {
    raiseTimerPreviewMinimumRevision(experienceId, runId, revision);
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

export function onWorkflowStarted({ experienceId, runId, sourceDeviceId }: Of<'workflow-started'>): void {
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
    const deviceName = readId(app_store.devices[sourceDeviceId]?.display_name) ?? sourceDeviceId;
    const experienceName = readId(app_store.experiences[experienceId]?.name) ?? experienceId;
    toastSuccess(`${deviceName} started ${experienceName}.`);
  }
  void requestRuntimeSync(`workflow-started:${runId}`);
  if (workflow) workflow.loading = false;
}

export function onWorkflowStopped({ experienceId, runId }: Of<'workflow-stopped'>): void {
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
function currentRun(event: string, experienceId: string, runId: string): string | null {
  const runtime = runtimeOf(experienceId);
  if (!runtime || runtime.runId !== runId) {
    log.warn(`Ignoring stale ${event} event. experience_id=${experienceId}, incoming_run_id=${runId}`);
    return null;
  }
  return experienceId;
}

export function onStepEvent(event: 'step-started' | 'step-finished', { experienceId, runId, stepId }: Of<typeof event>): void {
  if (!currentRun(event, experienceId, runId)) return;
  let steps = app_store.executingNodeIdsByExperience[experienceId];
  if (!steps) app_store.executingNodeIdsByExperience[experienceId] = steps = new SvelteSet();
  if (event === 'step-started') steps.add(stepId);
  else steps.delete(stepId);
}

export function onRepeatEvent(event: 'repeat-fired' | 'repeat-counters-updated', { experienceId, runId, counterUpdates }: Of<typeof event>): void {
  if (!currentRun(event, experienceId, runId)) return;
  const counts = (app_store.repeatRemainingByExperience[experienceId] ??= {});
  for (const update of counterUpdates) {
    const edgeId = readId(update.edgeId);
    const remaining = readRemainingCount(update.remainingCount);
    if (!edgeId || remaining === undefined) continue;
    counts[edgeId] = remaining;
  }
}

export function onUploadPercentage({ experienceId, runId, percentage }: Of<'update_upload_percentage'>): void {
  const preparation = app_store.experiencePreparations[experienceId];
  if (!preparation || preparation.runId !== runId) return;
  preparation.percentage = percentage;
  if (app_store.selectedExperienceId === experienceId && app_store.workflow_state) {
    app_store.workflow_state.upload_percentage = percentage;
  }
}

export async function onStartWorkflow({ experienceId, sourceDeviceId }: Of<'start-workflow'>): Promise<void> {
  const content = experienceId ? app_store.experiences[experienceId] : undefined;
  if (!experienceId || !content) {
    toastError('The room tablet requested an experience that is no longer available.');
    return;
  }
  try {
    await startExperienceRun({
      experienceId,
      nodes: content.nodes,
      edges: content.edges,
      sourceDeviceId
    });
  } catch (error) {
    toastError(error instanceof Error ? error.message : String(error));
  }
}

export async function onExperienceRecordReplaced(data: Of<'experience-record-replaced'>): Promise<void> {
  const key = scopeKey();
  const generation = cloudScopeGeneration();
  if (key === null || generation === null || generation !== data.scope_generation) return;
  try {
    const answer = await invokeJson('load_local_experience', {
      experienceId: data.experience_id,
      expectedContentHash: data.content_hash,
      scopeGeneration: data.scope_generation
    });
    const record = readExperienceRecord(answer, 'load_local_experience');
    if (scopeKey() === key && cloudScopeGeneration() === generation) applyReplacedExperienceRecord(record);
  } catch (error) {
    log.error('Failed to load replaced experience:', error);
  }
}

export const onExperienceCloudState = (payload: Of<'experience-cloud-state'>) => applyCloudState(payload);
export const onExperienceLocalStatus = (payload: Of<'experience-local-status'>) => applyExperienceLocalStatus(payload);
