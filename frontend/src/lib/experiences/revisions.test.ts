import { describe, expect, it, vi } from 'vitest';
import { createRevisions, type RevisionState } from './revisions';

const EXPERIENCE = 'e1';
const meta = (id: string, parent: string | null = 'r1') => ({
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
  local: { experience_id: EXPERIENCE, revision_id: null, content_hash: localHash },
  cloud: { experience_id: EXPERIENCE, revision_id: cloud, content_hash: cloudHash },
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
  const deps = {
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
  return { state, calls, deps, revisions, reviewState, leave: () => (experience = null) };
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
    const restored = { experience_id: EXPERIENCE, content: {} };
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
