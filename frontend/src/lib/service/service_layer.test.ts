import { beforeEach, describe, expect, it, vi } from 'vitest';
import { coalesce } from './coalesce';
import { createSnapshotSync } from './snapshot_sync';
import { RememberedDeviceTracker, type RememberedDeviceSnapshot } from './remembered_devices';
import { createSettingsRunner, settingsGroupOf, type SettingsRunnerDeps } from './settings_persistence';

const flush = () => new Promise((r) => setTimeout(r, 0));

// A promise whose settling the test decides.
function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const snap = (scope_generation: number, snapshot_version: number, tag = ''): RememberedDeviceSnapshot => ({
  scope_generation,
  snapshot_version,
  devices: { tag: tag || `${scope_generation}.${snapshot_version}` }
});

describe('RememberedDeviceTracker', () => {
  it.each([
    [null, false],
    [{ scope_generation: 1 }, false],
    [{ scope_generation: 0, snapshot_version: 1 }, false],
    [{ scope_generation: 1, snapshot_version: 1.5 }, false],
    [{ scope_generation: 1, snapshot_version: 2 ** 53 }, false],
    [{ scope_generation: '1', snapshot_version: 1 }, false],
    [{ scope_generation: 1, snapshot_version: 1 }, true]
  ])('valid(%j) is %s', (value, valid) => {
    expect(RememberedDeviceTracker.valid(value)).toBe(valid);
  });

  type Step = ['receive' | 'initialize' | 'reset', RememberedDeviceSnapshot | null, string | null];
  const cases: [string, Step[]][] = [
    [
      'an event before the load wins when it is newer',
      [
        ['receive', snap(3, 7), null],
        ['initialize', snap(3, 5), '3.7'],
        ['receive', snap(3, 7), null],
        ['receive', snap(3, 8), '3.8']
      ]
    ],
    [
      'the load wins over an older or equal early event',
      [
        ['receive', snap(3, 4), null],
        ['initialize', snap(3, 4, 'load'), 'load'],
        ['receive', snap(3, 4), null]
      ]
    ],
    [
      'early events of another generation are dropped at the load',
      [
        ['receive', snap(2, 9), null],
        ['initialize', snap(3, 1), '3.1'],
        ['receive', snap(2, 10), null]
      ]
    ],
    [
      'only the newest early event of a generation is kept',
      [
        ['receive', snap(3, 6), null],
        ['receive', snap(3, 4), null],
        ['initialize', snap(3, 5), '3.6']
      ]
    ],
    [
      'a load of another generation than the known scope is refused',
      [
        ['initialize', snap(3, 1), '3.1'],
        ['initialize', snap(4, 9), null],
        ['receive', snap(3, 2), '3.2']
      ]
    ],
    [
      'a reset forgets the scope and the version',
      [
        ['initialize', snap(3, 5), '3.5'],
        ['reset', null, null],
        ['receive', snap(3, 6), null],
        ['initialize', snap(4, 1), '4.1'],
        ['receive', snap(4, 1), null]
      ]
    ]
  ];
  it.each(cases)('%s', (_, steps) => {
    const tracker = new RememberedDeviceTracker<RememberedDeviceSnapshot>();
    for (const [op, value, expected] of steps) {
      if (op === 'reset') {
        tracker.reset();
        continue;
      }
      const result = op === 'receive' ? tracker.receive(value!) : tracker.initialize(value);
      expect(result?.devices.tag ?? null).toBe(expected);
    }
  });
});

function runnerFixture(key: { value: string | null } = { value: '1:u:l' }) {
  const calls: { command: string; args: Record<string, unknown>; answer: ReturnType<typeof deferred> }[] = [];
  const reads: ReturnType<typeof deferred>[] = [];
  const applied: unknown[] = [];
  const recoveryFailures: unknown[] = [];
  const deps: SettingsRunnerDeps = {
    scopeKey: () => key.value,
    invoke: ((command: string, args: Record<string, unknown>) => {
      const answer = deferred();
      calls.push({ command, args, answer });
      return answer.promise;
    }) as never,
    read: () => {
      const r = deferred();
      reads.push(r);
      return r.promise as never;
    },
    apply: (s) => applied.push(s),
    recoveryFailed: (e) => recoveryFailures.push(e)
  };
  return { runner: createSettingsRunner(deps), key, calls, reads, applied, recoveryFailures };
}

