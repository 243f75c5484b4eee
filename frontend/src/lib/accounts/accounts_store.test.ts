import { describe, expect, it, vi } from 'vitest';
import { createAccountsPage, type AccountsDeps } from './accounts_store.svelte';
import type { AccountsPage, ManagedAccount } from './account_types';
import { signedOutSnapshot } from '../auth/auth_fixtures';

const account = (n: number, over: Partial<ManagedAccount> = {}): ManagedAccount => ({
  id: `acct-${n}`,
  email: `member-${n}@example.com`,
  first_name: 'Member',
  last_name: String(n),
  role: 'user',
  status: 'active',
  created_at: null,
  ...over
});
const accounts = (from: number, count: number) => Array.from({ length: count }, (_, i) => account(from + i));

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

// A cloud with `total` accounts answering list_accounts by its window; other commands by table.
function fakeDeps(total: number, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const notices: Array<[string, string]> = [];
  const logged: unknown[][] = [];
  const applied: unknown[] = [];
  let cloud = accounts(1, total);
  const deps: AccountsDeps = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer) return answer(args ?? {});
      if (command === 'list_accounts') {
        const { offset, limit } = args as { offset: number; limit: number };
        return { accounts: cloud.slice(offset, offset + limit), offset, limit } satisfies AccountsPage;
      }
      return null;
    }) as AccountsDeps['invoke'],
    applyAuthSnapshot: vi.fn((s: unknown) => (applied.push(s), true)),
    notify: (text, kind) => void notices.push([text, kind]),
    logError: (...args) => void logged.push(args)
  };
  const lists = () => calls.filter(([c]) => c === 'list_accounts').map(([, a]) => a?.offset);
  return { deps, calls, notices, logged, applied, lists, setCloud: (n: number) => (cloud = accounts(1, n)) };
}

const owner = { mode: 'online', user: { user_id: 'me', user_type: 'owner' } };

describe('list visibility and paging', () => {
  it.each([
    ['offline owner', { mode: 'offline', user: { user_id: 'me', user_type: 'owner' } }, false],
    ['online user', { mode: 'online', user: { user_id: 'me', user_type: 'user' } }, false],
    ['online admin', { mode: 'online', user: { user_id: 'me', user_type: 'admin' } }, true],
    ['online without user', { mode: 'online', user: null }, false]
  ])('%s loads the list: %s', async (_name, auth, loads) => {
    const f = fakeDeps(3);
    const page = createAccountsPage(f.deps);
    page.syncVisibility(auth);
    await settle();
    expect(f.lists()).toEqual(loads ? [0] : []);
    expect(page.state.accounts.length).toBe(loads ? 3 : 0);
  });

  it('shows Load more for exactly one full page and stops after an empty one', async () => {
    const f = fakeDeps(100);
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    await settle();
    expect(page.state.hasMore).toBe(true);
    await page.loadMore();
    expect(f.lists()).toEqual([0, 100]);
    expect(page.state.hasMore).toBe(false);
    expect(page.state.accounts.length).toBe(100);
  });

  it('Refresh with 150 shown reads offsets 0 and 100 and stops there', async () => {
    const f = fakeDeps(250);
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    await settle();
    f.setCloud(150);
    await page.loadMore();
    expect(page.state.accounts.length).toBe(150);
    f.setCloud(250);
    f.calls.length = 0;
    await page.reloadAll();
    expect(f.lists()).toEqual([0, 100]);
    expect(page.state.accounts.length).toBe(200);
    expect(page.state.hasMore).toBe(true);
  });

  it('Load more drops accounts already shown', async () => {
    const f = fakeDeps(100, {
      list_accounts: ({ offset }) => ({
        accounts: offset === 0 ? accounts(1, 100) : [account(100), account(101)],
        offset,
        limit: 100
      })
    });
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    await settle();
    await page.loadMore();
    expect(page.state.accounts.map((a) => a.id).slice(-2)).toEqual(['acct-100', 'acct-101']);
  });

  it('drops late answers, with accounts or an error, once a newer request or a reset overtook them', async () => {
    const pending: Array<Deferred<AccountsPage>> = [];
    const f = fakeDeps(0, {
      list_accounts: () => {
        const d = deferred<AccountsPage>();
        pending.push(d);
        return d.promise;
      }
    });
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    // Another user signs in while the first list request is under way.
    page.syncVisibility({ mode: 'online', user: { user_id: 'other', user_type: 'admin' } });
    expect(pending.length).toBe(2);
    pending[1].resolve({ accounts: [account(2)], offset: 0, limit: 100 });
    await settle();
    pending[0].resolve({ accounts: [account(1)], offset: 0, limit: 100 });
    await settle();
    expect(page.state.accounts.map((a) => a.id)).toEqual(['acct-2']);
    expect(page.state.loading).toBe(false);
    // A reset while a reload runs: its error is dropped too.
    void page.reloadAll();
    page.syncVisibility({ mode: 'offline', user: { user_id: 'other', user_type: 'admin' } });
    pending[2].reject({ code: 'online_required', status: null, retry_after: null });
    await settle();
    expect(page.state.listError).toBe('');
    expect(page.state.accounts).toEqual([]);
  });

  it('a list error is shown, and an ended session re-reads the sign-in state first', async () => {
    const order: string[] = [];
    const f = fakeDeps(0, {
      list_accounts: () => {
        order.push('list');
        throw { code: 'session_expired', status: null, retry_after: null };
      },
      auth_initialize: () => {
        order.push('auth_initialize');
        return signedOutSnapshot({ revision: 9 });
      }
    });
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    await settle();
    expect(order).toEqual(['list', 'auth_initialize']);
    expect(f.applied).toEqual([signedOutSnapshot({ revision: 9 })]);
    expect(page.state.listError).toBe('Your session expired. Sign in again to continue.');
    expect(page.state.loaded).toBe(true);
  });
});

