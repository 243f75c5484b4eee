import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  create_logger,
  install_log_sink,
  log_frontend_record,
  queued_frontend_records,
  reset_frontend_logger_for_tests,
  sanitize_log_value,
  set_frontend_log_context,
  type FrontendLogRecord
} from './logger';

const flush = () => new Promise((r) => setTimeout(r, 0));

// A window stand-in: an event target with an online flag.
function fakeWindow(online = true) {
  const target = new EventTarget() as EventTarget & { navigator: { onLine: boolean } };
  target.navigator = { onLine: online };
  return target as unknown as Window & { navigator: { onLine: boolean } };
}

function recordingSink(fail: (r: FrontendLogRecord) => unknown = () => null) {
  const sent: FrontendLogRecord[] = [];
  const sink = vi.fn(async (record: FrontendLogRecord) => {
    const reason = fail(record);
    if (reason) throw reason;
    sent.push(record);
  });
  return { sent, sink };
}

beforeEach(() => reset_frontend_logger_for_tests());
afterEach(() => vi.restoreAllMocks());

describe('sanitize_log_value', () => {
  it.each([
    ['Authorization: Bearer abc.def-123', 'Authorization: Bearer [redacted]'],
    ['BEARER\t\tqwe"rest', 'BEARER\t\t[redacted]"rest'],
    ['password=hunter2&user=x', 'password=[redacted]&user=x'],
    ['{refresh_token: "r1", "ok": 1}', '{refresh_token: "[redacted]", "ok": 1}'],
    ["Secret: 'abc', next", "Secret: '[redacted]', next"],
    ['token:xyz}', 'token:[redacted]}'],
    ['session_token=a b', 'session_token=[redacted] b'],
    ['nothing to hide', 'nothing to hide'],
    ['tokens are fine', 'tokens are fine']
  ])('redacts secrets in the text %j', (input, expected) => {
    expect(sanitize_log_value(input)).toBe(expected);
  });

  it('cuts long strings before redacting', () => {
    expect((sanitize_log_value('x'.repeat(20000)) as string).length).toBe(16384);
  });

  it.each([
    ['accessToken', '[redacted]'],
    ['Session_Token', '[redacted]'],
    ['refreshtoken', '[redacted]'],
    ['user_password_hint', '[redacted]'],
    ['offline_grant', '[redacted]'],
    ['OfflineGrant', '[redacted]'],
    ['Authorization', '[redacted]'],
    ['client_secret', '[redacted]'],
    ['private_key', '[redacted]'],
    ['fileContents', '[redacted]'],
    ['token', '[redacted]'],
    ['TOKEN', '[redacted]'],
    ['sdp', '[redacted]'],
    ['candidate', '[redacted]'],
    ['tokens', 'v'],
    ['sdp_mid', 'v'],
    ['candidates', 'v'],
    ['reconnect_requires_password', 'v']
  ])('field %s becomes %j', (key, expected) => {
    expect(sanitize_log_value({ [key]: 'v' })).toEqual({ [key]: expected });
  });

  it.each([
    ['big integer', 12345678901234567890n, '12345678901234567890'],
    ['undefined', undefined, null],
    ['function', () => 1, '[function]'],
    ['null', null, null],
    ['number', 4.5, 4.5],
    ['boolean', false, false]
  ])('%s', (_, value, expected) => {
    expect(sanitize_log_value(value)).toEqual(expected);
  });

  it('turns an error into name, message, stack and cause', () => {
    const error = new TypeError('bad password=1', { cause: 'inner' });
    expect(sanitize_log_value(error)).toEqual({
      name: 'TypeError',
      message: 'bad password=[redacted]',
      stack: expect.any(String),
      cause: 'inner'
    });
  });

  it('marks cycles but sends shared objects in full', () => {
    const shared = { a: 1 };
    const looped: Record<string, unknown> = { name: 'x' };
    looped.self = looped;
    expect(sanitize_log_value({ one: shared, two: shared })).toEqual({ one: { a: 1 }, two: { a: 1 } });
    expect(sanitize_log_value(looped)).toEqual({ name: 'x', self: '[circular]' });
  });

  it('stops at depth 10 and keeps 128 elements and fields', () => {
    let nested: unknown = 'leaf';
    for (let i = 0; i < 12; i++) nested = [nested];
    let probe = sanitize_log_value(nested);
    let depth = 0;
    while (Array.isArray(probe)) {
      probe = probe[0];
      depth++;
    }
    // Levels 0 to 10 are kept; the one below them is cut.
    expect(depth).toBe(11);
    expect(probe).toBe('[depth limit]');
    const wide = Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`k${i}`, i]));
    expect(Object.keys(sanitize_log_value(wide) as object)).toHaveLength(128);
    expect(sanitize_log_value(Array.from({ length: 300 }, (_, i) => i)) as unknown[]).toHaveLength(128);
  });

  it('reports a value that throws while read as unreadable', () => {
    const hostile = {};
    Object.defineProperty(hostile, 'boom', {
      enumerable: true,
      get() {
        throw new Error('no');
      }
    });
    expect(sanitize_log_value(hostile)).toBe('[unreadable value]');
  });
});

