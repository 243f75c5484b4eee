import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { AuthSnapshot } from './auth_types';
import { signedOutSnapshot } from './auth_fixtures';

const invoke = vi.fn();
vi.mock('$lib/service/bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const snapshot = signedOutSnapshot;

// A fresh store per test.
async function load() {
  vi.resetModules();
  return import('./auth_bridge.svelte');
}

// The first import transforms the module graph, which can outlast a test's time on a busy machine.
beforeAll(() => import('./auth_bridge.svelte'), 60000);

beforeEach(() => {
  invoke.mockReset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

// Each test loads the module afresh, which takes seconds while the machine is busy.
describe('auth adapter', { timeout: 30000 }, () => {
  it('starts loading and accepts only newer revisions', async () => {
    const bridge = await load();
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'loading', revision: -1, initialization_error: null });
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 6, phase: 'authenticated' }))).toBe(true);
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 5 }))).toBe(false);
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 6 }))).toBe(false);
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'authenticated', revision: 6 });
  });

  it('shows the not-saved line only while the back end says so', async () => {
    const bridge = await load();
    bridge.applyAuthSnapshot(snapshot({ revision: 1, phase: 'authenticated', account_save_unanswered: true }));
    expect(get(bridge.authSnapshot).account_save_unanswered).toBe(true);
    bridge.applyAuthSnapshot(snapshot({ revision: 2, phase: 'authenticated', account_save_unanswered: false }));
    expect(get(bridge.authSnapshot).account_save_unanswered).toBe(false);
  });

  // An answer of another shape is refused by its reader and changes nothing.
  it.each([
    ['the revision NaN', { revision: Number.NaN }],
    ['the revision 1.5', { revision: 1.5 }],
    ['the revision 2^53', { revision: 2 ** 53 }],
    ['the revision "7"', { revision: '7' as unknown as number }],
    ['a not-saved flag "yes"', { revision: 3, account_save_unanswered: 'yes' as unknown as boolean }]
  ])('ignores an answer with %s', async (_, over) => {
    const bridge = await load();
    invoke.mockResolvedValueOnce(snapshot(over));
    expect(await bridge.retryInitialize()).toBe(false);
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'loading', revision: -1, account_save_unanswered: false });
  });

  it('sets the initialisation error while loading and clears it with the next snapshot', async () => {
    const bridge = await load();
    invoke.mockRejectedValueOnce('account_cache_unavailable');
    expect(await bridge.retryInitialize()).toBe(false);
    expect(invoke).toHaveBeenCalledWith('auth_initialize');
    expect(bridge.initializationError()).toBe('Saved accounts could not be loaded. Retry to access your accounts.');
    invoke.mockResolvedValueOnce(snapshot({ revision: 0 }));
    expect(await bridge.retryInitialize()).toBe(true);
    expect(bridge.initializationError()).toBeNull();
    expect(get(bridge.authSnapshot).phase).toBe('signed_out');
  });

  it('leaves a loaded state alone when a later read fails', async () => {
    const bridge = await load();
    bridge.applyAuthSnapshot(snapshot({ revision: 2 }));
    invoke.mockRejectedValueOnce('account_cache_unavailable');
    await bridge.retryInitialize();
    expect(bridge.initializationError()).toBeNull();
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'signed_out', revision: 2 });
  });
});
