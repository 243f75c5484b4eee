// A prop's plug switched on by a run, then the console killed or the power cut under it (on the
// disk of tests/peers/durable_fs.py) while the plug is on. The plug, a simulated Shelly plug that
// runs on through it all as the venue's hardware does, is owed its switch-off across the restart:
// once the restarted console reaches it, it is switched off at its first status report.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, evaluate, freePort, makeHome, openNewExperience, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { clickButton, confirmDialog, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, startMdnsResponder, startSimPlug, waitSignedIn } from './peers.mjs';
import { diskFolders, mountDisk, skipUnlessFuseMounts } from './durable_disk.mjs';

await skipUnlessFuseMounts();

const NOT_SAVED = 'Not saved on this computer yet: the credential store does not answer';

describe('a plug a run switched on is switched off after a kill or a power cut of the console', () => {
  const s = {};
  const q = JSON.stringify;
  const navigate = (page) => within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost/${page}` }));
  const runState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
  // The plug's card on the devices page, found by the name it is listed under.
  const plugCard = () => `[...document.querySelectorAll('[data-page=devices] .device-card')].find((c) => c.innerText.includes(${q(s.plugName)}))`;
  const runButton = (name) => waitFor(`the ${name} button`, () => evaluate(s.client, `(() => {
    const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${q(name)} && !x.disabled);
    if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), { timeout: 20000 });

  const launch = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, { ...s.home, data: s.mount }, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    s.canvas = canvasDriver(s.client);
  };
  const mount = async () => {
    s.disk = mountDisk(s.mount, s.state, [`corvane.pellatrope.tamberlo=${s.webview}`]);
    await s.disk.mounted;
  };
  // The experience, opened from the library by its name. (Start saves it first.)
  const openExperience = async () => {
    await navigate('experiences');
    await waitFor('the experience in the library', () => evaluate(s.client, `(() => {
      const row = [...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.innerText.includes(${q(s.experienceName)}));
      const b = row && [...row.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Edit experience' && !x.disabled);
      if (!b) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('its editor, idle', async () => (await evaluate(s.client, `location.pathname === '/workflow'`)) && (await runState()) === 'idle', { timeout: 20000 });
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('plug-power-cut');
    Object.assign(s, diskFolders(s.home));
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
    // The plug on the venue's network, announced over mDNS.
    s.responder = await startMdnsResponder();
    s.plug = await startSimPlug('3C6105C0FFEE');
    s.plugName = `Shelly Plug ${s.plug.deviceId}`;
    assert.equal(await s.responder.command(s.plug.announcement), 'ok');

    await mount();
    await launch();
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await waitFor('the account saved', () => evaluate(s.client, `!document.body.innerText.includes(${q(NOT_SAVED)})`));

    // Connected from the devices page.
    await navigate('devices');
    await waitFor('Connect on the plug', () => evaluate(s.client, clickButton('Connect', plugCard())), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the plug connected', async () => /Connected/.test(await evaluate(s.client, `${plugCard()}?.innerText ?? ''`)) && (await s.plug.connections()) > 0, { timeout: 20000 });

    // An experience whose start leads to a Prop Activation that keeps the plug on, and to a
    // ten-minute Timer before its end, so that the run goes on while the plug is on.
    s.experienceName = await openNewExperience(s.client);
    const c = s.canvas;
    const end = await evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`);
    const canvas = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
    const place = async (label, spot) => {
      const before = await evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`);
      await c.clickAt(await waitFor(`${label} in the steps`, () => evaluate(s.client, `(() => {
        const b = [...document.querySelectorAll('nav[aria-label=Steps] button')].find((x) => x.textContent.trim() === ${q(label)});
        if (!b) return null; b.scrollIntoView({ block: 'nearest' }); const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`)));
      const id = await waitFor(`the new ${label} step`, () => evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1} && document.querySelector('.svelte-flow__node.selected')?.dataset.id`));
      await c.drag(await c.centreOf(`${c.node(id)} .wf-node-head`), spot);
      return id;
    };
    // The control of the selected step's field labelled `label`.
    const field = (label, control) => `[...document.querySelectorAll('.wf-panel label')].find((l) => l.querySelector('.wf-field-label')?.textContent.trim() === ${q(label)})?.querySelector(${q(control)})`;
    await c.drag(await c.centreOf(`${c.node('start')} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 60 });
    await c.drag(await c.centreOf(`${c.node(end)} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 300 });
    const prop = await place('Prop Activation', { x: canvas.x + 420, y: canvas.y + 120 });
    await waitFor(`"${s.plugName}" chosen as its smart plug`, () => evaluate(s.client, `(() => {
      const el = ${field('Smart plug', 'select')}; const o = el && [...el.options].find((x) => x.textContent.trim() === ${q(s.plugName)} && !x.disabled);
      if (!o) return false; el.focus(); el.value = o.value; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`), { timeout: 20000 });
    const timer = await place('Timer', { x: canvas.x + 160, y: canvas.y + 180 });
    await waitFor('the duration field', () => evaluate(s.client, `(() => { const el = ${field('Duration (seconds)', 'input')}; if (!el) return false; el.focus(); el.select(); return true; })()`));
    await s.client.Input.insertText({ text: '600' });
    await evaluate(s.client, `(${field('Duration (seconds)', 'input')}).blur(), true`);
    await waitFor('the duration taken', () => evaluate(s.client, `${field('Duration (seconds)', 'input')}?.value === '600'`));
    await c.connect('start', prop);
    await c.connect('start', timer);
    await c.connect(timer, end);
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null && s.run.proc.signalCode === null) s.run.proc.kill('SIGKILL');
    await s.run?.exited;
    await s.client?.close().catch(() => {});
    await s.disk?.cut().catch(() => {});
    await s.plug?.stop();
    await s.responder?.stop();
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  // kill: the console dies, the disk keeps what was written; cut: the power goes, the disk keeps
  // only what was durable.
  const cases = [
    { name: 'a kill of the console', cut: false },
    { name: 'a power cut', cut: true }
  ];
  for (const { name, cut } of cases) {
    test(`${name} while the plug is on: after the restart the plug is switched off at its first status report`, async (t) => {
      await openExperience();
      const startedAt = Date.now();
      await s.canvas.clickAt(await runButton('Start'));
      await waitFor('the running state', async () => {
        const said = await evaluate(s.client, `[...document.querySelectorAll('.toast-message, [data-testid=run-panel]')].map((e) => e.textContent.trim())`);
        if (said.some((t) => /Select|refused|cannot|could not/i.test(t))) throw new Error(said.join(' | '));
        return (await runState()) === 'running';
      }, { timeout: 20000 });
      await waitFor('the plug switched on', async () =>
        (await s.plug.switched()).some((r) => r.at_ms >= startedAt && r.params?.on === true) && (await s.plug.output()) === true, { timeout: 20000 });
      await screenshot(s.client, `e2e-plug-power-cut-${cut ? 'cut' : 'kill'}-on.png`);

      s.run.proc.kill('SIGKILL');
      assert.equal((await s.run.exited).signal, 'SIGKILL');
      await s.client.close().catch(() => {});
      if (cut) {
        await s.disk.cut();
        await mount();
      }
      // An X server whose client died mid-request has been seen to stop taking new clients.
      s.xvfb.stop();
      s.xvfb = await startXvfb();
      assert.equal(await s.plug.output(), true, 'the plug stayed on through it');

      const restartedAt = Date.now();
      await launch();
      await waitFor('the saved account, offered after the restart', () => evaluate(s.client, `(() => {
        const b = document.querySelector('[data-testid=saved-accounts] button:not([disabled])'); if (!b) return false; b.click(); return true; })()`), { timeout: 20000 });
      await waitSignedIn(s.client);
      // What the plug was asked since the restart: its switch-off, before a second status report.
      const since = async () => (await s.plug.requests()).filter((r) => r.at_ms >= restartedAt);
      const asked = await waitFor('the plug asked to switch off after the restart', async () => {
        const r = await since();
        return r.some((x) => x.method === 'Switch.Set' && x.params?.on === false) && r;
      }, { timeout: 30000, interval: 100 });
      const methods = asked.map((r) => r.method);
      const off = asked.findIndex((x) => x.method === 'Switch.Set');
      assert.deepEqual(asked[off].params, { id: 0, on: false }, `the first switch since the restart is the switch-off: ${JSON.stringify(methods)}`);
      const reports = methods.slice(0, off).filter((m) => m === 'Shelly.GetStatus').length;
      assert.ok(reports <= 1, `switched off by its first status report: ${JSON.stringify(methods)}`);
      await waitFor('the plug off', async () => (await s.plug.output()) === false, { timeout: 10000 });
      t.diagnostic(`switched off ${asked[off].at_ms - restartedAt} ms after the restart; asked ${JSON.stringify(methods.slice(0, off + 1))}`);
      await screenshot(s.client, `e2e-plug-power-cut-${cut ? 'cut' : 'kill'}-restarted.png`);
    });
  }
});
