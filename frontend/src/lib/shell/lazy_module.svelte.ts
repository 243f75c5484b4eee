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

// Runs `work` once the page is idle, at the latest after `timeout` ms.
export function whenIdle(work: () => void, timeout = 1000): () => void {
  if (typeof requestIdleCallback === 'function') {
    const handle = requestIdleCallback(work, { timeout });
    return () => cancelIdleCallback(handle);
  }
  const handle = setTimeout(work, 0);
  return () => clearTimeout(handle);
}
