// A start of the real program over a Wi-Fi network added and selected in an earlier session,
// its password in the session's Secret Service (tests/peers/slow_bus_service.py on a private
// bus): with the store answering, Preferences shows the network ready and the nearby tablet's
// Set Network is enabled at once; with the store hung at the start, the page names the store
// instead of calling the password missing, and shows the network ready once the store answers,
// with no action of the operator.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { connectPage, evaluate, exitWithin, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitUntilHolds, waitReady } from './harness.mjs';
import { clickButton, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startRadioPeers, startSlowService, waitScreen, waitSignedIn, NEARBY_TABLET } from './peers.mjs';

const missing = spawnSync('/usr/bin/python3', ['-c', 'import dbusmock, cryptography'], { stdio: 'ignore' }).status !== 0;

const PAGE = `document.querySelector('[data-page=preferences]')`;
const TABLET_CARD = `document.querySelector('[data-card-kind=nearby][data-device-id="${NEARBY_TABLET}"]')`;
const MISSING = 'Remove and add this manual network again.';
const STORE_SILENT = 'The credential store does not answer.';

// The preferences page's status lines (scan status and credential warning).
const statusLines = (client) =>
  evaluate(client, `[...(${PAGE}?.querySelectorAll('[role=status]') ?? [])].map((e) => e.textContent.trim())`);
const setNetwork = (client) =>
  evaluate(
    client,
    `(() => { const b = [...(${TABLET_CARD}?.querySelectorAll('button') ?? [])].find((x) => /Set Network|Setting|Please wait|Busy/.test(x.textContent)); return b ? { disabled: b.disabled, title: b.title } : null; })()`
  );
// Through the navigation bar: the page stays loaded, so only the console's own notice can
// change what it shows.
const byBar = (client, name, page) =>
  waitFor(`the ${name} page`, () =>
    evaluate(
      client,
      `(() => { if (document.querySelector('[data-page=${page}]')) return true; [...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === ${JSON.stringify(name)})?.click(); return false; })()`
    )
  );
const setInput = (client, selector, value) =>
  evaluate(
    client,
    `(() => { const i = document.querySelector(${JSON.stringify(selector)}); if (!i) return false; i.focus(); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`
  );
const pick = (client, ssid) =>
  evaluate(
    client,
    `(() => { const s = ${PAGE}.querySelector('[data-testid=network-picker]'); if (s.disabled) return false; s.value = ${JSON.stringify(ssid)}; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`
  );
const pickerValue = (client) =>
  evaluate(client, `(() => { const s = ${PAGE}?.querySelector('[data-testid=network-picker]'); return !s || s.disabled ? null : s.value; })()`);

// The page at the two window sizes the console is used at.
async function shots(client, name) {
  for (const [width, height] of [[1280, 800], [1000, 640]]) {
    await client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
    await screenshot(client, `e2e-network-credentials-${name}-${width}x${height}.png`);
  }
  await client.Emulation.clearDeviceMetricsOverride();
}

describe('a start over a selected Wi-Fi network', { skip: missing && 'python3-dbusmock or python3-cryptography is missing' }, () => {
  const s = {};

  // The program signed in again on a fresh start; answers when the page is signed in.
  async function start() {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.secrets.address,
        DBUS_SYSTEM_BUS_ADDRESS: s.radio.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    const screen = await waitFor('a sign-in screen', () =>
      evaluate(s.client, `document.querySelector('[data-testid=sign-in-screens]')?.dataset.screen ?? null`).then((v) => (v === 'accounts' || v === 'login') && v)
    );
    if (screen === 'accounts') {
      await evaluate(s.client, clickButton('Use another account'));
      await waitScreen(s.client, 'login');
    }
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  }

  async function end() {
    await s.client?.close().catch(() => {});
    s.run.proc.kill('SIGTERM');
    assert.notEqual((await exitWithin(s.run, 20000)).code, 'still running');
  }

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('network-credentials-start');
    s.radio = await startRadioPeers();
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.secrets = await startSlowService('secrets', 'org.freedesktop.secrets');
    s.secrets.release();
    // The earlier session: "Venue WiFi" added by hand with its password, then selected.
    await start();
    await byBar(s.client, 'Preferences', 'preferences');
    await evaluate(s.client, clickButton('Add network', PAGE));
    await waitFor('the add dialog', () => evaluate(s.client, `!!document.querySelector('#add-ssid')`));
    await setInput(s.client, '#add-ssid', 'Venue WiFi');
    await setInput(s.client, '#add-password', 'venue-pass');
    await evaluate(
      s.client,
      `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
    );
    await waitFor('the manual row', () => evaluate(s.client, `!!${PAGE}.querySelector('[aria-label="Remove Venue WiFi"]')`));
    await waitFor('Venue WiFi picked', () => pick(s.client, 'Venue WiFi'));
    await waitFor('Venue WiFi selected', async () => (await pickerValue(s.client)) === 'Venue WiFi');
    await end();
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.secrets?.stop();
    s.radio?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('with the store answering, the network is ready within 2 s and Set Network is enabled', async () => {
    await start();
    const signedIn = Date.now();
    await byBar(s.client, 'Preferences', 'preferences');
    await waitFor('Venue WiFi shown as selected', async () => (await pickerValue(s.client)) === 'Venue WiFi');
    // Ready: neither the check in progress nor a warning under the network, and it stays so.
    await waitFor('no credential line', async () => (await statusLines(s.client)).length === 0, { timeout: 2000 });
    assert.ok(Date.now() - signedIn < 2000, `ready after ${Date.now() - signedIn} ms`);
    for (let i = 0; i < 10; i++) {
      assert.deepEqual(await statusLines(s.client), []);
      await new Promise((r) => setTimeout(r, 100));
    }
    await shots(s.client, 'ready');
    await byBar(s.client, 'Devices', 'devices');
    await waitFor('the nearby tablet with Set Network enabled', async () => (await setNetwork(s.client))?.disabled === false, {
      timeout: 60000
    });
    await shots(s.client, 'ready-devices');
    await end();
  });

  test('with the store hung at the start, the page names the store, then shows ready once it answers', async () => {
    s.secrets.hang();
    await start();
    await byBar(s.client, 'Preferences', 'preferences');
    await waitFor('Venue WiFi shown as selected', async () => (await pickerValue(s.client)) === 'Venue WiFi');
    // Until the look-up has waited out the store, nothing is claimed; then the store is named.
    const silent = await waitFor(
      'the store named',
      async () => {
        const lines = await statusLines(s.client);
        assert.ok(!lines.some((l) => l.includes(MISSING)), lines.join(' | '));
        return lines.find((l) => l.startsWith(STORE_SILENT));
      },
      { timeout: 45000, interval: 200 }
    );
    assert.doesNotMatch(silent, /Remove and add/);
    await shots(s.client, 'store-silent');
    await byBar(s.client, 'Devices', 'devices');
    await waitUntilHolds('the nearby tablet, its Set Network held for the store', async () => {
      const button = await setNetwork(s.client);
      assert.ok(button, 'the nearby tablet');
      assert.equal(button.disabled, true);
      assert.match(button.title, /^Credential store not answering\./);
    }, { timeout: 60000 });

    // The store answers again: the console's own look-up brings the answer, no page action.
    s.secrets.release();
    await waitFor('Set Network enabled', async () => (await setNetwork(s.client))?.disabled === false, { timeout: 45000 });
    await shots(s.client, 'store-back-devices');
    await byBar(s.client, 'Preferences', 'preferences');
    assert.deepEqual(await statusLines(s.client), []);
    await shots(s.client, 'store-back');
  });
});
