// The one place where the sign-in screens reach the command bridge and the auth store.
// Minimal stand-in for the shared service layer: keep the exports when pointing it elsewhere.
import { get, writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { INITIAL_AUTH_STORE, type AuthSnapshot, type AuthStore } from './auth_types';

export { invoke };

const INITIALIZATION_ERROR_TEXT = 'Saved accounts could not be loaded. Retry to access your accounts.';

const store = writable<AuthStore>({ ...INITIAL_AUTH_STORE });

export const authSnapshot: Readable<AuthStore> = { subscribe: store.subscribe };

// Accepts a snapshot only when it is newer than the one held, so a late answer never undoes an event.
export function applyAuthSnapshot(snapshot: AuthSnapshot): boolean {
  if (snapshot === null || typeof snapshot !== 'object') return false;
  const revision = snapshot.revision;
  const current = get(store);
  if (!Number.isSafeInteger(revision) || revision <= current.revision) return false;
  store.set({ ...current, ...snapshot, initialization_error: null });
  return true;
}

export function initializationError(): string | null {
  return get(store).initialization_error;
}

// Reads the sign-in state again; on failure the error text is shown while nothing was loaded yet.
export async function retryInitialize(): Promise<boolean> {
  try {
    const snapshot = await invoke<AuthSnapshot>('auth_initialize');
    applyAuthSnapshot(snapshot);
    return true;
  } catch (error) {
    console.error('Failed to initialize authentication:', error);
    store.update((s) => (s.phase === 'loading' ? { ...s, initialization_error: INITIALIZATION_ERROR_TEXT } : s));
    return false;
  }
}
