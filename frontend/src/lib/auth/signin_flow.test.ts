import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { AuthSnapshot, AuthStore, SavedAccountSummary } from './auth_types';
import { INITIAL_AUTH_STORE } from './auth_types';
import { signedOutSnapshot } from './auth_fixtures';
import {
  createSignInFlow,
  errorText,
  initialSignInState,
  reauthenticationReasonText,
  REMOVE_ACCOUNT_ERROR,
  REMOVE_ACCOUNT_STORE_NO_ANSWER,
  removeConfirmationMessage,
  resendVerificationErrorMessage,
  screenFor,
  signedOutNotice,
  signInErrorMessage,
  userDisplayLabel,
  verificationRetryErrorMessage,
  visibleMessage,
  type SignInDeps
} from './signin_flow';

const account = (over: Partial<SavedAccountSummary> = {}): SavedAccountSummary => ({
  reauthentication_reason: null,
  user_id: 'u-1',
  email: 'ada@example.com',
  name: 'Ada Lovelace',
  location: 'Riverside',
  unlock_mode: 'automatic',
  offline_valid_until: 1900000000,
  ...over
});

const snapshot = (over: Partial<AuthSnapshot> = {}): AuthSnapshot =>
  signedOutSnapshot({ revision: 1, generation: 1, ...over });

const auth = (over: Partial<AuthStore> = {}): AuthStore => ({ ...INITIAL_AUTH_STORE, ...over });

// A bridge whose commands answer from a table; each call is recorded.
function fakeDeps(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const applied: AuthSnapshot[] = [];
  const deps: SignInDeps & { confirmAnswer: boolean; current: AuthStore } = {
    confirmAnswer: true,
    current: auth({ phase: 'signed_out' }),
    auth: () => deps.current,
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw `unexpected command ${command}`;
      return answer(args);
    }) as SignInDeps['invoke'],
    applyAuthSnapshot: vi.fn((s: AuthSnapshot) => (applied.push(s), true)),
    retryInitialize: vi.fn(async () => true),
    requestConfirmation: vi.fn(async () => deps.confirmAnswer)
  };
  return { deps, calls, applied };
}

const fail = (error: unknown) => () => {
  throw error;
};

describe('sign-in error texts', () => {
  it.each([
    ['401:invalid_credentials', 'The email or password is incorrect.'],
    ['online_login_required', 'Sign in online to restore this account’s authorization.'],
    ['offline_authorization_invalid', 'This account’s offline authorization could not be verified. The saved account has been kept.'],
    ['offline_authorization_expired', 'Offline access for this account has expired. Sign in online to renew it.'],
    ['offline_grant_key_not_configured', 'This controller build is missing its offline verification key.'],
    ['stored account secret not found', 'This account’s saved authorization could not be read. The account has been kept; retry or sign in online.'],
    ['stored_account_secret_unreadable', 'This account’s saved authorization could not be read. The account has been kept; retry or sign in online.'],
    ['authentication_service_unavailable: dns error', 'The authentication service is unavailable.'],
    ['403:email_verification_required', 'Verify the account email before continuing.'],
    ['switch_account_required', 'Unable to sign in. Check the connection and try again.'],
    ['stored_account_not_found', 'Unable to sign in. Check the connection and try again.'],
    ['password_required', 'Unable to sign in. Check the connection and try again.'],
    ['session_scope_changed', 'Unable to sign in. Check the connection and try again.'],
    ['account_cache_unavailable', 'Unable to sign in. Check the connection and try again.'],
    ['', 'Unable to sign in. Check the connection and try again.']
  ])('%s', (error, message) => {
    expect(signInErrorMessage(error)).toBe(message);
  });

  it('takes the first row that matches when a text holds several codes', () => {
    expect(signInErrorMessage('invalid_credentials after authentication_service_unavailable')).toBe(
      'The email or password is incorrect.'
    );
  });

  it('reads Error objects and structured records', () => {
    expect(signInErrorMessage(new Error('401:invalid_credentials'))).toBe('The email or password is incorrect.');
    expect(signInErrorMessage({ code: 'authentication_service_unavailable', status: null, retry_after: null })).toBe(
      'The authentication service is unavailable.'
    );
    expect(errorText({ code: 'request_failed', status: 404, retry_after: null })).toBe('404:request_failed');
    expect(errorText(null)).toBe('null');
  });

  it.each([
    ['offline_authorization_invalid', 'The email has not been verified yet.'],
    ['401:invalid_credentials', 'The email or password is incorrect.'],
    ['login_required', 'Unable to sign in. Check the connection and try again.']
  ])('verification retry: %s', (error, message) => {
    expect(verificationRetryErrorMessage(error)).toBe(message);
  });

  it.each([
    ['429:too_many_requests', 'A verification email was sent recently. Wait a moment and try again.'],
    ['online_login_required', 'Sign in online to restore this account’s authorization.'],
    ['maintenance', 'Unable to sign in. Check the connection and try again.']
  ])('resend: %s', (error, message) => {
    expect(resendVerificationErrorMessage(error)).toBe(message);
  });

  it('names why a saved account needs an online sign-in', () => {
    expect(reauthenticationReasonText('offline_authorization_revoked')).toBe('Offline access revoked');
    expect(reauthenticationReasonText('password_changed')).toBe('Password changed');
    expect(reauthenticationReasonText('offline_authorization_expired')).toBe('Offline access expired');
    expect(signedOutNotice('offline_authorization_expired')).toBe(
      'Offline access for this account has expired. Sign in online to renew it.'
    );
    expect(reauthenticationReasonText('something_else')).toBeNull();
    expect(reauthenticationReasonText(null)).toBeNull();
    expect(signedOutNotice('offline_authorization_revoked')).toMatch(/revoked/);
    expect(signedOutNotice('account_switched')).toBeNull();
  });

  it('builds the display label of a user', () => {
    expect(userDisplayLabel('  Ada ', ' Lovelace ')).toBe('Ada Lovelace');
    expect(userDisplayLabel('Ada', '')).toBe('Ada');
    expect(userDisplayLabel(' ', '\t')).toBe('Corvane user');
    expect(userDisplayLabel(null, undefined)).toBe('Corvane user');
  });
});

