// Loading the history drawer's pages: the first page on opening, older pages on request and
// the preserved work of one lineage on demand. Late answers are dropped by generation.
import { mergeOlderPage, mergeRefreshedPage, type HistoryPage } from './history';
import { cloudFactsFor, cloudHeadFor, type CloudState } from './library';
import type { Invoke } from '$lib/service/commands';
import { readHistoryPage } from '$lib/service/contract/readers';

export const HISTORY_TIMEOUT_MS = 18_000;

export interface HistoryStateShape {
  historyOpen: boolean;
  historyExperienceId: string | null;
  historyPages: HistoryPage[] | { revisions: Record<string, unknown>[]; next_cursor: string | null }[];
  historyLoading: boolean;
  historyRefreshing?: boolean;
  historyError: unknown;
  recoveryPages: Record<string, HistoryPage[]> | Record<string, { revisions: Record<string, unknown>[]; next_cursor: string | null }[]>;
  recoveryLoading: Record<string, boolean>;
  recoveryErrors: Record<string, unknown>;
  revisionDetailTitles?: Record<string, string>;
}

export interface HistoryDeps {
  state: HistoryStateShape;
  invoke: Invoke;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  // A refresh answer belongs to the account scope it was asked in.
  scopeGeneration?: () => number | null;
}

export const HISTORY_REFRESH_DELAY_MS = 400;
export const HISTORY_REFRESH_RETRY_MS = 1000;

export const timedOut = () => ({
  code: 'request_timed_out',
  retryable: true,
  status: null,
  retry_after: null,
  current_head_revision_id: null,
  current_head_content_hash: null
});

export function createHistory(deps: HistoryDeps) {
  const state = deps.state as {
    historyOpen: boolean;
    historyExperienceId: string | null;
    historyPages: HistoryPage[];
    historyLoading: boolean;
    historyRefreshing?: boolean;
    historyError: unknown;
    recoveryPages: Record<string, HistoryPage[]>;
    recoveryLoading: Record<string, boolean>;
    recoveryErrors: Record<string, unknown>;
    revisionDetailTitles?: Record<string, string>;
  };
  let generation = 0;
  let pageRequest = 0;
  let pendingRefresh: unknown = null;
  const scope = () => deps.scopeGeneration?.() ?? null;

  function cancelRefresh(): void {
    if (pendingRefresh === null) return;
    deps.clearTimer(pendingRefresh);
    pendingRefresh = null;
  }

  function scheduleHistoryRefresh(delay = HISTORY_REFRESH_DELAY_MS): void {
    if (!state.historyOpen || pendingRefresh !== null) return;
    pendingRefresh = deps.setTimer(() => {
      pendingRefresh = null;
      void refreshExperienceHistory();
    }, delay);
  }
  const lineageRequests: Record<string, number> = {};

  function fetchExperienceHistory(experienceId: string, cursor: string | null, lineageId: string | null): Promise<HistoryPage> {
    return new Promise((resolve, reject) => {
      const timer = deps.setTimer(() => reject(timedOut()), HISTORY_TIMEOUT_MS);
      deps.invoke('get_experience_history', { experienceId, cursor, lineageId }).then(
        (page) => {
          deps.clearTimer(timer);
          try {
            resolve(readHistoryPage(page));
          } catch (error) {
            reject(error);
          }
        },
        (error) => {
          deps.clearTimer(timer);
          reject(error);
        }
      );
    });
  }

  async function loadHistoryPage(): Promise<void> {
    const experienceId = state.historyExperienceId;
    if (!state.historyOpen || experienceId === null || state.historyLoading || state.historyRefreshing) return;
    const pages = state.historyPages;
    if (pages.length > 0 && !pages[pages.length - 1].next_cursor) return;
    const mine = ++pageRequest;
    const gen = generation;
    const current = () => mine === pageRequest && gen === generation && state.historyExperienceId === experienceId;
    state.historyLoading = true;
    state.historyError = null;
    try {
      const cursor = pages.length > 0 ? pages[pages.length - 1].next_cursor : null;
      const page = await fetchExperienceHistory(experienceId, cursor, null);
      if (!current()) return;
      state.historyPages = mergeOlderPage(state.historyPages, page);
    } catch (error) {
      if (current()) state.historyError = error;
    } finally {
      if (current()) state.historyLoading = false;
    }
  }

  function openExperienceHistory(experienceId: string): Promise<void> {
    cancelRefresh();
    generation += 1;
    pageRequest += 1;
    state.historyOpen = true;
    state.historyExperienceId = experienceId;
    state.historyPages = [];
    state.historyLoading = false;
    state.historyRefreshing = false;
    state.historyError = null;
    state.recoveryPages = {};
    state.recoveryLoading = {};
    state.recoveryErrors = {};
    state.revisionDetailTitles = {};
    return loadHistoryPage();
  }

  function closeExperienceHistory(): void {
    cancelRefresh();
    generation += 1;
    pageRequest += 1;
    state.historyOpen = false;
    state.historyLoading = false;
    state.historyRefreshing = false;
    state.recoveryLoading = {};
  }

  async function loadPreservedWork(lineageId: string): Promise<void> {
    const experienceId = state.historyExperienceId;
    if (experienceId === null || state.recoveryLoading[lineageId]) return;
    const pages = state.recoveryPages[lineageId] ?? [];
    if (pages.length > 0 && !pages[pages.length - 1].next_cursor) return;
    const mine = (lineageRequests[lineageId] = (lineageRequests[lineageId] ?? 0) + 1);
    const gen = generation;
    const current = () => lineageRequests[lineageId] === mine && gen === generation && state.historyExperienceId === experienceId;
    state.recoveryLoading = { ...state.recoveryLoading, [lineageId]: true };
    const { [lineageId]: _dropped, ...errors } = state.recoveryErrors;
    state.recoveryErrors = errors;
    try {
      const cursor = pages.length > 0 ? pages[pages.length - 1].next_cursor : null;
      const page = await fetchExperienceHistory(experienceId, cursor, lineageId);
      if (current()) state.recoveryPages = { ...state.recoveryPages, [lineageId]: [...pages, page] };
    } catch (error) {
      if (current()) state.recoveryErrors = { ...state.recoveryErrors, [lineageId]: error };
    } finally {
      if (current()) state.recoveryLoading = { ...state.recoveryLoading, [lineageId]: false };
    }
  }

  // Re-reads the first page and puts it in front of what is loaded; a failure keeps the list.
  async function refreshExperienceHistory(): Promise<void> {
    const experienceId = state.historyExperienceId;
    if (!state.historyOpen || experienceId === null) return;
    if (state.historyLoading || state.historyRefreshing) {
      scheduleHistoryRefresh(HISTORY_REFRESH_RETRY_MS);
      return;
    }
    const gen = generation;
    const scopeAsked = scope();
    const same = () => gen === generation && state.historyExperienceId === experienceId;
    state.historyRefreshing = true;
    try {
      const page = await fetchExperienceHistory(experienceId, null, null);
      if (!same() || scope() !== scopeAsked) return;
      state.historyPages = mergeRefreshedPage(state.historyPages, page);
      state.historyError = null;
    } catch {
      // silent: the loaded list stays
    } finally {
      if (same()) state.historyRefreshing = false;
    }
  }

  return {
    fetchExperienceHistory,
    openExperienceHistory,
    closeExperienceHistory,
    loadHistoryPage,
    loadMoreExperienceHistory: () => loadHistoryPage(),
    loadPreservedWork,
    scheduleHistoryRefresh,
    refreshExperienceHistory
  };
}

