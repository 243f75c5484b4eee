// The experiences of a location as one list: the cloud catalog's heads overlaid by the local
// experiences, with their sort orders, relative times and badges.
import {
  changeCountText,
  cloudErrorBadgeLabel,
  cloudErrorTooltip,
  type CatalogHead,
  type CloudFact,
  type CloudState
} from './cloud_library';

export type { CatalogHead, CloudFact, CloudState } from './cloud_library';

export interface LibraryEntry {
  id: string;
  name: string;
  archived: boolean;
  modifiedAt: string | null;
  local: boolean;
  head: CatalogHead | null;
  facts: CloudFact | null;
}

type Dict = Record<string, unknown>;
const isObject = (v: unknown): v is Dict => v !== null && typeof v === 'object' && !Array.isArray(v);

function heads(state: CloudState | null | undefined): CatalogHead[] {
  const catalog = state?.catalog;
  return Array.isArray(catalog) ? catalog.filter((h) => isObject(h) && typeof h.experience_id === 'string') : [];
}

export function cloudHeadFor(state: CloudState | null | undefined, experienceId: string): CatalogHead | null {
  return heads(state).find((h) => h.experience_id === experienceId) ?? null;
}

export function cloudFactsFor(state: CloudState | null | undefined, experienceId: string): CloudFact | null {
  const facts = state?.facts;
  if (!Array.isArray(facts)) return null;
  return facts.find((f) => isObject(f) && f.experience_id === experienceId) ?? null;
}

export interface LocalExperiences {
  experiences: Record<string, unknown>;
  experienceMetadata: Record<string, unknown>;
}

// Built afresh on every read: catalog heads first, each replaced by the local experience of its id.
export function experienceLibraryEntries(state: CloudState | null | undefined, local: LocalExperiences): LibraryEntry[] {
  const entries = new Map<string, LibraryEntry>();
  for (const head of heads(state)) {
    entries.set(head.experience_id, {
      id: head.experience_id,
      name: String(head.name ?? ''),
      archived: head.archived === true,
      modifiedAt: typeof head.modified_at === 'string' ? head.modified_at : null,
      local: false,
      head,
      facts: cloudFactsFor(state, head.experience_id)
    });
  }
  for (const [id, value] of Object.entries(local.experiences)) {
    const content = isObject(value) ? value : {};
    const metadata = local.experienceMetadata[id];
    const head = cloudHeadFor(state, id);
    const localModified = isObject(metadata) && typeof metadata.content_modified_at === 'string' ? metadata.content_modified_at : null;
    entries.set(id, {
      id,
      name: typeof content.name === 'string' ? content.name : '',
      archived: content.archived === true,
      modifiedAt: localModified ?? (typeof head?.modified_at === 'string' ? head.modified_at : null),
      local: true,
      head,
      facts: cloudFactsFor(state, id)
    });
  }
  return [...entries.values()];
}

export type SortChoice = 'recent' | 'alphabetical';

export const SORT_CHOICES: { value: SortChoice; label: string }[] = [
  { value: 'recent', label: 'Recently Used' },
  { value: 'alphabetical', label: 'Alphabetical' }
];

const timeOf = (entry: LibraryEntry) => {
  const ms = entry.modifiedAt ? Date.parse(entry.modifiedAt) : Number.NaN;
  return Number.isFinite(ms) ? ms : 0;
};

// The entries that are shown, in the chosen order.
export function listedEntries(entries: LibraryEntry[], sort: SortChoice, locale?: string): LibraryEntry[] {
  const shown = entries.filter((e) => !e.archived);
  if (sort === 'alphabetical') {
    const collator = new Intl.Collator(locale);
    return shown.sort((a, b) => collator.compare(a.name, b.name));
  }
  return shown.sort((a, b) => timeOf(b) - timeOf(a));
}

// --- relative time -------------------------------------------------------------------------------

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function clockTime(date: Date): string {
  const hours = date.getHours();
  const minutes = String(date.getMinutes()).padStart(2, '0');
  return `${hours % 12 === 0 ? 12 : hours % 12}:${minutes} ${hours < 12 ? 'am' : 'pm'}`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// In the local time zone, against the page's clock.
export function relativeTime(value: string | null, now: number): string {
  if (!value) return '';
  const ms = Date.parse(value);
  if (!Number.isFinite(ms)) return '';
  const elapsed = now - ms;
  if (elapsed < MINUTE) return 'just now';
  if (elapsed < HOUR) {
    const minutes = Math.floor(elapsed / MINUTE);
    return `${minutes} ${minutes === 1 ? 'minute' : 'minutes'} ago`;
  }
  const date = new Date(ms);
  const today = new Date(now);
  if (elapsed < DAY && sameDay(date, today)) {
    return elapsed < 2 * HOUR ? '1 hour ago' : `${Math.floor(elapsed / HOUR)} hours ago`;
  }
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(date, yesterday)) return `yesterday at ${clockTime(date)}`;
  if (elapsed < 7 * DAY) return `${WEEKDAYS[date.getDay()]} at ${clockTime(date)}`;
  return `${MONTHS[date.getMonth()]} ${date.getDate()}, ${date.getFullYear()}`;
}

// --- badges --------------------------------------------------------------------------------------

export interface RunState {
  workflowRuntimes: { experienceId: string; state: string }[];
  experiencePreparations: Record<string, { stage?: string } | undefined>;
}

const STAGE_LABELS: Record<string, string> = {
  waiting_for_locks: 'Waiting for locks',
  uploading: 'Uploading',
  starting: 'Starting'
};

export function runBadge(runs: RunState, experienceId: string): string | null {
  const state = runs.workflowRuntimes.find((r) => r.experienceId === experienceId)?.state;
  if (state === 'running') return 'Running';
  if (state === 'stopping') return 'Stopping';
  const stage = runs.experiencePreparations[experienceId]?.stage;
  if (stage && stage in STAGE_LABELS) return STAGE_LABELS[stage];
  if (state === 'preparing') return 'Preparing';
  return null;
}

export type BadgeTone = 'neutral' | 'warning' | 'error';

export interface CloudBadge {
  label: string;
  tone: BadgeTone;
  tooltip: string | null;
  // A retryable error is offered as a retry button.
  retry: boolean;
}

const badge = (label: string, tone: BadgeTone): CloudBadge => ({ label, tone, tooltip: null, retry: false });

export function cloudBadge(entry: LibraryEntry, offline: boolean, locale?: string): CloudBadge | null {
  const fact = entry.facts;
  if (fact?.error) {
    const retryable = fact.error.retryable === true;
    return {
      label: cloudErrorBadgeLabel(fact.error),
      tone: retryable ? 'warning' : 'error',
      tooltip: cloudErrorTooltip(fact.error),
      retry: retryable
    };
  }
  if (fact?.uploading === true) return badge('Saving to cloud', 'neutral');
  const pending = typeof fact?.pending_revision_count === 'number' ? fact.pending_revision_count : 0;
  if (offline && pending > 0) return badge(`Offline · ${changeCountText(pending, locale)} waiting`, 'warning');
  if (pending > 0) return badge('Waiting to save to cloud', 'warning');
  if (fact?.divergent === true) return badge('Versions differ', 'warning');
  if (fact?.cloud_update_available === true) return badge('Cloud update available', 'warning');
  if (fact?.cloud_only === true) return badge('Saved in cloud', 'neutral');
  if (!fact && !entry.local) return badge('Saved in cloud', 'neutral');
  return null;
}
