import { describe, expect, it } from 'vitest';
import {
  groupRevisions,
  mergeOlderPage,
  mergeRefreshedPage,
  preservedTimeRange,
  preservedWorkGroups,
  preservedWorkSessions,
  revisionTitle,
  summaryTitle,
  type ChangeSummary,
  type RevisionMetadata
} from './history';

const summary = (over: Partial<ChangeSummary> = {}): ChangeSummary => ({
  marker: null,
  changed_fields: [],
  added_nodes: [],
  removed_nodes: [],
  changed_nodes: [],
  edges: { added_count: 0, removed_count: 0, added_ids: [], removed_ids: [] },
  fallback: false,
  ...over
});

let minute = 0;
const rev = (id: string, over: Partial<RevisionMetadata> = {}): RevisionMetadata => {
  minute += 1;
  const at = new Date(Date.UTC(2026, 2, 1, 10, minute)).toISOString();
  return {
    experience_id: 'e1',
    revision_id: id,
    kind: 'automatic',
    schema_version: 1,
    head_disposition: 'advanced',
    lineage_id: 'lin-1',
    parent_revision_id: 'p',
    source_revision_id: null,
    source_device_id: 'Controller-aaaaaaaaaaaa',
    content_hash: 'h',
    editor: { user_id: 'u1', display_name: 'Ada' },
    uploaded_by: { user_id: 'u1', display_name: 'Ada' },
    client_edited_at: at,
    server_received_at: at,
    change_summary: summary({ added_nodes: [{ id: 'n', type: 'timer', display_label: 'Timer' }] }),
    pinned: false,
    ...over
  };
};

const setupChange = summary({ changed_fields: ['initialized', 'viewport'], changed_nodes: [{ id: 'n', changed_fields: ['measured'], changed_data_fields: ['executing'] }] });

describe('titles from the change summary', () => {
  it.each([
    ['editor setup', setupChange, 'Editor setup saved'],
    ['layout only', summary({ changed_fields: ['viewport'], changed_nodes: [{ id: 'n', changed_fields: ['position'], changed_data_fields: [] }] }), 'Layout changed'],
    ['a moved step with new data is no layout change', summary({ changed_nodes: [{ id: 'n', changed_fields: ['position'], changed_data_fields: ['duration'] }] }), 'Steps updated'],
    ['counts and fields', summary({
      added_nodes: [{ id: 'a', type: null, display_label: 'A' }, { id: 'b', type: null, display_label: 'B' }],
      removed_nodes: [{ id: 'c', type: null, display_label: 'C' }],
      edges: { added_count: 1, removed_count: 0, added_ids: [], removed_ids: [] },
      changed_fields: ['name', 'archived']
    }), '2 steps added · 1 step removed · 1 connection added · Experience renamed · Archive status changed'],
    ['nothing named', summary(), 'Experience updated'],
    ['a fallback summary is never setup', { ...setupChange, fallback: true }, 'Experience updated']
  ])('%s', (_name, s, title) => {
    expect(summaryTitle(s)).toBe(title);
  });

  it.each([
    ['creation', rev('r', { parent_revision_id: null }), 'Experience created', 'Created by'],
    ['work preserved before switching', rev('r', { head_disposition: 'backup_only', kind: 'resolution' }), 'Work preserved before changing versions', 'Edited by'],
    ['restore', rev('r', { kind: 'restore', source_revision_id: 's' }), 'Earlier version restored', 'Restored by'],
    ['resolution', rev('r', { kind: 'resolution', source_revision_id: 's' }), 'Version made current', 'Made current by'],
    ['archive', rev('r', { kind: 'archive' }), 'Archive status changed', 'Changed by'],
    ['import kept as backup', rev('r', { kind: 'import', head_disposition: 'backup_only' }), 'Preserved work started', 'Saved by'],
    ['import as head', rev('r', { kind: 'import' }), 'Initial version saved', 'Saved by'],
    ['an edit', rev('r'), '1 step added', 'Edited by']
  ])('revision title: %s', (_name, r, title, verb) => {
    expect(revisionTitle(r)).toMatchObject({ title, actorVerb: verb });
  });

  it('names the actor and an uploader other than the editor', () => {
    expect(revisionTitle(rev('r', { editor: { display_name: '  ' }, uploaded_by: { user_id: 'u2', display_name: ' Grace ' } }))).toMatchObject({
      actorName: 'Grace',
      uploader: null
    });
    expect(revisionTitle(rev('r', { editor: { user_id: 'u1', display_name: 'Ada' }, uploaded_by: { user_id: 'u2', display_name: null } }))).toMatchObject({
      actorName: 'Ada',
      uploader: 'Unknown uploader'
    });
    expect(revisionTitle(rev('r', { editor: null, uploaded_by: null })).actorName).toBe('Unknown editor');
    expect(revisionTitle(rev('r'), '2 steps updated').title).toBe('2 steps updated');
  });
});

