// The cloud history of an experience as the history drawer shows it: version history grouped
// into creation, editing sessions and single versions with readable titles, and the preserved
// work (backups that never became the head) grouped by where they were saved.
import type { ChangedNodeSummary, ChangeSummary, RevisionMetadata, HistoryPage } from '$lib/service/contract/answers';
export type { Actor, NodeSummary, ChangedNodeSummary, ChangeSummary, RevisionMetadata, HistoryPage } from '$lib/service/contract/answers';

export interface HistoryGroup {
  id: string;
  kind: 'creation' | 'session' | 'revision';
  title: string;
  actorVerb: string;
  actorName: string;
  occurredAt: string;
  revisions: RevisionMetadata[];
}

export interface RevisionTitle {
  title: string;
  actorVerb: string;
  actorName: string;
  uploader: string | null;
}

export interface PreservedWorkGroup {
  id: string;
  lineageId: string;
  sourceDeviceId: string;
  revisions: RevisionMetadata[];
  startedFrom: RevisionMetadata | null;
  promotedByRevision: RevisionMetadata | null;
  promotedSourceIds: Set<string>;
  reason: string;
}

export const SESSION_WINDOW_MS = 10 * 60 * 1000;

// The node fields that belong to the canvas, not to the step's content.
export const CANVAS_FIELDS = new Set([
  'id', 'data', 'position', 'sourcePosition', 'targetPosition', 'hidden', 'measured', 'selected', 'dragging',
  'draggable', 'selectable', 'connectable', 'deletable', 'dragHandle', 'width', 'height', 'initialWidth',
  'initialHeight', 'parentId', 'zIndex', 'extent', 'expandParent', 'ariaLabel', 'origin', 'handles', 'class',
  'style', 'focusable', 'ariaRole', 'domAttributes'
]);
// Data fields that are the editor's bookkeeping, not content.
export const IGNORED_DATA_FIELDS = new Set([
  'executing', 'image_files', 'device_display_name', 'tracking_device_display_name', 'background_hash'
]);

const time = (text: string | null | undefined): number => {
  const t = typeof text === 'string' ? Date.parse(text) : Number.NaN;
  return Number.isFinite(t) ? t : 0;
};

const trimmed = (text: string | null | undefined): string => (typeof text === 'string' ? text.trim() : '');

const sameAuthor = (a: RevisionMetadata, b: RevisionMetadata) =>
  a.lineage_id === b.lineage_id &&
  a.source_device_id === b.source_device_id &&
  (a.editor?.user_id ?? null) === (b.editor?.user_id ?? null) &&
  (a.editor?.display_name ?? null) === (b.editor?.display_name ?? null);

const plainAutomatic = (r: RevisionMetadata) => r.kind === 'automatic' && r.pinned !== true;

// A node change that counts: a field outside the canvas (position counts) or a data field that
// is not bookkeeping.
const realNodeChange = (n: ChangedNodeSummary, positionCounts: boolean) =>
  (n.changed_fields ?? []).some((f) => (f === 'position' ? positionCounts : !CANVAS_FIELDS.has(f))) ||
  (n.changed_data_fields ?? []).some((f) => !IGNORED_DATA_FIELDS.has(f));

const nothingAddedOrRemoved = (s: ChangeSummary) =>
  (s.added_nodes ?? []).length === 0 &&
  (s.removed_nodes ?? []).length === 0 &&
  (s.edges?.added_count ?? 0) === 0 &&
  (s.edges?.removed_count ?? 0) === 0;

export function isEditorSetupChange(summary: ChangeSummary | null | undefined): boolean {
  if (!summary || summary.fallback) return false;
  const fields = summary.changed_fields ?? [];
  if (!fields.includes('initialized') || fields.some((f) => f !== 'initialized' && f !== 'viewport')) return false;
  if (!nothingAddedOrRemoved(summary)) return false;
  return (summary.changed_nodes ?? []).every((n) => !realNodeChange(n, true));
}

