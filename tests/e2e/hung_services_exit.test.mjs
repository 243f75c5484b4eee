// The real program ends soon after SIGTERM while the session's Secret Service and the login
// manager hang (tests/peers/slow_bus_service.py on private buses): a saved-network write waiting
// on the credential store, or a run start whose sleep prevention waits on the login manager,
// when the session ends; the exit waits out neither.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, exitWithin, freePort, installPageCall, makeHome, openNewExperience, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { chooseMenuItem, clickButton, confirmDialog, launchSignedInBuild, logRecords, openProfileMenu, openSignedIn, operator, peerEnv, signInOnline, startCloudPeer, startSlowService, waitScreen, waitSignedIn } from './peers.mjs';

const PAGE = `document.querySelector('[data-page=preferences]')`;
const RUN_STATE = `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`;
// The window's close flush: a page that does not answer the close request in time is closed.
const CLOSE_FLUSH_MS = 15000;

const setInput = (client, selector, value) =>
  evaluate(
    client,
    `(() => { const i = document.querySelector(${JSON.stringify(selector)}); if (!i) return false; i.focus(); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`
  );

// The signed-in program on the two slow services; the Secret Service answers until `hang()`.
async function startHung(s, name, route) {
  s.xvfb = await startXvfb();
  s.home = makeHome(name);
  s.peer = await startCloudPeer(s.home.base);
  await s.peer.addAccount({ ...operator, user_type: 'owner' });
  s.secrets = await startSlowService('secrets', 'org.freedesktop.secrets');
  s.logind = await startSlowService('login1', 'org.freedesktop.login1');
  // Signing in stores the session at once; the store hangs only later.
  s.secrets.release();
  await openSignedIn(s, { sessionBus: s.secrets.address, systemBus: s.logind.address, route });
}

async function stopHung(s) {
  if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
  if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
  await s.peer?.stop();
  s.secrets?.stop();
  s.logind?.stop();
  s.xvfb?.stop();
  if (s.home) removeHome(s.home);
}

// SIGTERM; the process must be gone within the close flush while `waiting()` still holds.
async function assertExitWithinCloseFlush(s, waiting, what) {
  const sent = Date.now();
  s.run.proc.kill('SIGTERM');
  const exit = await exitWithin(s.run, CLOSE_FLUSH_MS + 60000);
  const took = Date.now() - sent;
  if (process.env.CORVANE_E2E_VERBOSE) console.log('exit', exit.code, exit.signal, took);
  assert.notEqual(exit.code, 'still running');
  assert.ok(took < CLOSE_FLUSH_MS, `exit took ${took} ms`);
  assert.ok(waiting(), what);
}

