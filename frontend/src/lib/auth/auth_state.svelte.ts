// The sign-in state as the back end last announced it, and the scope key derived from it.
// Stores that save per scope read it from here, so they need not import the sign-in module that resets them.
import { INITIAL_AUTH_STORE, type AuthStore } from './auth_types';

export type { AuthUser } from './auth_types';

export const auth_store = $state<AuthStore>({ ...INITIAL_AUTH_STORE, accounts: [] });

export function scopeKey(): string | null {
  const user = auth_store.user;
  if (auth_store.phase !== 'authenticated' || !user) return null;
  return `${auth_store.generation}:${user.user_id}:${user.location?.id}`;
}
