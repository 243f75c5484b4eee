import { describe, expect, it } from 'vitest';
import { catalogHead, cloudFact, cloudState } from './cloud_fixtures';
import { changeCountText, cloudErrorBadgeLabel, cloudErrorMessage, cloudErrorTooltip } from './cloud_library';
import {
  cloudBadge,
  experienceLibraryEntries,
  listedEntries,
  relativeTime,
  runBadge,
  type CloudFact,
  type LibraryEntry
} from './library';

// The clock times below are read in this zone.
(globalThis as { process?: { env: Record<string, string> } }).process!.env.TZ = 'UTC';

const LOCAL = '11111111-1111-4111-8111-111111111111';
const BOTH = '22222222-2222-4222-8222-222222222222';
const CLOUD = '33333333-3333-4333-8333-333333333333';
const GONE = '44444444-4444-4444-8444-444444444444';

const head = catalogHead;

describe('library entries', () => {
  const state = cloudState({
    catalog: [head(BOTH, 'Cloud name'), head(CLOUD, 'Only in cloud'), head(GONE, 'Archived in cloud', { archived: true })],
    facts: [cloudFact(CLOUD, { cloud_only: true })]
  });
  const store = {
    experiences: {
      [LOCAL]: { name: 'Only here' },
      [BOTH]: { name: 'Local name' },
      archived: { name: 'Deleted', archived: true }
    },
    experienceMetadata: { [BOTH]: { content_modified_at: '2026-03-05T08:00:00Z' } }
  };
  const entries = experienceLibraryEntries(state, store);
  const byId = (id: string) => entries.find((e) => e.id === id)!;

  it('lists an experience both local and in the catalog once, with the local name and time', () => {
    expect(entries.filter((e) => e.id === BOTH)).toHaveLength(1);
    expect(byId(BOTH)).toMatchObject({ name: 'Local name', modifiedAt: '2026-03-05T08:00:00Z', local: true });
    expect(byId(BOTH).head?.current_revision_id).toBe(`rev-${BOTH.slice(0, 4)}`);
  });

  it('takes the catalog time for a local experience without its own, and none without either', () => {
    const entry = experienceLibraryEntries(cloudState({ catalog: [head(LOCAL, 'x')] }), { experiences: { [LOCAL]: {} }, experienceMetadata: {} })[0];
    expect(entry.modifiedAt).toBe('2026-03-01T10:00:00Z');
    expect(byId(LOCAL)).toMatchObject({ modifiedAt: null, local: true, head: null, facts: null });
  });

  it('carries the fact of a cloud-only experience', () => {
    expect(byId(CLOUD)).toMatchObject({ local: false, facts: { cloud_only: true } });
  });

  it('leaves archived experiences, local or in the cloud, out of the list', () => {
    const names = listedEntries(entries, 'alphabetical', 'en').map((e) => e.name);
    expect(names).toEqual(['Local name', 'Only here', 'Only in cloud']);
  });

  it('lists nothing from a cloud state that is not known yet', () => {
    expect(experienceLibraryEntries(null, { experiences: {}, experienceMetadata: {} })).toEqual([]);
  });
});

describe('sorting', () => {
  const entry = (name: string, modifiedAt: string | null): LibraryEntry => ({
    id: name,
    name,
    archived: false,
    modifiedAt,
    local: true,
    head: null,
    facts: null
  });
  const entries = [
    entry('beta', '2026-03-02T00:00:00Z'),
    entry('Alpha', null),
    entry('émile', '2026-03-03T00:00:00Z'),
    entry('zulu', '2026-03-01T00:00:00Z')
  ];

  it.each([
    ['recent', ['émile', 'beta', 'zulu', 'Alpha']],
    ['alphabetical', ['Alpha', 'beta', 'émile', 'zulu']]
  ] as const)('%s', (sort, expected) => {
    expect(listedEntries(entries, sort, 'en').map((e) => e.name)).toEqual(expected);
  });
});

describe('relative time', () => {
  // Wednesday 11 March 2026, 14:30 UTC.
  const now = Date.parse('2026-03-11T14:30:00Z');

  it.each([
    [null, ''],
    ['not a date', ''],
    ['2026-03-11T14:30:20Z', 'just now'],
    ['2026-03-11T14:29:30Z', 'just now'],
    ['2026-03-11T14:29:00Z', '1 minute ago'],
    ['2026-03-11T13:31:00Z', '59 minutes ago'],
    ['2026-03-11T13:30:00Z', '1 hour ago'],
    ['2026-03-11T12:31:00Z', '1 hour ago'],
    ['2026-03-11T12:30:00Z', '2 hours ago'],
    ['2026-03-11T00:05:00Z', '14 hours ago'],
    ['2026-03-10T23:59:00Z', 'yesterday at 11:59 pm'],
    ['2026-03-10T00:00:00Z', 'yesterday at 12:00 am'],
    ['2026-03-09T12:05:00Z', 'Monday at 12:05 pm'],
    ['2026-03-05T09:07:00Z', 'Thursday at 9:07 am'],
    ['2026-03-04T14:29:00Z', 'Mar 4, 2026'],
    ['2025-12-25T08:00:00Z', 'Dec 25, 2025']
  ])('%s reads %j', (value, expected) => {
    expect(relativeTime(value, now)).toBe(expected);
  });
});

