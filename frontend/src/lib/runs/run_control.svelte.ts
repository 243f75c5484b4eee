// Starting, stopping and jumping runs from the console: the start flow locks the run's
// devices, starts it, and gives the locks back when the start fails after the lock.
import { invoke as bridgeInvoke } from '../service/bridge';
import { app_store, type WorkflowRuntime } from '../service/state.svelte';
import { requestRuntimeSync } from '../service/workflow_runtime_sync.svelte';
import { confirmDialog } from '../shell/dialogs.svelte';
import { toastError, toastWarning } from '../shell/toast_store.svelte';
import { create_logger } from '../service/logger';
import { StepCatalogue, canonicalStepType } from '../workflow/stepCatalogue';
import { normalizeDeviceId } from '../workflow/nodeData';
import { cameraStepProblem } from '../workflow/cameraRules';
import { isMediaOfKind, type MediaKind } from '../service/file_dialog';
import { readFilePresent, readHash, readRepeatValidation, readRunId } from '../service/editor_payloads';
import { flushExperience } from '../workflow/experience_persistence.svelte';
import { focusStep } from '../workflow/step_focus.svelte';
import type { Invoke } from '$lib/service/commands';

export interface RunControlDeps {
  invoke: Invoke;
  confirm: (title: string, message: string) => Promise<boolean>;
  notifyError: (message: string) => void;
  notifyWarning: (message: string) => void;
  sync: (reason: string) => Promise<void> | void;
  // Saves the editor's pending changes of the experience.
  save: (experienceId: string) => Promise<void>;
  log: (message: string, error: unknown) => void;
  // Selects a step in the editor and opens its panel.
  showStep?: (stepId: string) => void;
}

const log = create_logger('run_control.svelte');

const defaultDeps: RunControlDeps = {
  invoke: (command, ...args) => bridgeInvoke(command, ...args),
  confirm: (title, message) => confirmDialog(title, '?', false, message),
  notifyError: (message) => void toastError(message),
  notifyWarning: (message) => void toastWarning(message),
  sync: (reason) => requestRuntimeSync(reason),
  save: (experienceId) => flushExperience(experienceId),
  log: (message, error) => log.error(message, error),
  showStep: (stepId) => focusStep(stepId)
};

export const ALREADY_ACTIVE = 'This experience is already preparing or running.';
export const SAVE_FAILED_WARNING =
  'Recent changes could not be saved. The experience will start anyway, and those changes may be lost.';
export const MAX_MEDIA_BYTES = 2_000_000_000;
const CANNOT_START = 'Cannot start experience:';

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

type RunNode = { id?: unknown; type?: unknown; data?: Record<string, unknown> };

// The kinds whose steps act through one device, and the file member each one plays.
const DEVICE_KINDS = new Set([
  'story_screen', 'clue_hint_display', 'video_playback', 'audio_playback', 'face_tracking_video', 'rfid_reader',
  'touch_sensor', 'switch_sensor', 'camera_object_sensor', 'prop_activation', 'tablet_puzzle'
]);
const FILE_OF: Record<string, { member: string; what: string; kind: MediaKind }> = {
  video_playback: { member: 'video', what: 'a video file', kind: 'video' },
  face_tracking_video: { member: 'video', what: 'a video file', kind: 'video' },
  audio_playback: { member: 'audio', what: 'an audio file', kind: 'audio' }
};
const SCREEN_KINDS = new Set(['story_screen', 'clue_hint_display']);

const kindOf = (node: RunNode) => canonicalStepType(String(node.type ?? ''));
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

function stepLabel(node: RunNode): string {
  const name = node.data?.node_name;
  if (nonEmpty(name) && name !== 'Unnamed') return name;
  return StepCatalogue.label(kindOf(node)) || String(node.id ?? '');
}

// The editor's own check before a run: every step has what it needs to act. Null when it passes;
// otherwise the text and the step that fails it.
export function runStepProblem(nodes: unknown[]): { message: string; stepId: string | null } | null {
  for (const raw of nodes) {
    const node = (raw ?? {}) as RunNode;
    const kind = kindOf(node);
    const data = node.data ?? {};
    if (!DEVICE_KINDS.has(kind)) continue;
    const stepId = typeof node.id === 'string' ? node.id : null;
    if (!normalizeDeviceId(data.device)) return { message: `Select a device for the step '${stepLabel(node)}'.`, stepId };
    if (kind === 'face_tracking_video' && !normalizeDeviceId(data.tracking_device))
      return { message: `Select a tracking device for the step '${stepLabel(node)}'.`, stepId };
    const file = FILE_OF[kind];
    if (file && !nonEmpty(data[file.member])) return { message: `Choose ${file.what} for the step '${stepLabel(node)}'.`, stepId };
  }
  return null;
}

export const checkRunSteps = (nodes: unknown[]): string | null => runStepProblem(nodes)?.message ?? null;

