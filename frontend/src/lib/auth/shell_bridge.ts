// Shell services that the account screens need beside the auth store: the confirmation dialog,
// saving pending editor changes before the scope closes, and whether a run is active.
import { confirmDialog } from '$lib/shell/dialogs.svelte';
import { flushAllExperiences as flushEditor } from '$lib/workflow/experience_persistence.svelte';
import { create_logger } from '$lib/service/logger';
import { app_store } from '$lib/service/state.svelte';
import { toastWarning } from '$lib/shell/toast_store.svelte';

const log = create_logger('auth/shell');

export interface ConfirmationRequest {
  title: string;
  symbol: string;
  green: boolean;
  message: string;
}

export function requestConfirmation(request: ConfirmationRequest): Promise<boolean> {
  return confirmDialog(request.title, request.symbol, request.green, request.message, { kind: 'account' });
}

export function flushAllExperiences(): Promise<void> {
  return flushEditor();
}

const PERSISTENCE_WARNINGS: Record<string, string> = {
  switch_account: 'Recent changes could not be saved before switching accounts and may be lost.',
  logout: 'Recent changes could not be saved before logging out and may be lost.'
};

export function warnPersistenceFailure(reason: string, error: unknown): void {
  log.error(`Experience persistence failed during ${reason}:`, error);
  const text = PERSISTENCE_WARNINGS[reason];
  if (text) toastWarning(text);
}

export function hasActiveRuns(): boolean {
  return app_store.workflowRuntimes.length > 0;
}
