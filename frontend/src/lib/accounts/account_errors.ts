// What a failed account command becomes on the page: a code, a status and a retry delay, then
// the message shown for them.
export interface NormalizedAccountError {
  code: string;
  status: number | null;
  retryAfter: number | null;
}

// Codes that show the session is over: the page reads the sign-in state again first.
export const SESSION_ENDED_CODES = new Set(['session_expired', 'login_required', 'account_operation_failed']);

function fromRecord(record: Record<string, unknown>): NormalizedAccountError {
  const num = (v: unknown) => (typeof v === 'number' ? v : null);
  return {
    code: typeof record.code === 'string' ? record.code : 'request_failed',
    status: num(record.status),
    retryAfter: num(record.retry_after)
  };
}

export function normalizeAccountError(error: unknown): NormalizedAccountError {
  if (error !== null && typeof error === 'object' && 'code' in error) {
    return fromRecord(error as Record<string, unknown>);
  }
  const text = error instanceof Error ? error.message : String(error);
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed !== null && typeof parsed === 'object' && typeof (parsed as { code?: unknown }).code === 'string') {
      return fromRecord(parsed as Record<string, unknown>);
    }
  } catch {
    // Not JSON: the text itself names the code.
  }
  const colon = text.lastIndexOf(':');
  if (colon >= 0) return { code: text.slice(colon + 1).trim(), status: null, retryAfter: null };
  return { code: text, status: null, retryAfter: null };
}

const MESSAGES: Record<string, string> = {
  online_required: 'Connect this controller to manage account settings.',
  online_login_required: 'Connect this controller to manage account settings.',
  session_expired: 'Your session expired. Sign in again to continue.',
  login_required: 'Your session expired. Sign in again to continue.',
  authentication_service_unavailable: 'The account service is unavailable. Check the connection and try again.',
  email_invalid: 'Enter a valid email address.',
  first_name_invalid: 'Enter a first name between 1 and 255 characters.',
  last_name_invalid: 'Enter a last name between 1 and 255 characters.',
  password_too_short: 'Password must be at least 12 characters.',
  password_too_long: 'Password must be 1024 characters or fewer.',
  password_unchanged: 'Choose a password different from the current password.',
  current_password_incorrect: 'The current password is incorrect.',
  account_conflict: 'An account with these details already exists.',
  account_not_found: 'This account no longer exists. Refresh the list and try again.',
  account_retired: 'This account has already been retired.',
  account_already_retired: 'This account is already retired.',
  email_already_verified: 'This email has already been verified.',
  owner_required: 'Only the owner can change account roles.',
  self_management_forbidden: 'Use the Your password section to manage your own account.',
  account_management_forbidden: 'You do not have permission to manage this account.',
  cross_location_access_denied: 'This account does not belong to your location.',
  account_operation_failed:
    'The account action completed incompletely on this controller. Sign in again before continuing.'
};

export function accountErrorMessage(error: NormalizedAccountError): string {
  if (error.code === 'verification_email_rate_limited') {
    return error.retryAfter
      ? `A verification email was sent recently. Try again in ${error.retryAfter} seconds.`
      : 'A verification email was sent recently. Wait a moment and try again.';
  }
  if (Object.prototype.hasOwnProperty.call(MESSAGES, error.code)) return MESSAGES[error.code];
  if (error.status !== null && error.status >= 500) {
    return 'The account service could not complete the request. Try again shortly.';
  }
  return 'Unable to complete the account action. Check the details and try again.';
}
