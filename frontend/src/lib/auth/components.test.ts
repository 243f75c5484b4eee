// Server-side renders of the screens for each sign-in state: what an operator sees first.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'svelte/server';
import { writable } from 'svelte/store';
import { INITIAL_AUTH_STORE, type AuthStore, type SavedAccountSummary } from './auth_types';

const store = writable<AuthStore>({ ...INITIAL_AUTH_STORE });
vi.mock('./auth_bridge.svelte', () => ({
  invoke: vi.fn(),
  authSnapshot: { subscribe: (run: (v: AuthStore) => void) => store.subscribe(run) },
  applyAuthSnapshot: vi.fn(() => true),
  initializationError: () => null,
  retryInitialize: vi.fn(async () => true)
}));

const { default: SignInScreens } = await import('./SignInScreens.svelte');
const { default: ProfileMenu } = await import('./ProfileMenu.svelte');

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

const user = {
  user_id: 'u-1',
  email: 'ada@example.com',
  first_name: 'Ada',
  last_name: 'Lovelace',
  email_verified: false,
  user_type: 'owner',
  location: { id: 'l-1', name: 'Riverside', alias: 'river' }
};

const show = (over: Partial<AuthStore>) => {
  store.set({ ...INITIAL_AUTH_STORE, ...over });
  return render(SignInScreens).body;
};

// Text as the operator reads it: tags and comments dropped, blanks collapsed.
const text = (html: string) =>
  html
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<[^>]+>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();

beforeEach(() => store.set({ ...INITIAL_AUTH_STORE }));

describe('SignInScreens', () => {
  it('shows a loading state before the first snapshot', () => {
    const html = show({});
    expect(html).toContain('data-screen="loading"');
    expect(text(html)).toContain('Loading saved accounts…');
  });

  it('shows the initialisation error with a retry', () => {
    const html = show({ initialization_error: 'Saved accounts could not be loaded. Retry to access your accounts.' });
    expect(html).toContain('data-screen="init_error"');
    expect(text(html)).toContain('Saved accounts could not be loaded. Retry to access your accounts.');
    expect(text(html)).toContain('Retry');
  });

  it('shows the sign-in form with the box ticked when nothing is saved', () => {
    const html = show({ phase: 'signed_out', revision: 0 });
    expect(html).toContain('data-screen="login"');
    expect(html).toMatch(/type="email"/);
    expect(html).toMatch(/type="password"/);
    expect(html).toMatch(/type="checkbox"[^>]*checked/);
    expect(text(html)).toContain('Stay signed in');
    expect(text(html)).toContain('Forgot password?');
    expect(text(html)).not.toContain('Back to saved accounts');
  });

  it('lists saved accounts with their state and a remove button each', () => {
    const html = show({
      phase: 'signed_out',
      revision: 3,
      accounts: [
        account(),
        account({
          user_id: 'u-2',
          email: 'bob@example.com',
          name: 'Bob Stone',
          unlock_mode: 'password',
          reauthentication_reason: 'offline_authorization_revoked'
        })
      ]
    });
    const t = text(html);
    expect(html).toContain('data-screen="accounts"');
    expect(t).toContain('Choose an account');
    expect(t).toMatch(/Ada Lovelace ada@example.com Riverside Stay signed in Available offline/);
    expect(t).toMatch(/Bob Stone bob@example.com Riverside Password required Sign in required Offline access revoked/);
    expect(html).toContain('aria-label="Remove ada@example.com"');
    expect(html).toContain('aria-label="Remove bob@example.com"');
    expect(t).toContain('Use another account');
  });

  it('explains a revoked offline authorisation above the list', () => {
    const html = show({
      phase: 'signed_out',
      revision: 4,
      transition_reason: 'offline_authorization_revoked',
      accounts: [account({ reauthentication_reason: 'offline_authorization_revoked' })]
    });
    expect(text(html)).toContain('Offline access for this account was revoked. Sign in online to continue.');
  });

  it('shows the verification screen with its three actions', () => {
    const html = show({ phase: 'verification_required', revision: 2, user, mode: 'online' });
    const t = text(html);
    expect(html).toContain('data-screen="verification"');
    expect(t).toContain('Verify your email');
    expect(t).toContain('Open the verification email sent to ada@example.com , then return here.');
    expect(t).toContain('I’ve verified');
    expect(t).toContain('Resend email');
    expect(t).toContain('Use another account');
  });

  it('renders nothing of its own once signed in', () => {
    const html = show({ phase: 'authenticated', revision: 5, user, mode: 'online' });
    expect(html).toContain('data-screen="none"');
    expect(text(html)).not.toContain('Sign in');
  });
});

describe('ProfileMenu', () => {
  it('shows the signed-in user on its trigger', () => {
    store.set({ ...INITIAL_AUTH_STORE, phase: 'authenticated', revision: 5, user, mode: 'online' });
    const html = render(ProfileMenu).body;
    expect(html).toContain('aria-label="Account: Ada Lovelace"');
    expect(text(html)).toContain('Ada Lovelace');
  });

  it('says so on the trigger when offline', () => {
    store.set({ ...INITIAL_AUTH_STORE, phase: 'authenticated', revision: 5, user, mode: 'offline' });
    const html = render(ProfileMenu).body;
    expect(html).toContain('aria-label="Account: Ada Lovelace (offline)"');
  });

  it('falls back to the generic label without names', () => {
    store.set({
      ...INITIAL_AUTH_STORE,
      phase: 'authenticated',
      revision: 5,
      user: { ...user, first_name: ' ', last_name: '' },
      mode: 'online'
    });
    expect(render(ProfileMenu).body).toContain('aria-label="Account: Corvane user"');
  });
});
