// The devices page in the real program, signed in against the simulated cloud service: remembered
// cards of a tablet and a plug from the location's remembered-device file, the plug's rename,
// Forget with its question, and live cards of devices announced over mDNS on the test's private
// loopback. Screenshots of each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, waitUntilHolds, within } from './harness.mjs';
import { clickButton, confirmDialog, filesUnder, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, startMdnsResponder, waitSignedIn } from './peers.mjs';

const PAGE = `document.querySelector('[data-page=devices]')`;
const cards = (client) =>
  evaluate(
    client,
    `[...document.querySelectorAll('[data-page=devices] .device-card')].map((c) => [c.dataset.cardKind, c.dataset.deviceId, c.querySelector('h2')?.textContent.trim() ?? null])`
  );

describe('devices page', () => {
  const s = {};
  const openPage = async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('devices-page');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // The scope activation wrote the location's remembered-device file; two devices go in.
    const file = await waitFor('the remembered-device file', () =>
      filesUnder(s.home.data).find(([p]) => p.endsWith('offline_devices.json'))?.[0] ?? false
    );
    const stored = JSON.parse(readFileSync(file, 'utf8'));
    stored.offline_devices = {
      '0A1B2C3D': { device_id: '0A1B2C3D', display_name: 'Lobby tablet', device_type: 'Tablet' },
      AABBCCDDEEFF: { device_id: 'AABBCCDDEEFF', display_name: 'ShellyPlugUSG4-aabbccddeeff', device_type: 'Shelly Plug' }
    };
    writeFileSync(file, JSON.stringify(stored));
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    s.responder?.stop();
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('remembered devices show as remembered cards in name order', async () => {
    await openPage();
    await waitUntilHolds('the two remembered cards', async () => {
      assert.deepEqual(await cards(s.client), [
        ['remembered', '0A1B2C3D', 'Lobby tablet'],
        ['remembered', 'AABBCCDDEEFF', 'Shelly Plug AABBCCDDEEFF']
      ]);
      const text = await evaluate(s.client, `${PAGE}.innerText`);
      assert.match(text, /Remembered/);
      assert.match(text, /Type: Tablet/);
      assert.match(text, /Ip: Unknown/);
    }, { timeout: 20000 });
    await screenshot(s.client, 'e2e-devices-remembered-cards.png');
  });

  test("a plug's display name is laid over its card, its stored name stays", async () => {
    await waitFor('the pencil', () => evaluate(s.client, `(() => { const b = document.querySelector('[data-device-id=AABBCCDDEEFF] .pencil'); b?.click(); return !!b; })()`));
    await waitFor('the name field', () =>
      evaluate(
        s.client,
        `(() => { const i = document.querySelector('[data-device-id=AABBCCDDEEFF] .name-input'); if (!i) return false;
           i.value = '  Fog machine '; i.dispatchEvent(new Event('input', { bubbles: true }));
           i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()`
      )
    );
    await waitFor('the new name', async () => (await cards(s.client)).some((c) => c[2] === 'Fog machine'), { timeout: 20000 });
    await screenshot(s.client, 'e2e-devices-plug-renamed.png');
    await waitFor('the name stored', () =>
      filesUnder(s.home.data).some(([p, bytes]) => p.endsWith('shelly_device_names.json') && bytes.includes('Fog machine'))
    );
    const remembered = filesUnder(s.home.data).find(([p]) => p.endsWith('offline_devices.json'));
    assert.ok(remembered[1].includes('ShellyPlugUSG4-aabbccddeeff'));
  });

  test('Forget asks first and then removes the card', async () => {
    await waitFor('Forget', () => evaluate(s.client, `(() => { const b = [...document.querySelectorAll('[data-device-id="0A1B2C3D"] button')].find((x) => x.textContent.trim() === 'Forget'); b?.click(); return !!b; })()`));
    await waitFor('the question', async () =>
      /Autoconnect will be disabled\./.test(await evaluate(s.client, `document.body.innerText`))
    );
    await screenshot(s.client, 'e2e-devices-forget-dialog.png');
    await confirmDialog(s.client);
    await waitUntilHolds('the plug\'s card left alone', async () =>
      assert.deepEqual((await cards(s.client)).map((c) => c[1]), ['AABBCCDDEEFF']), { timeout: 20000 });
    assert.equal(await evaluate(s.client, clickButton('Connect')), false);
  });

  test('devices announced on the network show as live cards', async () => {
    s.responder = await startMdnsResponder();
    const announce = (cmd) => s.responder.command({ op: 'register', addresses: ['127.0.0.1'], ...cmd });
    assert.equal(
      await announce({
        type: '_corvane-sync._tcp.local.',
        name: 'Vault box',
        host: 'vault-box.local.',
        port: 5999,
        txt: { name: 'Vault box', device_id: '0e0e0e0e', device_type: 'RaspberryPi5', version: '3' }
      }),
      'ok'
    );
    assert.equal(
      await announce({ type: '_shelly._tcp.local.', name: 'shellyplugusg4-aabbccddeeff', host: 'ShellyPlugUSG4-AABBCCDDEEFF.local.', port: 80, txt: { gen: '3' } }),
      'ok'
    );
    await waitUntilHolds('two live cards, the box named', async () => {
      const shown = await cards(s.client);
      assert.deepEqual(shown.map((c) => [c[0], c[1]]).sort(), [['live', '0E0E0E0E'], ['live', 'AABBCCDDEEFF']]);
      assert.ok(shown.some((c) => c[1] === '0E0E0E0E' && c[2] === 'Vault box'), JSON.stringify(shown));
      assert.match(await evaluate(s.client, `${PAGE}.innerText`), /127\.0\.0\.1/);
    }, { timeout: 30000 });
    await screenshot(s.client, 'e2e-devices-live-cards.png');
  });
});
