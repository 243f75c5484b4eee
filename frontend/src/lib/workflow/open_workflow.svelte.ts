// Which experience the editor shows, and the editor's graph as the application store holds it:
// the shell watches that store to save the editor's changes.
import { app_store, type OpenWorkflow } from '../service/state.svelte';
import { persistedCopy, workflowFromContent, type ExperienceContent } from './experience_persistence.svelte';

export interface SelectionStore {
  experiences: Record<string, ExperienceContent>;
  selectedExperienceId: string | null;
  workflow_state: OpenWorkflow | null;
}

// Makes an experience the editor's current one, its graph taken from the store's copy.
export function selectExperience(experienceId: string, store: SelectionStore = app_store): boolean {
  const content = store.experiences[experienceId];
  if (!content) return false;
  store.selectedExperienceId = experienceId;
  store.workflow_state = workflowFromContent(experienceId, persistedCopy(content));
  return true;
}

// The editor page has something to show.
export function hasOpenWorkflow(store: SelectionStore = app_store): boolean {
  return store.selectedExperienceId !== null && store.workflow_state !== null;
}

export interface WorkflowUpdate {
  nodes?: unknown[];
  edges?: unknown[];
  viewport?: { x: number; y: number; zoom: number };
  initialized?: boolean;
}

// Written into the workflow the editor loaded, member by member, so that what others keep on it
// (the run's loading flag, the upload percentage) stays; nothing is written once the store holds
// another workflow, which the editor is about to load.
export function publishWorkflow(loaded: OpenWorkflow, update: WorkflowUpdate, store: SelectionStore = app_store): boolean {
  const target = store.workflow_state;
  if (!target || target !== loaded) return false;
  if (update.nodes !== undefined) target.nodes = update.nodes;
  if (update.edges !== undefined) target.edges = update.edges;
  if (update.viewport !== undefined) target.viewport = { ...update.viewport };
  if (update.initialized !== undefined) target.initialized = update.initialized;
  return true;
}
