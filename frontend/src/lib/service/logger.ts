// The front end's log: sanitised, bounded records delivered in order to the application log.

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface FrontendLogRecord {
  level: Exclude<LogLevel, 'debug'>;
  event: string;
  text: string;
  fields: Record<string, unknown>;
}

export type LogSink = (record: FrontendLogRecord) => Promise<unknown>;

export interface Logger {
  debug: (...args: unknown[]) => void;
  info: (...args: unknown[]) => void;
  warn: (...args: unknown[]) => void;
  error: (...args: unknown[]) => void;
}

const MAX_DEPTH = 10;
const MAX_ITEMS = 128;
const MAX_STRING = 16384;
const MAX_TEXT = 4096;
const MAX_FIELDS_BYTES = 60000;
const MAX_FALLBACK_STACK = 4000;
export const MAX_QUEUED_RECORDS = 200;

const BEARER = /(bearer\s+)[^\s"',}]+/gi;
const SECRET_ASSIGNMENT = /((?:password|access_token|refresh_token|session_token|token|secret)[=:]\s*["']?)[^\s&"',}]+/gi;
const SECRET_KEY_PARTS = [
  'password',
  'access_token',
  'accesstoken',
  'refresh_token',
  'refreshtoken',
  'session_token',
  'sessiontoken',
  'offline_grant',
  'offlinegrant',
  'authorization',
  'secret',
  'private_key',
  'privatekey',
  'file_contents',
  'filecontents'
];
const SECRET_KEYS_EXACT = new Set(['token', 'sdp', 'candidate']);

function isSecretKey(key: string): boolean {
  const lower = key.toLowerCase();
  if (key === 'reconnect_requires_password') return false;
  return SECRET_KEYS_EXACT.has(lower) || SECRET_KEY_PARTS.some((part) => lower.includes(part));
}

function redactText(text: string): string {
  return text.slice(0, MAX_STRING).replace(BEARER, '$1[redacted]').replace(SECRET_ASSIGNMENT, '$1[redacted]');
}

function sanitizeAt(value: unknown, depth: number, path: Set<object>): unknown {
  if (depth > MAX_DEPTH) return '[depth limit]';
  if (typeof value === 'string') return redactText(value);
  if (typeof value === 'bigint') return value.toString();
  if (value === undefined) return null;
  if (typeof value === 'function') return '[function]';
  if (typeof value === 'symbol') return value.toString();
  if (value === null || typeof value !== 'object') return value;
  if (path.has(value)) return '[circular]';
  path.add(value);
  try {
    if (value instanceof Error) {
      return {
        name: value.name,
        message: sanitizeAt(value.message, depth + 1, path),
        stack: sanitizeAt(value.stack, depth + 1, path),
        cause: sanitizeAt((value as { cause?: unknown }).cause, depth + 1, path)
      };
    }
    if (Array.isArray(value)) {
      return value.slice(0, MAX_ITEMS).map((item) => sanitizeAt(item, depth + 1, path));
    }
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).slice(0, MAX_ITEMS)) {
      out[key] = isSecretKey(key)
        ? '[redacted]'
        : sanitizeAt((value as Record<string, unknown>)[key], depth + 1, path);
    }
    return out;
  } finally {
    path.delete(value);
  }
}

// Never throws: whatever cannot be read becomes "[unreadable value]".
export function sanitize_log_value(value: unknown, depth = 0, path: Set<object> = new Set()): unknown {
  try {
    return sanitizeAt(value, depth, path);
  } catch {
    return '[unreadable value]';
  }
}

function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

const encoder = new TextEncoder();
function jsonBytes(value: unknown): number {
  try {
    return encoder.encode(JSON.stringify(value) ?? '').length;
  } catch {
    return Infinity;
  }
}

let baseContext: Record<string, unknown> = {};
let queue: FrontendLogRecord[] = [];
let droppedCount = 0;
let sink: LogSink | null = null;
let delivering = false;
let consoleWarned = false;
let loggedErrors = new WeakSet<object>();

export function set_frontend_log_context(context: Record<string, unknown>): void {
  baseContext = { ...context };
}

export function log_frontend_record(
  level: LogLevel,
  event: string,
  text: string,
  fields: Record<string, unknown> = {}
): void {
  if (level === 'debug') return;
  const record: FrontendLogRecord = {
    level,
    event,
    text: asText(sanitize_log_value(text)).slice(0, MAX_TEXT),
    fields: sanitize_log_value({ ...baseContext, ...fields, occurred_at: new Date().toISOString() }) as Record<
      string,
      unknown
    >
  };
  if (jsonBytes(record.fields) > MAX_FIELDS_BYTES) {
    const oversize = record.fields.error as { message?: unknown; stack?: unknown } | undefined;
    const isObject = oversize !== null && typeof oversize === 'object';
    record.fields = sanitize_log_value({
      ...baseContext,
      truncated: true,
      error: {
        message: isObject && oversize.message !== undefined ? oversize.message : null,
        stack: isObject && typeof oversize.stack === 'string' ? oversize.stack.slice(0, MAX_FALLBACK_STACK) : null
      }
    }) as Record<string, unknown>;
  }
  if (queue.length >= MAX_QUEUED_RECORDS) {
    queue.shift();
    droppedCount += 1;
  }
  queue.push(record);
  void deliver();
}

function reportSinkFailure(error: unknown): void {
  if (consoleWarned) return;
  consoleWarned = true;
  console.warn('Could not write frontend diagnostics to the application log:', sanitize_log_value(error));
}

async function deliver(): Promise<void> {
  if (delivering) return;
  delivering = true;
  try {
    while (queue.length > 0 && sink) {
      const send = sink;
      const record = queue.shift()!;
      try {
        await send(record);
      } catch (error) {
        droppedCount += 1;
        reportSinkFailure(error);
        continue;
      }
      consoleWarned = false;
      if (droppedCount > 0) {
        const count = droppedCount;
        try {
          await send({
            level: 'warn',
            event: 'frontend.logging_dropped',
            text: 'Frontend log records could not be retained',
            fields: { dropped_count: count }
          });
          droppedCount -= count;
        } catch (error) {
          reportSinkFailure(error);
        }
      }
    }
  } finally {
    delivering = false;
  }
}

function collectErrors(args: unknown[]): Error[] {
  return args.filter((a): a is Error => a instanceof Error);
}

export function create_logger(source: string): Logger {
  const emit = (level: 'info' | 'warn' | 'error', args: unknown[]) => {
    const errors = collectErrors(args);
    for (const error of errors) loggedErrors.add(error);
    const [first, ...rest] = args;
    const fields: Record<string, unknown> = { source, details: rest };
    if (errors.length > 0) fields.error = errors[0];
    log_frontend_record(
      level,
      level === 'error' ? 'frontend.operation_failed' : 'frontend.diagnostic',
      typeof first === 'string' ? first : 'Frontend operation reported a diagnostic',
      fields
    );
  };
  return {
    debug: () => {},
    info: (...args) => emit('info', args),
    warn: (...args) => emit('warn', args),
    error: (...args) => emit('error', args)
  };
}

interface Installation {
  target: Window;
  users: number;
  remove: () => void;
}
let installation: Installation | null = null;

function onlineHint(target: Window): boolean {
  return Boolean((target.navigator ?? globalThis.navigator)?.onLine);
}

function reportOnce(value: unknown): boolean {
  if (value !== null && (typeof value === 'object' || typeof value === 'function')) {
    if (loggedErrors.has(value as object)) return false;
    loggedErrors.add(value as object);
  }
  return true;
}

function installCapture(target: Window): Installation {
  const onError = (event: Event) => {
    const e = event as ErrorEvent;
    if (!reportOnce(e.error)) return;
    log_frontend_record('error', 'frontend.uncaught_error', 'Uncaught frontend error', {
      error: e.error ?? e.message,
      filename: e.filename,
      line: e.lineno,
      column: e.colno
    });
  };
  const onRejection = (event: Event) => {
    const reason = (event as PromiseRejectionEvent).reason;
    if (!reportOnce(reason)) return;
    log_frontend_record('error', 'frontend.unhandled_rejection', 'Unhandled frontend promise rejection', {
      error: reason
    });
  };
  const onNetwork = () =>
    log_frontend_record('info', 'frontend.network_hint_changed', 'Browser connectivity hint changed', {
      browser_online_hint: onlineHint(target)
    });
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  target.addEventListener('online', onNetwork);
  target.addEventListener('offline', onNetwork);
  onNetwork();
  return {
    target,
    users: 0,
    remove: () => {
      target.removeEventListener('error', onError);
      target.removeEventListener('unhandledrejection', onRejection);
      target.removeEventListener('online', onNetwork);
      target.removeEventListener('offline', onNetwork);
    }
  };
}

// Returns the function that uninstalls this installation (it works once).
export function install_log_sink(delivery: LogSink, target: Window = globalThis.window): () => void {
  sink = delivery;
  void deliver();
  if (!installation || installation.target !== target) {
    installation?.remove();
    installation = installCapture(target);
  }
  const mine = installation;
  mine.users += 1;
  let used = false;
  return () => {
    if (used) return;
    used = true;
    mine.users -= 1;
    if (mine.users > 0 || installation !== mine) return;
    mine.remove();
    installation = null;
    sink = null;
  };
}

// Test support: back to the state of a fresh page.
export function reset_frontend_logger_for_tests(): void {
  installation?.remove();
  installation = null;
  baseContext = {};
  queue = [];
  droppedCount = 0;
  sink = null;
  delivering = false;
  consoleWarned = false;
  loggedErrors = new WeakSet();
}

export function queued_frontend_records(): readonly FrontendLogRecord[] {
  return queue;
}