describe('screen choice', () => {
  const s = initialSignInState();
  it.each([
    ['loading', auth(), s, 'loading'],
    ['initialisation failed', auth({ initialization_error: 'Saved accounts could not be loaded.' }), s, 'init_error'],
    ['awaiting verification', auth({ phase: 'verification_required' }), s, 'verification'],
    ['signed in', auth({ phase: 'authenticated' }), s, 'none'],
    ['nothing saved', auth({ phase: 'signed_out' }), s, 'login'],
    ['accounts saved', auth({ phase: 'signed_out', accounts: [account()] }), s, 'accounts'],
    ['another account chosen', auth({ phase: 'signed_out', accounts: [account()] }), { ...s, view: 'login' as const }, 'login'],
    [
      'unlocking a password account',
      auth({ phase: 'signed_out', accounts: [account({ unlock_mode: 'password' })] }),
      { ...s, view: 'unlock' as const, unlockUserId: 'u-1' },
      'unlock'
    ],
    [
      'the account being unlocked was removed',
      auth({ phase: 'signed_out', accounts: [account({ user_id: 'u-2' })] }),
      { ...s, view: 'unlock' as const, unlockUserId: 'u-1' },
      'accounts'
    ],
    ['the list emptied', auth({ phase: 'signed_out', accounts: [] }), { ...s, view: 'accounts' as const }, 'login']
  ])('%s', (_name, a, state, screen) => {
    expect(screenFor(a, state)).toBe(screen);
  });
});

