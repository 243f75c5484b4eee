import { describe, expect, it } from 'vitest';
import type { SaveStatus } from './experience_persistence.svelte';
import type { CloudFact } from '$lib/service/contract/answers';
import { cloudFact } from '$lib/experiences/cloud_fixtures';
import { saveStatusLabel } from './save_status_label';

const factOf = (over: Partial<CloudFact>) => cloudFact('e1', over);
const clean: SaveStatus = { kind: 'clean', dueAt: null };
const DUE = Date.UTC(2026, 2, 1, 10, 5);

describe('the save status label', () => {
  it.each<[string, SaveStatus, { backup_pending: boolean } | null, CloudFact | null, boolean, string, string]>([
    ['saving', { kind: 'saving', dueAt: null }, { backup_pending: true }, factOf({ uploading: true }), false, 'Saving locally…', 'neutral'],
    ['unsaved with a due time', { kind: 'unsaved_meaningful', dueAt: DUE }, null, null, false, 'Unsaved changes · saving at T' + DUE, 'warning'],
    ['unsaved without one', { kind: 'unsaved_meaningful', dueAt: null }, null, null, false, 'Unsaved changes', 'warning'],
    ['layout changed', { kind: 'layout_changed', dueAt: null }, null, factOf({ divergent: true }), false, 'Layout changed · saves when you leave', 'warning'],
    ['a backup pending locally', clean, { backup_pending: true }, factOf({ error: { code: 'x', retryable: false } }), false, 'Saved locally · waiting to save to cloud', 'warning'],
    ['too large for the cloud', clean, null, factOf({ error: { code: 'experience_too_large', retryable: false } }), false, 'Saved locally · too large to save to cloud', 'error'],
    ['too large, retryable', clean, null, factOf({ error: { code: 'experience_too_large', retryable: true } }), false, 'Saved locally · too large to save to cloud', 'warning'],
    ['the cloud unavailable', clean, null, factOf({ error: { code: 'offline', retryable: true }, uploading: true }), false, 'Saved locally · cloud is unavailable', 'warning'],
    ['a cloud refusal', clean, null, factOf({ error: { code: 'request_rejected', retryable: false } }), false, 'Saved locally · could not save to cloud', 'error'],
    ['uploading', clean, { backup_pending: false }, factOf({ uploading: true, pending_revision_count: 2 }), true, 'Saving to cloud…', 'neutral'],
    ['offline with one change waiting', clean, null, factOf({ pending_revision_count: 1 }), true, 'Saved locally · #1 change waiting to save to cloud', 'warning'],
    ['offline with many waiting', clean, null, factOf({ pending_revision_count: 1234 }), true, 'Saved locally · #1234 changes waiting to save to cloud', 'warning'],
    ['online with changes waiting', clean, null, factOf({ pending_revision_count: 3, divergent: true }), false, 'Saved locally · waiting to save to cloud', 'warning'],
    ['divergent', clean, null, factOf({ divergent: true, cloud_update_available: true }), false, 'Versions differ', 'warning'],
    ['backed up but not current', clean, null, factOf({ latest_local_backed_up_but_not_current: true }), false, 'Versions differ', 'warning'],
    ['a cloud update', clean, null, factOf({ cloud_update_available: true, last_backed_up_at: '2026-03-01T09:00:00Z' }), false, 'Cloud update available', 'warning'],
    ['backed up', clean, null, factOf({ last_backed_up_at: '2026-03-01T09:00:00Z' }), false, `Saved to cloud at T${Date.UTC(2026, 2, 1, 9)}`, 'neutral'],
    ['an unreadable backup time', clean, null, factOf({ last_backed_up_at: 'soon' }), false, 'Saved locally', 'neutral'],
    ['nothing known', clean, null, null, true, 'Saved locally', 'neutral']
  ])('%s', (_, status, localStatus, fact, offline, text, tone) => {
    const label = saveStatusLabel({ status, localStatus, fact, offline, formatTime: (ms) => `T${ms}`, formatCount: (n) => `#${n}` });
    expect(label).toEqual({ text, tone });
  });

  it('groups the digits of the count as the locale does', () => {
    const label = saveStatusLabel({ status: clean, fact: factOf({ pending_revision_count: 1234 }), offline: true });
    expect(label.text).toBe(`Saved locally · ${(1234).toLocaleString()} changes waiting to save to cloud`);
  });
});
