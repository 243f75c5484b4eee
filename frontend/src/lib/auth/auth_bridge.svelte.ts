// The one place where the sign-in screens reach the command bridge and the auth store.
import type { Readable } from 'svelte/store';
import { invoke } from '$lib/service/bridge';
import { applyAuthSnapshot as applyToAuthStore, auth_store } from '$lib/auth/auth.svelte';
import { create_logger } from '$lib/service/logger';
import { readAuthSnapshot } from '$lib/service/contract/records';
import type { AuthSnapshot, AuthStore } from './auth_types';

export { invoke };

const log = create_logger('auth/SignInScreens');
const INITIALIZATION_ERROR_TEXT = 'Saved accounts could not be loaded. Retry to access your accounts.';

const copy = (): AuthStore => ({ ...auth_store });

// A copy per change, so subscribers see every field the back end announced. The first value
// is given at once; later ones follow each change of the store.
export const authSnapshot: Readable<AuthStore> = {
  subscribe(run) {
    let first = true;
    run(copy());
    return $effect.root(() => {
      $effect.pre(() => {
        const value = copy();
        if (first) first = false;
        else run(value);
      });
    });
  }
};

// Accepts a snapshot only when it is newer than the one held, so a late answer never undoes an event.
export function applyAuthSnapshot(snapshot: AuthSnapshot): boolean {
  return applyToAuthStore(snapshot);
}

export function initializationError(): string | null {
  return auth_store.initialization_error;
}

// Reads the sign-in state again; on failure the error text is shown while nothing was loaded yet.
export async function retryInitialize(): Promise<boolean> {
  try {
    applyAuthSnapshot(readAuthSnapshot(await invoke('auth_initialize'), 'auth_initialize'));
    return true;
  } catch (error) {
    log.error('Failed to initialize authentication:', error);
    if (auth_store.phase === 'loading') auth_store.initialization_error = INITIALIZATION_ERROR_TEXT;
    return false;
  }
}
