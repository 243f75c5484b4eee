// Nearby devices in the real program, signed in against the simulated cloud service, with BlueZ
// and NetworkManager as python3-dbusmock plays them on one private system bus: an end device
// and a Shelly plug advertise, the devices page shows their nearby cards, and Set Network puts
// each onto the selected network over BLE (the simulated peripherals check what arrives).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { clickButton, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, startSystemBus, waitSignedIn } from './peers.mjs';

const PYTHON = '/usr/bin/python3';
const here = path.dirname(fileURLToPath(import.meta.url));
const TEMPLATE = path.join(here, '..', 'peers', 'bluez_peer_template.py');
const TABLET = 'A1B2C3D4E5F60718';
const PLUG = 'AABBCCDDEEFF';
const card = (id) => `document.querySelector('[data-card-kind=nearby][data-device-id="${id}"]')`;

const missing = spawnSync(PYTHON, ['-c', 'import dbusmock, cryptography'], { stdio: 'ignore' }).status !== 0;

// One private system bus with NetworkManager's stand-in (one open network, "Cafe") and
// BlueZ's, whose adapter hears a tablet and a plug advertising once a second.
async function startBus() {
  const bus = await startSystemBus('ble');
  const env = bus.env;
  bus.mock('networkmanager');
  bus.mock(TEMPLATE);
  const setup = `
import dbus, time
bus = dbus.SystemBus()
for name in ('org.freedesktop.NetworkManager', 'org.bluez'):
    for _ in range(200):
        if bus.name_has_owner(name): break
        time.sleep(0.05)
nm = dbus.Interface(bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager'), 'org.freedesktop.DBus.Mock')
dev = nm.AddWiFiDevice('wlan0', 'wlan0', 100)
d = bus.get_object('org.freedesktop.NetworkManager', dev)
W = 'org.freedesktop.NetworkManager.Device.Wireless'
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'LastScan', dbus.Int64(1))
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddMethod(W, 'RequestScan', 'a{sv}', '', "self.Set('%s', 'LastScan', dbus.Int64(self.Get('%s', 'LastScan') + 1))" % (W, W))
cafe = nm.AddAccessPoint(dev, 'ap1', 'Cafe', '00:11:22:33:44:01', 2, 2437, 5400, 80, 0)
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'ActiveAccessPoint', dbus.ObjectPath(cafe))
mock = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')
mock.AddAdapter('hci0', 'console')
tablet = mock.AddLeDevice('hci0', 'AA:BB:CC:DD:EE:01', '')
mock.AttachPeripheral(tablet, 'end_device', {})
plug = mock.AddLeDevice('hci0', 'AA:BB:CC:DD:EE:02', 'ShellyPlugUSG4-aabbccddeeff')
mock.AttachPeripheral(plug, 'shelly', {'mac': '${PLUG}'})
print(tablet, plug, flush=True)
tablet_data = dbus.Array([0x16, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x00], signature='y')
name = dbus.Array(b'Lobby tablet', signature='y')
while True:
    mock.Advertise(tablet, {
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x4ED7): tablet_data}, signature='qv'),
        'ServiceData': dbus.Dictionary({'00004ed7-0000-1000-8000-00805f9b34fb': name}, signature='sv'),
        'RSSI': dbus.Int16(-52)})
    mock.Advertise(plug, {
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x0BA9): dbus.Array([1, 2, 3], signature='y')}, signature='qv'),
        'RSSI': dbus.Int16(-61)})
    time.sleep(1)
`;
  const advertiser = spawn(PYTHON, ['-c', setup], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  bus.adopt(advertiser);
  let errors = '';
  advertiser.stderr.on('data', (d) => (errors += d));
  const [tablet, plug] = await new Promise((resolve, reject) => {
    let text = '';
    advertiser.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim().split(' '));
    });
    advertiser.on('exit', (code) => reject(new Error(`BlueZ stand-in (${code}): ${errors}`)));
  });
  // What a simulated peripheral was given.
  const state = (device) => {
    const r = spawnSync(
      PYTHON,
      ['-c', `import dbus, json; m = dbus.Interface(dbus.SystemBus().get_object('org.bluez', '/'), 'org.bluez.Mock'); print(json.dumps({str(k): str(v) for k, v in m.PeripheralState('${device}').items()}))`],
      { env, encoding: 'utf8', timeout: 20000 }
    );
    if (r.status !== 0) throw new Error(r.stderr);
    return JSON.parse(r.stdout);
  };
  return { address: bus.address, tablet: () => state(tablet), plug: () => state(plug), stop: bus.stop };
}

