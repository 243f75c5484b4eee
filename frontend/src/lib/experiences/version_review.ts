// Reviewing the local and the cloud version of an experience and settling the difference:
// keep the cloud version, or make the local one current. The state lives in the cloud state
// store; the commands and the editor's hooks come in as dependencies.
import { errorCode } from './cloud_library';
import type { Invoke, InvokeJson } from '$lib/service/commands';
import { readVersionReview } from '$lib/service/contract/readers';
import { readExperienceRecord, readSaveAnswer } from '$lib/service/editor_payloads';
import type { ExperienceRecord, LocalExperienceSummary, VersionSummary, VersionReview } from '$lib/service/contract/answers';
export type { VersionSummary, VersionReview } from '$lib/service/contract/answers';

export type ReviewOperation = 'use_cloud' | 'continue_local' | 'restore';

export interface ReviewState {
  versionReview: Record<string, unknown> | null;
  versionReviewLoading: boolean;
  versionReviewError: unknown;
  operation: ReviewOperation | null;
}

export interface VersionReviewDeps {
  state: ReviewState;
  invoke: Invoke;
  invokeJson: InvokeJson;
  flushExperience: (experienceId: string) => Promise<void>;
  applyReplacedExperienceRecord: (record: ExperienceRecord) => void;
  applyContinuedLocalExperience: (result: LocalExperienceSummary) => void;
  refreshHistory: () => void;
  notifyInfo: (message: string) => void;
  logError: (message: string, error: unknown) => void;
}

export const ALREADY_MATCHES = 'Your local content already matches the current cloud version.';

export const reviewOf = (state: ReviewState): VersionReview | null => state.versionReview as VersionReview | null;

export function versionsMatch(review: VersionReview | null): boolean {
  return review !== null && review.local.content_hash === review.cloud.content_hash;
}

export function createVersionReview(deps: VersionReviewDeps) {
  const { state } = deps;

  async function reviewExperienceVersions(experienceId: string, keep: boolean): Promise<VersionReview | null> {
    state.versionReviewLoading = true;
    state.versionReviewError = null;
    if (!keep) state.versionReview = null;
    try {
      const review = readVersionReview(await deps.invoke('review_experience_versions', { experienceId }));
      state.versionReview = review as unknown as Record<string, unknown>;
      return review;
    } catch (error) {
      state.versionReviewError = error;
      return null;
    } finally {
      state.versionReviewLoading = false;
    }
  }

  function clearVersionReview(): void {
    state.versionReview = null;
    state.versionReviewError = null;
  }

  // The sidebar's "Review versions".
  async function startReview(experienceId: string): Promise<void> {
    try {
      await deps.flushExperience(experienceId);
      const review = await reviewExperienceVersions(experienceId, false);
      if (review === null) {
        deps.logError('Failed to review experience versions:', state.versionReviewError);
        return;
      }
      if (versionsMatch(review)) {
        clearVersionReview();
        deps.notifyInfo(ALREADY_MATCHES);
      }
    } catch (error) {
      deps.logError('Failed to review experience versions:', error);
    }
  }

  async function resolve(choice: 'use_cloud' | 'continue_local'): Promise<void> {
    const review = reviewOf(state);
    if (review === null || state.operation !== null) return;
    if (versionsMatch(review)) {
      clearVersionReview();
      deps.notifyInfo(ALREADY_MATCHES);
      return;
    }
    state.operation = choice;
    state.versionReviewError = null;
    const experienceId = review.local.experience_id;
    try {
      await deps.flushExperience(experienceId);
      const reviewedCloudRevisionId = review.cloud.revision_id;
      if (!reviewedCloudRevisionId) throw new Error('cloud_revision_missing');
      const args = {
        experienceId,
        reviewedCloudRevisionId,
        reviewedCloudContentHash: review.cloud.content_hash,
        reviewedLocalContentHash: review.local.content_hash,
        reviewedLocalPreconditionHash: review.local_precondition_hash
      };
      if (choice === 'continue_local') {
        deps.applyContinuedLocalExperience(readSaveAnswer(await deps.invoke('continue_with_local_experience', args), 'continue_with_local_experience'));
      } else {
        deps.applyReplacedExperienceRecord(readExperienceRecord(await deps.invokeJson('use_cloud_experience', args), 'use_cloud_experience'));
      }
      clearVersionReview();
      deps.refreshHistory();
    } catch (error) {
      const code = errorCode(error);
      if (code === 'versions_already_match') {
        clearVersionReview();
        deps.notifyInfo(ALREADY_MATCHES);
      } else {
        state.versionReviewError = error;
        if (code === 'current_head_changed') {
          const reloaded = await reviewExperienceVersions(experienceId, true);
          if (reloaded !== null) state.versionReviewError = error;
        }
      }
    } finally {
      state.operation = null;
    }
  }

  function close(): void {
    if (state.operation !== null) return;
    clearVersionReview();
  }

  return { reviewExperienceVersions, clearVersionReview, startReview, resolve, close };
}

export type VersionReviewActions = ReturnType<typeof createVersionReview>;

// Why "Review versions" is unavailable, or null when it can be used.
export function reviewUnavailableReason(
  head: unknown,
  fact: { content_differs_from_cloud?: boolean } | null
): string | null {
  if (!head) return 'This experience is not in the cloud';
  if (!fact) return 'Cloud status is still loading';
  if (fact.content_differs_from_cloud !== true) return 'Local and cloud content match';
  return null;
}

export const countsText = (s: VersionSummary) => `${s.node_count} steps · ${s.edge_count} connections`;
