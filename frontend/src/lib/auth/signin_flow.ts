// What the sign-in screens show and do, apart from the markup: which screen is up, the form
// fields, the busy flag, the message line, and how a command failure becomes a sentence.
import { get, writable, type Readable } from 'svelte/store';
import { create_logger } from '../service/logger';
import type { AuthSnapshot, AuthStore, SavedAccountSummary } from './auth_types';
import type { Invoke } from '$lib/service/commands';
import { readAuthSnapshot } from '$lib/service/contract/records';

const log = create_logger('auth/SignInScreens');

// ---- Error texts -------------------------------------------------------------------------------

export const DEFAULT_SIGN_IN_ERROR = 'Unable to sign in. Check the connection and try again.';

// Looked for inside the error text; the first row that matches wins.
export const SIGN_IN_ERROR_TABLE: ReadonlyArray<{ codes: string[]; message: string }> = [
  { codes: ['invalid_credentials'], message: 'The email or password is incorrect.' },
  { codes: ['online_login_required'], message: 'Sign in online to restore this account’s authorization.' },
  {
    codes: ['offline_authorization_invalid'],
    message: 'This account’s offline authorization could not be verified. The saved account has been kept.'
  },
  {
    codes: ['offline_authorization_expired'],
    message: 'Offline access for this account has expired. Sign in online to renew it.'
  },
  { codes: ['offline_grant_key_not_configured'], message: 'This controller build is missing its offline verification key.' },
  {
    codes: ['stored account secret not found', 'stored_account_secret'],
    message: 'This account’s saved authorization could not be read. The account has been kept; retry or sign in online.'
  },
  { codes: ['authentication_service_unavailable'], message: 'The authentication service is unavailable.' },
  { codes: ['email_verification_required'], message: 'Verify the account email before continuing.' }
];

// The text form of a command failure: plain texts as they are, an Error's message, the code of a
// structured record, else the value's JSON.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object') {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string') {
      const status = (error as { status?: unknown }).status;
      return typeof status === 'number' ? `${status}:${code}` : code;
    }
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export function signInErrorMessage(error: unknown): string {
  const text = errorText(error);
  for (const row of SIGN_IN_ERROR_TABLE) {
    if (row.codes.some((code) => text.includes(code))) return row.message;
  }
  return DEFAULT_SIGN_IN_ERROR;
}

// Removing an account signs nobody in, so its failure says what did not happen.
export const REMOVE_ACCOUNT_ERROR = 'Unable to remove the account. Try again.';
export const REMOVE_ACCOUNT_STORE_NO_ANSWER =
  'The credential store did not answer. The account was not removed; nothing was changed.';

export function removeAccountErrorMessage(error: unknown): string {
  return errorText(error).includes('stored_account_secret_unavailable') ? REMOVE_ACCOUNT_STORE_NO_ANSWER : REMOVE_ACCOUNT_ERROR;
}

export function verificationRetryErrorMessage(error: unknown): string {
  if (errorText(error).includes('offline_authorization_invalid')) return 'The email has not been verified yet.';
  return signInErrorMessage(error);
}

export function resendVerificationErrorMessage(error: unknown): string {
  if (errorText(error).includes('429')) return 'A verification email was sent recently. Wait a moment and try again.';
  return signInErrorMessage(error);
}

export function goOnlineErrorMessage(error: unknown): string {
  if (errorText(error).includes('password_required')) return 'Enter your password to go online.';
  return 'Unable to reconnect. Check the connection and try again.';
}

// Why a saved account needs an online sign-in, for the account row and the notice above the list.
const REAUTHENTICATION_REASONS: Record<string, { short: string; notice: string }> = {
  offline_authorization_revoked: {
    short: 'Offline access revoked',
    notice: 'Offline access for this account was revoked. Sign in online to continue.'
  },
  password_changed: {
    short: 'Password changed',
    notice: 'The account password was changed. Sign in online to continue.'
  },
  offline_authorization_expired: {
    short: 'Offline access expired',
    notice: 'Offline access for this account has expired. Sign in online to renew it.'
  }
};

export function reauthenticationReasonText(reason: string | null | undefined): string | null {
  return reason ? (REAUTHENTICATION_REASONS[reason]?.short ?? null) : null;
}

// A notice for a signed-out snapshot that ended local authorisation.
export function signedOutNotice(transitionReason: string | null | undefined): string | null {
  return transitionReason ? (REAUTHENTICATION_REASONS[transitionReason]?.notice ?? null) : null;
}