export function isLayoutOnlyChange(summary: ChangeSummary | null | undefined): boolean {
  if (!summary || summary.fallback) return false;
  if ((summary.changed_fields ?? []).some((f) => f !== 'viewport')) return false;
  if (!nothingAddedOrRemoved(summary)) return false;
  const nodes = summary.changed_nodes ?? [];
  if (!nodes.some((n) => (n.changed_fields ?? []).includes('position'))) return false;
  return nodes.every((n) => !realNodeChange(n, false));
}

const counted = (count: number, noun: string, what: string) => `${count} ${noun}${count === 1 ? '' : 's'} ${what}`;

const FIELD_TEXTS: [string, string][] = [
  ['name', 'Experience renamed'],
  ['start_message', 'Start message updated'],
  ['label', 'Label updated'],
  ['archived', 'Archive status changed']
];

export function summaryTitle(summary: ChangeSummary | null | undefined): string {
  if (!summary) return 'Experience updated';
  if (isEditorSetupChange(summary)) return 'Editor setup saved';
  if (isLayoutOnlyChange(summary)) return 'Layout changed';
  const parts: string[] = [];
  const added = (summary.added_nodes ?? []).length;
  const removed = (summary.removed_nodes ?? []).length;
  if (added > 0) parts.push(counted(added, 'step', 'added'));
  if (removed > 0) parts.push(counted(removed, 'step', 'removed'));
  if ((summary.changed_nodes ?? []).some((n) => realNodeChange(n, false))) parts.push('Steps updated');
  const edgesAdded = summary.edges?.added_count ?? 0;
  const edgesRemoved = summary.edges?.removed_count ?? 0;
  if (edgesAdded > 0) parts.push(counted(edgesAdded, 'connection', 'added'));
  if (edgesRemoved > 0) parts.push(counted(edgesRemoved, 'connection', 'removed'));
  const fields = summary.changed_fields ?? [];
  for (const [field, text] of FIELD_TEXTS) if (fields.includes(field)) parts.push(text);
  return parts.length ? parts.join(' · ') : 'Experience updated';
}

// `comparisonText` is the title a full comparison gives (Part of the changes dialog), if any.
export function revisionTitle(revision: RevisionMetadata, comparisonText?: string | null): RevisionTitle {
  const actorName = trimmed(revision.editor?.display_name) || trimmed(revision.uploaded_by?.display_name) || 'Unknown editor';
  const editorId = revision.editor?.user_id ?? null;
  const uploaderId = revision.uploaded_by?.user_id ?? null;
  const uploader =
    editorId !== null && editorId !== uploaderId ? trimmed(revision.uploaded_by?.display_name) || 'Unknown uploader' : null;
  const backup = revision.head_disposition === 'backup_only';
  const make = (title: string, actorVerb = 'Edited by') => ({ title, actorVerb, actorName, uploader });
  if (revision.head_disposition === 'advanced' && !revision.parent_revision_id) return make('Experience created', 'Created by');
  if (backup && !revision.source_revision_id && (revision.kind === 'resolution' || revision.kind === 'restore'))
    return make('Work preserved before changing versions');
  if (revision.kind === 'restore') return make('Earlier version restored', 'Restored by');
  if (revision.kind === 'resolution') return make('Version made current', 'Made current by');
  if (revision.kind === 'archive') return make('Archive status changed', 'Changed by');
  if (revision.kind === 'import') return make(backup ? 'Preserved work started' : 'Initial version saved', 'Saved by');
  if (comparisonText) return make(comparisonText);
  return make(summaryTitle(revision.change_summary));
}

const single = (r: RevisionMetadata, comparisonTitles?: Record<string, string>): HistoryGroup => {
  const t = revisionTitle(r, comparisonTitles?.[r.revision_id]);
  return {
    id: `revision:${r.revision_id}`,
    kind: 'revision',
    title: t.title,
    actorVerb: t.actorVerb,
    actorName: t.actorName,
    occurredAt: r.client_edited_at,
    revisions: [r]
  };
};

