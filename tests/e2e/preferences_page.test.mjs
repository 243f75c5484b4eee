// The preferences page in the real program, signed in against the simulated cloud service, its
// Wi-Fi fed by NetworkManager as python3-dbusmock plays it on a private system bus: the
// switches, the picker with nearby and connected networks, the password dialog for a secured
// network, the add-network dialog and the manual list. Screenshots of each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { evaluate, makeHome, removeHome, screenshot, startXvfb, waitFor, waitUntilHolds } from './harness.mjs';
import { clickButton, openSignedIn, operator, startCloudPeer, startSlowService, startSystemBus } from './peers.mjs';

const PAGE = `document.querySelector('[data-page=preferences]')`;
const PYTHON = '/usr/bin/python3';

// A private bus with NetworkManager's stand-in: one Wi-Fi device that sees three networks and
// is connected to one of them; a scan ends with a LastScan change.
async function startNetworkManager() {
  const bus = await startSystemBus('nm');
  const env = bus.env;
  bus.mock('networkmanager');
  const setup = `
import dbus, time
bus = dbus.SystemBus()
for _ in range(200):
    if bus.name_has_owner('org.freedesktop.NetworkManager'): break
    time.sleep(0.05)
nm = dbus.Interface(bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager'), 'org.freedesktop.DBus.Mock')
dev = nm.AddWiFiDevice('wlan0', 'wlan0', 100)
d = bus.get_object('org.freedesktop.NetworkManager', dev)
W = 'org.freedesktop.NetworkManager.Device.Wireless'
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'LastScan', dbus.Int64(1))
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddMethod(W, 'RequestScan', 'a{sv}', '', "self.Set('%s', 'LastScan', dbus.Int64(self.Get('%s', 'LastScan') + 1))" % (W, W))
venue = nm.AddAccessPoint(dev, 'ap1', 'Venue', '00:11:22:33:44:01', 2, 2437, 5400, 80, 0x188)
nm.AddAccessPoint(dev, 'ap2', 'Cafe', '00:11:22:33:44:02', 2, 2437, 5400, 70, 0)
nm.AddAccessPoint(dev, 'ap3', 'Backstage', '00:11:22:33:44:03', 2, 2437, 5400, 60, 0x188)
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'ActiveAccessPoint', dbus.ObjectPath(venue))
`;
  const populated = spawnSync(PYTHON, ['-c', setup], { env, encoding: 'utf8', timeout: 30000 });
  if (populated.status !== 0) throw new Error(`NetworkManager stand-in: ${populated.stderr}`);
  return { address: bus.address, stop: bus.stop };
}

const pickerOptions = (client) =>
  evaluate(client, `[...${PAGE}.querySelectorAll('[data-testid=network-picker] option')].map((o) => o.value).filter(Boolean)`);
// The picker's value once no change is running (the page disables it meanwhile).
const pickerValue = (client) =>
  evaluate(client, `(() => { const s = ${PAGE}.querySelector('[data-testid=network-picker]'); return s.disabled ? null : s.value; })()`);
const pick = (client, ssid) =>
  evaluate(
    client,
    `(() => { const s = ${PAGE}.querySelector('[data-testid=network-picker]'); s.value = ${JSON.stringify(ssid)}; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`
  );
const dialogTitle = (client) =>
  evaluate(client, `[...document.querySelectorAll('[role=dialog]')].map((d) => d.querySelector('h2, [id^=app-dialog-title]')?.textContent.trim()).join('|')`);
const setInput = (client, selector, value) =>
  evaluate(
    client,
    `(() => { const i = document.querySelector(${JSON.stringify(selector)}); if (!i) return false; i.focus(); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`
  );