describe('sign-in form', () => {
  it('refuses a blank e-mail or an empty password without a call', async () => {
    for (const [email, password] of [
      ['', 'secret'],
      ['   ', 'secret'],
      ['ada@example.com', '']
    ]) {
      const { deps, calls } = fakeDeps();
      const flow = createSignInFlow(deps);
      flow.set({ email, password });
      await flow.submitLogin();
      expect(calls).toEqual([]);
      expect(get(flow.state).message).toMatchObject({ tone: 'error', text: 'Enter an email and password.' });
    }
  });

  it('sends the trimmed e-mail, the password as typed and the stay-signed-in box, then applies the answer', async () => {
    const answer = snapshot({ revision: 4, phase: 'authenticated' });
    const { deps, calls, applied } = fakeDeps({ auth_login: () => answer });
    const flow = createSignInFlow(deps);
    expect(get(flow.state).staySignedIn).toBe(true);
    flow.set({ email: '  ada@example.com\t', password: ' pass word ', staySignedIn: false });
    await flow.submitLogin();
    expect(calls).toEqual([
      { command: 'auth_login', args: { email: 'ada@example.com', password: ' pass word ', staySignedIn: false } }
    ]);
    expect(applied).toEqual([answer]);
    expect(get(flow.state)).toMatchObject({ busy: false, password: '', message: null });
  });

  it('opens again with "Stay signed in" ticked', async () => {
    const { deps } = fakeDeps();
    const flow = createSignInFlow(deps);
    flow.set({ staySignedIn: false });
    flow.showAccounts();
    flow.showLogin();
    expect(get(flow.state).staySignedIn).toBe(true);
    flow.set({ staySignedIn: false });
    await flow.chooseAccount(account({ reauthentication_reason: 'password_changed' }));
    expect(get(flow.state).staySignedIn).toBe(true);
  });

  it('is busy while the call runs and ignores a second submit', async () => {
    let release!: (v: unknown) => void;
    const { deps, calls } = fakeDeps({ auth_login: () => new Promise((r) => (release = r)) });
    const flow = createSignInFlow(deps);
    flow.set({ email: 'ada@example.com', password: 'x' });
    const first = flow.submitLogin();
    expect(get(flow.state)).toMatchObject({ busy: true, action: 'login' });
    await flow.submitLogin();
    await flow.forgotPassword();
    expect(calls.map((c) => c.command)).toEqual(['auth_login']);
    release(snapshot());
    await first;
    expect(get(flow.state).busy).toBe(false);
  });

  it('shows a refused sign-in in words and keeps what was typed', async () => {
    const { deps, applied } = fakeDeps({ auth_login: fail('401:invalid_credentials') });
    const flow = createSignInFlow(deps);
    flow.set({ email: 'ada@example.com', password: 'wrong' });
    await flow.submitLogin();
    expect(applied).toEqual([]);
    expect(get(flow.state)).toMatchObject({
      busy: false,
      email: 'ada@example.com',
      password: 'wrong',
      message: { tone: 'error', text: 'The email or password is incorrect.' }
    });
  });

  it('asks for the e-mail before a password recovery, then sends it trimmed', async () => {
    const { deps, calls } = fakeDeps({ auth_request_password_recovery: () => null });
    const flow = createSignInFlow(deps);
    await flow.forgotPassword();
    expect(calls).toEqual([]);
    expect(get(flow.state).message?.text).toBe('Enter the account email first.');
    flow.set({ email: ' ada@example.com ' });
    await flow.forgotPassword();
    expect(calls).toEqual([{ command: 'auth_request_password_recovery', args: { email: 'ada@example.com' } }]);
    expect(get(flow.state).message).toMatchObject({
      tone: 'success',
      text: 'If that account exists, a password reset email has been sent.'
    });
  });

  it('stamps a message with its screen and shows it only there', async () => {
    const { deps } = fakeDeps({ auth_resend_verification: fail('429:slow_down') });
    deps.current = auth({ phase: 'verification_required' });
    const flow = createSignInFlow(deps);
    await flow.resendVerification();
    const state = get(flow.state);
    expect(state.message?.screen).toBe('verification');
    expect(visibleMessage(state, 'verification')?.text).toMatch(/sent recently/);
    expect(visibleMessage(state, 'login')).toBeNull();
    flow.clearMessage();
    expect(get(flow.state).message).toBeNull();
  });

  it('shows a failed password recovery through the sign-in texts', async () => {
    const { deps } = fakeDeps({ auth_request_password_recovery: fail('authentication_service_unavailable: timed out') });
    const flow = createSignInFlow(deps);
    flow.set({ email: 'ada@example.com' });
    await flow.forgotPassword();
    expect(get(flow.state).message).toMatchObject({ tone: 'error', text: 'The authentication service is unavailable.' });
  });
});

