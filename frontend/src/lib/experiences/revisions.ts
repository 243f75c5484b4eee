// Opening one cloud revision for its changes dialog (the revision, its parent and the current
// cloud version as comparison bases) and restoring it. Late answers are fenced by a counter.
import { errorCode } from './cloud_library';
import type { RevisionRecord } from './compare';
import type { RevisionMetadata } from './history';
import type { VersionReview } from './version_review';
import type { Invoke, InvokeJson } from '$lib/service/commands';
import { readRevisionRecord, readVersionReview } from '$lib/service/contract/readers';
import { readExperienceRecord } from '$lib/service/editor_payloads';
import type { ExperienceRecord } from '$lib/service/contract/answers';

export const REVISION_TIMEOUT_MS = 65_000;

export interface RevisionState {
  selectedRevisionMetadata: RevisionMetadata | null;
  selectedRevision: RevisionRecord | null;
  parentRevision: RevisionRecord | null;
  currentRevision: RevisionRecord | null;
  currentRevisionId: string | null;
  revisionComparisonMode: 'parent' | 'current';
  revisionDetailsLoadingId: string | null;
  revisionDetailsError: unknown;
  parentRevisionLoading: boolean;
  parentRevisionError: unknown;
  currentRevisionLoading: boolean;
  currentRevisionError: unknown;
  restoreError: unknown;
}

export interface RevisionDeps {
  state: RevisionState;
  review: { operation: string | null };
  invoke: Invoke;
  invokeJson: InvokeJson;
  experienceId: () => string | null;
  // Cached revisions belong to one account scope.
  scopeGeneration?: () => number | null;
  catalogHeadRevisionId: (experienceId: string) => string | null;
  flushExperience: (experienceId: string) => Promise<void>;
  applyReplacedExperienceRecord: (record: ExperienceRecord) => void;
  refreshHistory: () => void;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  // Titles from full comparisons, by revision id, for the history drawer.
  titles?: { revisionDetailTitles: Record<string, string> };
}

const timedOut = () => ({
  code: 'request_timed_out',
  retryable: true,
  status: null,
  retry_after: null,
  current_head_revision_id: null,
  current_head_content_hash: null
});

// Enough for a selection, its parent and the current head, and a few steps back and forth.
export const REVISION_CACHE_LIMIT = 8;

