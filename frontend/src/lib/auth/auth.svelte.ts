// Applying the sign-in state the back end announces, and the reset of a scope's data.
import { resetCloudState } from '../service/cloud_state.svelte';
import { set_frontend_log_context } from '../service/logger';
import { rememberedDevices } from '../service/remembered_devices';
import { app_store, initialPreferences } from '../service/state.svelte';
import type { AuthSnapshot } from '../service/contract/answers';
import { auth_store } from './auth_state.svelte';

export { auth_store, scopeKey, type AuthUser } from './auth_state.svelte';

export type { AuthSnapshot } from '../service/contract/answers';

// Stores beyond these that hold a scope's data clear it here. Each registers as its module loads,
// so one that was never loaded, and holds nothing, is not loaded for it.
const scopeResets: (() => void)[] = [];
export function onScopeReset(reset: () => void): void {
  scopeResets.push(reset);
}

export function resetScopeData(): void {
  rememberedDevices.reset();
  for (const reset of scopeResets) reset();
  resetCloudState();
  app_store.offline_devices = {};
  app_store.experiences = {};
  app_store.experienceMetadata = {};
  app_store.experienceLocalStatuses = {};
  app_store.rooms = {};
  app_store.workflow_state = null;
  app_store.selectedExperienceId = null;
  app_store.workflowRuntimes = [];
  app_store.workflowRuntimeVersion += 1;
  app_store.timerPreviews = {};
  app_store.experiencePreparations = {};
  app_store.executingNodeIdsByExperience = {};
  app_store.repeatRemainingByExperience = {};
  app_store.startingExperienceIds.clear();
  app_store.stoppingExperienceIds.clear();
  app_store.preferences = initialPreferences();
  app_store.selected_network_ready = false;
  app_store.network_credentials = { status: 'known', revision: -1 };
  app_store.rfid_tag_names = {};
}

// A snapshot as its reader or the event's check passed it; only a newer one is taken.
export function applyAuthSnapshot(next: AuthSnapshot): boolean {
  if (next.revision <= auth_store.revision) return false;
  const user = auth_store.user;
  if (
    user &&
    (next.phase !== 'authenticated' ||
      next.generation !== auth_store.generation ||
      next.user?.user_id !== user.user_id ||
      next.user?.location?.id !== user.location?.id)
  ) {
    resetScopeData();
  }
  Object.assign(auth_store, next);
  auth_store.initialization_error = null;
  set_frontend_log_context({
    user_id: auth_store.user?.user_id ?? null,
    location_id: auth_store.user?.location?.id ?? null,
    auth_phase: auth_store.phase,
    auth_mode: auth_store.mode
  });
  return true;
}
