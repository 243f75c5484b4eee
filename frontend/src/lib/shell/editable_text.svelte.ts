// The inline text editor's rules, apart from its markup: when editing starts, what a commit does
// and which keys commit or cancel.

export interface EditableTextProps {
  value: string;
  onUpdate: (text: string) => unknown;
  disabled?: boolean;
  allowEmpty?: boolean;
  validate?: (text: string) => string | null | undefined;
  normalize?: (text: string) => string;
}

export type CommitOutcome = { kind: 'close' } | { kind: 'invalid'; message: string } | { kind: 'update'; text: string };

const trim = (text: string) => text.trim();

export function commitOutcome(props: EditableTextProps, draft: string): CommitOutcome {
  if (draft === props.value) return { kind: 'close' };
  const text = (props.normalize ?? trim)(draft);
  const message = props.validate?.(text);
  if (message) return { kind: 'invalid', message };
  if (text === '' && !props.allowEmpty) return { kind: 'close' };
  if (text === props.value) return { kind: 'close' };
  return { kind: 'update', text };
}

// A validate function takes over the length rule, so the field only limits length without one.
export function inputMaxLength(validate: EditableTextProps['validate'], maxLength: number): number | undefined {
  return validate ? undefined : maxLength;
}

interface KeyLike {
  key: string;
  isComposing?: boolean;
  keyCode?: number;
}

// Enter that confirms an input method's composition is not a commit (Chromium reports 229).
export function editorKey(event: KeyLike): 'commit' | 'cancel' | null {
  if (event.key === 'Escape') return 'cancel';
  if (event.key === 'Enter' && !event.isComposing && event.keyCode !== 229) return 'commit';
  return null;
}

export function createEditableText(props: () => EditableTextProps) {
  const state = $state({ editing: false, draft: '', message: '' });

  function close(): void {
    state.editing = false;
    state.message = '';
  }

  return {
    state,
    start(): boolean {
      const p = props();
      if (p.disabled || state.editing) return false;
      state.draft = p.value;
      state.message = '';
      state.editing = true;
      return true;
    },
    input(text: string): void {
      state.draft = text;
      state.message = '';
    },
    // Leaving the field commits too; after a cancel or a commit there is nothing left to commit.
    commit(): CommitOutcome | null {
      if (!state.editing) return null;
      const p = props();
      const outcome = commitOutcome(p, state.draft);
      if (outcome.kind === 'invalid') {
        state.message = outcome.message;
        return outcome;
      }
      close();
      if (outcome.kind === 'update') p.onUpdate(outcome.text);
      return outcome;
    },
    cancel(): void {
      if (state.editing) close();
    }
  };
}
