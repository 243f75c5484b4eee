// The sign-in road of the real program against the simulated cloud service: online with "Stay
// signed in", a restart that chooses the saved account, the service gone and back, the offline
// unlock with a password, the verification screens and signing out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import {
  MESSAGE,
  chooseMenuItem,
  logRecords,
  confirmDialog,
  clickButton,
  launchSignedInBuild,
  openProfileMenu,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  typeInto,
  waitScreen,
  waitSignedIn
} from './peers.mjs';

const unverified = {
  ...operator,
  user_id: 'user-e2e-2',
  email: 'grace@venue.example',
  password: 'An0ther-Secret-Pass',
  first_name: 'Grace',
  last_name: 'Hopper',
  email_verified: false
};

describe('signed in against the cloud service', () => {
  const s = {};

  const start = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...peerEnv(s.peer) })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
  };

  // Closing the window is the operator's way out; the program ends with status 0.
  const close = async () => {
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const result = await Promise.race([
      s.run.exited,
      sleep(30000).then(() => ({ code: 'still running', signal: null, output: s.run.output() }))
    ]);
    await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);
    s.client = null;
    assert.equal(result.code, 0, result.output);
    return result;
  };

  const mode = async () => {
    const text = await openProfileMenu(s.client);
    return /Offline/.test(text) ? 'offline' : 'online';
  };

  const closeMenu = () =>
    evaluate(s.client, `document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), true`);

  const logOut = async () => {
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
  };

  const dataDir = () => path.join(s.home.data, 'Corvane Controller');

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('signed-in');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, password_verifier: true });
    await s.peer.addAccount(unverified);
    await start();
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('signing in online with "Stay signed in" opens the console and keeps the account', async () => {
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    assert.equal(await mode(), 'online');
    await screenshot(s.client, 'e2e-signed-in-online.png');
    await closeMenu();
    const accounts = JSON.parse(readFileSync(path.join(dataDir(), 'auth', 'accounts.json'), 'utf8'));
    const saved = JSON.stringify(accounts);
    assert.match(saved, new RegExp(operator.user_id));
    // No Secret Service answers here: the secrets went to the private-file store, private.
    assert.match(saved, /"file"/);
    const secrets = path.join(dataDir(), 'auth', 'secrets');
    assert.equal(statSync(secrets).mode & 0o777, 0o700);
    for (const name of readdirSync(secrets)) assert.equal(statSync(path.join(secrets, name)).mode & 0o777, 0o600);
  });

  test('the account data loads once signed in, with no load-error toast', async () => {
    await waitFor('the account data', () =>
      logRecords(dataDir()).some((r) => JSON.stringify(r).includes('frontend.account_data_loaded'))
    );
    const toasts = await evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent)`);
    assert.ok(!toasts.some((t) => /Account data could not be loaded/.test(t)), JSON.stringify(toasts));
  });

  test('a restart lists the saved account and choosing it signs in', async () => {
    await close();
    await start();
    await waitScreen(s.client, 'accounts');
    await screenshot(s.client, 'e2e-saved-accounts.png');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    // The saved account opens offline at once and goes online when the cloud renews its session.
    await waitFor('the account online', async () => {
      const online = (await mode()) === 'online';
      await closeMenu();
      return online;
    });
  });

  test('with the service gone the saved account works offline, and "Go online" says why it failed', async () => {
    await close();
    await s.peer.setListening(false);
    await start();
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    assert.equal(await mode(), 'offline');
    await screenshot(s.client, 'e2e-signed-in-offline.png');
    await chooseMenuItem(s.client, 'Go online');
    await waitUntilHolds(
      'the go-online failure',
      async () =>
        assert.equal(
          await evaluate(s.client, `document.querySelector('[data-testid=profile-error]')?.textContent.trim() || null`),
          'Unable to reconnect. Check the connection and try again.'
        ),
      { timeout: 40000 }
    );
    await screenshot(s.client, 'e2e-go-online-failed.png');

    await s.peer.setListening(true);
    await chooseMenuItem(s.client, 'Go online');
    await waitFor(
      'online mode',
      () => evaluate(s.client, `/Online/.test(document.querySelector('[data-testid=profile-mode]')?.textContent ?? '')`),
      { timeout: 40000 }
    );
    await closeMenu();
  });

  test('an account that unlocks with its password: wrong password refused, right one unlocks offline', async () => {
    // Logging out forgets the account on this console: the form comes back.
    await logOut();
    await waitScreen(s.client, 'login');
    assert.equal(readFileSync(path.join(dataDir(), 'auth', 'accounts.json'), 'utf8').trim(), '[]');
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: false });
    await waitSignedIn(s.client);
    await close();
    await s.peer.setListening(false);
    await start();
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitScreen(s.client, 'unlock');
    await evaluate(s.client, typeInto('[data-testid=unlock-form] input[type=password]', 'not-the-password'));
    await evaluate(s.client, `document.querySelector('[data-testid=unlock-form] button[type=submit]').click(), true`);
    await waitUntilHolds('the refusal in words', async () => {
      const refusal = (await evaluate(s.client, MESSAGE)) ?? '';
      assert.match(refusal, /\.$/);
      assert.doesNotMatch(refusal, /_/);
    }, { timeout: 30000 });
    await screenshot(s.client, 'e2e-unlock-refused.png');
    await evaluate(s.client, typeInto('[data-testid=unlock-form] input[type=password]', operator.password));
    await evaluate(s.client, `document.querySelector('[data-testid=unlock-form] button[type=submit]').click(), true`);
    await waitSignedIn(s.client, 40000);
    assert.equal(await mode(), 'offline');
    await closeMenu();
    await s.peer.setListening(true);
  });

  test('an unverified account meets the verification screen until the e-mail is verified', async () => {
    // "Switch account" keeps the signed-in account saved.
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Switch account');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, clickButton('Use another account'));
    await signInOnline(s.client, { email: unverified.email, password: unverified.password, stay: true });
    await waitScreen(s.client, 'verification', 30000);
    await screenshot(s.client, 'e2e-verification.png');
    await s.peer.updateAccount(unverified.user_id, { email_verified: true });
    await evaluate(s.client, clickButton('I’ve verified'));
    await waitSignedIn(s.client);
  });

  test('signing out forgets only that account, and the program ends with status 0', async () => {
    await logOut();
    await waitScreen(s.client, 'accounts');
    await waitUntilHolds('the one account still saved', async () => {
      const rows = await evaluate(s.client, `[...document.querySelectorAll('[data-testid=saved-account]')].map((r) => r.textContent)`);
      assert.equal(rows.length, 1, JSON.stringify(rows));
      assert.match(rows[0], /ada@venue\.example/);
    });
    await screenshot(s.client, 'e2e-signed-out-accounts.png');
    await close();
  });
});
