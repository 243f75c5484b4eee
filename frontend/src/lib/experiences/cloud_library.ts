// The cloud side of the experience library as the front end sees it: reading the published sync
// state, the three cloud commands, and the sentences that explain cloud errors.
import type { Invoke, InvokeJson } from '$lib/service/commands';
import { readExperienceRecord } from '$lib/service/editor_payloads';
import { readCloudState } from '$lib/service/contract/records';
import type { ExperienceRecord } from '$lib/service/contract/answers';
import type { CloudError, CloudState } from '$lib/service/contract/answers';
export type { CloudError, CatalogHead, CloudFact, CloudState } from '$lib/service/contract/answers';

const MESSAGES: Record<string, string> = {
  offline: 'You are offline.',
  transport_unavailable: 'Cloud could not be reached. Check your connection and try again.',
  request_timed_out: 'Cloud took too long to respond. Try again.',
  experience_storage_unavailable: 'Cloud storage is temporarily unavailable. Try again later.',
  authentication_service_unavailable: 'The sign-in service is temporarily unavailable. Try again later.',
  session_expired: 'Your session expired. Sign in again.',
  stale_scope: 'Your account or location changed. Try again.',
  location_mismatch: 'Your account or location changed. Try again.',
  experience_not_found: 'This experience is no longer available in cloud.',
  revision_not_found: 'This version is no longer available.',
  parent_revision_not_found: 'This version is no longer available.',
  current_head_changed: 'The cloud version changed. Review the updated versions and try again.',
  local_version_changed: 'This experience changed on this controller. Review the versions again.',
  experience_too_large: 'This experience is too large to save to cloud.',
  response_too_large: 'The cloud response was too large to open.',
  malformed_response: 'Cloud returned an unreadable response. Try again.',
  invalid_experience: 'This experience could not be saved to cloud. Contact support if this continues.',
  unsupported_experience_schema: 'This experience could not be saved to cloud. Contact support if this continues.',
  experience_id_mismatch: 'This experience could not be saved to cloud. Contact support if this continues.',
  revision_id_conflict: 'This experience could not be saved to cloud. Contact support if this continues.',
  malformed_request: 'Cloud could not complete the request.',
  request_rejected: 'Cloud could not complete the request.'
};

const GENERIC = 'Cloud could not complete the request.';

// A bare code, or a code followed by a colon and detail.
const CODE_TEXT = /^([a-z][a-z0-9_]*)(?::|$)/;

// The code a failure carries: a cloud error record's, or a code text's; else null.
export function errorCode(error: unknown): string | null {
  if (typeof error === 'string') return CODE_TEXT.exec(error)?.[1] ?? null;
  if (error !== null && typeof error === 'object' && typeof (error as CloudError).code === 'string') {
    return (error as CloudError).code as string;
  }
  return null;
}

const isRetryable = (error: unknown) =>
  error !== null && typeof error === 'object' && (error as CloudError).retryable === true;

export function cloudErrorMessage(error: unknown): string {
  const code = errorCode(error);
  if (code !== null && code in MESSAGES) return MESSAGES[code];
  return isRetryable(error) ? 'Cloud is temporarily unavailable. Try again.' : GENERIC;
}

export function cloudErrorBadgeLabel(error: unknown): string {
  if (errorCode(error) === 'experience_too_large') return 'Too large to save to cloud';
  return isRetryable(error) ? 'Cloud is unavailable' : 'Could not save to cloud';
}

export function cloudErrorTooltip(error: unknown): string {
  if (errorCode(error) === 'experience_too_large') return 'Saved locally. Cloud saves are limited to 12 MB.';
  return cloudErrorMessage(error);
}

export function changeCountText(count: number, locale?: string): string {
  return `${count.toLocaleString(locale)} ${count === 1 ? 'change' : 'changes'}`;
}

export interface CloudCommands {
  invoke: Invoke;
  invokeJson: InvokeJson;
  applyCloudState: (state: CloudState) => void;
}

// Each returns the state the back end answered with, after applying it.
export async function refreshExperienceCatalog(commands: CloudCommands): Promise<CloudState> {
  const state = readCloudState(await commands.invoke('refresh_experience_catalog'), 'refresh_experience_catalog');
  commands.applyCloudState(state);
  return state;
}

export async function retryExperienceSync(commands: CloudCommands): Promise<CloudState> {
  const state = readCloudState(await commands.invoke('retry_experience_sync'), 'retry_experience_sync');
  commands.applyCloudState(state);
  return state;
}

export async function openCloudExperience(commands: CloudCommands, experienceId: string, expectedRevisionId: string): Promise<ExperienceRecord> {
  return readExperienceRecord(await commands.invokeJson('open_cloud_experience', { experienceId, expectedRevisionId }), 'open_cloud_experience');
}
