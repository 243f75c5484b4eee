// Readers of record answers that no other module reads: each checks the record field by field
// and refuses a shape it does not know with a TypeError that names the command.
import type { AccountRole, AccountStatus, AccountsPage, ManagedAccount } from './answers';

type Dict = Record<string, unknown>;

function fail(what: string, why: string): never {
  throw new TypeError(`${what}: ${why}`);
}

function dict(what: string, v: unknown): Dict {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Dict) : fail(what, 'not an object');
}

function text(what: string, o: Dict, key: string): string {
  return typeof o[key] === 'string' ? (o[key] as string) : fail(what, `"${key}" is not a string`);
}

function count(what: string, o: Dict, key: string): number {
  const v = o[key];
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : fail(what, `"${key}" is not a count`);
}

function oneOf<T extends string>(what: string, o: Dict, key: string, names: readonly T[]): T {
  const v = text(what, o, key);
  return (names as readonly string[]).includes(v) ? (v as T) : fail(what, `unknown ${key} "${v}"`);
}

const ROLES: readonly AccountRole[] = ['owner', 'admin', 'user'];
const STATUSES: readonly AccountStatus[] = ['pending_verification', 'active', 'retired'];

// `create_account`, and each account of `list_accounts`.
export function readManagedAccount(answer: unknown, what = 'create_account'): ManagedAccount {
  const o = dict(what, answer);
  const created = o.created_at;
  if (created !== null && (typeof created !== 'number' || !Number.isFinite(created))) fail(what, '"created_at" is not a time');
  return {
    id: text(what, o, 'id'),
    email: text(what, o, 'email'),
    first_name: text(what, o, 'first_name'),
    last_name: text(what, o, 'last_name'),
    role: oneOf(what, o, 'role', ROLES),
    status: oneOf(what, o, 'status', STATUSES),
    created_at: created
  };
}

// `list_accounts`.
export function readAccountsPage(answer: unknown): AccountsPage {
  const what = 'list_accounts';
  const o = dict(what, answer);
  if (!Array.isArray(o.accounts)) fail(what, '"accounts" is not a list');
  return {
    accounts: o.accounts.map((a) => readManagedAccount(a, what)),
    offset: count(what, o, 'offset'),
    limit: count(what, o, 'limit')
  };
}