describe('run badge', () => {
  const ID = 'exp';
  it.each([
    ['running', undefined, 'Running'],
    ['stopping', 'starting', 'Stopping'],
    ['preparing', 'waiting_for_locks', 'Waiting for locks'],
    ['preparing', 'uploading', 'Uploading'],
    [undefined, 'starting', 'Starting'],
    ['preparing', undefined, 'Preparing'],
    [undefined, undefined, null]
  ] as const)('state %s, stage %s', (state, stage, expected) => {
    const runs = {
      workflowRuntimes: state ? [{ experienceId: ID, state }, { experienceId: 'other', state: 'running' }] : [],
      experiencePreparations: stage ? { [ID]: { stage } } : {}
    };
    expect(runBadge(runs, ID)).toBe(expected);
  });
});

describe('cloud badge', () => {
  const entry = (facts: Partial<CloudFact> | null, local = true): LibraryEntry => ({
    id: 'e',
    name: 'E',
    archived: false,
    modifiedAt: null,
    local,
    head: null,
    facts: facts ? cloudFact('e', facts) : null
  });
  const retryable = { code: 'transport_unavailable', retryable: true };

  it.each([
    ['a retryable error', { error: retryable, uploading: true }, false, 'Cloud is unavailable', 'warning'],
    ['a refusal', { error: { code: 'invalid_experience', retryable: false } }, false, 'Could not save to cloud', 'error'],
    ['too large', { error: { code: 'experience_too_large', retryable: false } }, false, 'Too large to save to cloud', 'error'],
    ['uploading', { uploading: true, pending_revision_count: 2 }, false, 'Saving to cloud', 'neutral'],
    ['offline with one change', { pending_revision_count: 1 }, true, 'Offline · 1 change waiting', 'warning'],
    ['offline with many', { pending_revision_count: 1200 }, true, 'Offline · 1,200 changes waiting', 'warning'],
    ['pending online', { pending_revision_count: 3, divergent: true }, false, 'Waiting to save to cloud', 'warning'],
    ['divergent', { divergent: true, cloud_update_available: true }, false, 'Versions differ', 'warning'],
    ['cloud update', { cloud_update_available: true }, false, 'Cloud update available', 'warning'],
    ['cloud only', { cloud_only: true }, false, 'Saved in cloud', 'neutral']
  ] as const)('%s', (_name, facts, offline, label, tone) => {
    expect(cloudBadge(entry(facts), offline, 'en')).toMatchObject({ label, tone });
  });

  it('calls a catalog entry without a fact saved in cloud, and a local one without a fact nothing', () => {
    expect(cloudBadge(entry(null, false), false)?.label).toBe('Saved in cloud');
    expect(cloudBadge(entry(null, true), false)).toBeNull();
    expect(cloudBadge(entry({ local_only: true }), false)).toBeNull();
  });

  it('offers a retry only for a retryable error, with the same tooltip either way', () => {
    const a = cloudBadge(entry({ error: retryable }), false)!;
    const b = cloudBadge(entry({ error: { ...retryable, retryable: false } }), false)!;
    expect([a.retry, b.retry]).toEqual([true, false]);
    expect(a.tooltip).toBe('Cloud could not be reached. Check your connection and try again.');
    expect(b.tooltip).toBe(a.tooltip);
  });
});

describe('cloud error texts', () => {
  it.each([
    [{ code: 'offline' }, 'You are offline.'],
    [{ code: 'location_mismatch' }, 'Your account or location changed. Try again.'],
    [{ code: 'parent_revision_not_found' }, 'This version is no longer available.'],
    [{ code: 'revision_id_conflict' }, 'This experience could not be saved to cloud. Contact support if this continues.'],
    [{ code: 'request_rejected', retryable: true }, 'Cloud could not complete the request.'],
    [{ code: 'something_new', retryable: true }, 'Cloud is temporarily unavailable. Try again.'],
    [{ code: 'something_new' }, 'Cloud could not complete the request.'],
    ['stale_scope', 'Your account or location changed. Try again.'],
    ['command open_cloud_experience not found', 'Cloud could not complete the request.']
  ])('%j', (error, text) => {
    expect(cloudErrorMessage(error)).toBe(text);
  });

  it('shortens an error for a badge and explains the size limit in its tooltip', () => {
    const tooLarge = { code: 'experience_too_large', retryable: true };
    expect(cloudErrorBadgeLabel(tooLarge)).toBe('Too large to save to cloud');
    expect(cloudErrorTooltip(tooLarge)).toBe('Saved locally. Cloud saves are limited to 12 MB.');
    expect(cloudErrorBadgeLabel({ code: 'offline', retryable: true })).toBe('Cloud is unavailable');
    expect(cloudErrorBadgeLabel({ code: 'offline' })).toBe('Could not save to cloud');
  });

  it('counts changes in the locale', () => {
    expect([changeCountText(1, 'en'), changeCountText(0, 'en'), changeCountText(12345, 'de')]).toEqual([
      '1 change',
      '0 changes',
      '12.345 changes'
    ]);
  });
});
