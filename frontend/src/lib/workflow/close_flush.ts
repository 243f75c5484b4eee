// The editor's flush at closing. A storage call that never ends must not keep the window open:
// past the limit the flush counts as failed and the close goes on.

export const CLOSE_FLUSH_LIMIT_MS = 10_000;

export class CloseFlushTimeout extends Error {
  constructor(limitMs: number) {
    super(`The saves did not end within ${limitMs / 1000} s`);
    this.name = 'CloseFlushTimeout';
  }
}

export interface CloseFlushTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: CloseFlushTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)
};

// Resolves once the flush ended or the limit passed; a failure of either kind goes to onFailure.
export async function flushBeforeClose(
  flush: () => Promise<void>,
  onFailure: (error: unknown) => void,
  limitMs: number = CLOSE_FLUSH_LIMIT_MS,
  timers: CloseFlushTimers = realTimers
): Promise<void> {
  let handle: unknown;
  const limit = new Promise<never>((_, reject) => {
    handle = timers.setTimeout(() => reject(new CloseFlushTimeout(limitMs)), limitMs);
  });
  try {
    await Promise.race([flush(), limit]);
  } catch (error) {
    onFailure(error);
  } finally {
    timers.clearTimeout(handle);
  }
}
