// What the page knows of a run's plugs beyond its steps: the plugs a start or a stop is still
// waiting on, and the prop steps whose plug has confirmed that it is on.
import { SvelteSet } from 'svelte/reactivity';
import { onScopeReset } from '../auth/auth.svelte';
import type { EventPayloads, PlugsWaiting, WaitedPlug } from '../service/events';
import { create_logger } from '../service/logger';
import { app_store } from '../service/state.svelte';

const log = create_logger('runs');

export interface PoweredSteps {
  runId: string;
  nodeIds: SvelteSet<string>;
}

export const plug_power = $state({
  // By experience: the pass that still waits, while it does.
  waits: {} as Record<string, PlugsWaiting>,
  // By experience: the prop steps of its current run whose plug said it is on.
  powered: {} as Record<string, PoweredSteps>
});

// Whether the run is the experience's current one, or the one it is preparing.
function isCurrentRun(experienceId: string, runId: string): boolean {
  const runtime = app_store.workflowRuntimes.find((r) => r.experienceId === experienceId);
  return runtime?.runId === runId || app_store.experiencePreparations[experienceId]?.runId === runId;
}

export function onShellyPlugsWaiting(wait: EventPayloads['shelly-plugs-waiting']): void {
  const { experienceId, runId } = wait;
  const shown = plug_power.waits[experienceId];
  if (wait.plugs.length === 0) {
    // A pass's end clears only its own wait: a newer run's stands.
    if (shown && shown.runId === runId && shown.phase === wait.phase) delete plug_power.waits[experienceId];
    return;
  }
  if (!isCurrentRun(experienceId, runId)) {
    log.warn(`Ignoring stale shelly-plugs-waiting event. experience_id=${experienceId}, incoming_run_id=${runId}`);
    return;
  }
  plug_power.waits[experienceId] = wait;
}

export function onPropPowerConfirmed({ experienceId, runId, nodeId, on }: EventPayloads['prop-power-confirmed']): void {
  if (!isCurrentRun(experienceId, runId)) {
    log.warn(`Ignoring stale prop-power-confirmed event. experience_id=${experienceId}, incoming_run_id=${runId}`);
    return;
  }
  let steps = plug_power.powered[experienceId];
  if (!steps || steps.runId !== runId) plug_power.powered[experienceId] = steps = { runId, nodeIds: new SvelteSet() };
  if (on) steps.nodeIds.add(nodeId);
  else steps.nodeIds.delete(nodeId);
}

// The prop steps of the run that are powered, as the canvas marks them.
export function poweredSteps(experienceId: string): ReadonlySet<string> | undefined {
  const steps = plug_power.powered[experienceId];
  const runId = app_store.workflowRuntimes.find((r) => r.experienceId === experienceId)?.runId;
  return steps && steps.runId === runId ? steps.nodeIds : undefined;
}

// What is shown holds only for the run it came with: once that run has ended, or another has
// taken its place, it is gone from the page.
export function plugWait(experienceId: string): PlugsWaiting | undefined {
  const wait = plug_power.waits[experienceId];
  return wait && isCurrentRun(experienceId, wait.runId) ? wait : undefined;
}

const plugName = (plug: WaitedPlug) => plug.name.trim() || plug.deviceId;

// "Waiting for 'Fog machine' to answer…"; several plugs are named in one line.
export function plugWaitText(plugs: readonly WaitedPlug[]): string {
  const names = plugs.map((p) => `'${plugName(p)}'`);
  if (names.length === 0) return '';
  const listed = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `Waiting for ${listed} to answer…`;
}

onScopeReset(() => {
  plug_power.waits = {};
  plug_power.powered = {};
});
