// The accounts page in the real program against the simulated cloud service: an owner's list
// with "Load more" and the Actions menu, each dialog, an error, the offline notice, and the face
// an operator with the role "user" sees. Screenshots of each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, waitUntilHolds, within } from './harness.mjs';
import {
  chooseMenuItem,
  clickButton,
  filesHolding,
  launchSignedInBuild,
  openProfileMenu,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  SCREEN,
  waitSignedIn
} from './peers.mjs';

const member = {
  user_id: 'user-e2e-member',
  email: 'mary@venue.example',
  password: 'Member-Pass-Word-1',
  first_name: 'Mary',
  last_name: 'Somerville',
  user_type: 'user',
  location_id: operator.location_id,
  location_name: operator.location_name,
  location_alias: operator.location_alias,
  created_at: 1767225600000
};
const pending = { ...member, user_id: 'user-e2e-pending', email: 'pending@venue.example', first_name: 'Pat', last_name: 'Pending', status: 'pending_verification' };
const temporary = 'Temp-Pass-Word-123';
const reset = 'Reset-Pass-Word-456';

const PAGE = `document.querySelector('[data-page=accounts]')`;
const text = (client) => evaluate(client, `${PAGE}?.innerText ?? ''`);
const dialogText = (client) => evaluate(client, `document.querySelector('.account-dialog')?.innerText ?? null`);