export function userDisplayLabel(firstName: string | null | undefined, lastName: string | null | undefined): string {
  const label = `${(firstName ?? '').trim()} ${(lastName ?? '').trim()}`.trim();
  return label === '' ? 'Corvane user' : label;
}

// ---- Screens -----------------------------------------------------------------------------------

export type SignInScreen = 'loading' | 'init_error' | 'verification' | 'accounts' | 'login' | 'unlock' | 'none';

// The operator's own choice while signed out; null: the list when accounts are saved, else the form.
export type SignedOutView = null | 'accounts' | 'login' | 'unlock';

export interface Message {
  tone: 'error' | 'success';
  text: string;
  // The screen it was said on; another screen does not show it.
  screen: SignInScreen;
}

export interface SignInState {
  view: SignedOutView;
  email: string;
  password: string;
  staySignedIn: boolean;
  unlockUserId: string | null;
  unlockPassword: string;
  busy: boolean;
  // Which action runs, so only its button says so.
  action: string | null;
  message: Message | null;
}

export function initialSignInState(): SignInState {
  return {
    view: null,
    email: '',
    password: '',
    staySignedIn: true,
    unlockUserId: null,
    unlockPassword: '',
    busy: false,
    action: null,
    message: null
  };
}

type AuthView = Pick<AuthStore, 'phase' | 'accounts' | 'initialization_error'>;

export function selectedAccount(auth: Pick<AuthStore, 'accounts'>, state: SignInState): SavedAccountSummary | null {
  if (state.unlockUserId === null) return null;
  return auth.accounts.find((a) => a.user_id === state.unlockUserId) ?? null;
}

export function screenFor(auth: AuthView, state: SignInState): SignInScreen {
  switch (auth.phase) {
    case 'authenticated':
      return 'none';
    case 'loading':
      return auth.initialization_error ? 'init_error' : 'loading';
    case 'verification_required':
      return 'verification';
  }
  const hasAccounts = auth.accounts.length > 0;
  if (state.view === 'login') return 'login';
  if (state.view === 'unlock' && selectedAccount(auth, state)?.unlock_mode === 'password') return 'unlock';
  return hasAccounts ? 'accounts' : 'login';
}

export function visibleMessage(state: SignInState, screen: SignInScreen): Message | null {
  return state.message && state.message.screen === screen ? state.message : null;
}

// ---- Controller --------------------------------------------------------------------------------

export interface SignInDeps {
  invoke: Invoke;
  applyAuthSnapshot(snapshot: AuthSnapshot): boolean;
  auth(): AuthView;
  retryInitialize(): Promise<unknown>;
  requestConfirmation(request: { title: string; symbol: string; green: boolean; message: string }): Promise<boolean>;
}

export interface SignInFlow {
  state: Readable<SignInState>;
  set(patch: Partial<Pick<SignInState, 'email' | 'password' | 'staySignedIn' | 'unlockPassword'>>): void;
  clearMessage(): void;
  showLogin(): void;
  showAccounts(): void;
  submitLogin(): Promise<void>;
  forgotPassword(): Promise<void>;
  retryVerification(): Promise<void>;
  resendVerification(): Promise<void>;
  useAnotherAccount(): Promise<void>;
  chooseAccount(account: SavedAccountSummary): Promise<void>;
  submitUnlock(): Promise<void>;
  removeAccount(account: SavedAccountSummary): Promise<void>;
  retryInitialize(): Promise<void>;
}

export function removeConfirmationMessage(email: string): string {
  return `Remove ${email} from this controller? You will need to sign in online before this account can be used offline again.`;
}

// A call refused because another one runs: nothing to show.
const BUSY = Symbol('busy');

