// The page's own checks: the password rule, who may manage whom, the retire confirmation and
// the labels of roles and states.
import type { AccountRole, ManagedAccount, SignedInOperator } from './account_types';

export const PAGE_SIZE = 100;
export const MIN_PASSWORD = 12;
export const MAX_PASSWORD = 1024;

// Counted in Unicode code points, not in the browser's UTF-16 units.
export function codePointLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// The first message that applies, or null when the password passes.
export function passwordRuleMessage(password: string, confirmation: string): string | null {
  const length = codePointLength(password);
  if (length < MIN_PASSWORD) return 'Password must be at least 12 characters.';
  if (length > MAX_PASSWORD) return 'Password must be 1024 characters or fewer.';
  if (password !== confirmation) return 'Passwords do not match.';
  return null;
}

export function canAdminister(userType: string | null | undefined): boolean {
  return userType === 'owner' || userType === 'admin';
}

export function canManage(operator: SignedInOperator | null, account: ManagedAccount): boolean {
  if (!operator) return false;
  if (account.id === operator.user_id || account.status === 'retired') return false;
  if (operator.user_type === 'owner') return account.role !== 'owner';
  if (operator.user_type === 'admin') return account.role === 'user';
  return false;
}

export function retireConfirmed(typed: string, email: string): boolean {
  return typed.trim().toLowerCase() === email.trim().toLowerCase();
}

export function proposedRoleFor(account: ManagedAccount): AccountRole {
  return account.role === 'admin' ? 'user' : 'admin';
}

export function capitalize(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

export function roleLabel(role: string): string {
  return capitalize(role);
}

export function statusLabel(status: string): string {
  if (status === 'pending_verification') return 'Pending verification';
  return capitalize(status);
}

export function displayName(account: ManagedAccount): string {
  return `${account.first_name ?? ''} ${account.last_name ?? ''}`;
}

export function createdLabel(createdAt: number | null | undefined, locale?: string): string {
  if (createdAt === null || createdAt === undefined) return '—';
  return new Date(createdAt).toLocaleDateString(locale);
}
