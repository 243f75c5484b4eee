// The real program ends soon after SIGTERM while the session's Secret Service and the login
// manager hang (tests/peers/slow_bus_service.py on private buses): a saved-network write waiting
// on the credential store, or a run start whose sleep prevention waits on the login manager,
// when the session ends; the exit waits out neither.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { evaluate, exitWithin, makeHome, openNewExperience, removeHome, screenshot, startXvfb, waitFor } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { clickButton, logRecords, openSignedIn, operator, startCloudPeer, startSlowService } from './peers.mjs';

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
