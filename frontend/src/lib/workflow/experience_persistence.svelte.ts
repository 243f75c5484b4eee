// Experience records of the signed-in location as the shell hands them over. Saving edits is
// the editor's; until it is built there is nothing to save and the flushes end at once.
import { create_logger } from '../service/logger';
import { app_store } from '../service/state.svelte';
import { toastWarning } from '../shell/toast_store.svelte';

const log = create_logger('experience_persistence.svelte');

export interface ExperienceRecord {
  experience_id?: string;
  content?: unknown;
  local?: unknown;
  sync?: unknown;
}

export function applyLoadedExperienceRecords(experiences: Record<string, ExperienceRecord> | null | undefined): void {
  app_store.experiences = { ...(experiences ?? {}) };
}

export function applyReplacedExperienceRecord(record: ExperienceRecord): void {
  if (typeof record?.experience_id !== 'string') return;
  app_store.experiences[record.experience_id] = record;
}

export function applyExperienceLocalStatus(payload: unknown): void {
  const id = (payload as { experience_id?: unknown } | null)?.experience_id;
  if (typeof id !== 'string' || id === '') return;
  app_store.experienceLocalStatuses[id] = payload;
}

// The copy of the open workflow that the shell takes on every change.
export interface WorkflowCopy {
  nodes: unknown[];
  edges: unknown[];
  viewport: { x: number; y: number; zoom: number } | null;
  initialized: boolean;
}

export function contentFromWorkflow(stored: ExperienceRecord | undefined, copy: WorkflowCopy): Record<string, unknown> {
  const content = (stored?.content ?? {}) as Record<string, unknown>;
  return { ...content, nodes: copy.nodes, edges: copy.edges, viewport: copy.viewport, initialized: copy.initialized };
}

export function scheduleExperienceSave(_experienceId: string, _content: Record<string, unknown>): void {}
export async function flushExperience(_experienceId: string): Promise<void> {}
export async function flushAllExperiences(): Promise<void> {}
export function processOverdueExperienceSaves(): void {}
export async function cleanupArchivedExperienceRooms(): Promise<void> {}
export function resetExperiencePersistence(): void {}

const PERSISTENCE_WARNINGS: Record<string, string> = {
  leave_editor: 'Recent changes could not be saved before leaving the editor and may be lost.',
  switch_experience: 'Recent changes could not be saved before switching experiences and may be lost.',
  close_application: 'Recent changes could not be saved before closing the application and may be lost.',
  switch_account: 'Recent changes could not be saved before switching accounts and may be lost.',
  logout: 'Recent changes could not be saved before signing out and may be lost.'
};

export function warnPersistenceFailure(reason: string, error: unknown): void {
  log.error(`Experience persistence failed during ${reason}:`, error);
  toastWarning(PERSISTENCE_WARNINGS[reason] ?? 'Recent changes could not be saved and may be lost.');
}
