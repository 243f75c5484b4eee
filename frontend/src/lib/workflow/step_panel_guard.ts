// "Require Device for Steps": closing the panel of a step that has no device (nothing selected
// after it) asks first, and answering no opens the panel again. Another step taking the panel, a
// change the editor makes itself (a step placed from the palette, a step shown on request) and a
// step deleted or gone with its graph ask nothing.
import { isPlainObject, normalizeDeviceId } from './nodeData';

export function lacksDevice(data: unknown): boolean {
  return isPlainObject(data) && 'device' in data && normalizeDeviceId(data.device) === null;
}

export const DEVICE_QUESTION_TITLE = 'No Device Selected';
export const deviceQuestion = (step: string) => `The step '${step}' has no device selected. Close its settings anyway?`;

export interface PanelGuardDeps {
  // Whether the step with this id still exists and has no device, with the setting on.
  needsDevice: (stepId: string) => boolean;
  ask: (stepId: string) => Promise<boolean>;
  reopen: (stepId: string) => void;
}

export function createPanelGuard(deps: PanelGuardDeps) {
  let shown: string | null = null;
  let own: string | null | undefined;
  let asking = false;

  function changed(id: string | null): void {
    const previous = shown;
    shown = id;
    if (previous === id) return;
    if (own !== undefined) {
      const expected = own;
      own = undefined;
      if (expected === id) return;
    }
    if (asking || previous === null || id !== null || !deps.needsDevice(previous)) return;
    asking = true;
    void deps.ask(previous).then(
      (close) => {
        asking = false;
        if (close || shown === previous || !deps.needsDevice(previous)) return;
        own = previous;
        deps.reopen(previous);
      },
      () => (asking = false)
    );
  }

  return {
    changed,
    // The next change to this panel is the editor's own.
    expect(id: string | null): void {
      if (id !== shown) own = id;
    },
    // A new graph: nothing was shown before it.
    reset(): void {
      shown = null;
      own = undefined;
    }
  };
}
