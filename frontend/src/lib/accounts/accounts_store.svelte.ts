// The accounts page's state and actions: the list with its paging and reloads, the dialogs and
// the own-password form. Commands go through the injected deps, so tests drive it directly.
import {
  PAGE_SIZE,
  canAdminister,
  capitalize,
  passwordRuleMessage,
  proposedRoleFor,
  retireConfirmed
} from './account_rules';
import { SESSION_ENDED_CODES, accountErrorMessage, normalizeAccountError } from './account_errors';
import type { AccountRole, AccountsPage, ManagedAccount, SignedInOperator } from './account_types';
import type { Invoke } from '$lib/service/commands';
import { readAccountsPage } from '$lib/service/contract/readers';
import { readAuthSnapshot } from '$lib/service/contract/records';
import type { AuthSnapshot } from '$lib/service/contract/answers';

export interface AccountsDeps {
  invoke: Invoke;
  applyAuthSnapshot(snapshot: AuthSnapshot): boolean;
  notify(text: string, kind: 'success' | 'error'): void;
  // Gets error values only, never what the operator typed.
  logError(message: string, ...details: unknown[]): void;
}

export type DialogKind = 'none' | 'create' | 'role' | 'password' | 'retire';

export interface AuthView {
  mode: string | null | undefined;
  user: { user_id?: unknown; user_type?: unknown } | null | undefined;
}

function emptyDialog() {
  return {
    kind: 'none' as DialogKind,
    target: null as ManagedAccount | null,
    firstName: '',
    lastName: '',
    email: '',
    password: '',
    confirm: '',
    typedEmail: '',
    error: '',
    busy: false
  };
}

