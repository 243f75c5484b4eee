import { beforeEach, describe, expect, it, vi } from 'vitest';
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

beforeEach(() => {
  invoke.mockReset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('auth adapter', () => {
  it('starts loading and accepts only newer revisions', async () => {
    const bridge = await load();
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'loading', revision: -1, initialization_error: null });
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 6, phase: 'authenticated' }))).toBe(true);
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 5 }))).toBe(false);
    expect(bridge.applyAuthSnapshot(snapshot({ revision: 6 }))).toBe(false);
    expect(get(bridge.authSnapshot)).toMatchObject({ phase: 'authenticated', revision: 6 });
  });

  it.each([Number.NaN, 1.5, 2 ** 53, '7' as unknown as number])('ignores the revision %s', async (revision) => {
    const bridge = await load();
    expect(bridge.applyAuthSnapshot(snapshot({ revision }))).toBe(false);
    expect(get(bridge.authSnapshot).phase).toBe('loading');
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
