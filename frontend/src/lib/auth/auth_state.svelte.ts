// The sign-in state as the back end last announced it, and the scope key derived from it.
// Stores that save per scope read it from here, so they need not import the sign-in module that resets them.
export interface AuthUser {
  user_id: string;
  email?: string;
  first_name?: string;
  last_name?: string;
  location?: { id: string; name?: string; alias?: string } | null;
  [key: string]: unknown;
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
  reconnect_requires_password: false,
  // The signed-in account's saving has not landed: the credential store does not answer.
  account_save_unanswered: false
});

export function scopeKey(): string | null {
  const user = auth_store.user;
  if (auth_store.phase !== 'authenticated' || !user) return null;
  return `${auth_store.generation}:${user.user_id}:${user.location?.id}`;
}