// Version history by default; a preserved-work group passes its backups to group its sessions.
export function groupRevisions(
  all: RevisionMetadata[],
  comparisonTitles?: Record<string, string>,
  disposition: 'advanced' | 'backup_only' = 'advanced'
): HistoryGroup[] {
  const revisions = all.filter((r) => r && r.head_disposition === disposition);
  const creation = revisions.find((r) => r.head_disposition === 'advanced' && !r.parent_revision_id) ?? null;
  const setup = creation
    ? (revisions.find(
        (r) =>
          r.head_disposition === 'advanced' &&
          plainAutomatic(r) &&
          r.parent_revision_id === creation.revision_id &&
          sameAuthor(r, creation) &&
          Math.abs(time(r.server_received_at) - time(creation.server_received_at)) <= SESSION_WINDOW_MS &&
          isEditorSetupChange(r.change_summary)
      ) ?? null)
    : null;
  const groups: HistoryGroup[] = [];
  let creationPlaced = false;
  for (const r of revisions) {
    if (creation && setup && (r === creation || r === setup)) {
      if (!creationPlaced) {
        const t = revisionTitle(creation);
        groups.push({
          id: `creation:${creation.revision_id}`,
          kind: 'creation',
          title: 'Experience created',
          actorVerb: 'Created by',
          actorName: t.actorName,
          occurredAt: creation.client_edited_at,
          revisions: revisions.filter((x) => x === creation || x === setup)
        });
        creationPlaced = true;
      }
      continue;
    }
    const last = groups[groups.length - 1];
    if (
      last &&
      last.kind !== 'creation' &&
      plainAutomatic(r) &&
      last.revisions.every(plainAutomatic) &&
      sameAuthor(r, last.revisions[0]) &&
      Math.abs(time(r.server_received_at) - time(last.revisions[last.revisions.length - 1].server_received_at)) <=
        SESSION_WINDOW_MS
    ) {
      last.revisions.push(r);
      last.kind = 'session';
      last.id = `session:${last.revisions[0].revision_id}`;
      last.title = `${last.revisions.length} edits`;
      continue;
    }
    groups.push(single(r, comparisonTitles));
  }
  return groups;
}

function unique(revisions: RevisionMetadata[]): RevisionMetadata[] {
  const seen = new Map<string, RevisionMetadata>();
  for (const r of revisions) if (r && typeof r.revision_id === 'string' && !seen.has(r.revision_id)) seen.set(r.revision_id, r);
  return [...seen.values()];
}

const newestFirst = (a: RevisionMetadata, b: RevisionMetadata) => time(b.server_received_at) - time(a.server_received_at);

export function preservedWorkGroups(
  history: RevisionMetadata[],
  preservedPages: Record<string, HistoryPage[]>
): PreservedWorkGroup[] {
  const preserved = Object.values(preservedPages).flatMap((pages) => pages.flatMap((p) => p.revisions ?? []));
  const joined = unique([...history, ...preserved]).sort(newestFirst);
  const byId = new Map(joined.map((r) => [r.revision_id, r]));
  const promotions = joined.filter((r) => r.head_disposition === 'advanced' && r.source_revision_id);
  const keys = new Map<string, { lineageId: string; sourceDeviceId: string }>();
  for (const r of history)
    if (r && r.head_disposition === 'backup_only')
      keys.set(`${r.lineage_id}:${r.source_device_id}`, { lineageId: r.lineage_id, sourceDeviceId: r.source_device_id });
  const groups: PreservedWorkGroup[] = [];
  for (const [id, key] of keys) {
    const own = (r: RevisionMetadata) => r.lineage_id === key.lineageId && r.source_device_id === key.sourceDeviceId;
    const lineagePages = (preservedPages[key.lineageId] ?? []).flatMap((p) => p.revisions ?? []);
    const revisions = unique([...history.filter(own), ...lineagePages.filter(own)])
      .filter((r) => r.head_disposition === 'backup_only')
      .sort(newestFirst);
    if (revisions.length === 0) continue;
    const ids = new Set(revisions.map((r) => r.revision_id));
    const promotedBy = promotions.filter((p) => ids.has(p.source_revision_id as string));
    const oldest = revisions[revisions.length - 1];
    const parent = oldest.parent_revision_id ? byId.get(oldest.parent_revision_id) : undefined;
    const reason = revisions.some((r) => !r.source_revision_id && (r.kind === 'resolution' || r.kind === 'restore'))
      ? 'Saved before switching versions'
      : revisions.some((r) => r.kind === 'import' && !r.parent_revision_id)
        ? 'Saved while another cloud version was current'
        : 'Saved after the cloud version changed';
    groups.push({
      id,
      lineageId: key.lineageId,
      sourceDeviceId: key.sourceDeviceId,
      revisions,
      startedFrom: parent && parent.head_disposition === 'advanced' ? parent : null,
      promotedByRevision: promotedBy[0] ?? null,
      promotedSourceIds: new Set(promotedBy.map((p) => p.source_revision_id as string)),
      reason
    });
  }
  return groups.sort((a, b) => newestFirst(a.revisions[0], b.revisions[0]));
}