describe('dialogs and the own password', () => {
  async function ready(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const f = fakeDeps(3, answers);
    const page = createAccountsPage(f.deps);
    page.syncVisibility(owner);
    await settle();
    f.calls.length = 0;
    return { f, page };
  }

  it.each([
    ['password rule first', { password: 'short', confirm: 'short', firstName: '', email: '' }, 'Password must be at least 12 characters.'],
    ['names', { password: 'long-enough-1', confirm: 'long-enough-1', firstName: ' ', lastName: 'B', email: 'e' },
      'Enter the account holder’s first and last name.'],
    ['email', { password: 'long-enough-1', confirm: 'long-enough-1', firstName: 'A', lastName: 'B', email: '  ' },
      'Enter the account email.']
  ])('create refuses by %s without a command', async (_name, fields, message) => {
    const { f, page } = await ready();
    page.openDialog('create');
    Object.assign(page.state.dialog, fields);
    await page.submitCreate();
    expect(page.state.dialog.error).toBe(message);
    expect(f.calls).toEqual([]);
  });

  it('create sends trimmed names and email, the password as typed, then reloads', async () => {
    const { f, page } = await ready();
    page.openDialog('create');
    Object.assign(page.state.dialog, {
      firstName: ' Grace ', lastName: ' Hopper ', email: ' grace@example.com ', password: ' pass word 12 ', confirm: ' pass word 12 '
    });
    await page.submitCreate();
    expect(f.calls[0]).toEqual([
      'create_account',
      { email: 'grace@example.com', firstName: 'Grace', lastName: 'Hopper', password: ' pass word 12 ' }
    ]);
    expect(f.notices).toEqual([['Account created and verification email sent.', 'success']]);
    expect(page.state.dialog.kind).toBe('none');
    expect(f.lists()).toEqual([0]);
  });

  it('a failed dialog action keeps the dialog open with the mapped message and no reload', async () => {
    const { f, page } = await ready({
      retire_account: () => {
        throw { code: 'account_already_retired', status: 409, retry_after: null };
      }
    });
    const target = page.state.accounts[0];
    page.openDialog('retire', target);
    page.state.dialog.typedEmail = 'nope@example.com';
    await page.submitRetire();
    expect(f.calls).toEqual([]);
    page.state.dialog.typedEmail = `  ${target.email.toUpperCase()} `;
    await page.submitRetire();
    expect(f.calls).toEqual([['retire_account', { accountId: target.id }]]);
    expect(page.state.dialog.kind).toBe('retire');
    expect(page.state.dialog.error).toBe('This account is already retired.');
    expect(page.state.dialog.busy).toBe(false);
    expect(f.lists()).toEqual([]);
  });

  it('role dialog proposes the other role and announces it', async () => {
    const { f, page } = await ready();
    page.openDialog('role', account(1, { role: 'admin' }));
    expect(page.state.proposedRole).toBe('user');
    await page.confirmRole();
    expect(f.calls[0]).toEqual(['change_account_role', { accountId: 'acct-1', role: 'user' }]);
    expect(f.notices).toEqual([['member-1@example.com is now User.', 'success']]);
    page.openDialog('role', account(2));
    expect(page.state.proposedRole).toBe('admin');
  });

  it('resend notifies either way and does not reload', async () => {
    const { f, page } = await ready({
      resend_account_verification: ({ accountId }) => {
        if (accountId === 'acct-2') throw { code: 'verification_email_rate_limited', status: 429, retry_after: 30 };
        return null;
      }
    });
    await page.resendVerification(account(1));
    await page.resendVerification(account(2));
    expect(f.notices).toEqual([
      ['Verification email sent to member-1@example.com.', 'success'],
      ['A verification email was sent recently. Try again in 30 seconds.', 'error']
    ]);
    expect(f.lists()).toEqual([]);
  });

  it('a dialog opens only while no work runs and closes only while idle', async () => {
    const hold = deferred<unknown>();
    const { page } = await ready({ set_account_password: () => hold.promise });
    page.openDialog('password', account(1));
    Object.assign(page.state.dialog, { password: 'long-enough-1', confirm: 'long-enough-1' });
    const running = page.submitPassword();
    expect(page.state.dialog.busy).toBe(true);
    expect(page.closeDialog()).toBe(false);
    expect(page.openDialog('create')).toBe(false);
    hold.resolve(null);
    await running;
    expect(page.state.dialog.kind).toBe('none');
  });

  it.each([
    ['rule', { current: 'x', next: 'short', confirm: 'short' }, 'Password must be at least 12 characters.'],
    ['current missing', { current: '', next: 'long-enough-1', confirm: 'long-enough-1' }, 'Enter your current password.'],
    ['unchanged', { current: 'long-enough-1', next: 'long-enough-1', confirm: 'long-enough-1' },
      'Choose a password different from the current password.']
  ])('own password refuses by %s without a command', async (_name, fields, message) => {
    const { f, page } = await ready();
    Object.assign(page.state.own, fields);
    await page.submitOwnPassword();
    expect(page.state.own.error).toBe(message);
    expect(f.calls).toEqual([]);
  });

  it('own password applies the returned snapshot and clears the form; a refusal is shown under it', async () => {
    let refuse = true;
    const { f, page } = await ready({
      change_own_password: () => {
        if (refuse) throw { code: 'current_password_incorrect', status: 400, retry_after: null };
        return signedOutSnapshot({ revision: 12 });
      }
    });
    Object.assign(page.state.own, { current: 'old-password-1', next: 'new-password-12', confirm: 'new-password-12' });
    await page.submitOwnPassword();
    expect(page.state.own.error).toBe('The current password is incorrect.');
    expect(page.state.own.next).toBe('new-password-12');
    refuse = false;
    await page.submitOwnPassword();
    expect(f.calls.at(-1)).toEqual([
      'change_own_password',
      { currentPassword: 'old-password-1', newPassword: 'new-password-12' }
    ]);
    expect(f.applied).toEqual([signedOutSnapshot({ revision: 12 })]);
    expect(page.state.own).toMatchObject({ current: '', next: '', confirm: '', error: '', busy: false });
    expect(f.logged).toEqual([]);
  });
});
