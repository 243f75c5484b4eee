// A prop's switch-on while the console's data folder refuses writes (its disk, that of
// tests/peers/durable_fs.py, made read-only under the running console). A plug is switched on
// only once its switch-off is owed on disk, which a run's start writes for its plugs and each
// switch-on writes again if the start could not: read-only from before the start to the
// switch-on, the plug is not switched on at all, the page keeps a notice that says so and why,
// and the run goes on.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { evaluate, openNewExperience, screenshot, sleep, waitFor, within } from './harness.mjs';
import { startSimDevice } from './peers.mjs';
import { skipUnlessFuseMounts } from './durable_disk.mjs';
import { plugDiskSession } from './plug_disk_session.mjs';

await skipUnlessFuseMounts();

const CODE = '2468';
const KEYPAD = 'Keypad tablet';

describe("a prop's switch-on with the data folder read-only", () => {
  const s = plugDiskSession('plug-read-only-disk');
  const q = JSON.stringify;
  // What the toasts say, and the notices among them that stay until closed.
  const toasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`);
  const keptNotices = () => evaluate(s.client, `[...document.querySelectorAll('.toast')]
    .filter((t) => [...t.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Close'))
    .map((t) => t.querySelector('.toast-message')?.textContent.trim() ?? '')`);
  const shots = async (name) => {
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false }));
    await sleep(300);
    await screenshot(s.client, `e2e-plug-read-only-disk-${name}-1000x640.png`);
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }));
    await sleep(300);
    await screenshot(s.client, `e2e-plug-read-only-disk-${name}-1280x800.png`);
    await within(30000, 'metrics', s.client.Emulation.clearDeviceMetricsOverride());
    await sleep(300);
  };

  before(async () => {
    await s.prepare();
    // A keypad tablet on the network beside the plug; the test build pins its certificate.
    s.keypad = await startSimDevice('7AB1E7C3', s.home.base);
    s.env = { CORVANE_TEST_DEVICE_CERT_FILE: s.keypad.certFile };
    assert.equal(await s.keypad.announce(s.responder, { instance: 'Keypad Tablet', host: 'keypad-tablet.local.', initial: KEYPAD }), 'ok');
    await s.open();
    await s.connectDevice(KEYPAD, async () => (await s.keypad.connections()) > 0);

    // Start, a keypad on the tablet, then a Prop Activation that keeps the plug on, then a
    // ten-minute Timer before the end: the switch-on comes when the test types the code, and a
    // run that went on past the prop step is in its Timer.
    s.experienceName = await openNewExperience(s.client);
    const c = s.canvas;
    const end = await s.endStep();
    const canvas = await s.canvasCorner();
    await c.drag(await c.centreOf(`${c.node('start')} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 60 });
    await c.drag(await c.centreOf(`${c.node(end)} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 340 });
    s.pad = await s.place('Code Entry Puzzle', { x: canvas.x + 420, y: canvas.y + 60 });
    await s.choose('Device', KEYPAD);
    await s.fill('Code', CODE);
    const prop = await s.place('Prop Activation', { x: canvas.x + 420, y: canvas.y + 200 });
    await s.choose('Smart plug', s.plugName);
    const timer = await s.place('Timer', { x: canvas.x + 160, y: canvas.y + 200 });
    await s.fill('Duration (seconds)', '600');
    await c.connect('start', s.pad);
    await c.connect(s.pad, prop);
    await c.connect(prop, timer);
    await c.connect(timer, end);
  });

  after(() => s.close(() => s.keypad?.stop()));

  // Started by its button, `readOnly` from just before; resolves once the keypad waits for its
  // code on the tablet, with the screen the code is typed on.
  const startToKeypad = async (readOnly) => {
    await s.openExperience();
    const startedAt = Date.now();
    if (readOnly) s.disk.readOnly();
    await s.canvas.clickAt(await s.runButton('Start'));
    await waitFor('the running state', async () => {
      const said = await toasts();
      if (said.some((t) => /Select|refused|cannot|could not/i.test(t))) throw new Error(said.join(' | '));
      return (await s.runState()) === 'running';
    }, { timeout: 20000 });
    await waitFor('the keypad step running', () => evaluate(s.client, `!!document.querySelector(${q(s.canvas.node(s.pad))} + ' .wf-node-running')`), { timeout: 20000 });
    return waitFor('the keypad shown on the tablet', async () =>
      (await s.keypad.calls()).find((call) => call.method === 'DeviceService.change_screen' && call.at_ms >= startedAt)?.screen_id ?? null, { timeout: 20000 });
  };
  const stop = async () => {
    await s.canvas.clickAt(await s.runButton('Stop'));
    await waitFor('the run ended', async () => (await s.runState()) === 'idle', { timeout: 20000 });
  };
  // A case that failed half-way leaves no read-only disk and no run behind for the next one.
  afterEach(async () => {
    s.disk.writable();
    if ((await s.runState()) === 'running') await stop();
  });
  // The plugs the file of owed switch-offs on the disk lists (read-only, it can still be read).
  const owedOnDisk = () => {
    try {
      return JSON.parse(readFileSync(path.join(s.mount, 'Corvane Controller', 'shelly_owed_switch_offs.json'), 'utf8')).owed_switch_offs.map((o) => o.device_id);
    } catch (error) {
      if (error.code === 'ENOENT') return [];
      throw error;
    }
  };
  const notSwitchedOn = () => `Did not switch on '${s.plugName}': the console could not save that it must switch it off (`;

  test('read-only from before the start to the code: the start works, the plug is never asked to switch on, the page keeps a notice naming it and why, and the run goes on', async (t) => {
    const screen = await startToKeypad(true);
    assert.deepEqual(owedOnDisk(), [], "the start could not save the plug's switch-off");
    const typedAt = Date.now();
    await s.keypad.enterCode(CODE, screen);

    const askedOn = async () => (await s.plug.switched()).filter((r) => r.at_ms >= typedAt && r.params?.on === true);
    const notice = await waitFor('the kept notice', async () => {
      const on = await askedOn();
      if (on.length > 0) throw new Error(`the plug was asked to switch on: ${q(on)}`);
      return (await keptNotices()).find((n) => n.startsWith(notSwitchedOn()));
    }, { timeout: 20000 });
    assert.ok(notice.endsWith('). Its prop stays off.'), notice);
    assert.match(notice.slice(notSwitchedOn().length), /read-only file system/i, 'it says why');
    // On past the prop step: its Timer counts down.
    await waitFor('the Timer running', () => evaluate(s.client, `[...document.querySelectorAll('[data-testid=run-panel] [data-testid=run-timer]')].some((e) => e.title === 'Timer')`), { timeout: 20000 });
    assert.equal(await s.runState(), 'running');
    assert.deepEqual(await askedOn(), [], 'never asked to switch on');
    assert.equal(await s.plug.output(), false, 'the prop stays off');
    const asked = (await s.plug.switched()).filter((r) => r.at_ms >= typedAt);
    t.diagnostic(`the notice: ${notice}; the plug was asked ${q(asked.map((r) => r.params))}`);
    await shots('notice');

    // Closed by the operator, it goes.
    await evaluate(s.client, `[...document.querySelectorAll('.toast')].find((t) => t.querySelector('.toast-message')?.textContent.trim() === ${q(notice)})
      .querySelector('button[aria-label=Close]').click(), true`);
    await waitFor('the notice closed', async () => !(await keptNotices()).includes(notice));
    await stop();
    s.disk.writable();
  });

  // The switch-on goes out once the plug's switch-off is on disk: written by the start, or by
  // the switch-on itself when the start could not.
  const cases = [
    { name: 'read-only at the start, writes allowed again before the code', readOnlyAtStart: true },
    { name: 'writable at the start, read-only before the code', readOnlyAtStart: false }
  ];
  for (const { name, readOnlyAtStart } of cases) {
    test(`${name}: the plug is switched on at the code`, async () => {
      const screen = await startToKeypad(readOnlyAtStart);
      assert.deepEqual(owedOnDisk(), readOnlyAtStart ? [] : [s.plug.deviceId], 'owed on disk at the start');
      if (readOnlyAtStart) s.disk.writable();
      else s.disk.readOnly();
      const typedAt = Date.now();
      await s.keypad.enterCode(CODE, screen);
      await waitFor('the plug switched on', async () =>
        (await s.plug.switched()).some((r) => r.at_ms >= typedAt && r.params?.on === true) && (await s.plug.output()) === true, { timeout: 20000 });
      assert.deepEqual(owedOnDisk(), [s.plug.deviceId], 'owed on disk while it is on');
      assert.ok(!(await keptNotices()).some((n) => n.startsWith(notSwitchedOn())), 'no notice of a switch-on not sent');
      await stop();
      await waitFor('the plug switched off at the end', async () => (await s.plug.output()) === false, { timeout: 20000 });
      s.disk.writable();
    });
  }
});
