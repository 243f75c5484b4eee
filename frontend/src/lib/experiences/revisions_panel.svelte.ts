// The changes dialog wired to the bridge, the stores and the history drawer.
import { invoke, invokeJson } from '$lib/service/bridge';
import { cloud_state, cloudScopeGeneration, history_state, review_state, revision_state } from '$lib/service/cloud_state.svelte';
import { applyReplacedExperienceRecord, flushExperience } from '$lib/workflow/experience_persistence.svelte';
import { experienceHistory } from './history_panel.svelte';
import { cloudHeadFor, type CloudState } from './library';
import { createRevisions } from './revisions';

export const experienceRevisions = createRevisions({
  state: revision_state,
  review: review_state,
  invoke: (command, ...args) => invoke(command, ...args),
  invokeJson: (command, ...args) => invokeJson(command, ...args),
  experienceId: () => history_state.historyExperienceId,
  scopeGeneration: () => cloudScopeGeneration(),
  catalogHeadRevisionId: (id) => cloudHeadFor(cloud_state.value as CloudState | null, id)?.current_revision_id ?? null,
  flushExperience: (id) => flushExperience(id),
  applyReplacedExperienceRecord: (record) => applyReplacedExperienceRecord(record),
  refreshHistory: () => experienceHistory.scheduleHistoryRefresh(0),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  titles: history_state
});
