// Shell services that the account screens need beside the auth store: the confirmation dialog,
// saving pending editor changes before the scope closes, and whether a run is active.
// Minimal stand-ins until the shell's own modules are wired in here.

export interface ConfirmationRequest {
  title: string;
  symbol: string;
  green: boolean;
  message: string;
}

export function requestConfirmation(request: ConfirmationRequest): Promise<boolean> {
  const ask = (globalThis as { confirm?: (text: string) => boolean }).confirm;
  if (typeof ask !== 'function') return Promise.resolve(false);
  return Promise.resolve(ask(`${request.title}\n\n${request.message}`));
}

export function flushAllExperiences(): Promise<void> {
  return Promise.resolve();
}

const PERSISTENCE_WARNINGS: Record<string, string> = {
  switch_account: 'Recent changes could not be saved before switching accounts and may be lost.',
  logout: 'Recent changes could not be saved before logging out and may be lost.'
};

export function warnPersistenceFailure(reason: string, error: unknown): void {
  console.error(`Experience persistence failed during ${reason}:`, error);
  const text = PERSISTENCE_WARNINGS[reason];
  if (text) console.warn(text);
}

export function hasActiveRuns(): boolean {
  return false;
}