// Sets the input inside the label that starts with `label` (in the dialog, else the page).
const typeLabeled = (label, value) => `(() => {
  const scope = document.querySelector('.account-dialog') ?? document;
  const l = [...scope.querySelectorAll('label')].find((x) => x.textContent.trim().startsWith(${JSON.stringify(label)}));
  const input = l?.querySelector('input');
  if (!input) return false;
  input.value = ${JSON.stringify(value)};
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;

// Opens the Actions menu on the row of `email`.
const openActions = (email) => `(() => {
  const row = [...document.querySelectorAll('.accounts-table tbody tr')].find((r) => r.children[1]?.textContent.trim() === ${JSON.stringify(email)});
  const b = row?.querySelector('.actions > button');
  if (!b || b.disabled) return false;
  b.click();
  return true;
})()`;

describe('accounts page', () => {
  const s = {};

  const click = (label) => waitFor(`the button "${label}"`, () => evaluate(s.client, clickButton(label)));
  // Notices stand outside the page, in the shell's corner.
  const waitNotice = (what, re) =>
    waitFor(what, async () => re.test(await evaluate(s.client, `document.body.innerText`)), { timeout: 20000 });
  const openPage = async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/accounts' }));
    await waitReady(s.client);
  };
  const menuItem = async (email, item) => {
    await waitFor(`the Actions menu of ${email}`, () => evaluate(s.client, openActions(email)));
    await click(item);
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('accounts-page');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    await s.peer.addAccount(member);
    await s.peer.addAccount(pending);
    await s.peer.command({ cmd: 'add_location_accounts', location_id: operator.location_id, count: 98 });
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...peerEnv(s.peer) })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test("an owner's list with Load more and the Actions menu", async () => {
    await openPage();
    await waitUntilHolds('the first page', async () => {
      const page = await text(s.client);
      assert.match(page, /Load more/);
      assert.match(page, /Your password/);
      assert.match(page, /Riverside Escapes/);
      assert.match(page, /Ada Lovelace\s*\(you\)/);
      assert.equal(await evaluate(s.client, `document.querySelectorAll('.accounts-table tbody tr').length`), 100);
    }, { timeout: 20000 });
    await screenshot(s.client, 'e2e-accounts-owner-list.png');
    await click('Load more');
    await waitFor('the second page', () => evaluate(s.client, `document.querySelectorAll('.accounts-table tbody tr').length === 101`));
    assert.equal(await evaluate(s.client, clickButton('Load more')), false);
    await waitFor('the menu', () => evaluate(s.client, openActions(pending.email)));
    await waitUntilHolds('the items of the menu', async () => {
      const items = await evaluate(s.client, `[...document.querySelectorAll('[role=menuitem]')].map((b) => b.textContent.trim())`);
      assert.deepEqual(items, ['Resend verification', 'Promote to admin', 'Set password', 'Retire account']);
    });
    await screenshot(s.client, 'e2e-accounts-actions-menu.png');
    await click('Resend verification');
    await waitNotice('the notice', /Verification email sent to pending@venue\.example\./);
  });

  test('the create dialog creates an account', async () => {
    await click('Create account');
    await waitFor('the create dialog', async () => /New accounts start as users/.test((await dialogText(s.client)) ?? ''));
    assert.equal(
      await evaluate(s.client, `document.activeElement?.getAttribute('aria-label')`),
      'Close',
      'the close button takes the focus'
    );
    for (const [label, value] of [['First name', ' Grace '], ['Last name', 'Hopper'], ['Email', 'grace@venue.example'], ['Temporary password', temporary], ['Confirm password', temporary]]) {
      assert.equal(await evaluate(s.client, typeLabeled(label, value)), true, label);
    }
    await screenshot(s.client, 'e2e-accounts-create-dialog.png');
    await evaluate(s.client, `document.querySelector('.account-dialog button[type=submit]').click(), true`);
    await waitFor('the dialog to close', async () => (await dialogText(s.client)) === null);
    await waitNotice('the notice', /Account created and verification email sent\./);
    const created = (await s.peer.requests()).filter((r) => r.method === 'POST' && r.path.endsWith('/accounts'));
    assert.equal(created.length, 1);
    assert.equal(JSON.parse(created[0].body).first_name, 'Grace');
  });

  test('an error shows its message in the dialog', async () => {
    await s.peer.command({ cmd: 'script', path: `/locations/${operator.location_id}/accounts`, reply: { status: 409, body: '{"error":"account_conflict"}' } });
    await click('Create account');
    for (const [label, value] of [['First name', 'Grace'], ['Last name', 'Hopper'], ['Email', 'grace@venue.example'], ['Temporary password', temporary], ['Confirm password', temporary]]) {
      await evaluate(s.client, typeLabeled(label, value));
    }
    await evaluate(s.client, `document.querySelector('.account-dialog button[type=submit]').click(), true`);
    await waitFor('the error', async () => /An account with these details already exists\./.test((await dialogText(s.client)) ?? ''));
    await screenshot(s.client, 'e2e-accounts-error.png');
    await click('Cancel');
    await waitFor('the dialog to close', async () => (await dialogText(s.client)) === null);
  });

  test('the role, password and retire dialogs', async () => {
    await menuItem(member.email, 'Promote to admin');
    await waitFor('the role dialog', async () =>
      /Change mary@venue\.example from User to Admin\? Their active sessions will end\./.test((await dialogText(s.client)) ?? '')
    );
    await screenshot(s.client, 'e2e-accounts-role-dialog.png');
    await click('Change to Admin');
    await waitNotice('the role notice', /mary@venue\.example is now Admin\./);

    await menuItem(member.email, 'Set password');
    await waitFor('the password dialog', async () => /Set a new password for mary@venue\.example/.test((await dialogText(s.client)) ?? ''));
    await evaluate(s.client, typeLabeled('New password', reset));
    await evaluate(s.client, typeLabeled('Confirm new password', reset));
    await screenshot(s.client, 'e2e-accounts-password-dialog.png');
    await evaluate(s.client, `document.querySelector('.account-dialog button[type=submit]').click(), true`);
    await waitNotice('the password notice', /Password changed for mary@venue\.example\./);

    await menuItem(member.email, 'Retire account');
    await waitFor('the retire dialog', async () => /This app cannot restore a retired account\./.test((await dialogText(s.client)) ?? ''));
    const retire = `[...document.querySelectorAll('.account-dialog button')].find((b) => b.textContent.trim() === 'Retire')`;
    assert.equal(await evaluate(s.client, `${retire}.disabled`), true);
    await evaluate(s.client, typeLabeled('Type the email to confirm', '  MARY@venue.example '));
    await waitFor('the enabled Retire button', () => evaluate(s.client, `!${retire}.disabled`));
    await screenshot(s.client, 'e2e-accounts-retire-dialog.png');
    await evaluate(s.client, `${retire}.click(), true`);
    await waitNotice('the retire notice', /mary@venue\.example has been retired\./);
    await waitFor('the retired row', () =>
      evaluate(
        s.client,
        `[...document.querySelectorAll('.accounts-table tbody tr')].some((r) => r.children[1]?.textContent.trim() === ${JSON.stringify(member.email)} && /Retired/.test(r.children[3].textContent) && r.children[5].textContent.trim() === '—')`
      )
    );
  });

  test('an operator with the role "user" sees only "Your password"', async () => {
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await click('Yes');
    await waitFor('the sign-in screens', () => evaluate(s.client, `${SCREEN} !== null`), { timeout: 30000 });
    await evaluate(s.client, clickButton('Use another account'));
    await s.peer.updateAccount(pending.user_id, { status: 'active' });
    await signInOnline(s.client, { email: pending.email, password: pending.password, stay: true });
    await waitSignedIn(s.client);
    await openPage();
    await waitUntilHolds('the own password section alone', async () => {
      const page = await text(s.client);
      assert.match(page, /Your password/);
      assert.match(page, /Changing your password signs you out on every device\./);
      assert.doesNotMatch(page, /Create account/);
    }, { timeout: 20000 });
    assert.equal(await evaluate(s.client, `!!document.querySelector('[data-section=accounts]')`), false);
    await screenshot(s.client, 'e2e-accounts-user-face.png');
  });

  test('offline, only the notice is shown', async () => {
    // The service answers the password change with 503: the console falls back to offline mode.
    await s.peer.command({ cmd: 'script', path: '/me/password', reply: { status: 503, body: '{"error":"down"}' } });
    await evaluate(s.client, typeLabeled('Current password', pending.password));
    await evaluate(s.client, typeLabeled('New password', reset));
    await evaluate(s.client, typeLabeled('Confirm new password', reset));
    await click('Change password');
    await waitUntilHolds('the offline notice alone', async () => {
      const page = await text(s.client);
      assert.match(page, /Go online to manage accounts/);
      assert.doesNotMatch(page, /Your password/);
      assert.doesNotMatch(page, /Create account/);
    }, { timeout: 20000 });
    await screenshot(s.client, 'e2e-accounts-offline.png');
  });

  test('no password typed on the page reaches a file of the program', async () => {
    const dataDir = path.join(s.home.data, 'Corvane Controller');
    assert.deepEqual(filesHolding(dataDir, [operator.password, pending.password, temporary, reset]), []);
  });
});
