// The sign-in snapshot as the back end sends it, and the auth store that holds the last one accepted.
import type { AuthSnapshot } from '$lib/service/contract/answers';
export type { AuthPhase, AuthMode, UnlockMode, AuthLocation, AuthUser, SavedAccountSummary, AuthSnapshot } from '$lib/service/contract/answers';

export interface AuthStore extends AuthSnapshot {
  // Front-end only: shown by the sign-in screen with a retry.
  initialization_error: string | null;
}

export const INITIAL_AUTH_STORE: Readonly<AuthStore> = Object.freeze({
  revision: -1,
  generation: 0,
  transition_reason: null,
  initialization_error: null,
  phase: 'loading',
  accounts: [],
  user: null,
  mode: null,
  offline_valid_until: null,
  reconnect_requires_password: false,
  account_save_unanswered: false
});
