// The version review wired to the bridge, the editor's store and the notifications.
import { invoke, invokeJson } from '$lib/service/bridge';
import { review_state } from '$lib/service/cloud_state.svelte';
import { create_logger } from '$lib/service/logger';
import { toastInfo } from '$lib/shell/toast_store.svelte';
import { applyContinuedLocalExperience, applyReplacedExperienceRecord, flushExperience } from '$lib/workflow/experience_persistence.svelte';
import { experienceHistory } from './history_panel.svelte';
import { createVersionReview } from './version_review';

const log = create_logger('routes/workflow/+page');

export const versionReview = createVersionReview({
  state: review_state,
  invoke: (command, ...args) => invoke(command, ...args),
  invokeJson: (command, ...args) => invokeJson(command, ...args),
  flushExperience: (id) => flushExperience(id),
  applyReplacedExperienceRecord: (record) => applyReplacedExperienceRecord(record),
  applyContinuedLocalExperience: (result) => applyContinuedLocalExperience(result),
  refreshHistory: () => experienceHistory.scheduleHistoryRefresh(0),
  notifyInfo: (message) => void toastInfo(message),
  logError: (message, error) => log.error(message, error)
});
