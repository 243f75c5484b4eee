// Keeps a store in step with a revisioned snapshot that arrives both as an event and as the
// answer of a read: whichever comes, an older snapshot never replaces a newer one.
import type { RevisionedSnapshot } from './contract/answers';
export type { RevisionedSnapshot } from './contract/answers';

export interface SnapshotSyncOptions<T extends RevisionedSnapshot> {
  listen: (handler: (snapshot: T) => void) => Promise<() => void>;
  read: () => Promise<T>;
  apply: (snapshot: T) => void;
  onError: (error: unknown) => void;
}

export interface SnapshotSync {
  sync: () => Promise<void>;
  stop: () => void;
}

export function createSnapshotSync<T extends RevisionedSnapshot>(options: SnapshotSyncOptions<T>): SnapshotSync {
  let lastRevision = -1;
  let stopped = false;
  let busy = false;
  let unsubscribe: (() => void) | null = null;

  const applyIfNewer = (snapshot: T) => {
    if (stopped || !snapshot || typeof snapshot.revision !== 'number') return;
    if (!(snapshot.revision > lastRevision)) return;
    lastRevision = snapshot.revision;
    options.apply(snapshot);
  };

  return {
    async sync() {
      if (stopped || busy) return;
      busy = true;
      try {
        if (!unsubscribe) {
          const off = await options.listen(applyIfNewer);
          if (stopped) off();
          else unsubscribe = off;
        }
        if (stopped) return;
        applyIfNewer(await options.read());
      } catch (error) {
        if (!stopped) options.onError(error);
      } finally {
        busy = false;
      }
    },
    stop() {
      stopped = true;
      unsubscribe?.();
      unsubscribe = null;
    }
  };
}
