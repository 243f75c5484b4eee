import { describe, expect, it, vi } from 'vitest';
import { REVISION_CACHE_LIMIT, createRevisions, returnFocusTarget, type RevisionState } from './revisions';
import { moduleCommandAnswers } from '$lib/service/backend_fixture';

// The records as the back end writes them, with the ids and hashes each case needs.
const written = await moduleCommandAnswers('sync');
const EXPERIENCE = 'e1';
const meta = (id: string, parent: string | null = 'r1') => ({
  ...written.get_experience_revision.metadata,
  revision_id: id,
  kind: 'automatic',
  head_disposition: 'advanced',
  lineage_id: 'l',
  parent_revision_id: parent,
  source_revision_id: null,
  source_device_id: 'd',
  client_edited_at: '2026-03-01T10:00:00Z',
  server_received_at: '2026-03-01T10:00:00Z'
});
const record = (id: string) => ({ metadata: meta(id), content: { name: id, nodes: [], edges: [] } });
const review = (cloud: string, localHash = 'a', cloudHash = 'b') => ({
  local: { ...written.review_experience_versions.local, experience_id: EXPERIENCE, revision_id: null, content_hash: localHash },
  cloud: { ...written.review_experience_versions.cloud, experience_id: EXPERIENCE, revision_id: cloud, content_hash: cloudHash },
  local_precondition_hash: 'pre'
});

function setup(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const state = {} as RevisionState;
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const answer = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const a = answers[command];
    if (!a) throw `command ${command} not found`;
    return a(args);
  };
  const reviewState = { operation: null as string | null };
  let experience: string | null = EXPERIENCE;
  const scope = { generation: 1 };
  const titles = { revisionDetailTitles: {} as Record<string, string> };
  const deps = {
    titles,
    scopeGeneration: () => scope.generation,
    state,
    review: reviewState,
    invoke: answer as never,
    invokeJson: answer as never,
    experienceId: () => experience,
    catalogHeadRevisionId: () => 'r9',
    flushExperience: vi.fn(async () => {}),
    applyReplacedExperienceRecord: vi.fn(),
    refreshHistory: vi.fn(),
    setTimer: (fn: () => void, ms: number) => setTimeout(fn, ms),
    clearTimer: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>)
  };
  const revisions = createRevisions(deps);
  revisions.clearRevisionSelection();
  return { state, calls, deps, revisions, reviewState, scope, titles, leave: () => (experience = null) };
}

describe('selecting a revision', () => {
  it('loads the revision and its parent once each, from the cache the second time', async () => {
    const t = setup({ get_experience_revision: (a) => record(String(a.revisionId)) });
    await t.revisions.selectRevision(meta('r2') as never);
    expect(t.state.selectedRevision).toMatchObject({ metadata: { revision_id: 'r2' } });
    expect(t.state.parentRevision).toMatchObject({ metadata: { revision_id: 'r1' } });
    expect(t.state.revisionDetailsLoadingId).toBeNull();
    await t.revisions.selectRevision(meta('r2') as never, { compareWithCurrent: true });
    expect(t.state.currentRevisionId).toBe('r9');
    expect(t.calls.map((c) => c.args.revisionId)).toEqual(['r2', 'r1', 'r9']);
  });

  it('keeps a bounded cache of the scope in use', async () => {
    const t = setup({ get_experience_revision: (a) => record(String(a.revisionId)) });
    const fetched = () => t.calls.filter((c) => c.command === 'get_experience_revision').length;
    for (let i = 0; i <= REVISION_CACHE_LIMIT; i++) await t.revisions.selectRevision(meta(`r${i + 10}`, null) as never);
    const afterFill = fetched();
    // The newest are still cached; the oldest was let go.
    await t.revisions.selectRevision(meta(`r${REVISION_CACHE_LIMIT + 10}`, null) as never);
    expect(fetched()).toBe(afterFill);
    await t.revisions.selectRevision(meta('r10', null) as never);
    expect(fetched()).toBe(afterFill + 1);
    // Another account scope starts with nothing cached.
    t.scope.generation = 2;
    await t.revisions.selectRevision(meta('r10', null) as never);
    expect(fetched()).toBe(afterFill + 2);
  });

  it('drops answers for a selection that was cleared', async () => {
    let release: (v: unknown) => void = () => {};
    const t = setup({ get_experience_revision: () => new Promise((r) => (release = r)) });
    const pending = t.revisions.selectRevision(meta('r2', null) as never);
    t.revisions.clearRevisionSelection();
    release(record('r2'));
    await pending;
    expect(t.state.selectedRevision).toBeNull();
  });
});

