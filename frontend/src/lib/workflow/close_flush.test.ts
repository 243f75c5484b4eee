import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_FLUSH_LIMIT_MS, CloseFlushTimeout, flushBeforeClose } from './close_flush';

describe('flushBeforeClose', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('lets the close go on after the limit when a save never ends, reporting it once', async () => {
    const failures: unknown[] = [];
    let done = false;
    const closing = flushBeforeClose(() => new Promise<void>(() => {}), (e) => failures.push(e)).then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(CLOSE_FLUSH_LIMIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await closing;
    expect(done).toBe(true);
    expect(failures).toHaveLength(1);
    expect(failures[0]).toBeInstanceOf(CloseFlushTimeout);
  });

  it.each([
    ['a flush that ends', () => Promise.resolve(), 0],
    ['a flush that fails', () => Promise.reject(new Error('disk full')), 1]
  ])('%s ends the wait at once and leaves no timer behind', async (_name, flush, failureCount) => {
    const failures: unknown[] = [];
    await flushBeforeClose(flush, (e) => failures.push(e));
    expect(failures).toHaveLength(failureCount);
    expect(vi.getTimerCount()).toBe(0);
  });
});
