// The one line the editor shows about where an experience's changes stand, locally and in the
// cloud; the first matching rule wins.
import type { CloudError, CloudFact } from '$lib/service/contract/answers';
import type { ExperienceLocalStatus } from '$lib/service/editor_payloads';
import type { SaveStatus } from './experience_persistence.svelte';

export type SaveStatusTone = 'neutral' | 'warning' | 'error';

export interface SaveStatusLabel {
  text: string;
  tone: SaveStatusTone;
}

export interface SaveStatusInput {
  status: SaveStatus;
  localStatus?: Pick<ExperienceLocalStatus, 'backup_pending'> | null;
  fact?: CloudFact | null;
  offline: boolean;
  // Hours and minutes of a time in milliseconds since the epoch.
  formatTime?: (ms: number) => string;
  formatCount?: (count: number) => string;
}

const hoursAndMinutes = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
const grouped = (count: number) => count.toLocaleString();

function cloudErrorLabel(error: CloudError): SaveStatusLabel {
  const retryable = error.retryable === true;
  const short =
    error.code === 'experience_too_large'
      ? 'Too large to save to cloud'
      : retryable
        ? 'Cloud is unavailable'
        : 'Could not save to cloud';
  return { text: `Saved locally · ${short.toLowerCase()}`, tone: retryable ? 'warning' : 'error' };
}

export function saveStatusLabel(input: SaveStatusInput): SaveStatusLabel {
  const formatTime = input.formatTime ?? hoursAndMinutes;
  const formatCount = input.formatCount ?? grouped;
  const { status, fact } = input;
  if (status.kind === 'saving') return { text: 'Saving locally…', tone: 'neutral' };
  if (status.kind === 'unsaved_meaningful') {
    return status.dueAt !== null
      ? { text: `Unsaved changes · saving at ${formatTime(status.dueAt)}`, tone: 'warning' }
      : { text: 'Unsaved changes', tone: 'warning' };
  }
  if (status.kind === 'layout_changed') return { text: 'Layout changed · saves when you leave', tone: 'warning' };
  if (input.localStatus?.backup_pending === true) {
    return { text: 'Saved locally · waiting to save to cloud', tone: 'warning' };
  }
  if (fact?.error) return cloudErrorLabel(fact.error);
  if (fact?.uploading === true) return { text: 'Saving to cloud…', tone: 'neutral' };
  const pending = fact?.pending_revision_count ?? 0;
  if (pending > 0 && input.offline) {
    const noun = pending === 1 ? 'change' : 'changes';
    return { text: `Saved locally · ${formatCount(pending)} ${noun} waiting to save to cloud`, tone: 'warning' };
  }
  if (pending > 0) return { text: 'Saved locally · waiting to save to cloud', tone: 'warning' };
  if (fact?.divergent === true || fact?.latest_local_backed_up_but_not_current === true) {
    return { text: 'Versions differ', tone: 'warning' };
  }
  if (fact?.cloud_update_available === true) return { text: 'Cloud update available', tone: 'warning' };
  const backedUp = fact?.last_backed_up_at ? Date.parse(fact.last_backed_up_at) : Number.NaN;
  if (Number.isFinite(backedUp)) return { text: `Saved to cloud at ${formatTime(backedUp)}`, tone: 'neutral' };
  return { text: 'Saved locally', tone: 'neutral' };
}