describe('restoring', () => {
  it('reviews afresh and restores against the reviewed head', async () => {
    const restored = {
      experience_id: EXPERIENCE,
      content: { name: 'Restored', start_message: 'Begin', initialized: false, archived: false, viewport: { x: 0, y: 0, zoom: 1 }, nodes: [], edges: [], label: null },
      local: {},
      sync: { content_hash: 'r2' }
    };
    const t = setup({
      get_experience_revision: (a) => record(String(a.revisionId)),
      review_experience_versions: () => review('r9'),
      restore_experience_revision: () => restored
    });
    await t.revisions.selectRevision(meta('r2') as never);
    await t.revisions.restore();
    expect(t.calls.find((c) => c.command === 'restore_experience_revision')?.args).toEqual({
      experienceId: EXPERIENCE,
      sourceRevisionId: 'r2',
      reviewedCloudRevisionId: 'r9',
      reviewedLocalPreconditionHash: 'pre'
    });
    expect(t.deps.applyReplacedExperienceRecord).toHaveBeenCalledWith(restored);
    expect(t.state.selectedRevisionMetadata).toBeNull();
    expect(t.reviewState.operation).toBeNull();
  });

  it('switches the comparison when the head moved in current mode and keeps the error', async () => {
    const t = setup({
      get_experience_revision: (a) => record(String(a.revisionId)),
      review_experience_versions: () => review('r10')
    });
    await t.revisions.selectRevision(meta('r2') as never, { compareWithCurrent: true });
    await t.revisions.restore();
    expect(t.state.restoreError).toMatchObject({ code: 'current_head_changed', status: 409, current_head_revision_id: 'r10' });
    expect(t.state.currentRevisionId).toBe('r10');
    expect(t.calls.some((c) => c.command === 'restore_experience_revision')).toBe(false);
  });

  it('closes without a request when the revision already is the matching head', async () => {
    const t = setup({
      get_experience_revision: (a) => record(String(a.revisionId)),
      review_experience_versions: () => review('r2', 'same', 'same')
    });
    await t.revisions.selectRevision(meta('r2') as never);
    await t.revisions.restore();
    expect(t.state.selectedRevisionMetadata).toBeNull();
    expect(t.calls.some((c) => c.command === 'restore_experience_revision')).toBe(false);
  });
});

describe('retrying a comparison', () => {
  it.each([
    ['parent', { compareWithCurrent: false }, 'r1', 'parentRevision', 'parentRevisionError', 'parentRevisionLoading'],
    ['current', { compareWithCurrent: true }, 'r9', 'currentRevision', 'currentRevisionError', 'currentRevisionLoading']
  ] as const)('in %s mode loads the failed base again and keeps the error until it answers', async (_mode, options, base, field, error, loading) => {
    let failBase = true;
    let release: () => void = () => {};
    const t = setup({
      get_experience_revision: async (a) => {
        if (a.revisionId !== base) return record(String(a.revisionId));
        if (failBase) throw { code: 'offline', retryable: true };
        await new Promise<void>((r) => (release = r));
        return record(base);
      }
    });
    await t.revisions.selectRevision(meta('r2') as never, options);
    expect(t.state[error]).toMatchObject({ code: 'offline' });
    failBase = false;
    const retry = t.revisions.retryRevisionComparison();
    await Promise.resolve();
    expect(t.state[loading]).toBe(true);
    expect(t.state[error]).not.toBeNull();
    // A second press while it runs asks nothing more.
    await t.revisions.retryRevisionComparison();
    release();
    await retry;
    expect(t.state[field]).toMatchObject({ metadata: { revision_id: base } });
    expect(t.state[error]).toBeNull();
    expect(t.state[loading]).toBe(false);
    expect(t.calls.filter((c) => c.args.revisionId === base)).toHaveLength(2);
  });

  it('drops the answer when the selection or the scope changed meanwhile', async () => {
    let fail = true;
    let release: () => void = () => {};
    const t = setup({
      get_experience_revision: async (a) => {
        if (a.revisionId !== 'r1') return record(String(a.revisionId));
        if (fail) throw { code: 'offline' };
        await new Promise<void>((r) => (release = r));
        return record('r1');
      }
    });
    await t.revisions.selectRevision(meta('r2') as never);
    fail = false;
    const retry = t.revisions.retryRevisionComparison();
    t.scope.generation = 2;
    await Promise.resolve();
    release();
    await retry;
    expect(t.state.parentRevision).toBeNull();
  });
});

describe('titles from the dialog', () => {
  it('are kept for the selected revision only, and only when they change', async () => {
    const t = setup({ get_experience_revision: (a) => record(String(a.revisionId)) });
    await t.revisions.selectRevision(meta('r2') as never);
    const before = t.titles.revisionDetailTitles;
    t.revisions.recordRevisionTitle('r3', '1 step added');
    expect(t.titles.revisionDetailTitles).toBe(before);
    t.revisions.recordRevisionTitle('r2', '1 step added');
    const recorded = t.titles.revisionDetailTitles;
    expect(recorded).toEqual({ r2: '1 step added' });
    t.revisions.recordRevisionTitle('r2', '1 step added');
    expect(t.titles.revisionDetailTitles).toBe(recorded);
  });
});

describe('focus after the changes dialog', () => {
  const element = (connected: boolean, id: string | null = null) => ({
    isConnected: connected,
    focus: () => {},
    getAttribute: (name: string) => (name === 'data-revision-id' ? id : null)
  });
  const drawer = { querySelectorAll: () => [element(true, 'x"]'), element(true, 'r2')] };

  it.each([
    ['the opener while it is still there', element(true), 'r2', drawer, 'opener'],
    ['the row when the opener is gone', element(false), 'r2', drawer, 'r2'],
    ['the row without an opener', null, 'r2', drawer, 'r2'],
    ['nothing without a drawer', element(false), 'r2', null, null],
    ['nothing for an unknown row', null, 'r7', drawer, null]
  ])('goes to %s', (_name, opener, id, lookup, expected) => {
    const target = returnFocusTarget(opener, id, lookup);
    if (expected === 'opener') expect(target).toBe(opener);
    else if (expected === null) expect(target).toBeNull();
    else expect((target as ReturnType<typeof element>).getAttribute('data-revision-id')).toBe(expected);
  });
});
