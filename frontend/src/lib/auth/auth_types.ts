// The sign-in snapshot as the back end sends it, and the auth store that holds the last one accepted.

export type AuthPhase = 'loading' | 'signed_out' | 'verification_required' | 'authenticated';
export type AuthMode = 'online' | 'offline';
export type UnlockMode = 'automatic' | 'password';

export interface AuthLocation {
  id: string;
  name?: string;
  alias?: string;
}

export interface AuthUser {
  user_id: string;
  email: string;
  first_name: string;
  last_name: string;
  email_verified?: boolean;
  user_type?: string;
  location: AuthLocation;
}

export interface SavedAccountSummary {
  reauthentication_reason: string | null;
  user_id: string;
  email: string;
  name: string;
  location: string;
  unlock_mode: UnlockMode;
  offline_valid_until: number;
}

export interface AuthSnapshot {
  revision: number;
  generation: number;
  transition_reason: string | null;
  phase: AuthPhase;
  accounts: SavedAccountSummary[];
  user: AuthUser | null;
  mode: AuthMode | null;
  offline_valid_until: number | null;
  reconnect_requires_password: boolean;
  // The signed-in account is not saved on this computer yet: the credential store does not answer.
  account_save_unanswered: boolean;
}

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
