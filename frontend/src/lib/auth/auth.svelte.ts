// The sign-in state as the back end last announced it, and the scope key derived from it.
import { resetCloudState } from '../service/cloud_state.svelte';
import { resetExperiencePersistence } from '../workflow/experience_persistence.svelte';
import { set_frontend_log_context } from '../service/logger';
import { rememberedDevices } from '../service/remembered_devices';
import { app_store, initialPreferences } from '../service/state.svelte';

export interface AuthUser {
  user_id: string;
  email?: string;
  first_name?: string;
  last_name?: string;
  location?: { id: string; name?: string; alias?: string } | null;
  [key: string]: unknown;
}

export interface AuthSnapshot {
  revision: number;
  generation?: number;
  transition_reason?: string | null;
  phase?: string;
  accounts?: unknown[];
  user?: AuthUser | null;
  mode?: 'online' | 'offline' | null;
  offline_valid_until?: number | null;
  reconnect_requires_password?: boolean;
}

export const auth_store = $state({
  revision: -1,
  generation: 0,
  transition_reason: null as string | null,
  initialization_error: null as string | null,
  phase: 'loading',
  accounts: [] as unknown[],
  user: null as AuthUser | null,
  mode: null as 'online' | 'offline' | null,
  offline_valid_until: null as number | null,
  reconnect_requires_password: false
});

export function scopeKey(): string | null {
  const user = auth_store.user;
  if (auth_store.phase !== 'authenticated' || !user) return null;
  return `${auth_store.generation}:${user.user_id}:${user.location?.id}`;
}

export function resetScopeData(): void {
  rememberedDevices.reset();
  resetExperiencePersistence();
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
  app_store.rfid_tag_names = {};
}

export function applyAuthSnapshot(snapshot: unknown): boolean {
  if (snapshot === null || typeof snapshot !== 'object') return false;
  const next = snapshot as AuthSnapshot;
  if (!Number.isSafeInteger(next.revision) || next.revision <= auth_store.revision) return false;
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
