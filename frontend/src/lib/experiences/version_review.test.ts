import { describe, expect, it, vi } from 'vitest';
import { ALREADY_MATCHES, createVersionReview, reviewUnavailableReason, type ReviewState, type VersionReview } from './version_review';

const EXPERIENCE = '11111111-1111-4111-8111-111111111111';

const review = (localHash: string, cloudHash: string, cloudRevision: string | null = 'rev-2'): VersionReview => ({
  local: {
    experience_id: EXPERIENCE,
    revision_id: 'rev-local',
    content_hash: localHash,
    name: 'Mine',
    node_count: 3,
    edge_count: 2,
    edited_at: '2026-03-01T10:00:00Z',
    editor_name: null
  },
  cloud: {
    experience_id: EXPERIENCE,
    revision_id: cloudRevision,
    content_hash: cloudHash,
    name: 'Theirs',
    node_count: 4,
    edge_count: 3,
    edited_at: '2026-03-01T11:00:00Z',
    editor_name: 'Grace'
  },
  local_precondition_hash: 'pre-1'
});

type Answer = (args: Record<string, unknown>) => unknown;

function setup(answers: Record<string, Answer | Answer[]>) {
  const state: ReviewState = { versionReview: null, versionReviewLoading: false, versionReviewError: null, operation: null };
  const calls: { command: string; args: Record<string, unknown>; json: boolean }[] = [];
  const answer = (json: boolean) => async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args, json });
    const handler = answers[command];
    const next = Array.isArray(handler) ? handler.shift() : handler;
    if (!next) throw `command ${command} not found`;
    return next(args);
  };
  const deps = {
    state,
    invoke: answer(false) as never,
    invokeJson: answer(true) as never,
    flushExperience: vi.fn(async () => {}),
    applyReplacedExperienceRecord: vi.fn(),
    applyContinuedLocalExperience: vi.fn(),
    refreshHistory: vi.fn(),
    notifyInfo: vi.fn(),
    logError: vi.fn()
  };
  return { state, calls, deps, actions: createVersionReview(deps) };
}

const reject = (error: unknown) => () => {
  throw error;
};

describe('reviewing versions', () => {
  it('shows no dialog when both contents match', async () => {
    const t = setup({ review_experience_versions: () => review('same', 'same') });
    await t.actions.startReview(EXPERIENCE);
    expect(t.deps.flushExperience).toHaveBeenCalledWith(EXPERIENCE);
    expect(t.state.versionReview).toBeNull();
    expect(t.deps.notifyInfo).toHaveBeenCalledWith(ALREADY_MATCHES);
  });

  it('keeps a differing review and records a failed one', async () => {
    const t = setup({
      review_experience_versions: [() => review('a', 'b'), reject({ code: 'offline', retryable: true })]
    });
    await t.actions.startReview(EXPERIENCE);
    expect(t.state.versionReview).not.toBeNull();
    await t.actions.startReview(EXPERIENCE);
    expect(t.state.versionReview).toBeNull();
    expect(t.state.versionReviewError).toEqual({ code: 'offline', retryable: true });
    expect(t.deps.logError).toHaveBeenCalledWith('Failed to review experience versions:', { code: 'offline', retryable: true });
    expect(t.state.versionReviewLoading).toBe(false);
  });

  it.each([
    ['no catalog head', null, null, 'This experience is not in the cloud'],
    ['no fact yet', { current_revision_id: 'r' }, null, 'Cloud status is still loading'],
    ['contents match', { current_revision_id: 'r' }, { content_differs_from_cloud: false }, 'Local and cloud content match'],
    ['contents differ', { current_revision_id: 'r' }, { content_differs_from_cloud: true }, null]
  ])('review button: %s', (_name, head, fact, reason) => {
    expect(reviewUnavailableReason(head, fact)).toBe(reason);
  });
});

describe('resolving', () => {
  it('uses the cloud version through the byte answer and installs the record', async () => {
    const record = {
      experience_id: EXPERIENCE,
      content: { name: 'Theirs', start_message: 'Begin', initialized: false, archived: false, viewport: { x: 0, y: 0, zoom: 1 }, nodes: [], edges: [], label: null },
      local: {},
      sync: { content_hash: 'b' }
    };
    const t = setup({ use_cloud_experience: () => record });
    t.state.versionReview = review('a', 'b') as never;
    await t.actions.resolve('use_cloud');
    const call = t.calls[0];
    expect(call).toEqual({
      command: 'use_cloud_experience',
      json: true,
      args: {
        experienceId: EXPERIENCE,
        reviewedCloudRevisionId: 'rev-2',
        reviewedCloudContentHash: 'b',
        reviewedLocalContentHash: 'a',
        reviewedLocalPreconditionHash: 'pre-1'
      }
    });
    expect(t.deps.applyReplacedExperienceRecord).toHaveBeenCalledWith(record);
    expect(t.state.versionReview).toBeNull();
    expect(t.state.operation).toBeNull();
    expect(t.deps.refreshHistory).toHaveBeenCalled();
  });

  it('makes the local version current through the value answer', async () => {
    const metadata = { experience_id: EXPERIENCE, local: {}, sync: { content_hash: 'a' } };
    const t = setup({ continue_with_local_experience: () => metadata });
    t.state.versionReview = review('a', 'b') as never;
    const running = t.actions.resolve('continue_local');
    expect(t.state.operation).toBe('continue_local');
    await running;
    expect(t.calls[0].json).toBe(false);
    expect(t.deps.applyContinuedLocalExperience).toHaveBeenCalledWith(metadata);
  });

  it.each([
    ['versions already match', { code: 'versions_already_match' }, null, true],
    ['a local change', { code: 'local_version_changed' }, 'kept', false]
  ])('a refusal: %s', async (_name, error, left, notified) => {
    const t = setup({ use_cloud_experience: reject(error) });
    t.state.versionReview = review('a', 'b') as never;
    await t.actions.resolve('use_cloud');
    expect(t.state.versionReview === null ? null : 'kept').toBe(left);
    expect(t.deps.notifyInfo).toHaveBeenCalledTimes(notified ? 1 : 0);
    expect(t.state.versionReviewError).toEqual(notified ? null : error);
  });

  it('reloads the review when the cloud head moved and keeps the message', async () => {
    const moved = { code: 'current_head_changed', status: 409, current_head_revision_id: 'rev-3' };
    const t = setup({
      continue_with_local_experience: reject(moved),
      review_experience_versions: () => review('a', 'c', 'rev-3')
    });
    t.state.versionReview = review('a', 'b') as never;
    await t.actions.resolve('continue_local');
    expect((t.state.versionReview as unknown as VersionReview).cloud.revision_id).toBe('rev-3');
    expect(t.state.versionReviewError).toEqual(moved);
    expect(t.state.operation).toBeNull();
  });

  it('refuses a review without a cloud revision and ignores closing during an operation', async () => {
    const t = setup({});
    t.state.versionReview = review('a', 'b', null) as never;
    await t.actions.resolve('use_cloud');
    expect(t.calls).toEqual([]);
    expect((t.state.versionReviewError as Error).message).toBe('cloud_revision_missing');
    t.state.operation = 'use_cloud';
    t.actions.close();
    expect(t.state.versionReview).not.toBeNull();
    t.state.operation = null;
    t.actions.close();
    expect(t.state.versionReview).toBeNull();
  });
});
