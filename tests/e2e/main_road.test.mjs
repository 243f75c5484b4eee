// The operator's main road through the real program, one story: start, sign in, create an
// experience, place and connect steps, leave the editor (saved), add one more step and close the
// window with it unsaved, start again, reopen the experience unchanged, sign out, close. Then the log is read and every file the
// program wrote is searched for the password and the tokens it used.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, openNewExperience, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import {
  chooseMenuItem,
  confirmDialog,
  filesHolding,
  launchSignedInBuild,
  logRecords,
  openProfileMenu,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  startKeyring,
  waitScreen,
  waitSignedIn
} from './peers.mjs';

describe('main road', () => {
  const s = {};
  const problems = [];

  const start = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    s.client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text)
    );
    await waitReady(s.client);
    s.canvas = canvasDriver(s.client);
  };

  // Closing the window is the operator's way out; the program ends with status 0.
  const close = async () => {
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const result = await Promise.race([
      s.run.exited,
      sleep(30000).then(() => ({ code: 'still running', signal: null, output: s.run.output() }))
    ]);
    await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);
    assert.equal(result.signal, null, result.output);
    assert.equal(result.code, 0, result.output);
  };

  const saveLabel = () => evaluate(s.client, `document.querySelector('[data-testid=experience-save-status]')?.textContent.trim() ?? null`);
  const graph = () =>
    evaluate(
      s.client,
      `({ types: [...document.querySelectorAll('.svelte-flow__node [data-step-type]')].map((e) => e.dataset.stepType).sort(),
          edges: document.querySelectorAll('.svelte-flow__edge').length })`
    );
  const experienceDirs = () => {
    const location = Buffer.from(operator.location_id).toString('base64url');
    const dir = path.join(s.home.data, 'Corvane Controller', 'locations', location, 'experiences');
    return readdirSync(dir, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => path.join(dir, e.name));
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('main-road');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    // The desktop session's credential store keeps the account's secrets.
    s.keyring = await startKeyring();
    await start();
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('signs in', async () => {
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await screenshot(s.client, 'e2e-main-road-signed-in.png');
  });

  test('creates an experience, places and connects steps', async () => {
    await openNewExperience(s.client);
    const c = s.canvas;
    const endId = await evaluate(
      s.client,
      `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`
    );
    const story = await c.place('story_screen');
    const timer = await c.place('timer');
    const canvas = await evaluate(
      s.client,
      `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`
    );
    // Two rows of two, read left to right: start, story, then timer, end.
    const slot = (i) => ({ x: canvas.x + (i % 2 ? canvas.w - 100 : 100), y: canvas.y + (i < 2 ? 110 : 260) });
    for (const [i, id] of [['start', 0], [story, 1], [timer, 2], [endId, 3]].map(([id, i]) => [i, id])) {
      await c.drag(await c.centreOf(`${c.node(id)} .wf-node-head`), slot(i));
    }
    await c.connect('start', story);
    await c.connect(story, timer);
    await c.connect(timer, endId);
    assert.equal(await c.edgeCount(), 3);
    // The saves are timed five minutes out; until then the edit waits.
    await waitFor('the unsaved label', async () => /Unsaved/.test((await saveLabel()) ?? ''));
    await screenshot(s.client, 'e2e-main-road-editor.png');
  });

  test('leaving the editor saves the experience to disk', async () => {
    s.saved = await graph();
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the saved experience on disk', () => {
      const dirs = experienceDirs();
      if (dirs.length !== 1) return false;
      const current = JSON.parse(readFileSync(path.join(dirs[0], 'current.json'), 'utf8'));
      return current.content.nodes.length === 4 && current.content.edges.length === 3;
    });
    await waitFor('the row of the experience', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`));
    await screenshot(s.client, 'e2e-main-road-experiences.png');
    await evaluate(s.client, `document.querySelector('[data-testid=experience-row-open]').click(), true`);
    await waitFor('the editor of the saved experience', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 4`));
    assert.deepEqual(await graph(), s.saved);
    await waitFor('the saved label', async () => /Saved/.test((await saveLabel()) ?? ''));
    await screenshot(s.client, 'e2e-main-road-saved.png');
  });

  test('a step added and left unsaved is kept when the window closes, and is there after a restart', async () => {
    await s.canvas.place('timer');
    await waitFor('the unsaved label', async () => /Unsaved/.test((await saveLabel()) ?? ''));
    s.saved = await graph();
    assert.equal(s.saved.types.length, 5);
    await close();
    await start();
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row of the experience', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`), { timeout: 20000 });
    await evaluate(s.client, `document.querySelector('[data-testid=experience-row-open]').click(), true`);
    await waitFor('the editor of the reopened experience', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 5`));
    assert.deepEqual(await graph(), s.saved);
    const toasts = await evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent)`);
    assert.ok(!toasts.some((t) => /could not be loaded/.test(t)), JSON.stringify(toasts));
    await screenshot(s.client, 'e2e-main-road-reopened.png');
  });

  test('a start is refused while the story has no device; without it the run starts and stops', async () => {
    const runState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
    const toasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`);
    assert.equal(await runState(), 'idle');
    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the refusal', async () => (await toasts()).includes("Select a device for the step 'Story Screen'."));
    assert.equal(await runState(), 'idle');
    await screenshot(s.client, 'e2e-main-road-start-refused.png');

    // The story goes; the start leads straight to the timer after it.
    const c = s.canvas;
    const story = await evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=story_screen]').closest('.svelte-flow__node').dataset.id`);
    const timer = await evaluate(
      s.client,
      `document.querySelector('.svelte-flow__edge[data-id^=${JSON.stringify(`xy-edge__${story}-`)}]').dataset.id.slice(${`xy-edge__${story}-`.length})`
    );
    await c.click(`${c.node(story)} .wf-node-head`);
    await waitFor('the story panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Story Screen'`));
    await c.click('.wf-panel-footer .wf-danger');
    await waitFor('the story gone', () => evaluate(s.client, `!document.querySelector(${JSON.stringify(c.node(story))})`));
    await c.connect('start', timer);
    // Long enough that the run is still going when it is stopped.
    await c.click(`${c.node(timer)} .wf-node-head`);
    await waitFor('the timer panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Timer'`));
    await c.typeInto('.wf-panel input[type=number]', '120');
    await waitFor('the toasts gone', async () => (await toasts()).length === 0, { timeout: 10000 });

    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the running state', async () => {
      const shown = await toasts();
      if (shown.length) throw new Error(shown.join(' | '));
      return (await runState()) === 'running';
    }, { timeout: 20000 });
    await waitFor('the timer step marked running', () => evaluate(s.client, `!!document.querySelector(${JSON.stringify(c.node(timer))} + ' .wf-node-running')`));
    await waitFor('its timer on the panel', () => evaluate(s.client, `!!document.querySelector('[data-testid=run-timer][data-step-id=${JSON.stringify(timer)}]')`));
    await screenshot(s.client, 'e2e-main-road-running.png');
    await evaluate(s.client, `document.querySelector('[data-testid=run-stop]').click(), true`);
    await waitFor('the idle state', async () => (await runState()) === 'idle', { timeout: 20000 });
    assert.equal(await evaluate(s.client, `document.querySelectorAll('.wf-node-running').length`), 0);
    const records = logRecords(path.join(s.home.data, 'Corvane Controller')).map((r) => r.kv?.event);
    for (const event of ['experience.started', 'experience.stop_requested']) assert.ok(records.includes(event), `${event} in the log`);
  });

  test("the accounts page lists the location's accounts", async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/accounts' }));
    const row = await waitFor(
      'the operator in the accounts table',
      () =>
        evaluate(
          s.client,
          `[...document.querySelectorAll('.accounts-table tbody tr')].map((r) => r.innerText).find((t) => t.includes(${JSON.stringify(operator.email)})) ?? null`
        ),
      { timeout: 20000 }
    );
    assert.match(row, /Owner/);
    await screenshot(s.client, 'e2e-main-road-accounts.png');
  });

  test('signs out', async () => {
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'accounts');
    await screenshot(s.client, 'e2e-main-road-signed-out.png');
  });

  test('closing the window ends the program with status 0', async () => {
    await close();
    assert.deepEqual(problems, []);
  });

  test('the log holds the run from start to shutdown and no secret is anywhere on disk', async () => {
    const dataDir = path.join(s.home.data, 'Corvane Controller');
    const records = logRecords(dataDir);
    const events = records.map((r) => r.kv?.event);
    assert.ok(records.length > 0, 'the log has records');
    for (const expected of ['logging.initialized', 'application.started', 'application.stopped']) {
      assert.ok(events.includes(expected), `${expected} in ${events.join(', ')}`);
    }
    assert.ok(
      records.some((r) => r.kv?.event === 'application.snapshot' && r.kv?.reason === 'shutdown'),
      'the shutdown snapshot'
    );
    assert.ok(records.some((r) => r.kv?.component === 'frontend'), "the page's own records");
    const secrets = [operator.password, ...(await s.peer.tokens())];
    assert.ok(secrets.length > 1, 'the service issued tokens');
    assert.deepEqual(filesHolding(s.home.base, secrets), []);
  });
});