describe('verification pending', () => {
  it('applies the snapshot of "I’ve verified" and maps its failures', async () => {
    const answer = snapshot({ revision: 7, phase: 'authenticated' });
    const ok = fakeDeps({ auth_retry_verification: () => answer });
    const flow = createSignInFlow(ok.deps);
    await flow.retryVerification();
    expect(ok.calls).toEqual([{ command: 'auth_retry_verification', args: undefined }]);
    expect(ok.applied).toEqual([answer]);

    const bad = fakeDeps({ auth_retry_verification: fail('offline_authorization_invalid') });
    const flow2 = createSignInFlow(bad.deps);
    await flow2.retryVerification();
    expect(get(flow2.state).message?.text).toBe('The email has not been verified yet.');
  });

  it('resends the e-mail and says so, and clears an old error first', async () => {
    const { deps } = fakeDeps({ auth_resend_verification: () => null, auth_retry_verification: fail('x') });
    const flow = createSignInFlow(deps);
    await flow.retryVerification();
    expect(get(flow.state).message?.tone).toBe('error');
    await flow.resendVerification();
    expect(get(flow.state).message).toMatchObject({ tone: 'success', text: 'Email sent.' });
  });

  it('tells a throttled resend apart', async () => {
    const { deps } = fakeDeps({ auth_resend_verification: fail('429:rate_limited') });
    const flow = createSignInFlow(deps);
    await flow.resendVerification();
    expect(get(flow.state).message?.text).toBe('A verification email was sent recently. Wait a moment and try again.');
  });

  it('"Use another account" switches without asking and returns to the default view', async () => {
    const answer = snapshot({ revision: 9, transition_reason: 'account_switched' });
    const { deps, calls, applied } = fakeDeps({ auth_switch_account: () => answer });
    const flow = createSignInFlow(deps);
    flow.showLogin();
    await flow.useAnotherAccount();
    expect(calls.map((c) => c.command)).toEqual(['auth_switch_account']);
    expect(deps.requestConfirmation).not.toHaveBeenCalled();
    expect(applied).toEqual([answer]);
    expect(get(flow.state).view).toBeNull();
  });
});

