// A prop's plug switched on by a run, then the console killed or the power cut under it (on the
// disk of tests/peers/durable_fs.py) while the plug is on. The plug, a simulated Shelly plug that
// runs on through it all as the venue's hardware does, is owed its switch-off across the restart:
// once the restarted console reaches it, it is switched off at its first status report.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { evaluate, openNewExperience, screenshot, startXvfb, waitFor } from './harness.mjs';
import { waitSignedIn } from './peers.mjs';
import { skipUnlessFuseMounts } from './durable_disk.mjs';
import { plugDiskSession } from './plug_disk_session.mjs';

await skipUnlessFuseMounts();

describe('a plug a run switched on is switched off after a kill or a power cut of the console', () => {
  const s = plugDiskSession('plug-power-cut');
  const { launch, openExperience, runState, runButton } = s;
  const mount = s.mountDisk;

  before(async () => {
    await s.prepare();
    await s.open();

    // An experience whose start leads to a Prop Activation that keeps the plug on, and to a
    // ten-minute Timer before its end, so that the run goes on while the plug is on.
    s.experienceName = await openNewExperience(s.client);
    const c = s.canvas;
    const end = await s.endStep();
    const canvas = await s.canvasCorner();
    await c.drag(await c.centreOf(`${c.node('start')} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 60 });
    await c.drag(await c.centreOf(`${c.node(end)} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 300 });
    const prop = await s.place('Prop Activation', { x: canvas.x + 420, y: canvas.y + 120 });
    await s.choose('Smart plug', s.plugName);
    const timer = await s.place('Timer', { x: canvas.x + 160, y: canvas.y + 180 });
    await s.fill('Duration (seconds)', '600');
    await c.connect('start', prop);
    await c.connect('start', timer);
    await c.connect(timer, end);
  });

  after(() => s.close());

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