describe('version history groups', () => {
  it('joins the creation with its setup even when apart, and sessions of one editor', () => {
    const creation = rev('c', { parent_revision_id: null });
    const other = rev('x', { source_device_id: 'Controller-bbbbbbbbbbbb', parent_revision_id: 'c' });
    const setup = rev('s', { parent_revision_id: 'c', change_summary: setupChange });
    const e1 = rev('e1');
    const e2 = rev('e2');
    const pinned = rev('e3', { pinned: true });
    const backup = rev('b', { head_disposition: 'backup_only' });
    const groups = groupRevisions([creation, other, setup, backup, e1, e2, pinned]);
    expect(groups.map((g) => [g.kind, g.title, g.revisions.map((r) => r.revision_id)])).toEqual([
      ['creation', 'Experience created', ['c', 's']],
      ['revision', '1 step added', ['x']],
      ['session', '2 edits', ['e1', 'e2']],
      ['revision', '1 step added', ['e3']]
    ]);
  });

  it('ends a session after ten minutes or at another editor', () => {
    const a = rev('a');
    const late = rev('late', { server_received_at: new Date(Date.parse(a.server_received_at) + 11 * 60_000).toISOString() });
    const grace = rev('g', { editor: { user_id: 'u2', display_name: 'Grace' }, server_received_at: late.server_received_at });
    expect(groupRevisions([a, late, grace]).map((g) => g.revisions.length)).toEqual([1, 1, 1]);
  });
});

describe('preserved work', () => {
  it('groups backups by lineage and device with their promotion and start', () => {
    const base = rev('base');
    const b1 = rev('b1', { head_disposition: 'backup_only', kind: 'resolution', parent_revision_id: 'base', lineage_id: 'lin-2' });
    const b2 = rev('b2', { head_disposition: 'backup_only', parent_revision_id: 'b1', lineage_id: 'lin-2' });
    const promoted = rev('pr', { kind: 'resolution', source_revision_id: 'b2' });
    const elsewhere = rev('o1', { head_disposition: 'backup_only', kind: 'import', parent_revision_id: null, lineage_id: 'lin-3', source_device_id: 'Controller-cccccccccccc' });
    const groups = preservedWorkGroups([base, b1, promoted, elsewhere], {
      'lin-2': [{ revisions: [b2, b1], next_cursor: null }]
    });
    expect(groups.map((g) => g.id)).toEqual(['lin-3:Controller-cccccccccccc', 'lin-2:Controller-aaaaaaaaaaaa']);
    const mine = groups[1];
    expect(mine.revisions.map((r) => r.revision_id)).toEqual(['b2', 'b1']);
    expect(mine.promotedByRevision?.revision_id).toBe('pr');
    expect([...mine.promotedSourceIds]).toEqual(['b2']);
    expect(mine.startedFrom?.revision_id).toBe('base');
    expect(mine.reason).toBe('Saved before switching versions');
    expect(groups[0].reason).toBe('Saved while another cloud version was current');
    expect(groups[0].startedFrom).toBeNull();
  });
});