export type HistoryActions = ReturnType<typeof createHistory>;

// What the open history shows of the published state: the experience's head and its last backup.
export function historyRefreshKey(state: Record<string, unknown> | null, experienceId: string): string {
  const s = state as CloudState | null;
  const head = cloudHeadFor(s, experienceId)?.current_revision_id ?? '';
  const backedUp = (cloudFactsFor(s, experienceId) as { last_backed_up_at?: unknown } | null)?.last_backed_up_at;
  return `${head}:${typeof backedUp === 'string' ? backedUp : ''}`;
}

// A new state of the same scope that moved the open experience's head or backup calls for a refresh.
export function historyNeedsRefresh(
  previous: Record<string, unknown> | null,
  next: Record<string, unknown>,
  experienceId: string | null
): boolean {
  if (experienceId === null || previous === null) return false;
  if (previous.scope_generation !== next.scope_generation) return false;
  return historyRefreshKey(previous, experienceId) !== historyRefreshKey(next, experienceId);
}

export const HISTORY_POLL_MS = 60_000;

export interface AutoRefreshDeps {
  refresh: () => void;
  online: () => boolean;
  visible: () => boolean;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  // Calls fn on window focus and when the page becomes visible; answers the removal.
  onFocusOrVisible: (fn: () => void) => () => void;
}

// While the drawer is open: a refresh every minute and whenever the window comes back, only
// online and with the page in view. Answers the stop.
export function startHistoryAutoRefresh(deps: AutoRefreshDeps): () => void {
  const tick = () => {
    if (deps.online() && deps.visible()) deps.refresh();
  };
  const interval = deps.setInterval(tick, HISTORY_POLL_MS);
  const unlisten = deps.onFocusOrVisible(tick);
  return () => {
    deps.clearInterval(interval);
    unlisten();
  };
}
