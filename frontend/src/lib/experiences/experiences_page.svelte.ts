// The experiences page's own state: the sort choice, the clock of the relative times, the opening
// in progress with its generation counter, the opening error and the refresh warning.
import { cloudErrorMessage, errorCode, openCloudExperience, refreshExperienceCatalog, retryExperienceSync, type CloudCommands } from './cloud_library';
import type { ExperienceContent, ExperienceRecord } from '$lib/service/contract/answers';
import { experienceLibraryEntries, listedEntries, type CloudState, type LibraryEntry, type LocalExperiences, type SortChoice } from './library';

export const CLOCK_PERIOD_MS = 30_000;

export interface ExperiencesPageDeps extends CloudCommands {
  store: LocalExperiences;
  cloudState: () => CloudState | null;
  online: () => boolean;
  createExperience: (content: ExperienceContent, options: { experienceId: string; select: boolean }) => Promise<unknown>;
  // Resolves once the account's first load has been applied, which would replace a creation made before it.
  accountDataApplied: () => Promise<void>;
  newContent: () => ExperienceContent;
  applyReplacedExperienceRecord: (record: ExperienceRecord) => void;
  selectExperience: (experienceId: string) => boolean;
  navigate: (path: string) => Promise<void>;
  preload: (path: string) => void;
  // One update and two animation frames: the opening screen is on the screen.
  waitForPaint: () => Promise<void>;
  randomId: () => string;
  now: () => number;
  logInfo: (message: string, fields: Record<string, unknown>) => void;
  logError: (message: string, error: unknown) => void;
}

function openingFailure(name: string, error: unknown): string {
  const why = errorCode(error) !== null ? cloudErrorMessage(error) : 'Cloud could not complete the request.';
  return `Could not open ${name || 'the cloud experience'}. ${why}`;
}

function contentName(content: unknown): string {
  const name = (content as { name?: unknown } | null)?.name;
  return typeof name === 'string' ? name : '';
}

export function createExperiencesPage(deps: ExperiencesPageDeps) {
  const state = $state({
    sort: 'recent' as SortChoice,
    now: deps.now(),
    opening: null as { id: string; name: string } | null,
    openingError: null as string | null,
    refreshWarning: null as string | null
  });
  let generation = 0;
  let creating = false;
  let clock: ReturnType<typeof setInterval> | undefined;

  const entries = (): LibraryEntry[] => experienceLibraryEntries(deps.cloudState(), deps.store);
  const listed = (locale?: string): LibraryEntry[] => listedEntries(entries(), state.sort, locale);

  function mount(): void {
    deps.preload('/workflow');
    state.now = deps.now();
    clearInterval(clock);
    clock = setInterval(() => (state.now = deps.now()), CLOCK_PERIOD_MS);
  }

  function unmount(): void {
    clearInterval(clock);
    clock = undefined;
    generation += 1;
    state.opening = null;
  }

  async function refresh(): Promise<void> {
    state.refreshWarning = null;
    try {
      await refreshExperienceCatalog(deps);
    } catch (error) {
      state.refreshWarning = 'Cloud experiences could not be refreshed.';
      deps.logError('Failed to refresh cloud experiences:', error);
    }
  }

  async function retry(): Promise<void> {
    if (!deps.online()) return;
    state.refreshWarning = null;
    try {
      await retryExperienceSync(deps);
    } catch (error) {
      state.refreshWarning = 'Saving to cloud could not be retried.';
      deps.logError('Failed to retry saving to cloud:', error);
    }
  }

  async function open(experienceId: string): Promise<void> {
    if (state.opening) return;
    const entry = entries().find((e) => e.id === experienceId);
    if (!entry) return;
    if (!entry.local && !deps.online()) return;
    state.openingError = null;
    const mine = ++generation;
    state.opening = { id: entry.id, name: entry.name };
    const current = () => mine === generation;
    try {
      await deps.waitForPaint();
      // A row clicked before the first load is applied may be the cloud's listing of an
      // experience the load brings from this console's store: that copy is the one to open.
      await deps.accountDataApplied();
      if (!current()) return;
      const target = entries().find((e) => e.id === experienceId) ?? entry;
      if (!target.local && target.head) {
        const started = deps.now();
        const record = await openCloudExperience(deps, target.id, target.head.current_revision_id);
        deps.logInfo('[cloud_open]', { stage: 'received', experience_id: entry.id, elapsed_ms: Math.round(deps.now() - started) });
        if (!current()) return;
        deps.applyReplacedExperienceRecord(record);
        deps.logInfo('[cloud_open]', { stage: 'installed', experience_id: entry.id });
      }
      if (!current()) return;
      deps.selectExperience(entry.id);
      await deps.navigate('/workflow');
    } catch (error) {
      if (!current()) return;
      state.opening = null;
      state.openingError = openingFailure(entry.name, error);
      deps.logError('Failed to open experience:', error);
    }
  }

  // A New clicked before the first load waits for it rather than being lost to it.
  async function createNew(): Promise<void> {
    if (state.opening || creating) return;
    creating = true;
    const mine = generation;
    const content = deps.newContent();
    try {
      try {
        await deps.accountDataApplied();
      } catch (error) {
        if (mine !== generation) return;
        state.openingError = openingFailure(contentName(content), error);
        deps.logError('Failed to create new experience:', error);
        return;
      }
      if (mine !== generation) return;
      const experienceId = deps.randomId();
      try {
        await deps.createExperience(content, { experienceId, select: true });
      } catch (error) {
        deps.logError('Failed to create new experience:', error);
        return;
      }
      await open(experienceId);
    } finally {
      creating = false;
    }
  }

  return { state, entries, listed, mount, unmount, refresh, retry, open, createNew };
}

export type ExperiencesPage = ReturnType<typeof createExperiencesPage>;