describe('pages', () => {
  const page = (ids: string[], cursor: string | null) => ({ revisions: ids.map((id) => rev(id)), next_cursor: cursor });
  it('appends older pages once per id', () => {
    const merged = mergeOlderPage([page(['a', 'b'], 'c1')], page(['b', 'c'], null));
    expect(merged).toHaveLength(1);
    expect(merged[0].revisions.map((r) => r.revision_id)).toEqual(['a', 'b', 'c']);
    expect(merged[0].next_cursor).toBeNull();
  });
  it('keeps the older cursor when a refreshed first page overlaps', () => {
    expect(mergeRefreshedPage([page(['b', 'c'], 'older')], page(['a', 'b'], 'newer'))[0]).toMatchObject({ next_cursor: 'older' });
    expect(mergeRefreshedPage([page(['x'], 'older')], page(['a', 'b'], 'newer'))[0].next_cursor).toBe('newer');
    expect(mergeRefreshedPage([page(['b'], null)], page(['a', 'b'], 'n'))[0].revisions.map((r) => r.revision_id)).toEqual(['a', 'b']);
  });
});

describe('random input', () => {
  it('never throws on odd revision lists', () => {
    const kinds = ['automatic', 'restore', 'resolution', 'import', 'archive', 'editor_close'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let i = 0; i < 200; i += 1) {
      const list = Array.from({ length: Math.floor(next() * 12) }, (_, j) =>
        rev(`r${j % 5}`, {
          kind: kinds[Math.floor(next() * kinds.length)],
          head_disposition: next() < 0.5 ? 'advanced' : 'backup_only',
          parent_revision_id: next() < 0.3 ? null : `r${Math.floor(next() * 5)}`,
          source_revision_id: next() < 0.5 ? null : `r${Math.floor(next() * 5)}`,
          change_summary: next() < 0.2 ? null : summary({ changed_fields: next() < 0.5 ? ['initialized'] : ['viewport'] })
        })
      );
      expect(() => groupRevisions(list)).not.toThrow();
      expect(() => preservedWorkGroups(list, { 'lin-1': [{ revisions: list, next_cursor: null }] })).not.toThrow();
    }
  });
});

describe('preserved work sessions and time range', () => {
  const at = (m: number) => new Date(Date.UTC(2026, 2, 1, 10, m)).toISOString();
  const backup = (id: string, m: number, over: Partial<RevisionMetadata> = {}) =>
    rev(id, { head_disposition: 'backup_only', lineage_id: 'lin-9', client_edited_at: at(m), server_received_at: at(m), ...over });

  it('groups backups into sessions and marks the one with the newest', () => {
    const list = [backup('n3', 30), backup('n2', 29), backup('n1', 28), backup('pin', 20, { pinned: true }), backup('orphan', 10, { kind: 'import', parent_revision_id: null })];
    const [group] = preservedWorkGroups(list, {});
    const sessions = preservedWorkSessions(group);
    expect(sessions.map((s) => [s.kind, s.title, s.revisions.map((r) => r.revision_id), s.includesLatest])).toEqual([
      ['session', '3 edits', ['n3', 'n2', 'n1'], true],
      ['revision', '1 step added', ['pin'], false],
      ['revision', 'Preserved work started', ['orphan'], false]
    ]);
    // Version history leaves backups out.
    expect(groupRevisions(list)).toEqual([]);
  });

  it.each([
    ['one revision', [30], 'Mar 1, 2026, 10:30 AM'],
    ['one day', [5, 40], 'Mar 1, 2026, 10:05 AM–10:40 AM'],
    ['several days', [5, 60 * 24 * 2], 'Mar 1, 2026–Mar 3, 2026'],
    ['nothing dated', [], '']
  ])('time range: %s', (_name, minutes, text) => {
    const revisions = minutes.map((m, i) => backup(`t${i}`, m));
    expect(preservedTimeRange(revisions, { locale: 'en-US', timeZone: 'UTC' }).replace(/\u202f/g, ' ')).toBe(text);
  });
});