describe('log_frontend_record', () => {
  it('drops debug records and merges the context, the fields and the time', () => {
    set_frontend_log_context({ user_id: 'u1', location_id: null, auth_phase: 'authenticated', auth_mode: 'online' });
    log_frontend_record('debug', 'frontend.x', 'ignored');
    log_frontend_record('info', 'frontend.sample', 'Sample', { user_id: 'override', count: 2 });
    const [record] = queued_frontend_records();
    expect(queued_frontend_records()).toHaveLength(1);
    expect(record.fields).toEqual({
      user_id: 'override',
      location_id: null,
      auth_phase: 'authenticated',
      auth_mode: 'online',
      count: 2,
      occurred_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT.*Z$/)
    });
    expect(Object.keys(record.fields)).toEqual(['user_id', 'location_id', 'auth_phase', 'auth_mode', 'count', 'occurred_at']);
  });

  it('cuts the text to 4096 characters', () => {
    log_frontend_record('warn', 'frontend.long', 'y'.repeat(5000));
    expect(queued_frontend_records()[0].text).toHaveLength(4096);
  });

  it('replaces oversize fields by the context, the truncation mark and the error summary', () => {
    set_frontend_log_context({ auth_phase: 'loading' });
    const error = new Error('too big');
    error.stack = 's'.repeat(9000);
    log_frontend_record('error', 'frontend.big', 'Big', { blob: 'z'.repeat(16000).split('').join(' '), error, more: ['q'.repeat(16000), 'q'.repeat(16000), 'q'.repeat(16000), 'q'.repeat(16000)] });
    const fields = queued_frontend_records()[0].fields;
    expect(fields).toEqual({ auth_phase: 'loading', truncated: true, error: { message: 'too big', stack: 's'.repeat(4000) } });
  });

  it('uses nulls in the truncation summary when there is no error', () => {
    log_frontend_record('info', 'frontend.big', 'Big', { a: 'a'.repeat(16000), b: 'b'.repeat(16000), c: 'c'.repeat(16000), d: 'd'.repeat(16000) });
    expect(queued_frontend_records()[0].fields).toEqual({ truncated: true, error: { message: null, stack: null } });
  });
});

describe('create_logger', () => {
  it('sends an error call as operation_failed with source, details and error', async () => {
    const win = fakeWindow();
    const { sent, sink } = recordingSink();
    install_log_sink(sink, win);
    await flush();
    sent.length = 0;
    const log = create_logger('routes/+layout');
    const error = new Error('exploded');
    log.error('Failed to get controller id:', error);
    await flush();
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ level: 'error', event: 'frontend.operation_failed', text: 'Failed to get controller id:' });
    expect(sent[0].fields).toEqual({
      source: 'routes/+layout',
      details: [sanitize_log_value(error)],
      error: sanitize_log_value(error),
      occurred_at: expect.any(String)
    });
    // The same error coming back as uncaught is not reported twice.
    win.dispatchEvent(Object.assign(new Event('error'), { error, message: 'exploded' }));
    await flush();
    expect(sent).toHaveLength(1);
  });

  it('uses the generic text for a non-string first argument and sends it only as an error', () => {
    const log = create_logger('theme');
    log.warn({ some: 'object' }, 'second', 3);
    log.info(new Error('first'), 'x');
    log.debug('nothing');
    const [warn, info] = queued_frontend_records();
    expect(queued_frontend_records()).toHaveLength(2);
    expect(warn).toMatchObject({ level: 'warn', event: 'frontend.diagnostic', text: 'Frontend operation reported a diagnostic' });
    expect(warn.fields.details).toEqual(['second', 3]);
    expect(warn.fields).not.toHaveProperty('error');
    expect(info.fields.details).toEqual(['x']);
    expect(info.fields.error).toMatchObject({ name: 'Error', message: 'first' });
  });
});