export function createRevisions(deps: RevisionDeps) {
  const { state } = deps;
  let counter = 0;
  let retryCounter = 0;
  // A few revisions of the scope in use, least recently used first: each can be megabytes.
  const cache = new Map<string, RevisionRecord>();
  let cacheScope: number | null = null;

  function fetchExperienceRevision(experienceId: string, revisionId: string): Promise<RevisionRecord> {
    return new Promise((resolve, reject) => {
      const timer = deps.setTimer(() => reject(timedOut()), REVISION_TIMEOUT_MS);
      deps.invokeJson('get_experience_revision', { experienceId, revisionId }).then(
        (r) => {
          deps.clearTimer(timer);
          try {
            resolve(readRevisionRecord(r));
          } catch (error) {
            reject(error);
          }
        },
        (e) => {
          deps.clearTimer(timer);
          reject(e);
        }
      );
    });
  }

  async function loadRevision(experienceId: string, revisionId: string): Promise<RevisionRecord> {
    const scope = deps.scopeGeneration?.() ?? null;
    if (scope !== cacheScope) {
      cache.clear();
      cacheScope = scope;
    }
    const key = `${experienceId}:${revisionId}`;
    const cached = cache.get(key);
    if (cached) {
      cache.delete(key);
      cache.set(key, cached);
      return cached;
    }
    const loaded = await fetchExperienceRevision(experienceId, revisionId);
    if ((deps.scopeGeneration?.() ?? null) !== cacheScope) return loaded;
    cache.set(key, loaded);
    for (const oldest of cache.keys()) {
      if (cache.size <= REVISION_CACHE_LIMIT) break;
      cache.delete(oldest);
    }
    return loaded;
  }

  function clearRevisionSelection(): void {
    counter += 1;
    state.selectedRevisionMetadata = null;
    state.selectedRevision = null;
    state.parentRevision = null;
    state.currentRevision = null;
    state.currentRevisionId = null;
    state.revisionComparisonMode = 'parent';
    state.revisionDetailsLoadingId = null;
    state.revisionDetailsError = null;
    state.parentRevisionLoading = false;
    state.parentRevisionError = null;
    state.currentRevisionLoading = false;
    state.currentRevisionError = null;
    state.restoreError = null;
  }

  async function selectRevision(metadata: RevisionMetadata, options: { compareWithCurrent?: boolean; currentRevisionId?: string | null } = {}) {
    const experienceId = deps.experienceId();
    if (experienceId === null) return;
    const mine = ++counter;
    const scope = deps.scopeGeneration?.() ?? null;
    const current = () => mine === counter && deps.experienceId() === experienceId && (deps.scopeGeneration?.() ?? null) === scope;
    const mode = options.compareWithCurrent ? 'current' : 'parent';
    const base = mode === 'current' ? (options.currentRevisionId ?? deps.catalogHeadRevisionId(experienceId)) : null;
    state.selectedRevisionMetadata = metadata;
    state.selectedRevision = null;
    state.parentRevision = null;
    state.currentRevision = null;
    state.currentRevisionId = base;
    state.revisionComparisonMode = mode;
    state.revisionDetailsLoadingId = metadata.revision_id;
    state.parentRevisionLoading = !!metadata.parent_revision_id;
    state.currentRevisionLoading = base !== null;
    state.revisionDetailsError = null;
    state.parentRevisionError = null;
    state.currentRevisionError = null;
    state.restoreError = null;
    const load = async (id: string, done: (r: RevisionRecord) => void, failed: (e: unknown) => void, settle: () => void) => {
      try {
        const r = await loadRevision(experienceId, id);
        if (current()) done(r);
      } catch (e) {
        if (current()) failed(e);
      } finally {
        if (current()) settle();
      }
    };
    await Promise.all([
      load(metadata.revision_id, (r) => (state.selectedRevision = r), (e) => (state.revisionDetailsError = e), () => (state.revisionDetailsLoadingId = null)),
      metadata.parent_revision_id
        ? load(metadata.parent_revision_id, (r) => (state.parentRevision = r), (e) => (state.parentRevisionError = e), () => (state.parentRevisionLoading = false))
        : Promise.resolve(),
      base !== null
        ? load(base, (r) => (state.currentRevision = r), (e) => (state.currentRevisionError = e), () => (state.currentRevisionLoading = false))
        : Promise.resolve()
    ]);
  }

  // Loads the base of the shown comparison again; the error stays shown until the answer.
  async function retryRevisionComparison(): Promise<void> {
    const metadata = state.selectedRevisionMetadata;
    const experienceId = deps.experienceId();
    if (!metadata || experienceId === null) return;
    const currentMode = state.revisionComparisonMode === 'current';
    const id = currentMode ? state.currentRevisionId : (metadata.parent_revision_id ?? null);
    if (id === null || (currentMode ? state.currentRevisionLoading : state.parentRevisionLoading)) return;
    const selection = counter;
    const mine = ++retryCounter;
    const scope = deps.scopeGeneration?.() ?? null;
    const current = () =>
      selection === counter && mine === retryCounter && deps.experienceId() === experienceId && (deps.scopeGeneration?.() ?? null) === scope;
    if (currentMode) state.currentRevisionLoading = true;
    else state.parentRevisionLoading = true;
    try {
      const r = await loadRevision(experienceId, id);
      if (!current()) return;
      if (currentMode) {
        state.currentRevision = r as never;
        state.currentRevisionError = null;
      } else {
        state.parentRevision = r as never;
        state.parentRevisionError = null;
      }
    } catch (e) {
      if (!current()) return;
      if (currentMode) state.currentRevisionError = e;
      else state.parentRevisionError = e;
    } finally {
      if (current()) {
        if (currentMode) state.currentRevisionLoading = false;
        else state.parentRevisionLoading = false;
      }
    }
  }

  function recordRevisionTitle(revisionId: string, title: string): void {
    const titles = deps.titles;
    if (!titles) return;
    const selected = (state.selectedRevisionMetadata as { revision_id?: unknown } | null)?.revision_id;
    if (selected !== revisionId || titles.revisionDetailTitles[revisionId] === title) return;
    titles.revisionDetailTitles = { ...titles.revisionDetailTitles, [revisionId]: title };
  }

  async function compareWithCurrentRevision(revisionId: string): Promise<void> {
    const metadata = state.selectedRevisionMetadata;
    if (metadata) await selectRevision(metadata, { compareWithCurrent: true, currentRevisionId: revisionId });
  }

  function close(): void {
    if (deps.review.operation !== null) return;
    clearRevisionSelection();
  }

  async function restore(): Promise<void> {
    const metadata = state.selectedRevisionMetadata;
    const experienceId = deps.experienceId();
    if (!metadata || experienceId === null || deps.review.operation !== null) return;
    deps.review.operation = 'restore';
    state.restoreError = null;
    try {
      await deps.flushExperience(experienceId);
      const review = readVersionReview(await deps.invoke('review_experience_versions', { experienceId }));
      const cloudRevision = review.cloud.revision_id;
      if (!cloudRevision) throw new Error('cloud_revision_missing');
      if (metadata.revision_id === cloudRevision && review.local.content_hash === review.cloud.content_hash) {
        clearRevisionSelection();
        return;
      }
      if (state.revisionComparisonMode === 'current' && cloudRevision !== state.currentRevisionId) {
        void compareWithCurrentRevision(cloudRevision);
        throw {
          code: 'current_head_changed',
          retryable: false,
          status: 409,
          retry_after: null,
          current_head_revision_id: cloudRevision,
          current_head_content_hash: review.cloud.content_hash
        };
      }
      const answer = await deps.invokeJson('restore_experience_revision', {
        experienceId,
        sourceRevisionId: metadata.revision_id,
        reviewedCloudRevisionId: cloudRevision,
        reviewedLocalPreconditionHash: review.local_precondition_hash
      });
      deps.applyReplacedExperienceRecord(readExperienceRecord(answer, 'restore_experience_revision'));
      clearRevisionSelection();
      deps.refreshHistory();
    } catch (error) {
      const head = (error as { current_head_revision_id?: unknown } | null)?.current_head_revision_id;
      if (errorCode(error) === 'current_head_changed' && typeof head === 'string') {
        if (state.revisionComparisonMode === 'current' && state.currentRevisionId !== head) void compareWithCurrentRevision(head);
        deps.refreshHistory();
      }
      state.restoreError = error;
    } finally {
      deps.review.operation = null;
    }
  }

  return {
    fetchExperienceRevision,
    loadRevision,
    selectRevision,
    retryRevisionComparison,
    recordRevisionTitle,
    compareWithCurrentRevision,
    clearRevisionSelection,
    close,
    restore
  };
}

export type RevisionActions = ReturnType<typeof createRevisions>;

interface FocusTarget {
  isConnected: boolean;
  focus: () => void;
}

interface RowLookup {
  querySelectorAll: (selector: string) => ArrayLike<FocusTarget & { getAttribute: (name: string) => string | null }>;
}

// Where focus goes when the changes dialog closes: the element that had it, or else the
// revision's row in the history drawer. Ids are compared, never put into a selector.
export function returnFocusTarget(opener: FocusTarget | null, revisionId: string | null, drawer: RowLookup | null): FocusTarget | null {
  if (opener && opener.isConnected) return opener;
  if (revisionId === null || !drawer) return null;
  const rows = Array.from(drawer.querySelectorAll('[data-revision-id]'));
  return rows.find((row) => row.getAttribute('data-revision-id') === revisionId) ?? null;
}