describe('preferences page', () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('preferences-page');
    s.nm = await startNetworkManager();
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    // A Secret Service that answers at once until a test makes it hang.
    s.secrets = await startSlowService('secrets', 'org.freedesktop.secrets');
    s.secrets.release();
    await openSignedIn(s, { sessionBus: s.secrets.address, systemBus: s.nm.address, route: '/preferences' });
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.secrets?.stop();
    s.nm?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('the picker offers the scanned networks and marks the connected one', async () => {
    await waitUntilHolds('the three scanned networks', async () => {
      assert.deepEqual(await pickerOptions(s.client), ['Backstage', 'Cafe', 'Venue']);
      assert.match(await evaluate(s.client, `${PAGE}.innerText`), /Network Selection/);
    }, { timeout: 30000 });
    await waitFor('the connected dot', () => evaluate(s.client, `!!${PAGE}.querySelector('.connected')`), { timeout: 10000 });
    await screenshot(s.client, 'e2e-preferences-page.png');
  });

  test('a switch saves the display preference', async () => {
    const state = () => evaluate(s.client, `${PAGE}.querySelector('[aria-label="Require device for steps"]').getAttribute('aria-checked')`);
    assert.equal(await state(), 'true');
    await evaluate(s.client, `${PAGE}.querySelector('[aria-label="Require device for steps"]').click()`);
    await waitUntilHolds('the switch off', async () => {
      assert.equal(await state(), 'false');
      assert.match(await evaluate(s.client, `${PAGE}.innerText`), /Disabled/);
    });
    await screenshot(s.client, 'e2e-preferences-switch-off.png');
  });

  test('an open network is selected at once, a secured one asks for its password', async () => {
    await pick(s.client, 'Cafe');
    await waitFor('Cafe selected', async () => (await pickerValue(s.client)) === 'Cafe');
    assert.match(await evaluate(s.client, `${PAGE}.querySelector('[data-testid=network-picker]').selectedOptions[0].textContent`), /Cafe/);
    assert.equal(await dialogTitle(s.client), '');

    await pick(s.client, 'Venue');
    await waitUntilHolds('the password dialog of Venue', async () => {
      assert.match(await dialogTitle(s.client), /Password Required/);
      assert.equal(await evaluate(s.client, `document.querySelector('#password-network')?.value`), 'Venue');
    });
    await setInput(s.client, '#network-password', 'venue-secret');
    await screenshot(s.client, 'e2e-preferences-password-dialog.png');
    await evaluate(s.client, clickButton('Save'));
    await waitFor('the dialog closed', async () => (await dialogTitle(s.client)) === '');
    await waitFor('Venue selected', async () => (await pickerValue(s.client)) === 'Venue');
    assert.doesNotMatch(await evaluate(s.client, `${PAGE}.innerText`), /Credential unavailable/);
  });

  test('a network added by hand is listed and can be removed', async () => {
    await evaluate(s.client, clickButton('Add network', PAGE));
    await waitFor('the add dialog', async () => (await dialogTitle(s.client)).includes('Add network'));
    await setInput(s.client, '#add-ssid', 'Hidden Office');
    await setInput(s.client, '#add-password', 'office-pass');
    await screenshot(s.client, 'e2e-preferences-add-dialog.png');
    await evaluate(
      s.client,
      `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
    );
    await waitFor('the manual row', () => evaluate(s.client, `!!${PAGE}.querySelector('[aria-label="Remove Hidden Office"]')`));
    assert.ok((await pickerOptions(s.client)).includes('Hidden Office'));
    await screenshot(s.client, 'e2e-preferences-manual-network.png');
  });

  // A display switch turned while a network write waits on a hung credential store stays as it
  // was turned once the write answers, on the page and in the file.
  test('a switch turned while a network is being added stays turned', async () => {
    const state = () => evaluate(s.client, `${PAGE}.querySelector('[aria-label="Require device for steps"]').getAttribute('aria-checked')`);
    const before = await state();
    s.secrets.hang();
    await evaluate(s.client, clickButton('Add network', PAGE));
    await waitFor('the add dialog', async () => (await dialogTitle(s.client)).includes('Add network'));
    await setInput(s.client, '#add-ssid', 'Stage Door');
    await setInput(s.client, '#add-password', 'stage-pass');
    await evaluate(
      s.client,
      `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
    );
    await waitFor('the add waiting on the credential store', () => s.secrets.pending() > 0, { timeout: 20000 });
    await evaluate(s.client, `${PAGE}.querySelector('[aria-label="Require device for steps"]').click()`);
    const turned = before === 'true' ? 'false' : 'true';
    await waitFor('the switch turned', async () => (await state()) === turned);
    s.secrets.release();
    await waitFor('the added network', () => evaluate(s.client, `!!${PAGE}.querySelector('[aria-label="Remove Stage Door"]')`), { timeout: 20000 });
    assert.equal(await state(), turned);
    const user = Buffer.from(operator.user_id).toString('base64url');
    const stored = JSON.parse(readFileSync(path.join(s.home.data, 'Corvane Controller', 'users', user, 'preferences.json'), 'utf8'));
    assert.equal(stored.preferences.require_device, turned === 'true');
    assert.ok(stored.preferences.manual_networks.includes('Stage Door'), JSON.stringify(stored));
    await screenshot(s.client, 'e2e-preferences-switch-during-add.png');
  });
});