describe('delivery', () => {
  it('keeps 200 records while no sink is attached, then reports the drop after the first delivery', async () => {
    for (let i = 0; i < 201; i++) log_frontend_record('info', 'frontend.n', `record ${i}`);
    expect(queued_frontend_records()).toHaveLength(200);
    const { sent, sink } = recordingSink();
    install_log_sink(sink, fakeWindow());
    await vi.waitFor(() => expect(sent.length).toBe(202));
    expect(sent[0].text).toBe('record 1');
    expect(sent[1]).toEqual({
      level: 'warn',
      event: 'frontend.logging_dropped',
      text: 'Frontend log records could not be retained',
      fields: { dropped_count: 1 }
    });
    expect(sent.slice(2, 4).map((r) => r.text)).toEqual(['record 2', 'record 3']);
    expect(sent.at(-1)!.event).toBe('frontend.network_hint_changed');
  });

  it('counts a rejected record as dropped, warns once, and reports it after the next success', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { sent, sink } = recordingSink((r) => (r.text.startsWith('bad') ? 'invalid_log_record' : null));
    install_log_sink(sink, fakeWindow());
    await flush();
    sent.length = 0;
    log_frontend_record('info', 'frontend.a', 'bad 1');
    log_frontend_record('info', 'frontend.a', 'bad 2');
    await flush();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('Could not write frontend diagnostics to the application log:', 'invalid_log_record');
    log_frontend_record('info', 'frontend.a', 'good');
    await flush();
    expect(sent.map((r) => r.fields.dropped_count ?? r.text)).toEqual(['good', 2]);
    log_frontend_record('info', 'frontend.a', 'bad 3');
    await flush();
    expect(warn).toHaveBeenCalledTimes(2);
    expect(sink.mock.calls.filter(([r]) => r.text === 'bad 1')).toHaveLength(1);
  });

  it('keeps records queued after the last handle detaches and delivers them on the next attach', async () => {
    const first = recordingSink();
    const win = fakeWindow();
    const detachA = install_log_sink(first.sink, win);
    const detachB = install_log_sink(first.sink, win);
    await flush();
    expect(first.sent.filter((r) => r.event === 'frontend.network_hint_changed')).toHaveLength(1);
    detachA();
    detachA();
    log_frontend_record('info', 'frontend.a', 'still attached');
    await flush();
    expect(first.sent.at(-1)!.text).toBe('still attached');
    detachB();
    log_frontend_record('info', 'frontend.a', 'waiting');
    await flush();
    expect(first.sent.at(-1)!.text).toBe('still attached');
    expect(queued_frontend_records()).toHaveLength(1);
    // The capture is gone with the last handle.
    win.dispatchEvent(new Event('offline'));
    expect(queued_frontend_records()).toHaveLength(1);
    const second = recordingSink();
    install_log_sink(second.sink, win);
    await flush();
    expect(second.sent.map((r) => r.text)).toEqual(['waiting', 'Browser connectivity hint changed']);
  });
});

describe('global capture', () => {
  it('reports uncaught errors, rejections and the online hint', async () => {
    const win = fakeWindow(true);
    const { sent, sink } = recordingSink();
    install_log_sink(sink, win);
    await flush();
    expect(sent[0]).toMatchObject({ event: 'frontend.network_hint_changed', fields: { browser_online_hint: true } });
    win.navigator.onLine = false;
    win.dispatchEvent(new Event('offline'));
    const error = new Error('uncaught');
    win.dispatchEvent(Object.assign(new Event('error'), { error, message: 'uncaught', filename: 'app.js', lineno: 3, colno: 9 }));
    win.dispatchEvent(Object.assign(new Event('error'), { error, message: 'uncaught' }));
    win.dispatchEvent(Object.assign(new Event('error'), { error: null, message: 'Script error.', filename: '', lineno: 0, colno: 0 }));
    const reason = { why: 'no' };
    win.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason }));
    win.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason }));
    await flush();
    expect(sent.slice(1).map((r) => [r.event, r.fields.browser_online_hint ?? r.fields.error])).toEqual([
      ['frontend.network_hint_changed', false],
      ['frontend.uncaught_error', sanitize_log_value(error)],
      ['frontend.uncaught_error', 'Script error.'],
      ['frontend.unhandled_rejection', { why: 'no' }]
    ]);
    expect(sent[2].fields).toMatchObject({ filename: 'app.js', line: 3, column: 9 });
    expect(sent[2].text).toBe('Uncaught frontend error');
    expect(sent[4].text).toBe('Unhandled frontend promise rejection');
  });

  it('moves the capture to another window', async () => {
    const a = fakeWindow();
    const b = fakeWindow();
    const { sent, sink } = recordingSink();
    install_log_sink(sink, a);
    install_log_sink(sink, b);
    await flush();
    sent.length = 0;
    a.dispatchEvent(new Event('online'));
    b.dispatchEvent(new Event('online'));
    await flush();
    expect(sent).toHaveLength(1);
  });
});