describe('settings mutation runner', () => {
  it.each([
    ['add_room', 'rooms'],
    ['save_room_order', 'rooms'],
    ['update_preferences', 'preferences'],
    ['select_network_with_password', 'preferences'],
    ['remove_rfid_tag_name', 'rfid'],
    ['set_shelly_device_display_name', undefined],
    ['remove_by_room', undefined]
  ])('%s belongs to the group %s', (command, group) => {
    expect(settingsGroupOf(command)).toBe(group);
  });

  it('refuses to run without a scope or with a captured key of another scope', async () => {
    const f = runnerFixture({ value: null });
    await expect(f.runner.run('get_controller_id', {})).rejects.toThrow('stale_scope');
    f.key.value = '2:u:l';
    await expect(f.runner.run('get_controller_id', {}, '1:u:l')).rejects.toThrow('stale_scope');
    expect(f.calls).toHaveLength(0);
  });

  it('returns the result and numbers the groups', async () => {
    const f = runnerFixture();
    expect(f.runner.version('rooms')).toBe(0);
    const first = f.runner.run('add_room', { uuid: 'r1', room: { name: 'A' } });
    const second = f.runner.run('set_rfid_tag_name', { uidHex: '01', name: 'key' });
    expect(f.runner.version('rooms')).toBe(1);
    expect(f.runner.version('rfid')).toBe(2);
    expect(f.calls.map((c) => c.command)).toEqual(['add_room', 'set_rfid_tag_name']);
    f.calls[0].answer.resolve({ ok: 1 });
    f.calls[1].answer.resolve(null);
    await expect(first).resolves.toEqual({ ok: 1 });
    await expect(second).resolves.toBeNull();
    expect(f.reads).toHaveLength(0);
  });

  it('re-reads and applies the settings after a failure, and passes the failure on', async () => {
    const f = runnerFixture();
    const pending = f.runner.run('update_preferences', { requireDevice: false, showUnavailableDevicesRoomMenu: true });
    f.calls[0].answer.reject('settings_commit_failed');
    await flush();
    expect(f.reads).toHaveLength(1);
    f.reads[0].resolve({ rooms: {}, network_ready: true });
    await expect(pending).rejects.toBe('settings_commit_failed');
    expect(f.applied).toEqual([{ rooms: {}, network_ready: true }]);
  });

  it('does not re-read when a later mutation has started', async () => {
    const f = runnerFixture();
    const first = f.runner.run('update_room', { uuid: 'r1', room: {} });
    const second = f.runner.run('update_room', { uuid: 'r1', room: {} });
    f.calls[0].answer.reject('room_not_found');
    await expect(first).rejects.toBe('room_not_found');
    expect(f.reads).toHaveLength(0);
    f.calls[1].answer.resolve(null);
    await expect(second).resolves.toBeNull();
  });

  it('drops a re-read that a later mutation overtook', async () => {
    const f = runnerFixture();
    const first = f.runner.run('update_room', { uuid: 'r1', room: {} });
    f.calls[0].answer.reject('x');
    await flush();
    const later = f.runner.run('add_room', { uuid: 'r2', room: {} });
    f.reads[0].resolve({ rooms: { stale: true } });
    await expect(first).rejects.toBe('x');
    expect(f.applied).toEqual([]);
    f.calls[1].answer.resolve(null);
    await later;
  });

  it('reports a failed re-read and still passes the first failure on', async () => {
    const f = runnerFixture();
    const pending = f.runner.run('select_network', { ssid: 'venue' });
    f.calls[0].answer.reject('network_not_found');
    await flush();
    f.reads[0].reject('authentication_required');
    await expect(pending).rejects.toBe('network_not_found');
    expect(f.recoveryFailures).toEqual(['authentication_required']);
  });

  it('fails with stale_scope when the answer comes after a sign-out, and re-reads nothing', async () => {
    const f = runnerFixture();
    const ok = f.runner.run('add_room', { uuid: 'r1', room: {} });
    const failing = f.runner.run('add_room', { uuid: 'r2', room: {} });
    f.key.value = null;
    f.calls[0].answer.resolve(null);
    f.calls[1].answer.reject('boom');
    await expect(ok).rejects.toThrow('stale_scope');
    await expect(failing).rejects.toBe('boom');
    expect(f.reads).toHaveLength(0);
    expect(f.applied).toHaveLength(0);
  });

  it('deletes a room in two commands under one captured key', async () => {
    const f = runnerFixture();
    const pending = f.runner.deleteRoom('room-1');
    expect(f.calls.map((c) => [c.command, c.args])).toEqual([['remove_by_room', { roomId: 'room-1' }]]);
    f.key.value = '2:u:l';
    f.calls[0].answer.resolve(null);
    await expect(pending).rejects.toThrow('stale_scope');
    expect(f.calls).toHaveLength(1);
  });

  it('deletes the room record after its devices', async () => {
    const f = runnerFixture();
    const pending = f.runner.deleteRoom('room-1');
    f.calls[0].answer.resolve(null);
    await flush();
    expect(f.calls[1].command).toBe('delete_room');
    expect(f.calls[1].args).toEqual({ uuid: 'room-1' });
    f.calls[1].answer.resolve(null);
    await pending;
    expect(f.runner.version('rooms')).toBe(2);
  });
});

