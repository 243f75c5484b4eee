// Whether the account service answers, asked while the sign-in page shows: nobody is signed in,
// so no session's mode can say so. Asked again after each answer, so that the line goes when
// the cloud comes back.

export interface CloudReachDeps {
  invoke(command: 'auth_cloud_reachable'): Promise<unknown>;
  // true: the cloud cannot be reached; false: it answers or nothing is known.
  set(unreachable: boolean): void;
  everyMs?: number;
  setTimer?: (f: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

// The command's answer: a boolean, anything else is not known.
export function readReachable(value: unknown): boolean | null {
  return typeof value === 'boolean' ? value : null;
}

export function watchCloudReach(deps: CloudReachDeps): () => void {
  const setTimer = deps.setTimer ?? ((f, ms) => setTimeout(f, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  let stopped = false;
  let timer: unknown = null;
  const ask = async () => {
    timer = null;
    let reachable: boolean | null = null;
    try {
      reachable = readReachable(await deps.invoke('auth_cloud_reachable'));
    } catch {
      reachable = null;
    }
    if (stopped) return;
    deps.set(reachable === false);
    timer = setTimer(() => void ask(), deps.everyMs ?? 20_000);
  };
  void ask();
  return () => {
    stopped = true;
    if (timer !== null) clearTimer(timer);
  };
}
