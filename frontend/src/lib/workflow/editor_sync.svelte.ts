// Hands the editor's changes to experience persistence: every change that differs from the
// stored experience is scheduled, and switching experiences flushes the one left behind.
import {
  contentFromWorkflow,
  copyWorkflow,
  flushAllExperiences,
  flushExperience,
  scheduleExperienceSave,
  warnPersistenceFailure,
  type ExperienceContent,
  type WorkflowCopy
} from './experience_persistence.svelte';
import { app_store } from '../service/state.svelte';

export { copyWorkflow };

function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => deepEqual((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// `shown` is the experience's content as the store holds it.
export function workflowDiffers(shown: ExperienceContent, copy: WorkflowCopy): boolean {
  const viewport = shown.viewport;
  if ((viewport?.x ?? null) !== (copy.viewport?.x ?? null)) return true;
  if ((viewport?.y ?? null) !== (copy.viewport?.y ?? null)) return true;
  if ((viewport?.zoom ?? null) !== (copy.viewport?.zoom ?? null)) return true;
  if ((shown.initialized === true) !== copy.initialized) return true;
  const next = contentFromWorkflow(shown, copy);
  return !deepEqual(next.nodes, shown.nodes) || !deepEqual(next.edges, shown.edges);
}

export interface EditorSyncDeps {
  // The content the store shows for an experience; undefined once it left the store.
  shown: (experienceId: string) => ExperienceContent | undefined;
  schedule: (experienceId: string, content: ExperienceContent) => void;
  flushOne: (experienceId: string) => Promise<void>;
  flushAll: () => Promise<void>;
  warn: (reason: string, error: unknown) => void;
}

const defaultDeps: EditorSyncDeps = {
  shown: (id) => app_store.experiences[id],
  schedule: scheduleExperienceSave,
  flushOne: flushExperience,
  flushAll: flushAllExperiences,
  warn: warnPersistenceFailure
};

export function createEditorSync(deps: EditorSyncDeps = defaultDeps) {
  let lastId: string | null = null;
  let lastCopy: WorkflowCopy | null = null;

  // An experience no longer in the store (a creation undone) is not brought back.
  const scheduleIfChanged = (id: string, copy: WorkflowCopy) => {
    const shown = deps.shown(id);
    if (shown && workflowDiffers(shown, copy)) deps.schedule(id, contentFromWorkflow(shown, copy));
  };

  return {
    // Called with the selection and a copy of the open workflow on every change.
    observe(selectedId: string | null, copy: WorkflowCopy | null): void {
      if (selectedId !== lastId) {
        if (lastId && lastCopy && deps.shown(lastId)) {
          const leaving = lastId;
          scheduleIfChanged(leaving, lastCopy);
          deps.flushOne(leaving).catch((error) => deps.warn('switch_experience', error));
        }
        lastId = selectedId;
        lastCopy = null;
      }
      if (selectedId && copy) {
        lastCopy = copy;
        scheduleIfChanged(selectedId, copy);
      }
    },
    // Saves what the editor holds now, then every pending save.
    flush(selectedId: string | null, copy: WorkflowCopy | null): Promise<void> {
      if (selectedId && copy) scheduleIfChanged(selectedId, copy);
      return deps.flushAll();
    }
  };
}