describe('saved accounts', () => {
  it('opens an automatic account at once with a null password', async () => {
    const answer = snapshot({ revision: 3, phase: 'authenticated', mode: 'offline' });
    const { deps, calls, applied } = fakeDeps({ auth_select_account: () => answer });
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account());
    expect(calls).toEqual([{ command: 'auth_select_account', args: { userId: 'u-1', password: null } }]);
    expect(applied).toEqual([answer]);
  });

  it('asks for the password of a password account, refusing an empty one', async () => {
    const { deps, calls } = fakeDeps({ auth_select_account: () => snapshot({ revision: 5 }) });
    const flow = createSignInFlow(deps);
    const a = account({ unlock_mode: 'password' });
    await flow.chooseAccount(a);
    expect(calls).toEqual([]);
    expect(get(flow.state)).toMatchObject({ view: 'unlock', unlockUserId: 'u-1' });
    expect(screenFor(auth({ phase: 'signed_out', accounts: [a] }), get(flow.state))).toBe('unlock');
    await flow.submitUnlock();
    expect(calls).toEqual([]);
    expect(get(flow.state).message?.text).toBe('Enter your password.');
    flow.set({ unlockPassword: 'open sesame' });
    await flow.submitUnlock();
    expect(calls).toEqual([{ command: 'auth_select_account', args: { userId: 'u-1', password: 'open sesame' } }]);
    expect(get(flow.state).unlockPassword).toBe('');
  });

  it('maps a wrong offline password and keeps the unlock form', async () => {
    const { deps } = fakeDeps({ auth_select_account: fail('invalid_credentials') });
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account({ unlock_mode: 'password' }));
    flow.set({ unlockPassword: 'nope' });
    await flow.submitUnlock();
    expect(get(flow.state)).toMatchObject({
      view: 'unlock',
      message: { tone: 'error', text: 'The email or password is incorrect.' }
    });
  });

  it.each([
    ['offline_authorization_invalid', 'This account’s offline authorization could not be verified. The saved account has been kept.'],
    ['offline_authorization_expired', 'Offline access for this account has expired. Sign in online to renew it.'],
    ['offline_grant_key_not_configured', 'This controller build is missing its offline verification key.'],
    ['invalid_user_id', 'Unable to sign in. Check the connection and try again.'],
    ['stored_account_secret_missing', 'This account’s saved authorization could not be read. The account has been kept; retry or sign in online.'],
    ['stored_account_not_found', 'Unable to sign in. Check the connection and try again.']
  ])('shows a refused selection (%s) in words', async (error, text) => {
    const { deps } = fakeDeps({ auth_select_account: fail(error) });
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account());
    expect(get(flow.state).message).toMatchObject({ tone: 'error', text });
  });

  it('sends an account that needs an online sign-in to the form with its e-mail and no call', async () => {
    const { deps, calls } = fakeDeps();
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account({ reauthentication_reason: 'offline_authorization_revoked' }));
    expect(calls).toEqual([]);
    expect(get(flow.state)).toMatchObject({
      view: 'login',
      email: 'ada@example.com',
      message: { tone: 'error', text: 'Sign in online to restore this account’s authorization.', screen: 'login' }
    });
  });

  it('removes an account only after confirmation and clears its selection', async () => {
    const answer = snapshot({ revision: 6, transition_reason: 'explicit_account_removal' });
    const { deps, calls, applied } = fakeDeps({ auth_remove_account: () => answer });
    const flow = createSignInFlow(deps);
    const a = account({ unlock_mode: 'password' });
    await flow.chooseAccount(a);

    deps.confirmAnswer = false;
    await flow.removeAccount(a);
    expect(calls).toEqual([]);
    expect(deps.requestConfirmation).toHaveBeenCalledWith({
      title: 'Remove Account',
      symbol: '🗑️',
      green: false,
      message: removeConfirmationMessage('ada@example.com')
    });
    expect(removeConfirmationMessage('ada@example.com')).toBe(
      'Remove ada@example.com from this controller? You will need to sign in online before this account can be used offline again.'
    );

    deps.confirmAnswer = true;
    await flow.removeAccount(a);
    expect(calls).toEqual([{ command: 'auth_remove_account', args: { userId: 'u-1' } }]);
    expect(applied).toEqual([answer]);
    expect(get(flow.state)).toMatchObject({ unlockUserId: null, view: null, busy: false });
  });

  it.each([
    ['account_cache_unavailable', REMOVE_ACCOUNT_ERROR],
    ['command auth_remove_account not found', REMOVE_ACCOUNT_ERROR],
    // The back end's refusal when the account's secrets could not be read in time.
    ['stored_account_secret_unavailable: the credential store did not answer', REMOVE_ACCOUNT_STORE_NO_ANSWER]
  ])('shows a failed removal (%s) as a failed removal, not a failed sign-in', async (raw, text) => {
    const { deps } = fakeDeps({ auth_remove_account: fail(raw) });
    const flow = createSignInFlow(deps);
    await flow.removeAccount(account());
    expect(get(flow.state)).toMatchObject({ busy: false, message: { tone: 'error', text } });
  });
  it('names the credential store and says nothing was changed', () => {
    expect(REMOVE_ACCOUNT_STORE_NO_ANSWER).toMatch(/credential store did not answer/);
    expect(REMOVE_ACCOUNT_STORE_NO_ANSWER).toMatch(/nothing was changed/);
  });

  it('keeps another selection when a different account is removed', async () => {
    const { deps } = fakeDeps({ auth_remove_account: () => snapshot({ revision: 2 }) });
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account({ unlock_mode: 'password' }));
    await flow.removeAccount(account({ user_id: 'u-2', email: 'bob@example.com' }));
    expect(get(flow.state)).toMatchObject({ view: 'unlock', unlockUserId: 'u-1' });
  });

  it('back to the list forgets the typed password', async () => {
    const { deps } = fakeDeps();
    const flow = createSignInFlow(deps);
    await flow.chooseAccount(account({ unlock_mode: 'password' }));
    flow.set({ unlockPassword: 'half typed' });
    flow.showAccounts();
    expect(get(flow.state)).toMatchObject({ view: 'accounts', unlockUserId: null, unlockPassword: '' });
  });
});

describe('initialisation retry', () => {
  it('runs the retry as a busy call', async () => {
    let release!: () => void;
    const { deps } = fakeDeps();
    deps.retryInitialize = vi.fn(() => new Promise<void>((r) => (release = r)));
    const flow = createSignInFlow(deps);
    const pending = flow.retryInitialize();
    expect(get(flow.state)).toMatchObject({ busy: true, action: 'initialize' });
    release();
    await pending;
    expect(deps.retryInitialize).toHaveBeenCalledTimes(1);
    expect(get(flow.state).busy).toBe(false);
  });
});
