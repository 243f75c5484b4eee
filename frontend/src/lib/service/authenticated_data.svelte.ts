// Loads the signed-in account's data once per scope key; a load that outlives its scope, or
// that a settings change overtook, leaves the store alone.
import { invokeJson } from './bridge';
import { cloudScopeGeneration } from './cloud_state.svelte';
import { applyLoadedExperienceRecords, cleanupArchivedExperienceRooms, mergeLateExperienceRecords } from '../workflow/experience_persistence.svelte';
import { readRfidTagNames } from '../devices/device_payloads';
import { readScanNotice, scan_notice } from '../experiences/scan_notice.svelte';
import { create_logger, log_frontend_record } from './logger';
import { rememberedDevices } from './remembered_devices';
import { applyNetworkReadiness, readNetworkReadiness } from './network_readiness';
import { settings } from './settings_persistence';
import { app_store, type Preferences } from './state.svelte';
import { toastError } from '../shell/toast_store.svelte';
import { requestRuntimeSync } from './workflow_runtime_sync.svelte';
import type { WindowLoad } from './contract/answers';
import { readWindowLoad } from './contract/readers';
export type { WindowLoad } from './contract/answers';

const log = create_logger('authenticated_data.svelte');

export interface AccountDataDeps {
  windowLoad: () => Promise<WindowLoad>;
  groupVersion: (group: string) => number;
  cloudScopeGeneration: () => number | null;
  runtimeSync: (source: string) => Promise<void>;
  now: () => number;
  // How long those waiting for the load wait; the load itself goes on and is applied when
  // it comes.
  loadTimeoutMs?: number;
}

export const ACCOUNT_DATA_TIMEOUT_MS = 30_000;

const defaultDeps: AccountDataDeps = {
  windowLoad: async () => readWindowLoad(await invokeJson('window_load')),
  groupVersion: (group) => settings.version(group),
  cloudScopeGeneration,
  runtimeSync: requestRuntimeSync,
  now: () => performance.now()
};

// Whether the current scope's first load has been applied (or has failed): a creation made
// before it would be dropped when the load replaces the experiences, so it waits for this.
export const account_data = $state({ applied: false });
interface Waiter {
  resolve: () => void;
  reject: (error: Error) => void;
}
let appliedWaiters: Waiter[] = [];
let loading = false;

// Every waiter is let go on every end of the load it waits for: applied, failed, given up or
// overtaken by another scope; the failures carry no cloud code.
function settle(failure: string | null): void {
  for (const waiter of appliedWaiters.splice(0)) {
    if (failure === null) waiter.resolve();
    else waiter.reject(new Error(failure));
  }
}

function markLoading(): void {
  settle('account data load superseded');
  account_data.applied = false;
  loading = true;
}

function markDone(failure: string | null): void {
  account_data.applied = true;
  loading = false;
  settle(failure);
}

function markIdle(): void {
  settle('account data load superseded');
  account_data.applied = false;
  loading = false;
}

export function whenAccountDataApplied(): Promise<void> {
  if (account_data.applied) return Promise.resolve();
  if (!loading) return Promise.reject(new Error('account data not loaded'));
  return new Promise((resolve, reject) => appliedWaiters.push({ resolve, reject }));
}

// Returns the watcher: call it with every scope key; it starts a load for each new key.
export function createAccountDataLoader(deps: AccountDataDeps = defaultDeps): (key: string | null) => Promise<void> {
  let watched: string | null = null;
  let token = 0;
  return async (key) => {
    if (key === watched) return;
    watched = key;
    const mine = ++token;
    if (key === null) {
      markIdle();
      return;
    }
    markLoading();
    const current = () => token === mine && watched === key;
    const started = deps.now();
    const versions = {
      rooms: deps.groupVersion('rooms'),
      preferences: deps.groupVersion('preferences'),
      rfid: deps.groupVersion('rfid')
    };
    // A slow answer still fills the page; only the waiters are let go at the limit.
    let released = false;
    const release = setTimeout(() => {
      if (!current()) return;
      released = true;
      markDone('account data load timed out');
      log.warn('Account data is slow to load; it is applied when it comes');
    }, deps.loadTimeoutMs ?? ACCOUNT_DATA_TIMEOUT_MS);
    try {
      const result = await deps.windowLoad().finally(() => clearTimeout(release));
      if (!current()) return;
      const generation = deps.cloudScopeGeneration();
      if (generation !== null && generation !== result.scope_generation) {
        markDone('account data of another scope generation');
        return;
      }
      const remembered = rememberedDevices.initialize(result.remembered_devices);
      if (remembered) app_store.offline_devices = remembered.devices;
      if (deps.groupVersion('rooms') === versions.rooms && result.rooms) app_store.rooms = result.rooms;
      if (deps.groupVersion('rfid') === versions.rfid && result.rfid_tag_names) {
        app_store.rfid_tag_names = readRfidTagNames(result.rfid_tag_names);
      }
      if (deps.groupVersion('preferences') === versions.preferences) {
        if (result.preferences) app_store.preferences = result.preferences;
        applyNetworkReadiness(app_store, readNetworkReadiness(result));
      }
      // Once released, the operator may have created or edited experiences: the late answer
      // must not take them back.
      if (released) mergeLateExperienceRecords(result.experiences);
      else applyLoadedExperienceRecords(result.experiences);
      scan_notice.value = readScanNotice(result.experience_scan_notice);
      markDone(null);
      void cleanupArchivedExperienceRooms();
      log_frontend_record('info', 'frontend.account_data_loaded', 'Initial account data applied', {
        scope_generation: result.scope_generation,
        experience_count: Object.keys(result.experiences ?? {}).length,
        elapsed_ms: Math.round(deps.now() - started)
      });
      await deps.runtimeSync('authenticated-scope');
    } catch (error) {
      if (!current()) return;
      markDone('account data load failed');
      log.error('Failed to load account data:', error);
      toastError('Account data could not be loaded. Switch accounts and try again.');
    }
  };
}