const toasts = (client) => evaluate(client, `[...document.querySelectorAll('.toast-message')].map((t) => t.textContent.trim())`);
const buttonOf = (client, id) =>
  evaluate(client, `(() => { const b = [...(${card(id)}?.querySelectorAll('button') ?? [])].find((x) => /Set Network|Setting|Please wait/.test(x.textContent)); return b ? { text: b.textContent.trim(), disabled: b.disabled } : null; })()`);

describe('nearby devices', { skip: missing && 'python3-dbusmock or python3-cryptography is missing' }, () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('nearby-devices');
    s.bus = await startBus();
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        DBUS_SYSTEM_BUS_ADDRESS: s.bus.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // The open network becomes the one to hand out.
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/preferences' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
    const picker = `document.querySelector('[data-page=preferences] [data-testid=network-picker]')`;
    await waitFor('Cafe offered', () => evaluate(s.client, `[...(${picker}?.options ?? [])].some((o) => o.value === 'Cafe')`), { timeout: 30000 });
    await evaluate(s.client, `(() => { const p = ${picker}; p.value = 'Cafe'; p.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await waitFor('Cafe selected', () => evaluate(s.client, `!${picker}.disabled && ${picker}.value === 'Cafe'`));
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.bus?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('the advertising tablet and plug appear as nearby cards', async () => {
    await waitFor('both nearby cards', () => evaluate(s.client, `!!${card(TABLET)} && !!${card(PLUG)}`), { timeout: 60000 });
    await waitFor('the tablet named from its advertisement', async () =>
      /Lobby tablet/.test(await evaluate(s.client, `${card(TABLET)}.innerText`))
    );
    assert.match(await evaluate(s.client, `${card(TABLET)}.innerText`), /Nearby/);
    assert.match(await evaluate(s.client, `${card(PLUG)}.innerText`), /Shelly Plug/);
    await waitFor('Set Network enabled', async () => (await buttonOf(s.client, TABLET))?.disabled === false);
    await screenshot(s.client, 'e2e-nearby-devices.png');
  });

  test('Set Network puts the end device onto the selected network over BLE', async () => {
    assert.equal(await evaluate(s.client, clickButton('Set Network', card(TABLET))), true);
    await waitFor('the success notice', async () => (await toasts(s.client)).some((t) => /Successfully set network for device 'Lobby tablet'/.test(t)), { timeout: 60000 });
    const given = s.bus.tablet();
    assert.equal(given.ssid, 'Cafe');
    assert.equal(given.password, '');
    assert.equal(given.failure, '');
    await waitFor('the cool-down label', async () => (await buttonOf(s.client, TABLET))?.text === 'Please wait…');
    await screenshot(s.client, 'e2e-nearby-tablet-provisioned.png');
  });

  test('Set Network puts the Shelly plug onto the selected network over its BLE RPC', async () => {
    await waitFor('the plug button free', async () => (await buttonOf(s.client, PLUG))?.disabled === false, { timeout: 30000 });
    assert.equal(await evaluate(s.client, clickButton('Set Network', card(PLUG))), true);
    await waitFor('the plug notice', async () => (await toasts(s.client)).some((t) => /Successfully set network for device/.test(t) && /Shelly|Plug/.test(t)), { timeout: 60000 });
    const given = s.bus.plug();
    assert.equal(given.methods, 'Shelly.GetDeviceInfo,BLE.GetConfig,WiFi.SetConfig');
    assert.equal(given.ssid, 'Cafe');
    assert.equal(given.password, '<null>');
    await screenshot(s.client, 'e2e-nearby-plug-provisioned.png');
  });
});
