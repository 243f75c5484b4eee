// A trigger that runs `fn` at most once at a time: triggers during a run cause exactly one
// more run after it. `fn` catches its own errors; a failure does not stop the loop.
export function coalesce(fn: () => Promise<void>): () => Promise<void> {
  let again = false;
  let running: Promise<void> | null = null;
  return () => {
    again = true;
    if (running) return running;
    running = (async () => {
      await Promise.resolve();
      try {
        while (again) {
          again = false;
          try {
            await fn();
          } catch {
            // The function reports its own failures.
          }
        }
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
