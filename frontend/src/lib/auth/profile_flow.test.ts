import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { AuthSnapshot } from './auth_types';
import { accountChangeMessage, createProfileFlow, type ProfileDeps } from './profile_flow';
import { signedOutSnapshot } from './auth_fixtures';

const snapshot = (over: Partial<AuthSnapshot> = {}): AuthSnapshot =>
  signedOutSnapshot({ revision: 10, generation: 2, ...over });

function fakeDeps(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const order: string[] = [];
  const applied: AuthSnapshot[] = [];
  const deps: ProfileDeps & { confirmAnswer: boolean; runs: boolean } = {
    confirmAnswer: true,
    runs: false,
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      order.push(`invoke:${command}:${JSON.stringify(args ?? null)}`);
      const answer = answers[command];
      if (!answer) throw `unexpected command ${command}`;
      return answer(args);
    }) as ProfileDeps['invoke'],
    applyAuthSnapshot: vi.fn((s: AuthSnapshot) => (applied.push(s), true)),
    requestConfirmation: vi.fn(async () => (order.push('confirm'), deps.confirmAnswer)),
    flushAllExperiences: vi.fn(async () => void order.push('flush')),
    warnPersistenceFailure: vi.fn((reason: string) => void order.push(`warn:${reason}`)),
    hasActiveRuns: () => deps.runs
  };
  return { deps, order, applied };
}

describe('account change confirmation text', () => {
  it.each([
    ['Switching accounts', false, 'Switching accounts will close the current controller session. Continue?'],
    [
      'Switching accounts',
      true,
      'Switching accounts will close the current controller session. This will stop all running experiences. Continue?'
    ],
    ['Logging out', false, 'Logging out will close the current controller session. Continue?'],
    [
      'Logging out',
      true,
      'Logging out will close the current controller session. This will stop all running experiences. Continue?'
    ]
  ] as const)('%s, runs active: %s', (subject, runs, text) => {
    expect(accountChangeMessage(subject, runs)).toBe(text);
  });
});

describe.each([
  ['switchAccount', 'auth_switch_account', 'switch_account', 'Switching accounts'],
  ['logout', 'auth_logout', 'logout', 'Logging out']
] as const)('%s', (method, command, reason, subject) => {
  it('asks, saves pending edits, calls, applies and closes the menu', async () => {
    const answer = snapshot();
    const { deps, order, applied } = fakeDeps({ [command]: () => answer });
    deps.runs = true;
    const flow = createProfileFlow(deps);
    flow.setOpen(true);
    await flow[method]();
    expect(deps.requestConfirmation).toHaveBeenCalledWith({
      title: 'Confirm Account Change',
      symbol: '⚠️',
      green: false,
      message: accountChangeMessage(subject, true)
    });
    expect(order).toEqual(['confirm', 'flush', `invoke:${command}:null`]);
    expect(applied).toEqual([answer]);
    expect(get(flow.state)).toMatchObject({ open: false, busy: false, error: null });
  });

  it('does nothing when the operator says no', async () => {
    const { deps, order } = fakeDeps();
    deps.confirmAnswer = false;
    const flow = createProfileFlow(deps);
    await flow[method]();
    expect(order).toEqual(['confirm']);
    expect(get(flow.state).busy).toBe(false);
  });

  it('warns about unsaved edits and goes on', async () => {
    const { deps, order } = fakeDeps({ [command]: () => snapshot() });
    deps.flushAllExperiences = vi.fn(async () => {
      order.push('flush');
      throw new Error('disk full');
    });
    const flow = createProfileFlow(deps);
    await flow[method]();
    expect(order).toEqual(['confirm', 'flush', `warn:${reason}`, `invoke:${command}:null`]);
  });

  it('keeps the menu open, busy during the call, with the error as its text afterwards', async () => {
    let reject!: (e: unknown) => void;
    const { deps, applied } = fakeDeps({ [command]: () => new Promise((_, r) => (reject = r)) });
    const flow = createProfileFlow(deps);
    const pending = flow[method]();
    await vi.waitFor(() => expect(get(flow.state).busy).toBe(true));
    expect(get(flow.state)).toMatchObject({ open: true, action: method === 'logout' ? 'logout' : 'switch' });
    flow.setOpen(false);
    expect(get(flow.state).open).toBe(true);
    reject('account_cache_unavailable');
    await pending;
    expect(applied).toEqual([]);
    expect(get(flow.state)).toMatchObject({ open: true, busy: false, error: 'account_cache_unavailable' });
    flow.setOpen(false);
    expect(get(flow.state)).toMatchObject({ open: false, error: null });
  });
});

describe('go online', () => {
  it('sends null without a password, applies and clears', async () => {
    const answer = snapshot({ phase: 'authenticated', mode: 'online' });
    const { deps, order, applied } = fakeDeps({ auth_go_online: () => answer });
    const flow = createProfileFlow(deps);
    await flow.goOnline();
    expect(order).toEqual(['invoke:auth_go_online:{"password":null}']);
    expect(applied).toEqual([answer]);
  });

  it('reveals the password field and asks for the password when the session needs it', async () => {
    const { deps } = fakeDeps({ auth_go_online: () => Promise.reject('password_required') });
    const flow = createProfileFlow(deps);
    await flow.goOnline();
    expect(get(flow.state)).toMatchObject({
      passwordVisible: true,
      busy: false,
      error: 'Enter your password to go online.'
    });
  });

  it('sends the typed password and clears it after success', async () => {
    const { deps, order } = fakeDeps({ auth_go_online: () => snapshot({ phase: 'authenticated', mode: 'online' }) });
    const flow = createProfileFlow(deps);
    flow.setPassword('p w');
    await flow.goOnline();
    expect(order).toEqual(['invoke:auth_go_online:{"password":"p w"}']);
    expect(get(flow.state)).toMatchObject({ password: '', passwordVisible: false, error: null });
  });

  it.each([
    [false, 'Unable to reconnect. Check the connection and try again.'],
    [true, 'Enter your password to go online.']
  ])('an answer that is still offline reads as a failure (password needed: %s)', async (needsPassword, message) => {
    const answer = snapshot({ phase: 'authenticated', mode: 'offline', reconnect_requires_password: needsPassword });
    const { deps, applied } = fakeDeps({ auth_go_online: () => answer });
    const flow = createProfileFlow(deps);
    await flow.goOnline();
    expect(applied).toEqual([answer]);
    expect(get(flow.state)).toMatchObject({ busy: false, passwordVisible: true, error: message });
  });

  it.each(['authentication_service_unavailable: connect failed', '401:invalid_credentials', 'login_required'])(
    'any other failure (%s) reads as a failed reconnect',
    async (error) => {
      const { deps } = fakeDeps({ auth_go_online: () => Promise.reject(error) });
      const flow = createProfileFlow(deps);
      flow.setPassword('typed');
      await flow.goOnline();
      expect(get(flow.state)).toMatchObject({
        passwordVisible: true,
        password: 'typed',
        error: 'Unable to reconnect. Check the connection and try again.'
      });
    }
  );
});
