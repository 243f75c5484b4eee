// Shell services that the account screens need beside the auth store: the confirmation dialog,
// saving pending editor changes before the scope closes, and whether a run is active.
import { confirmDialog } from '$lib/shell/dialogs.svelte';
import {
  flushAllExperiences as flushEditor,
  warnPersistenceFailure as warnEditorPersistence
} from '$lib/workflow/experience_persistence.svelte';
import { app_store } from '$lib/service/state.svelte';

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

export function warnPersistenceFailure(reason: string, error: unknown): void {
  warnEditorPersistence(reason, error);
}

export function hasActiveRuns(): boolean {
  return app_store.workflowRuntimes.length > 0;
}
