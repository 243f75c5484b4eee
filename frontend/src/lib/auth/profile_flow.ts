// What the profile menu does: going online, switching accounts and logging out.
import { get, writable, type Readable } from 'svelte/store';
import { create_logger } from '../service/logger';
import type { AuthSnapshot } from './auth_types';
import { goOnlineErrorMessage } from './signin_flow';
import type { Invoke } from '$lib/service/commands';
import { readAuthSnapshot } from '$lib/service/contract/records';

const log = create_logger('auth/ProfileMenu');

// What the menu says when leaving the account fails; the back end's text goes to the log.
export const LEAVE_ERRORS = {
  switch: 'Unable to switch accounts. Try again.',
  logout: 'Unable to log out. Try again.'
} as const;

export interface ProfileState {
  open: boolean;
  busy: boolean;
  action: 'go_online' | 'switch' | 'logout' | null;
  password: string;
  passwordVisible: boolean;
  error: string | null;
}

export interface ProfileDeps {
  invoke: Invoke;
  applyAuthSnapshot(snapshot: AuthSnapshot): boolean;
  requestConfirmation(request: { title: string; symbol: string; green: boolean; message: string }): Promise<boolean>;
  flushAllExperiences(): Promise<void>;
  warnPersistenceFailure(reason: string, error: unknown): void;
  hasActiveRuns(): boolean;
}

export interface ProfileFlow {
  state: Readable<ProfileState>;
  setOpen(open: boolean): void;
  setPassword(password: string): void;
  goOnline(): Promise<void>;
  switchAccount(): Promise<void>;
  logout(): Promise<void>;
}

export function accountChangeMessage(subject: 'Switching accounts' | 'Logging out', runsActive: boolean): string {
  const parts = [subject, 'will close the current controller session.'];
  if (runsActive) parts.push('This will stop all running experiences.');
  parts.push('Continue?');
  return parts.join(' ');
}

export function createProfileFlow(deps: ProfileDeps): ProfileFlow {
  const store = writable<ProfileState>({
    open: false,
    busy: false,
    action: null,
    password: '',
    passwordVisible: false,
    error: null
  });
  const patch = (p: Partial<ProfileState>) => store.update((s) => ({ ...s, ...p }));
  const apply = (answer: unknown) => deps.applyAuthSnapshot(readAuthSnapshot(answer, 'sign-in answer'));

  // Switching and logging out share their road: confirm, save pending edits, call, apply, close.
  async function leave(kind: 'switch' | 'logout') {
    if (get(store).busy) return;
    const subject = kind === 'switch' ? 'Switching accounts' : 'Logging out';
    const confirmed = await deps.requestConfirmation({
      title: 'Confirm Account Change',
      symbol: '⚠️',
      green: false,
      message: accountChangeMessage(subject, deps.hasActiveRuns())
    });
    if (!confirmed || get(store).busy) return;
    // The menu shows the progress and any error, so it is open while the call runs.
    patch({ open: true, busy: true, action: kind, error: null });
    try {
      try {
        await deps.flushAllExperiences();
      } catch (e) {
        deps.warnPersistenceFailure(kind === 'switch' ? 'switch_account' : 'logout', e);
      }
      const snapshot = await deps.invoke(kind === 'switch' ? 'auth_switch_account' : 'auth_logout');
      patch({ busy: false, action: null, open: false, password: '', passwordVisible: false });
      apply(snapshot);
    } catch (e) {
      log.error(kind === 'switch' ? 'Switching accounts failed:' : 'Logging out failed:', e);
      patch({ busy: false, action: null, error: LEAVE_ERRORS[kind] });
    }
  }

  return {
    state: { subscribe: store.subscribe },

    setOpen(open) {
      // A running call keeps the menu open: it is where its outcome shows.
      if (!open && get(store).busy) return;
      patch(open ? { open } : { open, error: null });
    },

    setPassword(password) {
      patch({ password });
    },

    async goOnline() {
      const s = get(store);
      if (s.busy) return;
      patch({ busy: true, action: 'go_online', error: null });
      try {
        const snapshot = await deps.invoke('auth_go_online', {
          password: s.password === '' ? null : s.password
        });
        apply(snapshot);
        // The back end answers a refresh that could not reach the service with the offline
        // snapshot it fell back to: for the operator that is a failed attempt.
        if (snapshot?.phase === 'authenticated' && snapshot.mode !== 'online') {
          const error = snapshot.reconnect_requires_password ? 'password_required' : 'still_offline';
          patch({ busy: false, action: null, passwordVisible: true, error: goOnlineErrorMessage(error) });
          return;
        }
        patch({ busy: false, action: null, password: '', passwordVisible: false });
      } catch (e) {
        log.warn('Going online failed:', e);
        patch({ busy: false, action: null, passwordVisible: true, error: goOnlineErrorMessage(e) });
      }
    },

    switchAccount: () => leave('switch'),
    logout: () => leave('logout')
  };
}