describe('exit while bus services hang', () => {
  const s = {};
  before(() => startHung(s, 'hung-services-exit', '/preferences'));
  after(() => stopHung(s));

  test('SIGTERM with a credential write in flight ends the process within the close flush', async () => {
    // The page itself is imported after sign-in: it is there only once it has mounted.
    await waitFor('the preferences page', () => evaluate(s.client, `!!${PAGE}`), { timeout: 20000 });
    s.secrets.hang();
    await evaluate(s.client, clickButton('Add network', PAGE));
    await waitFor('the add dialog', () => evaluate(s.client, `!!document.querySelector('#add-ssid')`));
    await setInput(s.client, '#add-ssid', 'Hidden Office');
    await setInput(s.client, '#add-password', 'office-pass');
    await evaluate(
      s.client,
      `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
    );
    await waitFor('the write at the Secret Service', () => s.secrets.pending() > 0, { timeout: 20000 });
    await screenshot(s.client, 'e2e-hung-services-write-waiting-1280x800.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false });
    await screenshot(s.client, 'e2e-hung-services-write-waiting-1000x640.png');
    await assertExitWithinCloseFlush(s, () => s.secrets.pending() > 0, 'the write was still waiting');
  });
});

describe('exit while a run start waits on the login manager', () => {
  const s = {};
  before(() => startHung(s, 'hung-services-run-exit'));
  after(() => stopHung(s));

  test('SIGTERM with the run\'s sleep prevention in flight ends the process within the close flush', async () => {
    // A new experience made before the account's data is applied would be swept away by it.
    await waitFor('the account data applied', () =>
      logRecords(path.join(s.home.data, 'Corvane Controller')).some((r) => r.kv?.event === 'frontend.account_data_loaded')
    );
    await openNewExperience(s.client);
    const end = await evaluate(
      s.client,
      `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`
    );
    // A ten-minute timer keeps the run going while the process is told to end.
    const c = canvasDriver(s.client);
    const timer = await c.place('timer');
    await c.typeInto('.wf-panel input[type=number]', '600');
    await c.column(['start', timer, end]);
    await c.connect('start', timer);
    await c.connect(timer, end);
    const before = s.logind.pending();
    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the run going', () => evaluate(s.client, `${RUN_STATE} === 'running'`), { timeout: 20000 });
    await waitFor('the inhibit at the login manager', () => s.logind.pending() > before, { timeout: 20000 });
    await screenshot(s.client, 'e2e-hung-services-run-waiting.png');
    await assertExitWithinCloseFlush(s, () => s.logind.pending() > before, 'the inhibit was still waiting');
  });
});

// The page's own command bridge; answers {kind, body}.
const pageCall = (client, command, args = {}) =>
  evaluate(client, `window.__pageCall(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
const answerJson = (a) => JSON.parse(a.kind === 'bytes' ? Buffer.from(a.body, 'base64').toString('utf8') : a.body);

describe('a start while the Secret Service hangs, with a Wi-Fi network selected', () => {
  const s = {};
  // Well short of the shortest wait on the hung store (its 5 s health check): what is caught is a
  // read waiting on the store, not a slow machine.
  const READ_LIMIT_MS = 3000;
  before(async () => {
    // A first session selects the network while the store still answers, then ends.
    await startHung(s, 'hung-services-start');
    await installPageCall(s.client);
    const selected = await pageCall(s.client, 'select_network_with_password', { ssid: 'Venue WiFi', password: 'venue-pass' });
    assert.equal(selected.kind, 'json', selected.body);
    await s.client.close().catch(() => {});
    s.run.proc.kill('SIGTERM');
    assert.notEqual((await exitWithin(s.run, 20000)).code, 'still running');
    s.secrets.hang();
  });
  after(() => stopHung(s));

  test('the sign-in, the settings read and the first load answer without waiting on the store, ten times, and the close ends at once', async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.secrets.address,
        DBUS_SYSTEM_BUS_ADDRESS: s.logind.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    // Ten sign-ins, each from the saved accounts through "Use another account" and left by
    // "Switch account"; the account's saving waits on the store behind them.
    const signIns = [];
    for (let i = 0; i < 10; i++) {
      if (i > 0) {
        await openProfileMenu(s.client);
        await chooseMenuItem(s.client, 'Switch account');
        await confirmDialog(s.client);
      }
      await waitScreen(s.client, 'accounts');
      await evaluate(s.client, clickButton('Use another account'));
      await waitScreen(s.client, 'login');
      const asked = Date.now();
      await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
      await waitSignedIn(s.client, READ_LIMIT_MS + 5000);
      signIns.push(Date.now() - asked);
      assert.ok(signIns.at(-1) < READ_LIMIT_MS, `the sign-ins took ${signIns.join(', ')} ms`);
    }
    const signIn = signIns.join(', ');

    await installPageCall(s.client);
    const took = [];
    for (let i = 0; i < 10; i++) {
      for (const command of ['get_settings', 'window_load']) {
        const sent = Date.now();
        const answer = await pageCall(s.client, command);
        took.push(`${command} ${Date.now() - sent}`);
        assert.equal(answer.kind, 'bytes', answer.body);
        const read = answerJson(answer);
        assert.equal(read.preferences.selected_network, 'Venue WiFi');
        assert.ok(Date.now() - sent < READ_LIMIT_MS, took.join(', '));
      }
    }
    if (process.env.CORVANE_E2E_VERBOSE) console.log('sign-in', signIn, took.join(', '));
    assert.ok(s.secrets.pending() > 0, 'the Secret Service sits on a call');
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/preferences' }));
    await waitReady(s.client);
    await waitFor('the preferences page', () => evaluate(s.client, `!!${PAGE}`), { timeout: 20000 });
    await installPageCall(s.client);
    await screenshot(s.client, 'e2e-hung-services-start-1280x800.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false });
    await screenshot(s.client, 'e2e-hung-services-start-1000x640.png');

    // Reads in flight when the session ends.
    await evaluate(s.client, `(['get_settings', 'window_load', 'get_settings'].forEach((c) => window.__pageCall(c, {})), true)`);
    const sent = Date.now();
    s.run.proc.kill('SIGTERM');
    const exit = await exitWithin(s.run, CLOSE_FLUSH_MS + 60000);
    assert.notEqual(exit.code, 'still running');
    const closing = Date.now() - sent;
    assert.ok(closing < 2000, `the close took ${closing} ms`);
  });
});

// The Secret Service hangs from before the sign-in: the account's saving waits at it, the page
// says so in one line, and Log out neither waits for the saving nor loses the cloud sign-out.
describe('Log out while the Secret Service does not answer', () => {
  const s = {};
  const NOT_SAVED = 'Not saved on this computer yet: the credential store does not answer';
  const notice = () => evaluate(s.client, `document.body.innerText.includes(${JSON.stringify(NOT_SAVED)})`);
  const logouts = async () => (await s.peer.requests()).filter((r) => r.method === 'POST' && r.path === '/logout').length;

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('hung-keyring-logout');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.secrets = await startSlowService('secrets', 'org.freedesktop.secrets');
    s.logind = await startSlowService('login1', 'org.freedesktop.login1');
    s.logind.release();
    await openSignedIn(s, { sessionBus: s.secrets.address, systemBus: s.logind.address });
  });
  after(() => stopHung(s));

  test('the not-saved line shows, Log out answers at once and its sign-out is sent later', async () => {
    await waitFor('the not-saved line', notice, { timeout: 20000 });
    assert.ok(s.secrets.pending() > 0, 'the saving waits at the store');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await screenshot(s.client, 'e2e-keyring-unanswered-1280x800.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false });
    await screenshot(s.client, 'e2e-keyring-unanswered-1000x640.png');
    await s.client.Emulation.clearDeviceMetricsOverride();

    await s.peer.setListening(false);
    const before = await logouts();
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    // Far inside the store's own call bound: the saving is not waited for.
    await waitScreen(s.client, 'login', 5000);
    assert.ok(s.secrets.pending() > 0, 'signed out while the store still holds the saving');
    assert.equal(await notice(), false);

    // The queued sign-out goes out with the next sign-in, the store still silent.
    await s.peer.setListening(true);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await waitFor('the queued sign-out sent', async () => (await logouts()) > before, { timeout: 20000 });
  });

  test('the line goes once the saving falls back to the private file', async () => {
    await waitFor('the not-saved line', notice, { timeout: 20000 });
    const dir = path.join(s.home.data, 'Corvane Controller', 'auth', 'secrets');
    await waitFor('the saving in its private file', () => existsSync(dir) && readdirSync(dir).length > 0, { timeout: 60000 });
    await waitFor('the line gone', async () => !(await notice()), { timeout: 10000 });
  });
});