// A preserved-work group's backups in sessions; `includesLatest` marks the one holding its newest.
export function preservedWorkSessions(
  group: PreservedWorkGroup,
  comparisonTitles?: Record<string, string>
): (HistoryGroup & { includesLatest: boolean })[] {
  const newest = group.revisions[0]?.revision_id;
  return groupRevisions(group.revisions, comparisonTitles, 'backup_only').map((g) => ({
    ...g,
    includesLatest: g.revisions.some((r) => r.revision_id === newest)
  }));
}

export interface TimeFormat {
  locale?: string | string[];
  timeZone?: string;
}

// The span of a preserved-work group as its heading shows it, in the user's locale.
export function preservedTimeRange(revisions: RevisionMetadata[], format: TimeFormat = {}): string {
  const times = revisions.map((r) => Date.parse(r.client_edited_at)).filter(Number.isFinite);
  if (times.length === 0) return '';
  const oldest = new Date(Math.min(...times));
  const newest = new Date(Math.max(...times));
  const zone = format.timeZone ? { timeZone: format.timeZone } : {};
  const date = new Intl.DateTimeFormat(format.locale, { dateStyle: 'medium', ...zone });
  const clock = new Intl.DateTimeFormat(format.locale, { timeStyle: 'short', ...zone });
  if (times.length === 1)
    return new Intl.DateTimeFormat(format.locale, { dateStyle: 'medium', timeStyle: 'short', ...zone }).format(oldest);
  if (date.format(oldest) === date.format(newest)) return `${date.format(oldest)}, ${clock.format(oldest)}–${clock.format(newest)}`;
  return `${date.format(oldest)}–${date.format(newest)}`;
}

// Pages merged into one: existing revisions first, each id once at its first position with
// the data of its last occurrence.
export function mergeOlderPage(pages: HistoryPage[], next: HistoryPage): HistoryPage[] {
  const order: string[] = [];
  const data = new Map<string, RevisionMetadata>();
  for (const r of [...pages.flatMap((p) => p.revisions), ...next.revisions]) {
    if (!data.has(r.revision_id)) order.push(r.revision_id);
    data.set(r.revision_id, r);
  }
  return [{ revisions: order.map((id) => data.get(id) as RevisionMetadata), next_cursor: next.next_cursor }];
}

// A refreshed first page in front of the loaded ones; the older cursor is kept when they overlap.
export function mergeRefreshedPage(pages: HistoryPage[], first: HistoryPage): HistoryPage[] {
  const existing = pages.flatMap((p) => p.revisions);
  const known = new Set(existing.map((r) => r.revision_id));
  const overlaps = first.revisions.some((r) => known.has(r.revision_id));
  const seen = new Set<string>();
  const revisions: RevisionMetadata[] = [];
  for (const r of [...first.revisions, ...existing]) {
    if (seen.has(r.revision_id)) continue;
    seen.add(r.revision_id);
    revisions.push(r);
  }
  const cursor = pages.length > 0 && overlaps ? pages[pages.length - 1].next_cursor : first.next_cursor;
  return [{ revisions, next_cursor: cursor }];
}
