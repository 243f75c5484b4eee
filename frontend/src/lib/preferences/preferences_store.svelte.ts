// The preferences page's state and actions. Every change goes through the settings runner
// (group "preferences"); the shared store changes only with what the back end answered, and an
// answer that arrives under another account scope is dropped.
import { scopeKey } from '../auth/auth.svelte';
import { create_logger } from '../service/logger';
import { applyCommandReadiness } from '../service/network_readiness';
import { readSelectResult } from '../service/contract/readers';
import { settings } from '../service/settings_persistence';
import { app_store, type Preferences } from '../service/state.svelte';
import { confirmDialog } from '../shell/dialogs.svelte';
import { toastError, toastSuccess } from '../shell/toast_store.svelte';
import { networkErrorText, withDisplayFlags, withNetworkChoice } from './preferences_rules';
export type { SelectResult } from '$lib/service/contract/answers';

const log = create_logger('routes/preferences/+page');

export const preferences_page = $state({
  savingDisplay: false,
  networkBusy: false,
  addOpen: false,
  passwordFor: null as string | null
});

export async function toggleDisplay(which: 'require_device' | 'show_unavailable_devices_room_menu'): Promise<void> {
  if (preferences_page.savingDisplay) return;
  preferences_page.savingDisplay = true;
  const key = scopeKey();
  const current = app_store.preferences;
  const next = { ...current, [which]: !current[which] };
  try {
    const saved = await settings.run(
      'update_preferences',
      { requireDevice: next.require_device, showUnavailableDevicesRoomMenu: next.show_unavailable_devices_room_menu },
      key
    );
    if (scopeKey() === key) app_store.preferences = withDisplayFlags(app_store.preferences, saved);
  } catch (error) {
    if (scopeKey() === key) {
      log.error('Failed to update preferences:', error);
      toastError('Failed to update preferences.');
    }
  } finally {
    preferences_page.savingDisplay = false;
  }
}

async function networkChange(run: (key: string | null) => Promise<void>, failure: string): Promise<void> {
  preferences_page.networkBusy = true;
  const key = scopeKey();
  try {
    await run(key);
  } catch (error) {
    if (scopeKey() === key) {
      log.error(failure, error);
      toastError(networkErrorText(error));
    }
  } finally {
    preferences_page.networkBusy = false;
  }
}

export async function pickNetwork(ssid: string): Promise<void> {
  if (preferences_page.networkBusy || ssid === app_store.preferences.selected_network) return;
  await networkChange(async (key) => {
    const result = readSelectResult(await settings.run('select_network', { ssid }, key));
    if (scopeKey() !== key) return;
    if (result.status === 'selected') {
      app_store.preferences = withNetworkChoice(app_store.preferences, result.preferences);
      applyCommandReadiness(app_store, true);
    } else {
      preferences_page.passwordFor = ssid;
    }
  }, 'Failed to select network preference:');
}

export async function savePassword(password: string): Promise<boolean> {
  const ssid = preferences_page.passwordFor;
  if (ssid === null || preferences_page.networkBusy) return false;
  let saved = false;
  await networkChange(async (key) => {
    const result = await settings.run('select_network_with_password', { ssid, password }, key);
    if (scopeKey() !== key) return;
    app_store.preferences = withNetworkChoice(app_store.preferences, result);
    applyCommandReadiness(app_store, true);
    preferences_page.passwordFor = null;
    saved = true;
  }, 'Failed to save selected network credentials:');
  return saved;
}

export async function addNetwork(ssid: string, password: string): Promise<boolean> {
  if (preferences_page.networkBusy || ssid.length === 0) return false;
  let added = false;
  await networkChange(async (key) => {
    const result = await settings.run('add_manual_network', { ssid, password }, key);
    if (scopeKey() !== key) return;
    app_store.preferences = withNetworkChoice(app_store.preferences, result);
    if (app_store.preferences.selected_network === ssid) applyCommandReadiness(app_store, true);
    preferences_page.addOpen = false;
    toastSuccess(`Added network '${ssid}'.`);
    added = true;
  }, 'Failed to add manual network:');
  return added;
}

export async function removeNetwork(ssid: string): Promise<void> {
  if (preferences_page.networkBusy) return;
  const wasSelected = app_store.preferences.selected_network === ssid;
  const message = wasSelected
    ? `Remove '${ssid}'? This will also clear the selected provisioning network.`
    : `Remove '${ssid}' and its saved credential?`;
  if (!(await confirmDialog('Remove Network', '', false, message))) return;
  await networkChange(async (key) => {
    const result = await settings.run('remove_manual_network', { ssid }, key);
    if (scopeKey() !== key) return;
    app_store.preferences = withNetworkChoice(app_store.preferences, result);
    if (wasSelected) applyCommandReadiness(app_store, false);
    toastSuccess(`Removed network '${ssid}'.`);
  }, 'Failed to remove manual network:');
}
