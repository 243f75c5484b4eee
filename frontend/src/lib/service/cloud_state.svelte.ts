// The experience cloud state as the back end last reported it; reset with the signed-in scope.
import type { RevisionMetadata, RevisionRecord } from './contract/answers';

export const cloud_state = $state({ value: null as Record<string, unknown> | null });

type CloudStateObserver = (previous: Record<string, unknown> | null, next: Record<string, unknown>) => void;
let observer: CloudStateObserver | null = null;

// The history drawer watches the published state for a moved head or a new backup.
export function observeCloudState(fn: CloudStateObserver | null): void {
  observer = fn;
}

// The state of an `experience-cloud-state` event, or of a cloud command's answer.
export function applyCloudState(payload: object): void {
  const previous = cloud_state.value;
  cloud_state.value = { ...payload };
  observer?.(previous, cloud_state.value);
}

// The editor's version review: the last review shown, its request and the resolving command
// in flight. Part of the cloud state, so an account change clears it with the rest.
export const review_state = $state({
  versionReview: null as Record<string, unknown> | null,
  versionReviewLoading: false,
  versionReviewError: null as unknown,
  operation: null as 'use_cloud' | 'continue_local' | 'restore' | null
});

// The editor's history drawer: the pages of the open experience and the preserved work.
export const history_state = $state({
  historyOpen: false,
  historyExperienceId: null as string | null,
  historyPages: [] as { revisions: Record<string, unknown>[]; next_cursor: string | null }[],
  historyLoading: false,
  historyRefreshing: false,
  historyError: null as unknown,
  recoveryPages: {} as Record<string, { revisions: Record<string, unknown>[]; next_cursor: string | null }[]>,
  recoveryLoading: {} as Record<string, boolean>,
  recoveryErrors: {} as Record<string, unknown>,
  // Titles the changes dialog computed from full comparisons, by revision id.
  revisionDetailTitles: {} as Record<string, string>
});

// The revision changes dialog: the selected revision, its comparison bases and a restore.
export const revision_state = $state({
  selectedRevisionMetadata: null as RevisionMetadata | null,
  selectedRevision: null as RevisionRecord | null,
  parentRevision: null as RevisionRecord | null,
  currentRevision: null as RevisionRecord | null,
  currentRevisionId: null as string | null,
  revisionComparisonMode: 'parent' as 'parent' | 'current',
  revisionDetailsLoadingId: null as string | null,
  revisionDetailsError: null as unknown,
  parentRevisionLoading: false,
  parentRevisionError: null as unknown,
  currentRevisionLoading: false,
  currentRevisionError: null as unknown,
  restoreError: null as unknown
});

export function resetRevisionState(): void {
  revision_state.selectedRevisionMetadata = null;
  revision_state.selectedRevision = null;
  revision_state.parentRevision = null;
  revision_state.currentRevision = null;
  revision_state.currentRevisionId = null;
  revision_state.revisionComparisonMode = 'parent';
  revision_state.revisionDetailsLoadingId = null;
  revision_state.revisionDetailsError = null;
  revision_state.parentRevisionLoading = false;
  revision_state.parentRevisionError = null;
  revision_state.currentRevisionLoading = false;
  revision_state.currentRevisionError = null;
  revision_state.restoreError = null;
}

export function resetHistoryState(): void {
  resetRevisionState();
  history_state.historyOpen = false;
  history_state.historyExperienceId = null;
  history_state.historyPages = [];
  history_state.historyLoading = false;
  history_state.historyRefreshing = false;
  history_state.historyError = null;
  history_state.recoveryPages = {};
  history_state.recoveryLoading = {};
  history_state.recoveryErrors = {};
  history_state.revisionDetailTitles = {};
}

export function resetCloudState(): void {
  resetHistoryState();
  cloud_state.value = null;
  review_state.versionReview = null;
  review_state.versionReviewLoading = false;
  review_state.versionReviewError = null;
  review_state.operation = null;
}

// The scope generation of the cloud state, or null while none is known.
export function cloudScopeGeneration(): number | null {
  const generation = cloud_state.value?.scope_generation;
  return typeof generation === 'number' ? generation : null;
}