export function createAccountsPage(deps: AccountsDeps) {
  const state = $state({
    accounts: [] as ManagedAccount[],
    loading: false,
    loaded: false,
    listError: '',
    hasMore: false,
    listedUser: null as string | null,
    operator: null as SignedInOperator | null,
    online: false,
    own: { current: '', next: '', confirm: '', error: '', busy: false },
    dialog: emptyDialog(),
    proposedRole: 'admin' as AccountRole
  });
  // Raised by every list request and every reset; only the newest request's answer applies.
  let sequence = 0;

  const working = () => state.loading || state.own.busy || state.dialog.busy;

  // The mapped message; a code that shows the session is over re-reads the sign-in state first.
  async function messageFor(error: unknown): Promise<string> {
    const normalized = normalizeAccountError(error);
    if (SESSION_ENDED_CODES.has(normalized.code)) {
      try {
        deps.applyAuthSnapshot(readAuthSnapshot(await deps.invoke('auth_initialize'), 'auth_initialize'));
      } catch (syncError) {
        deps.logError('Failed to synchronize expired auth state:', syncError);
      }
    }
    return accountErrorMessage(normalized);
  }

  function listPage(offset: number): Promise<AccountsPage> {
    return deps.invoke('list_accounts', { offset, limit: PAGE_SIZE }).then(readAccountsPage);
  }

  async function firstLoad(): Promise<void> {
    const mine = ++sequence;
    state.loading = true;
    state.loaded = false;
    state.listError = '';
    try {
      const page = await listPage(0);
      if (mine !== sequence) return;
      state.accounts = page.accounts;
      state.hasMore = page.accounts.length === PAGE_SIZE;
      state.loaded = true;
    } catch (error) {
      if (mine !== sequence) return;
      const message = await messageFor(error);
      if (mine !== sequence) return;
      state.listError = message;
      state.loaded = true;
    } finally {
      if (mine === sequence) state.loading = false;
    }
  }

  // Reads again as many pages as are shown (at least one), keeping the list on screen meanwhile.
  async function reloadAll(): Promise<void> {
    const mine = ++sequence;
    const target = Math.max(PAGE_SIZE, state.accounts.length);
    state.loading = true;
    state.listError = '';
    try {
      const collected: ManagedAccount[] = [];
      let offset = 0;
      let last: AccountsPage;
      for (;;) {
        last = await listPage(offset);
        if (mine !== sequence) return;
        collected.push(...last.accounts);
        offset += PAGE_SIZE;
        if (last.accounts.length !== PAGE_SIZE || offset >= target) break;
      }
      state.accounts = collected;
      state.hasMore = last.accounts.length === PAGE_SIZE;
      state.loaded = true;
    } catch (error) {
      if (mine !== sequence) return;
      const message = await messageFor(error);
      if (mine !== sequence) return;
      state.listError = message;
    } finally {
      if (mine === sequence) state.loading = false;
    }
  }

  async function loadMore(): Promise<void> {
    if (state.loading || !state.hasMore) return;
    const mine = ++sequence;
    state.loading = true;
    state.listError = '';
    try {
      const page = await listPage(state.accounts.length);
      if (mine !== sequence) return;
      const shown = new Set(state.accounts.map((a) => a.id));
      state.accounts = [...state.accounts, ...page.accounts.filter((a) => !shown.has(a.id))];
      state.hasMore = page.accounts.length === PAGE_SIZE;
    } catch (error) {
      if (mine !== sequence) return;
      const message = await messageFor(error);
      if (mine !== sequence) return;
      state.listError = message;
    } finally {
      if (mine === sequence) state.loading = false;
    }
  }

  function reset(): void {
    state.listedUser = null;
    sequence++;
    state.accounts = [];
    state.loaded = false;
    state.loading = false;
    state.listError = '';
    state.hasMore = false;
  }

  // Follows the sign-in state: loads for a newly shown administrator, forgets otherwise.
  function syncVisibility(auth: AuthView): void {
    const userId = typeof auth.user?.user_id === 'string' ? auth.user.user_id : '';
    const userType = typeof auth.user?.user_type === 'string' ? auth.user.user_type : '';
    state.online = auth.mode === 'online';
    state.operator = userId ? { user_id: userId, user_type: userType } : null;
    if (state.online && canAdminister(userType) && userId) {
      if (userId !== state.listedUser) {
        state.listedUser = userId;
        void firstLoad();
      }
    } else {
      reset();
    }
  }

  // --- dialogs ------------------------------------------------------------------------------

  function openDialog(kind: Exclude<DialogKind, 'none'>, target: ManagedAccount | null = null): boolean {
    if (working()) return false;
    state.dialog = { ...emptyDialog(), kind, target };
    if (kind === 'role' && target) state.proposedRole = proposedRoleFor(target);
    return true;
  }

  function closeDialog(): boolean {
    if (state.dialog.busy) return false;
    state.dialog = emptyDialog();
    return true;
  }

  // Runs a dialog's command; on success closes the dialog, notifies and reloads the list.
  async function runDialogAction(run: () => Promise<unknown>, success: string): Promise<void> {
    state.dialog.busy = true;
    state.dialog.error = '';
    let done = false;
    try {
      await run();
      done = true;
    } catch (error) {
      state.dialog.error = await messageFor(error);
    } finally {
      state.dialog.busy = false;
    }
    if (!done) return;
    state.dialog = emptyDialog();
    deps.notify(success, 'success');
    await reloadAll();
  }

  async function submitCreate(): Promise<void> {
    const d = state.dialog;
    if (d.kind !== 'create' || d.busy) return;
    const refusal =
      passwordRuleMessage(d.password, d.confirm) ??
      (!d.firstName.trim() || !d.lastName.trim() ? 'Enter the account holder’s first and last name.' : null) ??
      (!d.email.trim() ? 'Enter the account email.' : null);
    if (refusal) {
      d.error = refusal;
      return;
    }
    const args = {
      email: d.email.trim(),
      firstName: d.firstName.trim(),
      lastName: d.lastName.trim(),
      password: d.password
    };
    await runDialogAction(() => deps.invoke('create_account', args), 'Account created and verification email sent.');
  }

  async function confirmRole(): Promise<void> {
    const d = state.dialog;
    if (d.kind !== 'role' || d.busy || !d.target) return;
    const { id, email } = d.target;
    const role = state.proposedRole;
    await runDialogAction(
      () => deps.invoke('change_account_role', { accountId: id, role }),
      `${email} is now ${capitalize(role)}.`
    );
  }

  async function submitPassword(): Promise<void> {
    const d = state.dialog;
    if (d.kind !== 'password' || d.busy || !d.target) return;
    const refusal = passwordRuleMessage(d.password, d.confirm);
    if (refusal) {
      d.error = refusal;
      return;
    }
    const { id, email } = d.target;
    const password = d.password;
    await runDialogAction(
      () => deps.invoke('set_account_password', { accountId: id, password }),
      `Password changed for ${email}.`
    );
  }

  async function submitRetire(): Promise<void> {
    const d = state.dialog;
    if (d.kind !== 'retire' || d.busy || !d.target) return;
    if (!retireConfirmed(d.typedEmail, d.target.email)) return;
    const { id, email } = d.target;
    await runDialogAction(() => deps.invoke('retire_account', { accountId: id }), `${email} has been retired.`);
  }

  async function resendVerification(account: ManagedAccount): Promise<void> {
    if (working()) return;
    state.dialog.busy = true;
    try {
      await deps.invoke('resend_account_verification', { accountId: account.id });
      deps.notify(`Verification email sent to ${account.email}.`, 'success');
    } catch (error) {
      deps.notify(await messageFor(error), 'error');
    } finally {
      state.dialog.busy = false;
    }
  }

  // --- own password -------------------------------------------------------------------------

  async function submitOwnPassword(): Promise<void> {
    if (working()) return;
    const own = state.own;
    const refusal =
      passwordRuleMessage(own.next, own.confirm) ??
      (own.current === '' ? 'Enter your current password.' : null) ??
      (own.current === own.next ? 'Choose a password different from the current password.' : null);
    if (refusal) {
      own.error = refusal;
      return;
    }
    own.busy = true;
    own.error = '';
    try {
      const snapshot = await deps.invoke('change_own_password', {
        currentPassword: own.current,
        newPassword: own.next
      });
      own.current = '';
      own.next = '';
      own.confirm = '';
      deps.applyAuthSnapshot(readAuthSnapshot(snapshot, 'change_own_password'));
    } catch (error) {
      own.error = await messageFor(error);
    } finally {
      own.busy = false;
    }
  }

  return {
    state,
    working,
    syncVisibility,
    firstLoad,
    reloadAll,
    loadMore,
    openDialog,
    closeDialog,
    submitCreate,
    confirmRole,
    submitPassword,
    submitRetire,
    resendVerification,
    submitOwnPassword
  };
}

export type AccountsPageStore = ReturnType<typeof createAccountsPage>;
