import { describe, expect, it } from 'vitest';
import { accountErrorMessage, normalizeAccountError } from './account_errors';
import { canManage, codePointLength, passwordRuleMessage, retireConfirmed } from './account_rules';
import type { ManagedAccount } from './account_types';

const GENERIC = 'Unable to complete the account action. Check the details and try again.';

describe('error normalisation', () => {
  it.each([
    ['record', { code: 'account_conflict', status: 409, retry_after: null }, ['account_conflict', 409, null]],
    ['record with a non-string code', { code: 7, status: '400', retry_after: 3 }, ['request_failed', null, 3]],
    ['JSON text', '{"code":"email_invalid","status":400,"retry_after":null}', ['email_invalid', 400, null]],
    ['JSON text without a string code', '{"code":1}', ['1}', null, null]],
    ['prefixed text', 'Command failed: account_not_found', ['account_not_found', null, null]],
    ['last colon wins', 'a: b:  stale_scope ', ['stale_scope', null, null]],
    ['bare text', 'authentication_required', ['authentication_required', null, null]],
    ['Error object', new Error('x: online_required'), ['online_required', null, null]]
  ])('%s', (_name, error, [code, status, retryAfter]) => {
    expect(normalizeAccountError(error)).toEqual({ code, status, retryAfter });
  });
});

describe('error messages', () => {
  const msg = (code: string, status: number | null = null, retryAfter: number | null = null) =>
    accountErrorMessage({ code, status, retryAfter });
  it.each([
    [msg('online_required'), 'Connect this controller to manage account settings.'],
    [msg('online_login_required'), 'Connect this controller to manage account settings.'],
    [msg('login_required'), 'Your session expired. Sign in again to continue.'],
    [msg('verification_email_rate_limited', 429, 30), 'A verification email was sent recently. Try again in 30 seconds.'],
    [msg('verification_email_rate_limited', 429, 0), 'A verification email was sent recently. Wait a moment and try again.'],
    [msg('verification_email_rate_limited'), 'A verification email was sent recently. Wait a moment and try again.'],
    [msg('self_management_forbidden', 403), 'Use the Your password section to manage your own account.'],
    [msg('account_operation_failed'), 'The account action completed incompletely on this controller. Sign in again before continuing.'],
    [msg('stale_scope'), GENERIC],
    [msg('authentication_required'), GENERIC],
    [msg('request_failed', 400), GENERIC],
    [msg('request_failed', 502), 'The account service could not complete the request. Try again shortly.'],
    [msg('toString'), GENERIC],
    [accountErrorMessage(normalizeAccountError('Error: account_not_found')),
      'This account no longer exists. Refresh the list and try again.']
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe('password rule', () => {
  const astral = '😀'.repeat(6); // twelve UTF-16 units, six code points
  it.each([
    [astral, astral, 'Password must be at least 12 characters.'],
    ['short', 'short', 'Password must be at least 12 characters.'],
    ['x'.repeat(1025), 'x'.repeat(1025), 'Password must be 1024 characters or fewer.'],
    ['😀'.repeat(1024), '😀'.repeat(1024), null],
    ['long-enough-1', 'long-enough-2', 'Passwords do not match.'],
    ['long-enough-1', 'long-enough-1', null],
    ['é'.repeat(12), 'é'.repeat(12), null]
  ])('%#', (password, confirmation, expected) => {
    expect(passwordRuleMessage(password, confirmation)).toBe(expected);
  });
  it('counts code points', () => {
    expect(codePointLength('😀a')).toBe(2);
  });
});

describe('who may manage whom', () => {
  const account = (id: string, role: ManagedAccount['role'], status: ManagedAccount['status'] = 'active') => ({
    id,
    email: `${id}@example.com`,
    first_name: 'A',
    last_name: 'B',
    role,
    status,
    created_at: null
  });
  const owner = { user_id: 'me', user_type: 'owner' };
  const admin = { user_id: 'me', user_type: 'admin' };
  const user = { user_id: 'me', user_type: 'user' };
  it.each([
    [null, account('a', 'user'), false],
    [owner, account('me', 'owner'), false],
    [owner, account('a', 'owner'), false],
    [owner, account('a', 'admin'), true],
    [owner, account('a', 'user'), true],
    [owner, account('a', 'user', 'pending_verification'), true],
    [owner, account('a', 'user', 'retired'), false],
    [admin, account('a', 'user'), true],
    [admin, account('a', 'admin'), false],
    [admin, account('a', 'owner'), false],
    [admin, account('me', 'admin'), false],
    [admin, account('a', 'user', 'retired'), false],
    [user, account('a', 'user'), false],
    [{ user_id: 'me', user_type: 'guest' }, account('a', 'user'), false]
  ])('%j manages %j: %s', (operator, target, expected) => {
    expect(canManage(operator, target as ManagedAccount)).toBe(expected);
  });
});

describe('retire confirmation', () => {
  it.each([
    ['  Grace@Example.COM ', 'grace@example.com', true],
    ['grace@example.com', ' GRACE@example.com ', true],
    ['grace@example.co', 'grace@example.com', false],
    ['', 'grace@example.com', false]
  ])('%j against %j', (typed, email, expected) => {
    expect(retireConfirmed(typed, email)).toBe(expected);
  });
});