describe('coalesce', () => {
  it('runs once more after any number of triggers during a run', async () => {
    const gates: ReturnType<typeof deferred>[] = [];
    const fn = vi.fn(() => {
      const d = deferred<void>();
      gates.push(d as never);
      return d.promise;
    });
    const trigger = coalesce(fn);
    const first = trigger();
    expect(fn).not.toHaveBeenCalled();
    await flush();
    expect(fn).toHaveBeenCalledTimes(1);
    const again = [trigger(), trigger(), trigger()];
    expect(again.every((p) => p === first)).toBe(true);
    gates[0].resolve(undefined);
    await flush();
    expect(fn).toHaveBeenCalledTimes(2);
    gates[1].reject(new Error('ignored'));
    await first;
    expect(fn).toHaveBeenCalledTimes(2);
    const next = trigger();
    expect(next).not.toBe(first);
    await flush();
    gates[2].resolve(undefined);
    await next;
    expect(fn).toHaveBeenCalledTimes(3);
  });
});

describe('createSnapshotSync', () => {
  function fixture() {
    let handler: ((s: { revision: number; tag: string }) => void) | null = null;
    const reads: ReturnType<typeof deferred<{ revision: number; tag: string }>>[] = [];
    const applied: string[] = [];
    const errors: unknown[] = [];
    const unsubscribe = vi.fn();
    const listen = vi.fn(async (h: typeof handler) => {
      handler = h;
      return unsubscribe;
    });
    const sync = createSnapshotSync({
      listen: listen as never,
      read: () => {
        const d = deferred<{ revision: number; tag: string }>();
        reads.push(d);
        return d.promise;
      },
      apply: (s) => applied.push(s.tag),
      onError: (e) => errors.push(e)
    });
    return { sync, emit: (revision: number, tag: string) => handler!({ revision, tag }), reads, applied, errors, listen, unsubscribe };
  }

  it('never lets an older snapshot replace a newer one, in any order', async () => {
    const f = fixture();
    const run = f.sync.sync();
    await flush();
    f.emit(5, 'event 5');
    f.reads[0].resolve({ revision: 4, tag: 'read 4' });
    await run;
    f.emit(5, 'event 5 again');
    f.emit(6, 'event 6');
    expect(f.applied).toEqual(['event 5', 'event 6']);
    expect(f.listen).toHaveBeenCalledTimes(1);
  });

  it('starts one read at a time and reports failures', async () => {
    const f = fixture();
    const run = f.sync.sync();
    await f.sync.sync();
    await flush();
    expect(f.reads).toHaveLength(1);
    f.reads[0].reject('authentication_required');
    await run;
    expect(f.errors).toEqual(['authentication_required']);
    const second = f.sync.sync();
    await flush();
    f.reads[1].resolve({ revision: 0, tag: 'first' });
    await second;
    expect(f.applied).toEqual(['first']);
  });

  it('stops applying and unsubscribes when stopped', async () => {
    const f = fixture();
    const run = f.sync.sync();
    await flush();
    f.sync.stop();
    f.reads[0].reject('late');
    await run;
    f.emit(9, 'after stop');
    expect(f.unsubscribe).toHaveBeenCalled();
    expect(f.applied).toEqual([]);
    expect(f.errors).toEqual([]);
    await f.sync.sync();
    expect(f.reads).toHaveLength(1);
  });

  it('unsubscribes at once when stopped during the subscription', async () => {
    const gate = deferred<() => void>();
    const unsubscribe = vi.fn();
    const sync = createSnapshotSync({
      listen: () => gate.promise,
      read: vi.fn(),
      apply: vi.fn(),
      onError: vi.fn()
    });
    const run = sync.sync();
    sync.stop();
    gate.resolve(unsubscribe);
    await run;
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });
});

beforeEach(() => vi.useRealTimers());
