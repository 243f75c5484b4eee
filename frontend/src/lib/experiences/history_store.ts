// Loading the history drawer's pages: the first page on opening, older pages on request and
// the preserved work of one lineage on demand. Late answers are dropped by generation.
import { mergeOlderPage, mergeRefreshedPage, type HistoryPage } from './history';

export const HISTORY_TIMEOUT_MS = 18_000;

export interface HistoryStateShape {
  historyOpen: boolean;
  historyExperienceId: string | null;
  historyPages: HistoryPage[] | { revisions: Record<string, unknown>[]; next_cursor: string | null }[];
  historyLoading: boolean;
  historyError: unknown;
  recoveryPages: Record<string, HistoryPage[]> | Record<string, { revisions: Record<string, unknown>[]; next_cursor: string | null }[]>;
  recoveryLoading: Record<string, boolean>;
  recoveryErrors: Record<string, unknown>;
}

export interface HistoryDeps {
  state: HistoryStateShape;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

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
    historyError: unknown;
    recoveryPages: Record<string, HistoryPage[]>;
    recoveryLoading: Record<string, boolean>;
    recoveryErrors: Record<string, unknown>;
  };
  let generation = 0;
  let pageRequest = 0;
  const lineageRequests: Record<string, number> = {};

  function fetchExperienceHistory(experienceId: string, cursor: string | null, lineageId: string | null): Promise<HistoryPage> {
    return new Promise((resolve, reject) => {
      const timer = deps.setTimer(() => reject(timedOut()), HISTORY_TIMEOUT_MS);
      deps.invoke<HistoryPage>('get_experience_history', { experienceId, cursor, lineageId }).then(
        (page) => {
          deps.clearTimer(timer);
          resolve(page);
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
    if (!state.historyOpen || experienceId === null || state.historyLoading) return;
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
    generation += 1;
    pageRequest += 1;
    state.historyOpen = true;
    state.historyExperienceId = experienceId;
    state.historyPages = [];
    state.historyLoading = false;
    state.historyError = null;
    state.recoveryPages = {};
    state.recoveryLoading = {};
    state.recoveryErrors = {};
    return loadHistoryPage();
  }

  function closeExperienceHistory(): void {
    generation += 1;
    pageRequest += 1;
    state.historyOpen = false;
    state.historyLoading = false;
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
    if (!state.historyOpen || experienceId === null || state.historyLoading) return;
    const gen = generation;
    try {
      const page = await fetchExperienceHistory(experienceId, null, null);
      if (gen !== generation || state.historyExperienceId !== experienceId) return;
      state.historyPages = mergeRefreshedPage(state.historyPages, page);
      state.historyError = null;
    } catch {
      // silent: the loaded list stays
    }
  }

  return { fetchExperienceHistory, openExperienceHistory, closeExperienceHistory, loadHistoryPage, loadPreservedWork, refreshExperienceHistory };
}

export type HistoryActions = ReturnType<typeof createHistory>;
