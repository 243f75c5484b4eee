// The shell's two dialogs: an error to acknowledge and a yes/no question.
export const errorDialog = $state({ message: '' });

export function showErrorDialog(message: string): void {
  errorDialog.message = message;
}

export function clearErrorDialog(): void {
  errorDialog.message = '';
}

export function errorDialogMessage(): string {
  return errorDialog.message;
}

export interface ConfirmContext {
  kind?: string;
  experienceId?: string;
  [key: string]: unknown;
}

export const confirmState = $state({
  title: '',
  symbol: '',
  green: false,
  message: '',
  context: {} as ConfirmContext,
  resolve: null as ((answer: boolean) => void) | null
});

function settle(answer: boolean): void {
  const resolve = confirmState.resolve;
  confirmState.title = '';
  confirmState.symbol = '';
  confirmState.green = false;
  confirmState.message = '';
  confirmState.context = {};
  confirmState.resolve = null;
  resolve?.(answer);
}

// A question replaced before it was answered is answered "no".
export function confirmDialog(
  title: string,
  symbol: string,
  green: boolean,
  message: string,
  context: ConfirmContext = {}
): Promise<boolean> {
  const previous = confirmState.resolve;
  confirmState.resolve = null;
  previous?.(false);
  return new Promise((resolve) => {
    confirmState.title = title;
    confirmState.symbol = symbol;
    confirmState.green = green;
    confirmState.message = message;
    confirmState.context = { ...context };
    confirmState.resolve = resolve;
  });
}

export function answerConfirmDialog(answer: boolean): void {
  settle(answer);
}

export function cancelConfirmDialog({ kind, experienceId }: { kind?: string; experienceId?: string }): void {
  if (!confirmState.resolve) return;
  const context = confirmState.context;
  if (context.kind !== kind) return;
  if (experienceId !== undefined && context.experienceId !== experienceId) return;
  settle(false);
}
