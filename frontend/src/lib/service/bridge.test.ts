import { describe, expect, it, vi } from 'vitest';
import { createBridge, JSON_BYTES_COMMANDS, parseJsonBytes, type AnswerKind, type ChannelObject } from './bridge';
import type { EventName } from './events';
import { CLOSE_FLUSH_LIMIT_MS, flushBeforeClose } from '$lib/workflow/close_flush';

// A stand-in for the shell's channel object that records calls and lets a test answer them.
function fakeChannel() {
  const answerHandlers: ((id: string, kind: AnswerKind, body: string) => void)[] = [];
  const eventHandlers: ((name: string, payload: string) => void)[] = [];
  const calls: { id: string; command: string; argsJson: string }[] = [];
  const object: ChannelObject = {
    invoke: (id, command, argsJson) => void calls.push({ id, command, argsJson }),
    answered: { connect: (h) => void answerHandlers.push(h) },
    delivered: { connect: (h) => void eventHandlers.push(h) }
  };
  return {
    object,
    calls,
    answer: (id: string, kind: AnswerKind, body = '') => answerHandlers.forEach((h) => h(id, kind, body)),
    emit: (name: string, payload: string) => eventHandlers.forEach((h) => h(name, payload))
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  it('sends the command with its arguments as JSON and settles by answer kind', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const cases: { kind: AnswerKind; body: string; settle: 'resolve' | 'reject'; value: unknown }[] = [
      { kind: 'json', body: '"Controller-3d1219c7c4c5"', settle: 'resolve', value: 'Controller-3d1219c7c4c5' },
      { kind: 'json', body: '{"phase":"signed_out"}', settle: 'resolve', value: { phase: 'signed_out' } },
      { kind: 'json', body: 'null', settle: 'resolve', value: null },
      { kind: 'json', body: '', settle: 'resolve', value: null },
      { kind: 'bytes', body: btoa('{"a":1}'), settle: 'resolve', value: new TextEncoder().encode('{"a":1}') },
      { kind: 'bytes', body: '', settle: 'resolve', value: new Uint8Array() },
      { kind: 'error', body: '"login_required"', settle: 'reject', value: 'login_required' },
      { kind: 'error', body: '{"code":"rate_limited","status":429,"retry_after":3}', settle: 'reject',
        value: { code: 'rate_limited', status: 429, retry_after: 3 } },
      { kind: 'not_found', body: '', settle: 'reject', value: 'command has_room not found' }
    ];
    for (const c of cases) {
      const pending = bridge.invoke('has_room', { roomId: 'r1' });
      await flush();
      const call = ch.calls.at(-1)!;
      expect(call.command).toBe('has_room');
      expect(JSON.parse(call.argsJson)).toEqual({ roomId: 'r1' });
      ch.answer(call.id, c.kind, c.body);
      if (c.settle === 'resolve') await expect(pending).resolves.toEqual(c.value);
      else await expect(pending).rejects.toEqual(c.value);
    }
  });

  it('matches answers to calls by id, whatever their order, and ignores strangers', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const first = bridge.invoke('get_controller_id');
    const second = bridge.invoke('get_controller_data_dir');
    await flush();
    const [a, b] = ch.calls;
    expect(a.id).not.toBe(b.id);
    expect(a.argsJson).toBe('{}');
    ch.answer('no-such-call', 'json', '1');
    ch.answer(b.id, 'json', '"b"');
    ch.answer(a.id, 'json', '"a"');
    ch.answer(a.id, 'json', '"again"');
    await expect(first).resolves.toBe('a');
    await expect(second).resolves.toBe('b');
  });

  it('gives each page load its own call ids', async () => {
    const ch = fakeChannel();
    const earlier = createBridge(async () => ch.object);
    const later = createBridge(async () => ch.object);
    const stale = earlier.invoke('get_controller_id');
    const fresh = later.invoke('get_controller_id');
    await flush();
    const [old, current] = ch.calls;
    expect(old.id).not.toBe(current.id);
    ch.answer(current.id, 'json', '"mine"');
    await expect(fresh).resolves.toBe('mine');
    ch.answer(old.id, 'json', '"old"');
    await expect(stale).resolves.toBe('old');
  });

  it('refuses arguments that are not an object without calling the shell', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    for (const bad of [[1, 2], null, 'text']) {
      await expect(bridge.invoke('has_room', bad as never)).rejects.toThrow('arguments of has_room must be an object');
    }
    expect(ch.calls).toHaveLength(0);
  });

  it('rejects every call when the desktop bridge is missing', async () => {
    const bridge = createBridge(() => Promise.reject(new Error('the desktop bridge is not available in this page')));
    await expect(bridge.invoke('get_controller_id')).rejects.toThrow('not available');
    await expect(bridge.listen('error-notify', () => {})).rejects.toThrow('not available');
  });

  it('connects to the channel once', async () => {
    const ch = fakeChannel();
    const connect = vi.fn(async () => ch.object);
    const bridge = createBridge(connect);
    await Promise.all([bridge.listen('error-notify', () => {}), bridge.listen('connect-notify', () => {})]);
    bridge.invoke('get_controller_id');
    await flush();
    expect(connect).toHaveBeenCalledTimes(1);
  });

  it('opens the channel ahead of the first call, which then goes out at once', async () => {
    const ch = fakeChannel();
    let open!: () => void;
    const connect = vi.fn(() => new Promise<ChannelObject>((resolve) => (open = () => resolve(ch.object))));
    const bridge = createBridge(connect);
    const opened = bridge.connect();
    expect(connect).toHaveBeenCalledTimes(1);
    open();
    await opened;
    void bridge.invoke('auth_initialize');
    await flush();
    expect(ch.calls.map((c) => c.command)).toEqual(['auth_initialize']);
    expect(connect).toHaveBeenCalledTimes(1);
  });

  it('once the channel is open, sends a call and stands a subscription within the call itself', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    expect(bridge.isOpen()).toBe(false);
    // Before it opens, both wait for it.
    void bridge.invoke('get_controller_id');
    expect(ch.calls).toEqual([]);
    await bridge.connect();
    expect(bridge.isOpen()).toBe(true);
    await flush();
    ch.calls.length = 0;

    const seen: unknown[] = [];
    void bridge.listen('bluetooth-adapter-state', (e) => seen.push(e.payload));
    void bridge.invoke('auth_initialize');
    // No turn of the event loop: the subscription stands and the call has gone out.
    expect(ch.calls.map((c) => c.command)).toEqual(['auth_initialize']);
    ch.emit('bluetooth-adapter-state', '{"found":false}');
    expect(seen).toEqual([{ found: false }]);
  });
});

