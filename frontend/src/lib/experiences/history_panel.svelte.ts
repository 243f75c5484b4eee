// The history drawer wired to the bridge and the cloud state store.
import { invoke } from '$lib/service/bridge';
import { cloudScopeGeneration, history_state, observeCloudState } from '$lib/service/cloud_state.svelte';
import { createHistory, historyNeedsRefresh } from './history_store';

export const experienceHistory = createHistory({
  state: history_state,
  invoke: (command, ...args) => invoke(command, ...args),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  scopeGeneration: () => cloudScopeGeneration()
});

observeCloudState((previous, next) => {
  if (history_state.historyOpen && historyNeedsRefresh(previous, next, history_state.historyExperienceId))
    experienceHistory.scheduleHistoryRefresh();
});
