// One identify per device at a time and at most one per 5 s: an identifier leaves the set only
// when both its call has ended and its timer has run out.
export const IDENTIFY_THROTTLE_MS = 5000;

export interface IdentifyThrottle {
  busy(id: string): boolean;
  // False when the device is still throttled (nothing is called).
  press(id: string, call: () => Promise<unknown>): boolean;
}

export function createIdentifyThrottle(
  onChange: (ids: ReadonlySet<string>) => void,
  onFailure: (error: unknown) => void,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))
): IdentifyThrottle {
  const ids = new Set<string>();
  return {
    busy: (id) => ids.has(id),
    press(id, call) {
      if (ids.has(id)) return false;
      ids.add(id);
      onChange(ids);
      const timer = wait(IDENTIFY_THROTTLE_MS);
      const done = call().catch((error) => onFailure(error));
      void Promise.all([timer, done]).then(() => {
        ids.delete(id);
        onChange(ids);
      });
      return true;
    }
  };
}