describe('listen', () => {
  it('delivers parsed payloads to the listeners of that event until they unlisten', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const unlisten = await bridge.listen('devices-updated', (e) => seen.push(e));
    await bridge.listen('bluetooth-adapter-state', (e) => other.push(e.payload));

    ch.emit('devices-updated', '{"snapshotVersion":2,"devices":{}}');
    ch.emit('bluetooth-adapter-state', '{"found":false}');
    unlisten();
    unlisten();
    ch.emit('devices-updated', '{"snapshotVersion":3,"devices":{}}');

    expect(seen).toEqual([{ event: 'devices-updated', id: 1, payload: { snapshotVersion: 2, devices: {} } }]);
    expect(other).toEqual([{ found: false }]);
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await bridge.listen('error-notify', () => {
      throw new Error('boom');
    });
    await bridge.listen('error-notify', () => seen.push('second'));
    ch.emit('error-notify', '"text"');
    expect(seen).toEqual(['second']);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('deliveries without their event\'s shape', () => {
  it('are reported and reach no listener', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const cases: [EventName, string][] = [
      ['auth-state-changed', '"text"'],
      ['workflow-stopped', '"e1"'],
      ['step-started', '{"experienceId":"e1","runId":"r1"}'],
      ['step-finished', '{"experienceId":"e1","runId":"r1","stepId":""}'],
      ['workflow-started', '{"experienceId":"e1","sourceDeviceId":null}'],
      ['repeat-counters-updated', '{"experienceId":"e1","runId":"r1","counterUpdates":{}}'],
      ['error-notify', '{"text":"x"}'],
      ['ble-operation-busy-changed', '"yes"'],
      ['room-assignment-state-updated', '[{"room_id":"r1"},"r2"]'],
      // A field of the wrong type, at the top or inside a record.
      ['devices-updated', '{"snapshotVersion":"12","devices":{}}'],
      ['bluetooth-adapter-state', '{"found":"false"}'],
      ['device-lifecycle-notify', '{"kind":"connected","deviceId":7,"displayName":"Box"}'],
      ['autoconnect-updated', '{"scope_generation":1,"snapshot_version":2,"devices":{"A":{"device_id":"A","display_name":null,"device_type":"Tablet"}}}']
    ];
    for (const [name] of cases) await bridge.listen(name, (e) => seen.push(e));
    for (const [name, payload] of cases) ch.emit(name, payload);
    expect(seen).toEqual([]);
    expect(errors.mock.calls.map((c) => c[0])).toEqual(cases.map(([name]) => `Unknown back-end event parts: ${name}:shape`));
    // The forms the back end writes pass.
    ch.emit('workflow-started', '{"experienceId":"e1","runId":"r1","sourceDeviceId":null}');
    ch.emit('step-started', '{"experienceId":"e1","runId":"r1","stepId":"s1"}');
    ch.emit('current-network-update', 'null');
    expect(seen).toHaveLength(2);
    errors.mockRestore();
  });
});

describe('deliveries the event table does not know', () => {
  it('are reported once each part, and still reach their listeners', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    await bridge.listen('devices-updated', (e) => seen.push(e.payload));
    ch.emit('devices-updated', '{"snapshotVersion":1,"devices":{}}');
    expect(errors).not.toHaveBeenCalled();
    ch.emit('devices-updated', '{"snapshotVersion":2,"devices":{},"battery":1}');
    ch.emit('devices-updated', '{"snapshotVersion":3,"devices":{},"battery":1}');
    ch.emit('room-colour-changed', '{}');
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      'Unknown back-end event parts: devices-updated.battery',
      'Unknown back-end event parts: room-colour-changed'
    ]);
    expect(seen).toHaveLength(3);
    errors.mockRestore();
  });
});

