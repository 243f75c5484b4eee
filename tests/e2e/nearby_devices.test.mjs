// Nearby devices in the real program, signed in against the simulated cloud service, with BlueZ
// and NetworkManager as python3-dbusmock plays them on one private system bus: an end device
// and a Shelly plug advertise, the devices page shows their nearby cards, and Set Network puts
// each onto the selected network over BLE (the simulated peripherals check what arrives).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { clickButton, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, startRadioPeers, waitSignedIn, NEARBY_PLUG, NEARBY_TABLET } from './peers.mjs';

const PYTHON = '/usr/bin/python3';
const TABLET = NEARBY_TABLET;
const PLUG = NEARBY_PLUG;
const card = (id) => `document.querySelector('[data-card-kind=nearby][data-device-id="${id}"]')`;

const missing = spawnSync(PYTHON, ['-c', 'import dbusmock, cryptography'], { stdio: 'ignore' }).status !== 0;

const toasts = (client) => evaluate(client, `[...document.querySelectorAll('.toast-message')].map((t) => t.textContent.trim())`);
const buttonOf = (client, id) =>
  evaluate(client, `(() => { const b = [...(${card(id)}?.querySelectorAll('button') ?? [])].find((x) => /Set Network|Setting|Please wait/.test(x.textContent)); return b ? { text: b.textContent.trim(), disabled: b.disabled } : null; })()`);

describe('nearby devices', { skip: missing && 'python3-dbusmock or python3-cryptography is missing' }, () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('nearby-devices');
    s.bus = await startRadioPeers();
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
    await waitUntilHolds('the tablet named from its advertisement, and the plug', async () => {
      const tablet = await evaluate(s.client, `${card(TABLET)}?.innerText ?? ''`);
      assert.match(tablet, /Lobby tablet/);
      assert.match(tablet, /Nearby/);
      assert.match(await evaluate(s.client, `${card(PLUG)}?.innerText ?? ''`), /Shelly Plug/);
    });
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
