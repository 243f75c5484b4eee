// The editor's experience panel: name and start message, copy, delete, and bringing a deleted
// experience back. Every change goes through experience persistence, which saves it.
import { v4 as uuidv4 } from 'uuid';
import { app_store } from '../service/state.svelte';
import { confirmDialog } from '../shell/dialogs.svelte';
import { toastError } from '../shell/toast_store.svelte';
import { create_logger } from '../service/logger';
import {
  MAX_NAME_LENGTH,
  copyExperienceContent,
  createExperience,
  newExperienceContent,
  updateExperience,
  type ExperienceContent,
  type SaveReason
} from './experience_persistence.svelte';

export const DEFAULT_NAME = 'Unnamed Experience';
export const COPY_QUESTION = 'Are you sure you want to copy this experience?';
export const DELETE_QUESTION = 'Are you sure you want to delete this experience?';

export interface SidebarStore {
  experiences: Record<string, ExperienceContent>;
  selectedExperienceId: string | null;
  workflow_state: unknown;
}

export interface SidebarDeps {
  store: SidebarStore;
  update: (id: string, content: ExperienceContent, reason?: SaveReason) => Promise<void>;
  create: (content: ExperienceContent, options: { experienceId: string; select: boolean }) => Promise<unknown>;
  copyContent: (id: string) => ExperienceContent | null;
  newContent: () => ExperienceContent;
  confirm: (title: string, message: string) => Promise<boolean>;
  notifyError: (message: string) => void;
  logError: (message: string, error: unknown) => void;
  randomId: () => string;
}

// A name as it is kept: at most the limit, never empty once committed.
export function committedName(text: string): string {
  const cut = Array.from(text.trim()).slice(0, MAX_NAME_LENGTH).join('').trimEnd();
  return cut === '' ? DEFAULT_NAME : cut;
}

export function createExperienceSidebar(deps: SidebarDeps) {
  const { store } = deps;
  const contentOf = (id: string): ExperienceContent | null => store.experiences[id] ?? null;

  // Typing schedules the save, like an edit on the canvas.
  function setName(id: string, text: string, commit = false): void {
    const content = contentOf(id);
    if (!content) return;
    const name = commit ? committedName(text) : Array.from(text).slice(0, MAX_NAME_LENGTH).join('');
    if (content.name === name) return;
    void deps.update(id, { ...content, name });
  }

  function setStartMessage(id: string, text: string): void {
    const content = contentOf(id);
    if (!content || content.start_message === text) return;
    void deps.update(id, { ...content, start_message: text });
  }

  // The copy becomes the editor's experience; the one left is saved by the switch.
  async function copy(id: string): Promise<string | null> {
    if (!(await deps.confirm('Copy Experience', COPY_QUESTION))) return null;
    const content = deps.copyContent(id);
    if (!content) return null;
    const experienceId = deps.randomId();
    try {
      await deps.create({ ...content, archived: false }, { experienceId, select: true });
      return experienceId;
    } catch (error) {
      deps.logError('Failed to copy experience:', error);
      deps.notifyError('The experience could not be copied.');
      return null;
    }
  }

  // A new experience from the editor's default workflow becomes the editor's; the one left is
  // saved by the switch.
  async function createNew(): Promise<string | null> {
    const experienceId = deps.randomId();
    try {
      await deps.create(deps.newContent(), { experienceId, select: true });
      return experienceId;
    } catch (error) {
      deps.logError('Failed to create new experience:', error);
      deps.notifyError('The experience could not be created.');
      return null;
    }
  }

  // Deleting archives: the experience leaves the lists and its rooms, and can be restored.
  async function remove(id: string): Promise<boolean> {
    if (!(await deps.confirm('Delete Experience', DELETE_QUESTION))) return false;
    const content = contentOf(id);
    if (!content) return false;
    try {
      await deps.update(id, { ...content, archived: true }, 'archive');
    } catch (error) {
      deps.logError('Failed to delete experience:', error);
      deps.notifyError('The experience could not be deleted.');
      return false;
    }
    if (store.selectedExperienceId === id) {
      store.selectedExperienceId = null;
      store.workflow_state = null;
    }
    return true;
  }

  async function restore(id: string): Promise<boolean> {
    const content = contentOf(id);
    if (!content || content.archived !== true) return false;
    try {
      await deps.update(id, { ...content, archived: false }, 'restore');
      return true;
    } catch (error) {
      deps.logError('Failed to restore experience:', error);
      deps.notifyError('The experience could not be restored.');
      return false;
    }
  }

  return { setName, setStartMessage, copy, createNew, remove, restore };
}

const log = create_logger('experience_sidebar.svelte');

export const experienceSidebar = createExperienceSidebar({
  store: app_store,
  update: (id, content, reason) => updateExperience(id, content, reason),
  create: (content, options) => createExperience(content, options),
  copyContent: (id) => copyExperienceContent(id),
  newContent: () => newExperienceContent(),
  confirm: (title, message) => confirmDialog(title, '?', false, message),
  notifyError: (message) => void toastError(message),
  logError: (message, error) => log.error(message, error),
  randomId: () => uuidv4()
});

// The width at which the idle step panel folds away (workflow.css): below it the canvas needs
// the room, so the experience panel starts folded there too.
export const NARROW_EDITOR_QUERY = '(max-width: 1100px)';

// Whether the editor's experience panel is open.
export const experiencePanel = $state({
  open: typeof window === 'undefined' || typeof window.matchMedia !== 'function' ? true : !window.matchMedia(NARROW_EDITOR_QUERY).matches
});

// The panel shows while a workflow is loaded and its experience is not starting, running or loading.
export function experiencePanelShown(pathname: string): boolean {
  const id = app_store.selectedExperienceId;
  if (pathname !== '/workflow' || !experiencePanel.open || !id || !app_store.workflow_state) return false;
  if (app_store.workflow_state.loading === true) return false;
  if (app_store.startingExperienceIds.has(id)) return false;
  return !app_store.workflowRuntimes.some((r) => r.experienceId === id);
}