// The camera-object rules of every camera step, checked as the step's panel checks them.
export function checkCameraSteps(nodes: unknown[]): string | null {
  for (const raw of nodes) {
    const node = (raw ?? {}) as RunNode;
    if (kindOf(node) !== 'camera_object_sensor') continue;
    const problem = cameraStepProblem('camera_object_sensor', node.data ?? {});
    if (problem) return problem;
  }
  return null;
}

// Copies of the nodes with their device ids in normalised form.
export function normalizeRunDevices(nodes: unknown[]): unknown[] {
  return nodes.map((raw) => {
    const node = raw as RunNode;
    if (!node || typeof node !== 'object' || !node.data || typeof node.data !== 'object') return raw;
    const data = { ...node.data };
    for (const member of ['device', 'tracking_device']) {
      const id = normalizeDeviceId(data[member]);
      if (id) data[member] = id;
    }
    return { ...node, data };
  });
}

export interface RunMediaFile {
  node: number;
  // Where its hash goes in the node's data; pictures of a screen carry none.
  hashMember: 'hash' | 'background_hash' | null;
  path: string;
  deviceId: string;
  picture: boolean;
  // What the step plays it as: only files of that kind are sent.
  kind: MediaKind;
}

// The files the run's devices need: each step's video or audio, a puzzle's background, and the
// pictures of story and hint screens (backgrounds and image files).
export function runMediaFiles(nodes: unknown[]): RunMediaFile[] {
  const files: RunMediaFile[] = [];
  nodes.forEach((raw, index) => {
    const node = (raw ?? {}) as RunNode;
    const kind = kindOf(node);
    const data = node.data ?? {};
    const deviceId = normalizeDeviceId(data.device);
    if (!deviceId) return;
    const file = FILE_OF[kind];
    if (file && nonEmpty(data[file.member]))
      files.push({ node: index, hashMember: 'hash', path: data[file.member] as string, deviceId, picture: false, kind: file.kind });
    if ((kind === 'tablet_puzzle' || SCREEN_KINDS.has(kind)) && nonEmpty(data.background))
      files.push({
        node: index,
        hashMember: 'background_hash',
        path: data.background,
        deviceId,
        picture: SCREEN_KINDS.has(kind),
        kind: 'background'
      });
    if (SCREEN_KINDS.has(kind) && Array.isArray(data.image_files))
      for (const path of data.image_files)
        if (nonEmpty(path)) files.push({ node: index, hashMember: null, path, deviceId, picture: true, kind: 'image' });
  });
  return files.sort((a, b) => Number(a.picture) - Number(b.picture));
}

// The size the hash starts with: its decimal digits before the first "_".
export function hashedSize(hash: string): number {
  const digits = /^(\d+)_/.exec(hash)?.[1];
  return digits === undefined ? 0 : Number(digits);
}

// The hash of a step's file; the back end's refusal is told with the step's name.
function refusedFile(node: RunNode, text: string): CheckFailure {
  return new CheckFailure(`${CANNOT_START} The step '${stepLabel(node)}' cannot use its file. ${text}`);
}

async function stepFileHash(node: RunNode, file: RunMediaFile, deps: RunControlDeps): Promise<string> {
  const refused = (text: string) => refusedFile(node, text);
  try {
    return readHash(await deps.invoke('get_hash', { path: file.path }));
  } catch (error) {
    throw refused(message(error));
  }
}

