import { describe, expect, it } from 'vitest';
import { backendPayloads } from './backend_fixture';
import {
  applyCommandReadiness,
  applyNetworkReadiness,
  createReadinessRefresh,
  readNetworkReadiness,
  type ReadinessTarget
} from './network_readiness';

const target = (): ReadinessTarget => ({ selected_network_ready: false, network_credentials: { status: 'known', revision: -1 } });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('network readiness of the settings', () => {
  it('reads what get_settings wrote: known ready, still looked up, store not answering', async () => {
    const written = (await backendPayloads()).get_settings as unknown[];
    expect(written.map(readNetworkReadiness)).toEqual([
      { ready: true, status: 'known', revision: 6 },
      { ready: false, status: 'looking_up', revision: 7 },
      { ready: false, status: 'store_not_answering', revision: 8 }
    ]);
  });

  it.each([
    ['no credentials member', { network_ready: false }, { ready: false, status: 'known', revision: 0 }],
    ['an unknown status', { network_ready: true, network_credentials: { status: 'later', revision: 'x' } }, { ready: true, status: 'known', revision: 0 }],
    ['a ready that is not true', { network_ready: 'yes', network_credentials: { status: 'looking_up', revision: 2 } }, { ready: false, status: 'looking_up', revision: 2 }],
    ['no object', null, { ready: false, status: 'known', revision: 0 }]
  ])('reads %s with its defaults', (_name, raw, read) => {
    expect(readNetworkReadiness(raw)).toEqual(read);
  });

  it('keeps the later of two answers, and a command answer counts as known', () => {
    const t = target();
    expect(applyNetworkReadiness(t, { ready: true, status: 'known', revision: 5 })).toBe(true);
    expect(applyNetworkReadiness(t, { ready: false, status: 'looking_up', revision: 4 })).toBe(false);
    expect(t).toEqual({ selected_network_ready: true, network_credentials: { status: 'known', revision: 5 } });
    applyNetworkReadiness(t, { ready: false, status: 'store_not_answering', revision: 5 });
    applyCommandReadiness(t, true);
    expect(t).toEqual({ selected_network_ready: true, network_credentials: { status: 'known', revision: 5 } });
  });
});

describe('reading the settings again when the console says its passwords changed', () => {
  function fixture() {
    const t = target();
    const reads: ReturnType<typeof deferred<unknown>>[] = [];
    const loaded = deferred<void>();
    const state = { key: '1:u:l' as string | null, selected: 'Venue' as string | null, version: 0, errors: [] as unknown[] };
    const refresh = createReadinessRefresh({
      target: t,
      scopeKey: () => state.key,
      whenLoaded: () => loaded.promise,
      read: () => {
        const d = deferred<unknown>();
        reads.push(d);
        return d.promise;
      },
      selectedNetwork: () => state.selected,
      preferencesVersion: () => state.version,
      onError: (e) => state.errors.push(e)
    });
    return { t, reads, loaded, state, refresh };
  }
  const answer = (selected: string, ready: boolean, status: string, revision: number) => ({
    preferences: { selected_network: selected },
    network_ready: ready,
    network_credentials: { status, revision }
  });

  it('waits for the first load, then takes the answer over the older one the load brought', async () => {
    const f = fixture();
    void f.refresh(3);
    await settle();
    expect(f.reads).toHaveLength(0);
    // The load's answer was read before the look-up ended.
    applyNetworkReadiness(f.t, { ready: false, status: 'looking_up', revision: 2 });
    f.loaded.resolve();
    await settle();
    f.reads[0].resolve(answer('Venue', true, 'known', 3));
    await settle();
    expect(f.t).toEqual({ selected_network_ready: true, network_credentials: { status: 'known', revision: 3 } });
    // A notice the page has seen already reads nothing.
    await f.refresh(3);
    expect(f.reads).toHaveLength(1);
  });

  it.each([
    ['a preferences change started during the read', (s: { version: number }) => (s.version = 1)],
    ['another network selected meanwhile', (s: { selected: string | null }) => (s.selected = 'Office')],
    ['another account scope', (s: { key: string | null }) => (s.key = '2:u:l')]
  ])('leaves the store alone after %s', async (_name, change) => {
    const f = fixture();
    f.loaded.resolve();
    void f.refresh(4);
    await settle();
    change(f.state as never);
    f.reads[0].resolve(answer('Venue', true, 'known', 4));
    await settle();
    expect(f.t).toEqual(target());
  });

  it('logs a failed read and still reads after the next notice', async () => {
    const f = fixture();
    f.loaded.resolve();
    void f.refresh(1);
    await settle();
    f.reads[0].reject(new Error('authentication_required'));
    await settle();
    expect(f.state.errors).toHaveLength(1);
    void f.refresh(2);
    await settle();
    f.reads[1].resolve(answer('Venue', false, 'store_not_answering', 2));
    await settle();
    expect(f.t.network_credentials).toEqual({ status: 'store_not_answering', revision: 2 });
  });
});