describe('invokeJson', () => {
  const encode = (text: string) => new TextEncoder().encode(text);
  it.each([
    ['a byte buffer', encode('{"scope_generation":3,"name":"Zoë"}'), { scope_generation: 3, name: 'Zoë' }],
    ['a list of byte values', Array.from(encode('[1,"ü"]')), [1, 'ü']]
  ])('decodes %s as UTF-8 JSON', (_, bytes, expected) => {
    expect(parseJsonBytes('get_settings', bytes)).toEqual(expected);
  });

  it.each([
    ['text', '{"a":1}'],
    ['out-of-range values', [300, 1]],
    ['an object', { a: 1 }]
  ])('refuses %s', (_, answer) => {
    expect(() => parseJsonBytes('window_load', answer)).toThrow('window_load did not answer with JSON bytes');
  });

  it('rejects bytes that are not UTF-8 or not JSON', () => {
    expect(() => parseJsonBytes('x', [0xff, 0xfe])).toThrow();
    expect(() => parseJsonBytes('x', Array.from(encode('{nope')))).toThrow();
  });

  it('asks the shell and parses the bytes it answers', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const pending = bridge.invokeJson('get_settings');
    await flush();
    ch.answer(ch.calls[0].id, 'bytes', btoa('{"network_ready":true}'));
    await expect(pending).resolves.toEqual({ network_ready: true });
    const failing = bridge.invokeJson('window_load');
    await flush();
    ch.answer(ch.calls[1].id, 'error', '"authentication_required"');
    await expect(failing).rejects.toBe('authentication_required');
  });

  it('lists the seven binary commands', () => {
    expect([...JSON_BYTES_COMMANDS].sort()).toEqual([
      'get_experience_revision',
      'get_settings',
      'load_local_experience',
      'open_cloud_experience',
      'restore_experience_revision',
      'use_cloud_experience',
      'window_load'
    ]);
  });
});