export function createSignInFlow(deps: SignInDeps): SignInFlow {
  const store = writable<SignInState>(initialSignInState());
  const patch = (p: Partial<SignInState>) => store.update((s) => ({ ...s, ...p }));
  const say = (tone: Message['tone'], text: string) =>
    store.update((s) => ({ ...s, message: { tone, text, screen: screenFor(deps.auth(), s) } }));
  const error = (text: string) => say('error', text);

  // One call of the screen at a time; the message line is cleared when the call starts.
  async function run<T>(action: string, call: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
    if (get(store).busy) return { ok: false, error: BUSY };
    patch({ busy: true, action, message: null });
    try {
      return { ok: true, value: await call() };
    } catch (e) {
      // The screen shows a sentence; the back end's own text goes to the log.
      log.warn(`Sign-in action ${action} failed:`, e);
      return { ok: false, error: e };
    } finally {
      patch({ busy: false, action: null });
    }
  }

  // An answer of another shape is logged and left, as a failed read of the state would be.
  const apply = (answer: unknown) => {
    try {
      deps.applyAuthSnapshot(readAuthSnapshot(answer, 'sign-in answer'));
    } catch (e) {
      log.warn('A sign-in answer was not read:', e);
    }
  };

  return {
    state: { subscribe: store.subscribe },

    set(p) {
      patch(p);
    },

    clearMessage() {
      patch({ message: null });
    },

    showLogin() {
      if (get(store).busy) return;
      // The form opens with "Stay signed in" ticked.
      patch({ view: 'login', message: null, unlockUserId: null, unlockPassword: '', staySignedIn: true });
    },

    showAccounts() {
      if (get(store).busy) return;
      patch({ view: 'accounts', message: null, unlockUserId: null, unlockPassword: '', password: '' });
    },

    async submitLogin() {
      const s = get(store);
      if (s.busy) return;
      const email = s.email.trim();
      if (email === '' || s.password === '') return error('Enter an email and password.');
      const r = await run('login', () =>
        deps.invoke('auth_login', { email, password: s.password, staySignedIn: s.staySignedIn })
      );
      if (r.ok) {
        patch({ password: '' });
        apply(r.value);
      } else error(signInErrorMessage(r.error));
    },

    async forgotPassword() {
      const s = get(store);
      if (s.busy) return;
      const email = s.email.trim();
      if (email === '') return error('Enter the account email first.');
      const r = await run('recover', () => deps.invoke('auth_request_password_recovery', { email }));
      if (r.ok) say('success', 'If that account exists, a password reset email has been sent.');
      else error(signInErrorMessage(r.error));
    },

    async retryVerification() {
      const r = await run('verify', () => deps.invoke('auth_retry_verification'));
      if (r.ok) apply(r.value);
      else if (r.error !== BUSY) error(verificationRetryErrorMessage(r.error));
    },

    async resendVerification() {
      const r = await run('resend', () => deps.invoke('auth_resend_verification'));
      if (r.ok) say('success', 'Email sent.');
      else if (r.error !== BUSY) error(resendVerificationErrorMessage(r.error));
    },

    async useAnotherAccount() {
      const r = await run('switch', () => deps.invoke('auth_switch_account'));
      if (r.ok) {
        patch({ view: null, password: '', unlockUserId: null, unlockPassword: '', staySignedIn: true });
        apply(r.value);
      } else if (r.error !== BUSY) error(signInErrorMessage(r.error));
    },

    async chooseAccount(account) {
      if (get(store).busy) return;
      if (account.reauthentication_reason) {
        patch({ view: 'login', email: account.email, password: '', unlockUserId: null, staySignedIn: true });
        error('Sign in online to restore this account’s authorization.');
        return;
      }
      if (account.unlock_mode === 'password') {
        patch({ view: 'unlock', unlockUserId: account.user_id, unlockPassword: '', message: null });
        return;
      }
      const r = await run('select', () => deps.invoke('auth_select_account', { userId: account.user_id, password: null }));
      if (r.ok) apply(r.value);
      else error(signInErrorMessage(r.error));
    },

    async submitUnlock() {
      const s = get(store);
      if (s.busy || s.unlockUserId === null) return;
      if (s.unlockPassword === '') return error('Enter your password.');
      const userId = s.unlockUserId;
      const r = await run('unlock', () => deps.invoke('auth_select_account', { userId, password: s.unlockPassword }));
      if (r.ok) {
        patch({ unlockPassword: '' });
        apply(r.value);
      } else error(signInErrorMessage(r.error));
    },

    async removeAccount(account) {
      if (get(store).busy) return;
      const confirmed = await deps.requestConfirmation({
        title: 'Remove Account',
        symbol: '🗑️',
        green: false,
        message: removeConfirmationMessage(account.email)
      });
      if (!confirmed) return;
      const r = await run('remove', () => deps.invoke('auth_remove_account', { userId: account.user_id }));
      if (r.ok) {
        apply(r.value);
        if (get(store).unlockUserId === account.user_id) patch({ unlockUserId: null, unlockPassword: '', view: null });
      } else if (r.error !== BUSY) error(removeAccountErrorMessage(r.error));
    },

    async retryInitialize() {
      await run('initialize', () => deps.retryInitialize());
    }
  };
}
