// A focused text field stops its caret blinking after a while without input: with software
// rendering every blink repaints the window, which costs a console left at sign-in a tenth of
// a core. The field keeps the focus; read-only hides the caret until the next key, press or
// input gives it back, before that key is handled.
export const QUIET_CARET_AFTER_MS = 5000;

type Field = EventTarget & { readOnly: boolean; ownerDocument?: { activeElement: unknown } | null };

export interface QuietCaretOptions {
  // The page's own read-only state, kept while the caret is quiet.
  readonly?: boolean;
  after?: number;
}

export function quietCaret(node: Field, options: QuietCaretOptions = {}) {
  let held = options.readonly === true;
  const after = options.after ?? QUIET_CARET_AFTER_MS;
  let quiet = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const apply = () => {
    if (node.readOnly !== (held || quiet)) node.readOnly = held || quiet;
  };
  const rest = () => {
    quiet = true;
    apply();
  };
  const wake = () => {
    clearTimeout(timer);
    if (quiet) {
      quiet = false;
      apply();
    }
    timer = setTimeout(rest, after);
  };
  const leave = () => {
    clearTimeout(timer);
    quiet = false;
    apply();
  };

  const events: [string, () => void][] = [
    ['focus', wake],
    ['keydown', wake],
    ['pointerdown', wake],
    ['input', wake],
    ['blur', leave]
  ];
  for (const [name, handler] of events) node.addEventListener(name, handler, { capture: true });
  apply();
  if (node.ownerDocument?.activeElement === node) wake();

  return {
    update(next: QuietCaretOptions = {}) {
      held = next.readonly === true;
      apply();
    },
    destroy() {
      clearTimeout(timer);
      for (const [name, handler] of events) node.removeEventListener(name, handler, { capture: true });
    }
  };
}
