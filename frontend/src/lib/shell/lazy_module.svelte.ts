// A part of the front end that the sign-in form does not need, imported on first use.
import { create_logger } from '../service/logger';

const log = create_logger('shell/lazy_module');

export interface LazyModule<T> {
  // The module's default export once imported, else null.
  readonly value: T | null;
  // True after an import that failed; the next `load` tries again.
  readonly failed: boolean;
  load(): Promise<T | null>;
}

export function createLazyModule<T>(name: string, importer: () => Promise<{ default: T }>): LazyModule<T> {
  let value = $state.raw<T | null>(null);
  let failed = $state(false);
  let pending: Promise<T | null> | null = null;
  return {
    get value() {
      return value;
    },
    get failed() {
      return failed;
    },
    load() {
      pending ??= importer().then(
        (module) => {
          value = module.default;
          failed = false;
          return module.default;
        },
        (error: unknown) => {
          pending = null;
          failed = true;
          log.error(`Failed to load ${name}:`, error);
          return null;
        }
      );
      return pending;
    }
  };
}

// Runs `work` in the first idle moment after `delay` ms (at the latest `timeout` ms later), so
// what was just shown is painted and answering before the work begins.
export function whenIdle(work: () => void, { delay = 0, timeout = 1000 } = {}): () => void {
  let idle: number | undefined;
  const timer = setTimeout(() => {
    if (typeof requestIdleCallback === 'function') idle = requestIdleCallback(work, { timeout });
    else work();
  }, delay);
  return () => {
    clearTimeout(timer);
    if (idle !== undefined) cancelIdleCallback(idle);
  };
}
