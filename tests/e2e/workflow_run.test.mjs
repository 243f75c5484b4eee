// A run from the editor of the real program, signed in against the simulated cloud service,
// with a simulated tablet: start (the tablet locked), its story screen answered, a timer
// counting down, a jump, stop (the tablet released). Screenshots of each stage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, evaluate, freePort, installPageCall, makeHome, openNewExperience, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { randomUUID } from 'node:crypto';
import { mkdirSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  clickButton,
  confirmDialog,
  deviceEnv,
  launchSignedInBuild,
  logRecords,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  startKeyring,
  startSimDevice,
  storedAsHere,
  waitSignedIn
} from './peers.mjs';

const RUN_STATE = `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`;

describe('workflow run', () => {
  const s = {};
  const problems = [];
  const ids = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('workflow-run');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    s.tablet = await startSimDevice('7AB1E7A6', s.home.base);
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer),
        ...deviceEnv(s.tablet, 'Lobby tablet')
      })
    );
    s.client = await connectPage(port);
    s.client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text)
    );
    await waitReady(s.client);
    s.canvas = canvasDriver(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // A new experience made before the account's data is applied would be swept away by it.
    await waitFor('the account data applied', () =>
      logRecords(path.join(s.home.data, 'Corvane Controller')).some((r) => r.kv?.event === 'frontend.account_data_loaded')
    );
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    await Promise.race([s.client?.close().catch(() => {}), sleep(1000)]);
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    await s.tablet?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('the tablet is connected on the devices page', async () => {
    const card = `[data-page=devices] .device-card[data-device-id="${s.tablet.deviceId}"]`;
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitFor('Connect on the tablet', () => evaluate(s.client, clickButton('Connect', `document.querySelector(${JSON.stringify(card)})`)), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the card connected', () => evaluate(s.client, `/Connected/.test(document.querySelector(${JSON.stringify(card)})?.innerText ?? '')`), { timeout: 20000 });
  });

  test('an experience of a story on the tablet and two timers in a row', async () => {
    await openNewExperience(s.client);
    const c = s.canvas;
    ids.end = await evaluate(
      s.client,
      `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`
    );
    const canvas = await evaluate(
      s.client,
      `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`
    );
    // Down the canvas's left half: start, the story, the two timers, the end.
    const slot = (i) => ({ x: canvas.x + 140 + (i % 2) * 170, y: canvas.y + 50 + i * 95 });
    const moveTo = async (id, i) => c.drag(await c.centreOf(`${c.node(id)} .wf-node-head`), slot(i));
    await moveTo('start', 0);
    await moveTo(ids.end, 4);
    // Each new step is moved at once, before the next one lands where it was placed.
    ids.story = await c.place('story_screen');
    await c.choose('.wf-panel select[data-device-picker]', 'Lobby tablet');
    await moveTo(ids.story, 1);
    for (const [key, name, seconds, i] of [['first', 'Briefing', '90', 2], ['second', 'Vault countdown', '600', 3]]) {
      ids[key] = await c.place('timer');
      await c.typeInto('.wf-panel input.wf-input:not([type])', name);
      await c.typeInto('.wf-panel input[type=number]', seconds);
      await moveTo(ids[key], i);
    }
    await c.connect('start', ids.story);
    await c.connect(ids.story, ids.first);
    await c.connect(ids.first, ids.second);
    await c.connect(ids.second, ids.end);
    assert.equal(await c.edgeCount(), 4);
    assert.equal(await evaluate(s.client, RUN_STATE), 'idle');
  });

  test('Start locks the tablet and shows the story there; once answered, the timer counts down', async () => {
    await installTransportHold(s.client);
    // The start's call is held at the page's side of the channel, so that the preparing stage
    // stays on screen long enough to be seen.
    await evaluate(s.client, `(window.__hold.outgoing = 'start_workflow', true)`);
    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the held start', () => evaluate(s.client, `window.__hold.out.length === 1`), { timeout: 20000 });
    await waitUntilHolds('the preparing stage', async () => {
      assert.equal(await evaluate(s.client, RUN_STATE), 'preparing');
      assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=run-stage]')?.textContent.trim()`), 'Starting');
    });
    // The tablet was locked before the start was asked for.
    const locks = (await s.tablet.calls()).filter((call) => call.method === 'DeviceService.start_experience');
    assert.equal(locks.length, 1);
    s.experienceId = locks[0].experience_id;
    await screenshot(s.client, 'e2e-run-preparing.png');
    await evaluate(s.client, `(window.__hold.release(), true)`);

    await waitFor('the running state', () => evaluate(s.client, `${RUN_STATE} === 'running'`), { timeout: 20000 });
    await waitFor('the story shown on the tablet', async () => (await s.tablet.calls()).some((call) => call.method === 'DeviceService.change_screen'), { timeout: 20000 });
    await waitFor('the story marked running', () =>
      evaluate(s.client, `!!document.querySelector(${JSON.stringify(s.canvas.node(ids.story))} + ' .wf-node-running')`)
    );
    await screenshot(s.client, 'e2e-run-story.png');
    await s.tablet.completeScreen();
    await waitFor('the first timer marked running', () =>
      evaluate(s.client, `!!document.querySelector(${JSON.stringify(s.canvas.node(ids.first))} + ' .wf-node-running')`)
    );
    const left = await waitFor('the timer on the panel at 1:2x or 1:3x', async () => {
      const shown = await evaluate(s.client, `document.querySelector('[data-testid=run-timer][data-step-id=${JSON.stringify(ids.first)}] [data-testid=run-timer-left]')?.textContent.trim() ?? ''`);
      return /^1:[23]\d$/.test(shown) && shown;
    });
    // It counts down.
    await waitFor('the timer a second later', async () =>
      (await evaluate(s.client, `document.querySelector('[data-testid=run-timer-left]')?.textContent.trim()`)) !== left
    );
    await screenshot(s.client, 'e2e-run-running.png');
  });

  test('a jump asks first, then the second timer runs', async () => {
    await evaluate(
      s.client,
      `(() => { const s = document.querySelector('[data-testid=run-jump]'); s.value = ${JSON.stringify(ids.second)};
        s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`
    );
    await waitFor('the jump question', async () => /Jump to this step\?/.test(await evaluate(s.client, `document.body.innerText`)));
    await sleep(300);
    await screenshot(s.client, 'e2e-run-jump-question.png');
    await confirmDialog(s.client);
    await waitFor('the second timer marked running', () =>
      evaluate(
        s.client,
        `!!document.querySelector(${JSON.stringify(s.canvas.node(ids.second))} + ' .wf-node-running') &&
         !document.querySelector(${JSON.stringify(s.canvas.node(ids.first))} + ' .wf-node-running')`
      )
    );
    await waitUntilHolds('the second timer alone on the panel', async () => {
      assert.match(
        await evaluate(s.client, `document.querySelector('[data-testid=run-timer][data-step-id=${JSON.stringify(ids.second)}] [data-testid=run-timer-left]')?.textContent.trim() ?? ''`),
        /^(9|10):\d\d$/
      );
      assert.equal(await evaluate(s.client, `document.querySelectorAll('[data-testid=run-timer]').length`), 1);
    });
    await screenshot(s.client, 'e2e-run-jumped.png');
  });

  test('Stop shows the run stopping, then the editor is idle again', async () => {
    // What the back end says after granting the stop is held, so that the stopping stage
    // stays on screen; then it goes on in order.
    await evaluate(s.client, `(window.__hold.incomingAfterAnswerTo = 'stop_workflow', true)`);
    await evaluate(s.client, `document.querySelector('[data-testid=run-stop]').click(), true`);
    await waitFor('the stopping state', () => evaluate(s.client, `${RUN_STATE} === 'stopping'`), { timeout: 20000 });
    await screenshot(s.client, 'e2e-run-stopping.png');
    await evaluate(s.client, `(window.__hold.release(), true)`);
    await waitUntilHolds('the idle state, no step running', async () => {
      assert.equal(await evaluate(s.client, RUN_STATE), 'idle');
      assert.equal(await evaluate(s.client, `document.querySelectorAll('.wf-node-running, [data-testid=run-timer]').length`), 0);
    }, { timeout: 20000 });
    // The run's end gave the tablet its lock back.
    const releases = await waitFor('the tablet released', async () => {
      const seen = (await s.tablet.calls()).filter((call) => call.method === 'DeviceService.release_experience_lock');
      return seen.length > 0 && seen;
    }, { timeout: 20000 });
    assert.deepEqual(releases.map((call) => call.experience_id), [s.experienceId]);
    assert.ok(await evaluate(s.client, `!!document.querySelector('[data-testid=run-start]')`));
    await screenshot(s.client, 'e2e-run-stopped.png');
    assert.deepEqual(problems, []);
  });

  test('a video step whose file has gone since it was chosen says so under the field when the experience opens', async () => {
    const c = s.canvas;
    const video = path.join(s.home.base, 'gone.mp4');
    writeFileSync(video, Buffer.alloc(1024, 1));
    await openNewExperience(s.client);
    if (!(await evaluate(s.client, `!!document.querySelector('[data-testid=experience-sidebar]')`))) await c.click('[data-testid=experience-panel-toggle]');
    await c.typeInto('[data-testid=experience-name-input]', 'Missing media');
    const step = await c.place('video_playback');
    const field = '.wf-panel input[placeholder="No video chosen"]';
    await c.typeInto(field, video);
    // Found when chosen: no line.
    await waitFor('the path kept', () => evaluate(s.client, `document.querySelector(${JSON.stringify(field)})?.value === ${JSON.stringify(video)}`));
    await sleep(300);
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=media-missing]')?.textContent ?? null`), null);
    unlinkSync(video);

    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    const row = `[...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.querySelector('[data-testid=experience-row-name]')?.textContent.trim() === 'Missing media')`;
    await waitFor('the row', () => evaluate(s.client, `(() => { const r = ${row}; const b = r?.querySelector('[data-testid=experience-row-open]'); if (!b || b.disabled) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector(${JSON.stringify(c.node(step))})`));
    await c.click(`${c.node(step)} .wf-node-head`);
    await waitUntilHolds('the missing-file line', async () =>
      assert.equal(await evaluate(s.client, `document.querySelector('.wf-panel [data-testid=media-missing]')?.textContent.trim() ?? null`), `File not found: ${video}`)
    );
    await screenshot(s.client, 'e2e-run-media-missing.png');
  });

  test('an experience from the cloud whose story names no media file cannot start, and nothing reaches the tablet', async () => {
    const prefix = `/locations/${operator.location_id}/experiences`;
    const uploaded = await waitFor('the experience in the cloud', async () => {
      const posts = (await s.peer.requests()).filter((r) => r.method === 'POST' && r.path === `${prefix}/${s.experienceId}/revisions`);
      return posts.length ? JSON.parse(posts[posts.length - 1].body) : null;
    }, { timeout: 60000, interval: 500 });
    // Another console's version: the story's background is a picture's name on a link to a
    // file that is none.
    const media = path.join(s.home.base, 'media');
    mkdirSync(media, { recursive: true });
    const background = path.join(media, 'vault.png');
    symlinkSync('/etc/passwd', background);
    const content = {
      ...uploaded.content,
      name: 'Vault from afar',
      nodes: uploaded.content.nodes.map((n) =>
        n.type === 'story_screen' ? { ...n, data: { ...n.data, node_name: 'Vault door', background, background_kind: 'image' } } : n
      )
    };
    await installPageCall(s.client);
    const stored = await storedAsHere(s.client, content);
    const id = randomUUID();
    await s.peer.putExperienceRevision(operator.location_id, {
      ...uploaded,
      experience_id: id,
      revision_id: randomUUID(),
      lineage_id: randomUUID(),
      parent_revision_id: null,
      source_device_id: 'Controller-otherconsole',
      editor_user_id: 'user-grace',
      editor_name: 'Grace Hopper',
      kind: 'import',
      content: stored.content,
      content_hash: stored.hash
    });

    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('Refresh', () => evaluate(s.client, clickButton('Refresh')));
    await waitFor('the cloud row opened', () =>
      evaluate(s.client, `(() => {
        const row = [...document.querySelectorAll('[data-page=experiences] li')].find((r) => r.textContent.includes('Vault from afar'));
        const b = row && [...row.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Download and edit cloud experience');
        if (!b) return false;
        b.click();
        return true;
      })()`), { timeout: 30000 });
    await waitFor('the downloaded experience in the editor', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector('[data-testid=run-start]')`), { timeout: 30000 });
    const before = (await s.tablet.calls()).length;
    await evaluate(s.client, clickButton('Start'));
    const shown = await waitFor('the refusal', () =>
      evaluate(s.client, `[...document.querySelectorAll('.toast.error .toast-message')].map((t) => t.textContent).find((t) => t.includes('Vault door')) ?? null`), { timeout: 20000 });
    assert.equal(shown, `Cannot start experience: The step 'Vault door' cannot use its file. File not found: ${background}`);
    assert.equal(await evaluate(s.client, RUN_STATE), 'idle');
    await sleep(300); // the toast's fade-in
    await screenshot(s.client, 'e2e-run-refused-file-1000x640.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === 1280);
    await screenshot(s.client, 'e2e-run-refused-file-1280x800.png');
    await s.client.Emulation.clearDeviceMetricsOverride();
    const calls = (await s.tablet.calls()).slice(before).map((c) => c.method);
    assert.deepEqual(calls.filter((m) => /file|experience/i.test(m)), [], 'the tablet was asked nothing about the run');
    assert.deepEqual(problems, []);
  });
});

// Wraps the page's side of the shell channel: `outgoing` holds the calls naming a command,
// `incomingAfterAnswerTo` holds every message after the answer to a command's call; `release`
// sends and delivers what was held, in order, and holds nothing more.
async function installTransportHold(client) {
  await evaluate(
    client,
    `(() => {
      const t = qt.webChannelTransport;
      const send = t.send.bind(t);
      const deliver = t.onmessage;
      const hold = { outgoing: null, incomingAfterAnswerTo: null, out: [], in: [], calls: new Set(), holding: false };
      hold.release = () => {
        hold.outgoing = null; hold.incomingAfterAnswerTo = null; hold.holding = false;
        for (const m of hold.out.splice(0)) send(m);
        for (const m of hold.in.splice(0)) deliver.call(t, m);
      };
      t.send = (m) => {
        const text = String(m);
        if (hold.outgoing && text.includes(JSON.stringify(hold.outgoing))) { hold.out.push(m); return; }
        if (hold.incomingAfterAnswerTo && text.includes(JSON.stringify(hold.incomingAfterAnswerTo))) {
          try { hold.calls.add(JSON.parse(text).args[0]); } catch {}
        }
        send(m);
      };
      t.onmessage = (m) => {
        if (hold.holding) { hold.in.push(m); return; }
        deliver.call(t, m);
        try {
          const message = JSON.parse(typeof m === 'string' ? m : m.data);
          if (hold.incomingAfterAnswerTo && Array.isArray(message.args) && hold.calls.has(message.args[0])) hold.holding = true;
        } catch {}
      };
      window.__hold = hold;
      return typeof deliver === 'function';
    })()`
  ).then((ok) => assert.ok(ok, 'the channel transport delivers through onmessage'));
}