describe('once', () => {
  it('handles only the first delivery', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const seen: unknown[] = [];
    await bridge.once('connect-notify', (e) => seen.push(e.payload));
    ch.emit('connect-notify', '"first"');
    ch.emit('connect-notify', '"second"');
    expect(seen).toEqual(['first']);
  });

  it('handles a delivery that comes before listen has answered', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    await bridge.listen('error-notify', () => {});
    const seen: unknown[] = [];
    const subscribed = bridge.once('connect-notify', (e) => seen.push(e.payload));
    // The handler is registered a few microtasks in, before `once` itself resumes.
    for (let i = 0; i < 3 && seen.length === 0; i++) {
      await Promise.resolve();
      ch.emit('connect-notify', '"early"');
    }
    await subscribed;
    ch.emit('connect-notify', '"late"');
    expect(seen).toEqual(['early']);
  });
});

describe('onCloseRequested', () => {
  it('holds the close, runs the handler, then destroys the window, even after a failure', async () => {
    const ch = fakeChannel();
    const closeHandlers: (() => void)[] = [];
    const held: boolean[] = [];
    const destroyed = vi.fn();
    Object.assign(ch.object, {
      holdClose: (hold: boolean) => held.push(hold),
      destroyWindow: destroyed,
      closeRequested: { connect: (h: () => void) => closeHandlers.push(h), disconnect: vi.fn() }
    });
    const bridge = createBridge(async () => ch.object);
    const order: string[] = [];
    const unlisten = await bridge.onCloseRequested(async () => {
      order.push('flushed');
      throw new Error('save failed');
    });
    expect(held).toEqual([true]);
    destroyed.mockImplementation(() => order.push('destroyed'));
    closeHandlers.forEach((h) => h());
    await flush();
    expect(order).toEqual(['flushed', 'destroyed']);
    unlisten();
    unlisten();
    expect(held).toEqual([true, false]);
  });

  it('destroys the window 10 s after a close whose save never ends, as the layout flushes', async () => {
    vi.useFakeTimers();
    try {
      const ch = fakeChannel();
      const closeHandlers: (() => void)[] = [];
      const destroyed = vi.fn();
      Object.assign(ch.object, {
        holdClose: () => {},
        destroyWindow: destroyed,
        closeRequested: { connect: (h: () => void) => closeHandlers.push(h), disconnect: vi.fn() }
      });
      const bridge = createBridge(async () => ch.object);
      const failures: unknown[] = [];
      await bridge.onCloseRequested(() => flushBeforeClose(() => new Promise<void>(() => {}), (e) => failures.push(e)));
      closeHandlers.forEach((h) => h());
      await vi.advanceTimersByTimeAsync(CLOSE_FLUSH_LIMIT_MS - 1);
      expect(destroyed).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(destroyed).toHaveBeenCalledTimes(1);
      expect(failures).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('does nothing on a shell without a held close', async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const unlisten = await bridge.onCloseRequested(async () => {});
    expect(() => unlisten()).not.toThrow();
  });
});

describe('openExternal', () => {
  it("calls the shell's opener and fails with its refusal", async () => {
    const ch = fakeChannel();
    const bridge = createBridge(async () => ch.object);
    const opened = bridge.openExternal('https://example.com/');
    await flush();
    expect(ch.calls.at(-1)!.command).toBe('plugin:opener|open_url');
    expect(JSON.parse(ch.calls.at(-1)!.argsJson)).toEqual({ url: 'https://example.com/' });
    ch.answer(ch.calls.at(-1)!.id, 'json', 'null');
    await expect(opened).resolves.toBeUndefined();
    const refused = bridge.openExternal('ftp://example.com/');
    await flush();
    ch.answer(ch.calls.at(-1)!.id, 'error', '"not allowed to open this address"');
    await expect(refused).rejects.toBe('not allowed to open this address');
  });
});
