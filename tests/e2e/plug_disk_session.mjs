// The set-up the plug suites on the disk of tests/peers/durable_fs.py share: the console's
// signed-in test build with its data folder on that disk, the cloud peer, a simulated Shelly
// plug announced over mDNS and connected from the devices page, and the editor's controls,
// found by their names.
import assert from 'node:assert/strict';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { clickButton, confirmDialog, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, startMdnsResponder, startSimPlug, waitSignedIn } from './peers.mjs';
import { diskFolders, mountDisk } from './durable_disk.mjs';

const NOT_SAVED = 'Not saved on this computer yet: the credential store does not answer';
const q = JSON.stringify;

// The session's state and helpers; `prepare` starts the peers, `open` the console on its disk,
// signed in, with the plug connected. `s.env` is added to the console's environment.
export function plugDiskSession(name) {
  const s = { env: {} };
  s.navigate = (page) => within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost/${page}` }));
  s.runState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
  // A device's card on the devices page, found by the name it is listed under.
  s.cardOf = (deviceName) => `[...document.querySelectorAll('[data-page=devices] .device-card')].find((c) => c.innerText.includes(${q(deviceName)}))`;
  s.plugCard = () => s.cardOf(s.plugName);
  s.runButton = (label) => waitFor(`the ${label} button`, () => evaluate(s.client, `(() => {
    const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${q(label)} && !x.disabled);
    if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), { timeout: 20000 });

  s.launch = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, { ...s.home, data: s.mount }, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer),
        ...s.env
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    s.canvas = canvasDriver(s.client);
  };
  s.mountDisk = async () => {
    s.disk = mountDisk(s.mount, s.state, [`corvane.pellatrope.tamberlo=${s.webview}`]);
    await s.disk.mounted;
  };
  // The experience, opened from the library by its name. (Start saves it first.)
  s.openExperience = async () => {
    await s.navigate('experiences');
    await waitFor('the experience in the library', () => evaluate(s.client, `(() => {
      const row = [...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.innerText.includes(${q(s.experienceName)}));
      const b = row && [...row.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Edit experience' && !x.disabled);
      if (!b) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('its editor, idle', async () => (await evaluate(s.client, `location.pathname === '/workflow'`)) && (await s.runState()) === 'idle', { timeout: 20000 });
  };
  // Connected from the devices page, by its card's Connect button; `linked` says the device
  // holds the link too.
  s.connectDevice = async (deviceName, linked) => {
    await s.navigate('devices');
    await waitFor(`Connect on ${deviceName}`, () => evaluate(s.client, clickButton('Connect', s.cardOf(deviceName))), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor(`${deviceName} connected`, async () => /Connected/.test(await evaluate(s.client, `${s.cardOf(deviceName)}?.innerText ?? ''`)) && (await linked()), { timeout: 20000 });
  };

  // The editor: a step placed from the palette by its label and dragged to `spot`; the control
  // of the selected step's field labelled `label`.
  s.place = async (label, spot) => {
    const before = await evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`);
    await s.canvas.clickAt(await waitFor(`${label} in the steps`, () => evaluate(s.client, `(() => {
      const b = [...document.querySelectorAll('nav[aria-label=Steps] button')].find((x) => x.textContent.trim() === ${q(label)});
      if (!b) return null; b.scrollIntoView({ block: 'nearest' }); const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`)));
    const id = await waitFor(`the new ${label} step`, () => evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1} && document.querySelector('.svelte-flow__node.selected')?.dataset.id`));
    await s.canvas.drag(await s.canvas.centreOf(`${s.canvas.node(id)} .wf-node-head`), spot);
    return id;
  };
  s.field = (label, control) => `[...document.querySelectorAll('.wf-panel label')].find((l) => l.querySelector('.wf-field-label')?.textContent.trim() === ${q(label)})?.querySelector(${q(control)})`;
  // The option shown as `option` chosen in the selected step's list labelled `label`.
  s.choose = (label, option) => waitFor(`"${option}" chosen as its ${label}`, () => evaluate(s.client, `(() => {
    const el = ${s.field(label, 'select')}; const o = el && [...el.options].find((x) => x.textContent.trim() === ${q(option)} && !x.disabled);
    if (!o) return false; el.focus(); el.value = o.value; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`), { timeout: 20000 });
  // `text` typed into the selected step's field labelled `label`, which then keeps it.
  s.fill = async (label, text) => {
    await waitFor(`the ${label} field`, () => evaluate(s.client, `(() => { const el = ${s.field(label, 'input')}; if (!el) return false; el.focus(); el.select(); return true; })()`));
    await s.client.Input.insertText({ text });
    await evaluate(s.client, `(${s.field(label, 'input')}).blur(), true`);
    await waitFor(`the ${label} taken`, () => evaluate(s.client, `${s.field(label, 'input')}?.value === ${q(text)}`));
  };
  // The canvas's top left corner, and the end step's id.
  s.canvasCorner = () => evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
  s.endStep = () => evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`);

  s.prepare = async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome(name);
    Object.assign(s, diskFolders(s.home));
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
    // The plug on the venue's network, announced over mDNS.
    s.responder = await startMdnsResponder();
    s.plug = await startSimPlug('3C6105C0FFEE');
    s.plugName = `Shelly Plug ${s.plug.deviceId}`;
    assert.equal(await s.responder.command(s.plug.announcement), 'ok');
  };
  s.open = async () => {
    await s.mountDisk();
    await s.launch();
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await waitFor('the account saved', () => evaluate(s.client, `!document.body.innerText.includes(${q(NOT_SAVED)})`));
    await s.connectDevice(s.plugName, async () => (await s.plug.connections()) > 0);
  };
  // `more` ends what the suite started beside the session, before the disk goes.
  s.close = async (more = async () => {}) => {
    if (s.run && s.run.proc.exitCode === null && s.run.proc.signalCode === null) s.run.proc.kill('SIGKILL');
    await s.run?.exited;
    await s.client?.close().catch(() => {});
    await more();
    s.disk?.writable();
    await s.disk?.cut().catch(() => {});
    await s.plug?.stop();
    await s.responder?.stop();
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  };
  return s;
}
