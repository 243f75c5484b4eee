// Shell services that the account screens need beside the auth store: the confirmation dialog,
// saving pending editor changes before the scope closes, and whether a run is active.
import { confirmDialog } from '$lib/shell/dialogs.svelte';
import { app_store } from '$lib/service/state.svelte';

// The editor's saving is signed-in work: the sign-in screens do not wait for its module.
const persistence = () => import('$lib/workflow/experience_persistence.svelte');

export interface ConfirmationRequest {
  title: string;
  symbol: string;
  green: boolean;
  message: string;
}

export function requestConfirmation(request: ConfirmationRequest): Promise<boolean> {
  return confirmDialog(request.title, request.symbol, request.green, request.message, { kind: 'account' });
}

export async function flushAllExperiences(): Promise<void> {
  await (await persistence()).flushAllExperiences();
}

export function warnPersistenceFailure(reason: string, error: unknown): void {
  void persistence().then((module) => module.warnPersistenceFailure(reason, error));
}

export function hasActiveRuns(): boolean {
  return app_store.workflowRuntimes.length > 0;
}