// Resolves with the run id, or rejects with the text the operator is shown.
export async function startExperienceRun(request: StartRequest, deps: RunControlDeps = defaultDeps): Promise<string> {
  const { experienceId, edges } = request;
  const sourceDeviceId = request.sourceDeviceId ?? null;
  if (app_store.startingExperienceIds.has(experienceId) || runtimeOf(experienceId)) throw new Error(ALREADY_ACTIVE);
  app_store.startingExperienceIds.add(experienceId);
  let runId: string | null = null;
  let locked = false;
  try {
    try {
      await deps.save(experienceId);
    } catch (error) {
      deps.log('Failed to save experience before starting:', error);
      deps.notifyWarning(SAVE_FAILED_WARNING);
    }
    app_store.experiencePreparations[experienceId] = {
      runId: '',
      stage: 'waiting_for_locks',
      percentage: 0,
      fileIndex: 0,
      totalFiles: 0,
      sourceDeviceId
    };
    const step = runStepProblem(request.nodes);
    if (step) {
      // The operator is taken to the step that needs the device or file.
      if (step.stepId) deps.showStep?.(step.stepId);
      throw new CheckFailure(step.message);
    }
    const refused = checkCameraSteps(request.nodes);
    if (refused) throw new CheckFailure(refused);
    const repeat = readRepeatValidation(await deps.invoke('validate_repeat_edges', { nodes: request.nodes, edges }));
    const broken = repeat.edges.find((e) => !e.valid);
    if (broken) throw new CheckFailure(broken.reasons?.[0] ?? 'A repeat connection is not valid.');

    const nodes = normalizeRunDevices(request.nodes) as RunNode[];
    const files = runMediaFiles(nodes);
    // A file that is no media of its step's kind is refused as missing, as the back end would,
    // before anything is asked.
    const foreign = files.find((f) => !isMediaOfKind(f.path, f.kind));
    if (foreign) throw refusedFile(nodes[foreign.node], `File not found: ${foreign.path}`);
    const hashes = new Map<string, string>();
    for (const file of files) {
      let hash = hashes.get(file.path);
      if (hash === undefined) {
        hash = await stepFileHash(nodes[file.node], file, deps);
        if (hashedSize(hash) > MAX_MEDIA_BYTES) throw new Error(`File '${file.path}' must be less than 2GB`);
        hashes.set(file.path, hash);
      }
      if (file.hashMember) nodes[file.node] = { ...nodes[file.node], data: { ...nodes[file.node].data, [file.hashMember]: hash } };
    }

    runId = readRunId(await deps.invoke('lock_experience_devices', { experienceId, sourceDeviceId, nodes, edges }));
    locked = true;
    app_store.workflowRuntimes = [
      ...app_store.workflowRuntimes.filter((r) => r.experienceId !== experienceId),
      { experienceId, runId, state: 'preparing', sourceDeviceId }
    ];
    const preparation = app_store.experiencePreparations[experienceId];
    Object.assign(preparation, { runId, stage: 'uploading', percentage: 0, fileIndex: 0, totalFiles: 0 });

    // One presence check per file and device, all at once; then the missing copies one by one.
    const copies = [...new Map(files.map((f) => [`${f.deviceId}\n${f.path}`, f])).values()];
    const present = await Promise.all(
      copies.map(async (f) => readFilePresent(await deps.invoke('is_file_present', { experienceId, runId: runId!, path: f.path, deviceId: f.deviceId })))
    );
    const missing = copies.filter((_, i) => !present[i]);
    preparation.totalFiles = missing.length;
    for (const [index, file] of missing.entries()) {
      Object.assign(preparation, { fileIndex: index, percentage: 0 });
      await deps.invoke('upload_file', { path: file.path, deviceId: file.deviceId, experienceId, runId });
    }
    preparation.stage = 'starting';
    await deps.invoke('start_workflow', { nodes, edges, experienceId, runId });
    return runId;
  } catch (error) {
    delete app_store.experiencePreparations[experienceId];
    if (error instanceof CheckFailure) throw new Error(error.message);
    if (locked && runId !== null) {
      try {
        await deps.invoke('unlock_experience_devices', { experienceId, runId });
        await deps.sync('start-failed');
      } catch (unlockError) {
        deps.log('Failed to unlock devices after error:', unlockError);
      }
    }
    const text = message(error);
    deps.log(CANNOT_START, text);
    throw new Error(text.startsWith(CANNOT_START) ? text : `${CANNOT_START} ${text}`);
  } finally {
    app_store.startingExperienceIds.delete(experienceId);
    app_store.workflowRuntimeVersion += 1;
    void deps.sync('start');
  }
}

// The editor's own refusal, shown as it is.
class CheckFailure extends Error {}

// True when the stop was requested (or was already under way).
export async function stopExperienceRun(status: WorkflowRuntime, deps: RunControlDeps = defaultDeps): Promise<boolean> {
  if (status.state !== 'running' || app_store.stoppingExperienceIds.has(status.experienceId)) return false;
  let stopped = false;
  try {
    stopped = await deps.invoke('stop_workflow', {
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

export interface TimerRow {
  stepId: string;
  remainingMs: number;
}

// The active timers of a preview, counted down from their deadlines on the console's clock
// (`offsetMs`: the console's clock minus this page's).
export function activeTimers(preview: unknown, nowMs: number, offsetMs: number): TimerRow[] {
  const timers = (preview as { timers?: unknown } | undefined)?.timers;
  if (!Array.isArray(timers)) return [];
  const consoleNow = nowMs + offsetMs;
  const rows: TimerRow[] = [];
  for (const t of timers as { stepId?: unknown; state?: unknown; deadlineMs?: unknown }[]) {
    if (!t || t.state !== 'active' || typeof t.stepId !== 'string' || typeof t.deadlineMs !== 'number') continue;
    rows.push({ stepId: t.stepId, remainingMs: Math.max(0, t.deadlineMs - consoleNow) });
  }
  return rows;
}

// Whole seconds left, rounded up: "m:ss", or "h:mm:ss" from an hour on.
export function formatRemaining(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export const PREPARATION_STAGE_TEXT: Record<string, string> = {
  waiting_for_locks: 'Waiting for devices',
  uploading: 'Uploading media',
  starting: 'Starting'
};
