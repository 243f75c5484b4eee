// The operator's main road through the real program, one story: start, sign in, create an
// experience, place and connect steps, leave the editor (saved), add one more step and close the
// window with it unsaved, start again, reopen the experience unchanged, run it, give a new story
// step a background image and see it in the editor, edit it while another console changes it in
// the cloud (the library's badge, the version review, the history), connect the tablet and make
// it a new room's display, open the preferences, see a tablet and a plug heard over Bluetooth,
// look at the accounts, sign out, close. Then the log is read and every file the program wrote is
// searched for the password and the tokens it used.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { cpSync, existsSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { connectPage, consoleWindowId, evaluate, freePort, makeHome, openNewExperience, platformFonts, programEnv, readJsonLines, removeHome, resizeWindow, screenGrab, screenshot, sleep, startXvfb, systemFamily, waitFor, waitReady, waitUntilHolds, windowInfo, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import {
  chooseMenuItem,
  clickButton,
  confirmDialog,
  deviceEnv,
  filesHolding,
  filesUnder,
  launchSignedInBuild,
  logRecords,
  openProfileMenu,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  startKeyring,
  startRadioPeers,
  startMdnsResponder,
  startSimDevice,
  startSimPlug,
  NEARBY_PLUG,
  NEARBY_TABLET,
  waitScreen,
  waitSignedIn
} from './peers.mjs';

// BlueZ and NetworkManager stand-ins need python3-dbusmock (and the end device's cryptography).
const noRadio = spawnSync('/usr/bin/python3', ['-c', 'import dbusmock, cryptography'], { stdio: 'ignore' }).status !== 0;

// A 160x90 PNG, red on the left and blue on the right.
function writePng(file) {
  const [w, h] = [160, 90];
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set(x < w / 2 ? [200, 40, 40] : [40, 40, 200], 1 + x * 3);
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header.set([8, 2], 8);
  const pixels = deflateSync(Buffer.concat(Array(h).fill(row)));
  writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]));
  return file;
}

describe('main road', () => {
  const s = {};
  const problems = [];

  const start = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...(s.radio ? { DBUS_SYSTEM_BUS_ADDRESS: s.radio.address } : {}),
        ...peerEnv(s.peer),
        ...deviceEnv(s.tablet, 'Vault tablet', undefined, s.box ? [s.box.listing('Vault box', 'RaspberryPi5')] : []),
        // The native file dialog answers with the paths this file lists; every call is recorded.
        CORVANE_TEST_SHELL_RECORD: path.join(s.home.base, 'shell-calls.jsonl'),
        CORVANE_TEST_OPEN_PATHS_FILE: path.join(s.home.base, 'open-paths.json')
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

  const navigate = (page) => within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost/${page}` }));
  // No transition is under way (endless ones, such as spinners, aside).
  const settled = `document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)`;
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
    // The room's display, found on the network.
    s.tablet = await startSimDevice('7AB1E7A5', s.home.base);
    // A sensor box with an RFID reader, on plain TCP as the boxes speak.
    s.box = await startSimDevice('0B0C5E45', s.home.base, { plain: true });
    // A tablet and a plug in radio range, and the venue's Wi-Fi, on the system bus.
    if (!noRadio) s.radio = await startRadioPeers();
    await start();
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    await s.tablet?.stop();
    await s.keypad?.stop();
    await s.plug?.stop();
    s.responder?.stop();
    await s.box?.stop();
    s.radio?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  // The window opens on the sign-in form, ready for the email; the loading screen's out-of-sight
  // copy of the form's controls has gone with it.
  test('the window opens on the sign-in form with the email field focused', async () => {
    const shown = await waitFor('the sign-in form', () =>
      evaluate(
        s.client,
        `(() => { const form = document.querySelector('[data-testid=sign-in-form]');
          return form && { focused: document.activeElement === form.querySelector('input[type=email]'),
            fields: document.querySelectorAll('input').length, visible: document.visibilityState }; })()`
      )
    );
    assert.deepEqual(shown, { focused: true, fields: 3, visible: 'visible' });
    // The focused field shows its ring, border and shadow in one colour, and does not animate.
    const ring = await evaluate(
      s.client,
      `(() => { const field = document.activeElement, style = getComputedStyle(field);
        return { border: style.borderTopColor, shadow: style.boxShadow.split(' 0px')[0], animating: field.getAnimations().length }; })()`
    );
    assert.deepEqual(ring, { border: ring.shadow, shadow: ring.shadow, animating: 0 });
    // Its font stack's Apple families stand for the system's sans-serif font: the text is drawn in it.
    const family = systemFamily('sans-serif');
    assert.deepEqual(await platformFonts(s.client, ['.signin-title', '.signin-field > span']), {
      '.signin-title': [family],
      '.signin-field > span': [family]
    });
  });

  // The program's log file of this start.
  const currentLog = () => {
    const logs = path.join(s.home.data, 'Corvane Controller', 'logs');
    return path.join(logs, readdirSync(logs).find((f) => f.endsWith('_current.log')));
  };

  // The back end's set-up ends before the page's first command: the page's own records come after it.
  test('the start: the logger first, the set-up next, then the page', async () => {
    const file = currentLog();
    const events = await waitFor('the page in the log', () => {
      const seen = readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).kv?.event);
      return seen.some((e) => String(e).startsWith('frontend.')) && seen;
    });
    assert.equal(events[0], 'logging.initialized');
    const started = events.indexOf('application.started');
    assert.ok(started > 0, 'the set-up ended');
    assert.ok(events.findIndex((e) => String(e).startsWith('frontend.')) > started, JSON.stringify(events));
  });

  // Made ready to show while the page loaded, the window is shown by the page's call with the
  // sign-in form already in it, at its size.
  test('the start: the window is shown with the sign-in form in it', async () => {
    const id = consoleWindowId(s.xvfb.display);
    assert.ok(id, 'the window is on the screen');
    const info = windowInfo(s.xvfb.display, id);
    assert.match(info, /Map State: IsViewable/);
    assert.deepEqual([info.match(/Width: (\d+)/)?.[1], info.match(/Height: (\d+)/)?.[1]], ['1000', '640']);
    const page = await evaluate(
      s.client,
      `({ visibility: document.visibilityState, form: !!document.querySelector('[data-testid=sign-in-form]') })`
    );
    assert.deepEqual(page, { visibility: 'visible', form: true });
  });

  // Where the only GL is a software rasterizer (as under Xvfb) the window draws in Qt's software
  // renderer, and the screen shows the page's own frame.
  test('the start: with a software GL only, the window draws in software and shows the page as it is', async () => {
    const file = currentLog();
    const chosen = readJsonLines(file).find((l) => l.kv?.event === 'shell.window_drawing')?.kv;
    assert.ok(chosen, 'the drawing is logged');
    assert.equal(chosen.drawing, 'software', JSON.stringify(chosen));
    assert.ok(chosen.gl_renderer === null || /llvmpipe|softpipe/i.test(chosen.gl_renderer), JSON.stringify(chosen));
    const id = consoleWindowId(s.xvfb.display);
    // The pixels of the window that differ from the page's own frame.
    const differing = async ([width, height]) => {
      const info = windowInfo(s.xvfb.display, id);
      const [x, y] = [/Absolute upper-left X: +(\d+)/, /Absolute upper-left Y: +(\d+)/].map((r) => info.match(r)[1]);
      const screen = await screenGrab(s.xvfb.display, `main-road-window-${width}x${height}.png`);
      const page = await screenshot(s.client, `main-road-window-page-${width}x${height}.png`);
      const shown = spawnSync('convert', [screen, '-crop', `${width}x${height}+${x}+${y}`, '+repage', screen]);
      assert.equal(shown.status, 0, String(shown.stderr));
      return Number(spawnSync('compare', ['-metric', 'AE', screen, page, 'null:'], { encoding: 'utf8' }).stderr);
    };
    // A caret may blink between the two; a stale or empty window differs everywhere.
    const showsThePage = (size) => waitFor(`the window showing the page at ${size.join('x')}`, async () => (await differing(size)) < 200, { timeout: 30000 });
    await showsThePage([1000, 640]);
    // Made larger and back, as an operator would, it draws each size anew.
    for (const size of [[1280, 800], [1000, 640]]) {
      resizeWindow(s.xvfb.display, id, ...size);
      await waitFor(`the page at ${size.join('x')}`, () => evaluate(s.client, `innerWidth === ${size[0]} && innerHeight === ${size[1]}`));
      await showsThePage(size);
    }
  });

  // The Secret Service's libraries are loaded when the first secret is kept, not at every start.
  const secretServiceLoaded = () =>
    readFileSync(`/proc/${s.run.proc.pid}/maps`, 'utf8')
      .split('\n')
      .some((line) => /corvane_secret_service\.so|libsecret-1\.so/.test(line));

  test('signs in', async () => {
    assert.equal(secretServiceLoaded(), false, 'the start loaded the Secret Service');
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // The sign-in answers before the session is kept: the keeping goes on in the background.
    await waitFor('staying signed in keeps the session in the Secret Service', secretServiceLoaded);
    await screenshot(s.client, 'e2e-main-road-signed-in.png');
  });

  // The bar and the Home page come with signing in; the sign-in form did not wait for them.
  test('signed in, the bar names every page and Home is shown', async () => {
    const shown = await waitFor('the bar and the Home page', () =>
      evaluate(
        s.client,
        `(() => { const nav = document.querySelector('nav[aria-label=Main]');
          return nav && document.querySelector('[data-page=rooms]') &&
            { items: [...nav.querySelectorAll('a')].map((a) => a.textContent.trim()), current: nav.querySelector('[aria-current=page]')?.textContent.trim() }; })()`
      )
    );
    assert.deepEqual(shown, { items: ['Home', 'Experiences', 'Devices', 'Preferences', 'Accounts'], current: 'Home' });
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
    // Opened the moment its row shows, which may be the cloud's listing before this console's
    // store is loaded: the store's copy opens.
    await waitFor('the row of the experience', () => evaluate(s.client, `(() => { const b = document.querySelector('[data-testid=experience-row] button[aria-label="Edit experience"], [data-testid=experience-row] button[aria-label="Download and edit cloud experience"]'); if (!b || b.disabled) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('the editor of the reopened experience', async () => {
      const failed = await evaluate(s.client, `document.querySelector('main')?.innerText.match(/Could not open[^\\n]*/)?.[0] ?? null`);
      if (failed) throw new Error(failed);
      return evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 5`);
    });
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

  test("a new story step's background image shows in the editor through the preview server", async () => {
    const c = s.canvas;
    const image = writePng(path.join(s.home.base, 'lobby.png'));
    const story = await c.place('story_screen');
    // Into the free corner where the first story stood.
    const corner = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.right - 100, y: r.top + 110 }; })()`);
    await c.drag(await c.centreOf(`${c.node(story)} .wf-node-head`), corner);
    const field = '.wf-panel input[placeholder="No background"]';
    await waitFor('the story panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Story Screen' && !!document.querySelector('${field}')`));
    await c.typeInto(field, image);
    const img = await waitFor('the background image', () =>
      evaluate(s.client, `(() => { const i = document.querySelector('.wf-panel img.wf-background'); return i && i.complete && i.naturalWidth > 0 ? [i.src, i.naturalWidth, i.naturalHeight] : false; })()`)
    );
    assert.match(img[0], /^http:\/\/127\.0\.0\.1:\d+\/preview\//);
    assert.deepEqual(img.slice(1), [160, 90]);
    await evaluate(s.client, `document.querySelector('.wf-panel img.wf-background').scrollIntoView({ block: 'center' }), true`);
    await waitFor('the panel settled', () => evaluate(s.client, settled));
    await screenshot(s.client, 'e2e-main-road-story-background.png');
  });

  // --- a picture's name on a link to some other file previews nothing (one block) ---
  test('a background that names a picture but leads to another file shows no preview', async () => {
    const c = s.canvas;
    const field = '.wf-panel input[placeholder="No background"]';
    const link = path.join(s.home.base, 'passwd.png');
    symlinkSync('/etc/passwd', link);
    await c.typeInto(field, link);
    await waitFor('the preview gone', () => evaluate(s.client, `!document.querySelector('.wf-panel img.wf-background')`));
    await screenshot(s.client, 'e2e-main-road-background-refused.png');
    await c.typeInto(field, path.join(s.home.base, 'lobby.png'));
    await waitFor('the picture again', () =>
      evaluate(s.client, `(() => { const i = document.querySelector('.wf-panel img.wf-background'); return !!i && i.complete && i.naturalWidth > 0; })()`)
    );
  });
  // --- end of the link block ---

  test('edited here while another console changed it: the library says so, the versions are reviewed, the history lists both', async () => {
    const prefix = `/locations/${operator.location_id}/experiences`;
    const click = (selector) => `(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el || el.disabled) return false; el.click(); return true; })()`;
    await navigate('experiences');
    await waitFor('the row of the experience', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`));
    const id = await evaluate(s.client, `document.querySelector('[data-testid=experience-row]').dataset.experienceId`);
    const row = `[data-testid=experience-row][data-experience-id="${id}"]`;
    const badge = () => evaluate(s.client, `document.querySelector('${row} [data-testid=experience-cloud-badge]')?.textContent.trim() ?? null`);
    // Everything saved here is in the cloud: the last upload is the head and the row has no badge.
    const uploaded = await waitFor(
      'the experience saved to the cloud',
      async () => {
        const uploads = (await s.peer.requests()).filter((r) => r.method === 'POST' && r.path === `${prefix}/${id}/revisions`);
        const last = uploads.length ? JSON.parse(uploads[uploads.length - 1].body) : null;
        const head = await s.peer.experienceHead(operator.location_id, id);
        return last && head?.current_revision_id === last.revision_id && (await badge()) === null && last;
      },
      { timeout: 60000, interval: 500 }
    );
    // Another console makes the same content current again, as its own revision.
    const theirs = randomUUID();
    await s.peer.putExperienceRevision(operator.location_id, {
      ...uploaded,
      revision_id: theirs,
      parent_revision_id: uploaded.revision_id,
      source_device_id: 'Controller-otherconsole',
      editor_user_id: 'user-grace',
      editor_name: 'Grace Hopper',
      kind: 'automatic'
    });
    // Meanwhile one more step here, saved by leaving the editor.
    await evaluate(s.client, click(`${row} [data-testid=experience-row-open]`));
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length > 0`));
    const steps = await evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`);
    await s.canvas.place('timer');
    await waitFor('the step placed', () => evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length === ${steps + 1}`));
    await navigate('experiences');
    await waitFor(
      'the badge that the versions differ',
      async () => {
        if ((await badge()) === 'Versions differ') return true;
        await evaluate(s.client, click('[data-testid=experiences-refresh]'));
        return false;
      },
      { timeout: 45000, interval: 1500 }
    );
    await screenshot(s.client, 'e2e-main-road-library.png');

    await evaluate(s.client, click(`${row} [data-testid=experience-row-open]`));
    await waitFor('Review versions', () => evaluate(s.client, click('[data-testid=review-versions]')), { timeout: 30000 });
    await waitFor('the review dialog', () => evaluate(s.client, `!!document.querySelector('[data-testid=version-review]')`));
    const sides = await evaluate(
      s.client,
      `[...document.querySelectorAll('[data-testid=version-review] section')].map((el) => el.textContent.replace(/\\s+/g, ' ').trim())`
    );
    assert.equal(sides.length, 2);
    assert.match(sides[0], new RegExp(`On this controller.*${steps + 1} steps`));
    assert.match(sides[1], new RegExp(`Current in cloud.*Grace Hopper.*${steps} steps`));
    await waitFor('the dialog faded in', () => evaluate(s.client, settled));
    await screenshot(s.client, 'e2e-main-road-version-review.png');
    // The operator keeps the work of this console, which becomes current in the cloud.
    await evaluate(s.client, click('[data-testid=review-continue-local]'));
    await waitFor('the dialog closed', () => evaluate(s.client, `!document.querySelector('[data-testid=version-review]')`), { timeout: 30000 });
    assert.equal(await evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`), steps + 1);
    await waitFor('this console\'s version current in the cloud', async () => {
      const head = await s.peer.experienceHead(operator.location_id, id);
      return head && head.current_revision_id !== theirs && head.current_revision_id !== uploaded.revision_id;
    }, { timeout: 30000, interval: 500 });

    await waitFor('History', () => evaluate(s.client, click('[data-testid=history-toggle]')), { timeout: 20000 });
    await waitFor(
      "the history with the other console's version",
      async () => /Grace Hopper/.test(await evaluate(s.client, `document.querySelector('[data-testid=history-panel]')?.innerText ?? ''`)),
      { timeout: 20000 }
    );
    await screenshot(s.client, 'e2e-main-road-history.png');
  });

  test('the tablet connected, a new room gets it as its display in Configure Room', async () => {
    const tablet = `[data-page=devices] .device-card[data-device-id="${s.tablet.deviceId}"]`;
    await navigate('devices');
    await waitFor('Connect on the tablet', () => evaluate(s.client, clickButton('Connect', `document.querySelector(${JSON.stringify(tablet)})`)), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the tablet link', async () => (await s.tablet.connections()) > 0, { timeout: 20000 });
    await waitFor('the card connected', () => evaluate(s.client, `/Connected/.test(document.querySelector(${JSON.stringify(tablet)})?.innerText ?? '')`), { timeout: 20000 });
    await screenshot(s.client, 'e2e-main-road-tablet-connected.png');

    await navigate('rooms');
    await waitFor('the rooms page', () => evaluate(s.client, `!!document.querySelector('[data-page=rooms] [data-action=new-room]')`));
    assert.ok(await evaluate(s.client, clickButton('+ New Room')));
    const room = await waitFor('the new room', () => evaluate(s.client, `document.querySelector('[data-page=rooms] .room-card')?.dataset.roomId ?? null`));
    await s.canvas.click(`[data-room-id=${JSON.stringify(room)}] [data-action=configure]`);
    await waitFor('the Configure Room popup', () => evaluate(s.client, `!!document.querySelector('[data-room-popup]')`));
    await evaluate(s.client, `(() => { const i = document.querySelector('#room-name-${room}'); i.value = 'Vault'; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
    const storedRoom = () => {
      const file = filesUnder(s.home.data).find(([p]) => p.endsWith('rooms.json'))?.[0];
      return file ? JSON.parse(readFileSync(file, 'utf8')).rooms[room] : null;
    };
    await waitFor('the room stored with its name', () => storedRoom()?.name === 'Vault', { timeout: 15000 });

    const picker = '[data-room-popup] select[data-device-picker]';
    const options = await waitFor('the tablet offered', async () => {
      const o = await evaluate(s.client, `[...document.querySelectorAll('${picker} option')].map((o) => [o.value, o.textContent.trim(), o.disabled])`);
      return o.some(([value, , disabled]) => value === s.tablet.deviceId && !disabled) && o;
    }, { timeout: 20000 });
    assert.deepEqual(options.map(([, label]) => label), ['No device', 'Vault tablet']);
    await evaluate(s.client, `(() => { const p = document.querySelector('${picker}'); p.value = ${JSON.stringify(s.tablet.deviceId)}; p.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await waitFor('the assignment sent to the tablet', async () =>
      (await s.tablet.calls()).some((c) => c.method === 'DeviceService.assign_room_display' && c.room_id === room), { timeout: 20000 });
    await waitFor('the tablet shown as the display', () => evaluate(s.client, `document.querySelector('${picker}')?.value === ${JSON.stringify(s.tablet.deviceId)}`));
    await screenshot(s.client, 'e2e-main-road-configure-room.png');
    await evaluate(s.client, `document.querySelector('[aria-label="Close room configuration"]').click(), true`);
    await waitFor('the popup closed', () => evaluate(s.client, `!document.querySelector('[data-room-popup]')`));
    assert.match(await evaluate(s.client, `document.querySelector('[data-room-id=${JSON.stringify(room)}]').innerText`), /Vault/);
    await screenshot(s.client, 'e2e-main-road-rooms.png');
  });

  // ---- A keypad tablet found over mDNS drops during a run and comes back by itself ----
  // A second tablet, announced by a responder of its own with records that never change, is
  // connected and remembered; in a run its process is killed and started again on the same
  // address. It presents the certificate the test build pins.
  const keypadCard = () => `[data-page=devices] .device-card[data-device-id="${s.keypad.deviceId}"]`;
  const keypadCardText = () => evaluate(s.client, `document.querySelector(${JSON.stringify(keypadCard())})?.innerText ?? ''`);
  const keypadToasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`);
  // The notices the page keeps until they are closed, and what the prop step's card says in words of its plug.
  const keptNotices = () => evaluate(s.client, `[...document.querySelectorAll('.toast')].filter((t) => [...t.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Close')).map((t) => t.textContent.trim())`);
  const propCard = `[...document.querySelectorAll('.svelte-flow__node')].find((n) => n.querySelector('[data-step-type=prop_activation]'))`;
  const propMarks = () => evaluate(s.client, `(() => { const n = ${propCard}; return n ? [...n.querySelectorAll('.wf-node-state')].filter((e) => e.getClientRects().length > 0).map((e) => e.textContent.trim()) : null; })()`);
  const keypadRunState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
  const keypadShots = async (name) => {
    await screenshot(s.client, `e2e-main-road-${name}-1000x640.png`);
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }));
    await sleep(300);
    await screenshot(s.client, `e2e-main-road-${name}-1280x800.png`);
    await within(30000, 'metrics', s.client.Emulation.clearDeviceMetricsOverride());
    await sleep(300);
  };
  // Through the experiences page, reached by loading it, or by `go` (the bar, without a reload).
  const openKeypadExperience = async (go = () => navigate('experiences')) => {
    await go();
    const open = `[data-testid=experience-row][data-experience-id="${s.keypadExperience}"] [data-testid=experience-row-open]`;
    await waitFor('the keypad experience in the library', () => evaluate(s.client, `(() => { const b = document.querySelector(${JSON.stringify(open)}); if (!b) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('its editor', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector('.svelte-flow__node [data-step-type=tablet_puzzle]')`), { timeout: 20000 });
  };

  test('a keypad tablet announced over mDNS is listed, connected and remembered', async () => {
    s.keypad = await startSimDevice('7AB1E7B0', s.home.base, { identity: s.tablet });
    s.responder = await startMdnsResponder();
    const announced = await s.keypad.announce(s.responder, { instance: 'Keypad Tablet', host: 'keypad-tablet.local.', initial: 'Keypad tablet' });
    assert.equal(announced, 'ok');
    s.keypadAnnounced = Date.now();
    await navigate('devices');
    await waitFor('Connect on the keypad tablet', () => evaluate(s.client, clickButton('Connect', `document.querySelector(${JSON.stringify(keypadCard())})`)), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the keypad tablet connected', async () => /Connected/.test(await keypadCardText()) && (await s.keypad.connections()) > 0, { timeout: 20000 });
    await waitFor('the toasts gone', async () => (await keypadToasts()).length === 0, { timeout: 10000 });
    await keypadShots('keypad-tablet');
  });

  test('the keypad tablet drops during a run and is connected again by itself; the right code ends the step and the run', async () => {
    const keypadName = await openNewExperience(s.client);
    const c = s.canvas;
    const end = await evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`);
    const canvas = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`);
    const slot = (i) => ({ x: canvas.x + 160, y: canvas.y + 60 + i * 120 });
    await c.drag(await c.centreOf(`${c.node('start')} .wf-node-head`), slot(0));
    await c.drag(await c.centreOf(`${c.node(end)} .wf-node-head`), slot(2));
    const pad = await c.place('tablet_puzzle');
    await c.choose(`.wf-panel select#step-device-${pad}`, 'Keypad tablet');
    await c.typeInto('.wf-panel [data-testid=keypad-code]', '4711');
    await c.drag(await c.centreOf(`${c.node(pad)} .wf-node-head`), slot(1));
    await c.connect('start', pad);
    await c.connect(pad, end);
    await waitFor('the toasts gone', async () => (await keypadToasts()).length === 0, { timeout: 10000 });
    await keypadShots('keypad-editor');

    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the running state', async () => {
      const shown = await keypadToasts();
      if (shown.some((t) => /Select|refused|cannot|could not/i.test(t))) throw new Error(shown.join(' | '));
      return (await keypadRunState()) === 'running';
    }, { timeout: 20000 });
    const screenId = await waitFor('the keypad shown on the tablet', async () =>
      (await s.keypad.calls()).find((call) => call.method === 'DeviceService.change_screen')?.screen_id ?? null, { timeout: 20000 });
    await waitFor('the keypad step marked running', () => evaluate(s.client, `!!document.querySelector(${JSON.stringify(c.node(pad))} + ' .wf-node-running')`));
    s.keypadExperience = (await s.keypad.calls()).find((call) => call.method === 'DeviceService.start_experience')?.experience_id;
    assert.ok(s.keypadExperience, 'the keypad tablet was locked for the run');

    // Longer announced than the presence window: a device that was resolved only once would
    // have left the list by now, and come back as a remembered card without an address.
    const quiet = 21000 - (Date.now() - s.keypadAnnounced);
    if (quiet > 0) await sleep(quiet);
    await navigate('devices');
    await waitFor('the keypad tablet connected', async () => /Connected/.test(await keypadCardText()), { timeout: 20000 });
    await s.keypad.kill();
    await waitFor('the keypad tablet no longer connected', async () => !/Connected/.test(await keypadCardText()), { timeout: 20000 });
    await s.keypad.restart();
    const back = Date.now();
    await waitFor('the keypad tablet connected again', async () => /Connected/.test(await keypadCardText()) && (await s.keypad.connections()) > 0, { timeout: 11000, interval: 100 });
    assert.ok(Date.now() - back <= 11000, `connected again after ${Date.now() - back} ms`);
    assert.match(await keypadCardText(), /Ip: 127\.0\.0\.1/);
    await screenshot(s.client, 'e2e-main-road-keypad-tablet-back.png');

    // Back in the run: by its own record the restarted tablet holds the run's lock again, before
    // any room is pushed to it and before the code is typed; its card shows the run.
    const relocked = await waitFor('the lock taken again', async () =>
      (await s.keypad.calls()).find((call) => call.method === 'DeviceService.start_experience' && call.experience_id === s.keypadExperience), { timeout: 20000 });
    await waitFor('the card showing the run', async () => (await keypadCardText()).includes(`Running Experience '${keypadName}'`), { timeout: 10000 });
    assert.ok(!(await s.keypad.calls()).some((call) => call.method === 'DeviceService.assign_room_display'), 'no room pushed during the run');
    await keypadShots('keypad-tablet-relocked');
    const typedAt = Date.now();
    assert.ok(relocked.at_ms <= typedAt, `locked at ${relocked.at_ms}, typed at ${typedAt}`);

    // The step still waits for the screen it showed before the drop, which is not sent again.
    await s.keypad.enterCode('4711', screenId);
    await waitFor('the run ended and the tablet released', async () =>
      (await s.keypad.calls()).some((call) => call.method === 'DeviceService.release_experience_lock'), { timeout: 20000 });
    assert.ok(!(await s.keypad.calls()).some((call) => call.method === 'DeviceService.change_screen'), 'the keypad screen was not sent again');
    const events = logRecords(path.join(s.home.data, 'Corvane Controller')).map((r) => r.kv);
    assert.ok(events.some((kv) => kv?.event === 'experience.trigger_matched' && JSON.stringify(kv).includes('keypad_code')), 'the code matched');
    await openKeypadExperience();
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
  });

  // ---- The keypad tablet renamed while its step is open keeps its new name everywhere; a step
  // without a device asks before its panel changes, and nothing behind the question acts ----
  const byBar = (name) => evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === ${JSON.stringify(name)}).click(), true`);
  const keypadAnswers = async () => Number((await s.responder.command({ op: 'answers', type: '_corvane-sync._tcp.local.', name: 'Keypad Tablet' })).split(' ')[1]);
  const renameKeypad = async (from, to) => {
    await byBar('Devices');
    await waitFor('the keypad card', () => evaluate(s.client, `/Connected/.test(document.querySelector(${JSON.stringify(keypadCard())})?.innerText ?? '')`), { timeout: 20000 });
    await s.canvas.click(`${keypadCard()} button[aria-label="Rename ${from}"]`);
    await s.canvas.typeKeys(to);
    await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    await waitFor('the tablet holding its new name', async () => (await s.keypad.name()) === to, { timeout: 20000 });
    const heard = await keypadAnswers();
    await waitFor('three answers of the tablet since', async () => (await keypadAnswers()) >= heard + 3, { timeout: 60000, interval: 500 });
  };
  const keypadStep = () => evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=tablet_puzzle]').closest('.svelte-flow__node').dataset.id`);
  const openByBar = () => openKeypadExperience(() => byBar('Experiences'));
  test('the keypad tablet renamed while its step is open is named so in the step, its card and Configure Room after three of its answers', async () => {
    await openKeypadExperience();
    const c = s.canvas;
    const pad = await keypadStep();
    await c.click(`${c.node(pad)} .wf-node-head`);
    await waitFor('its panel', async () => (await c.options(`.wf-panel select#step-device-${pad}`)).includes('Keypad tablet'));
    const pageLoads = await evaluate(s.client, `performance.timeOrigin`);
    await renameKeypad('Keypad tablet', 'Vault keypad');
    assert.match(await keypadCardText(), /Vault keypad/);
    await openByBar();
    await c.click(`${c.node(pad)} .wf-node-head`);
    await waitUntilHolds('the new name in the step list and on the step', async () => {
      const list = await c.options(`.wf-panel select#step-device-${pad}`);
      assert.ok(list.includes('Vault keypad') && !list.includes('Keypad tablet'), list.join(', '));
      assert.match(await evaluate(s.client, `document.querySelector(${JSON.stringify(c.node(pad))} + ' .wf-node-summary')?.textContent ?? ''`), /Vault keypad/);
    });
    await screenshot(s.client, 'e2e-main-road-renamed-keypad-step.png');
    await byBar('Home');
    const room = await waitFor('the room', () => evaluate(s.client, `document.querySelector('[data-page=rooms] .room-card')?.dataset.roomId ?? null`), { timeout: 20000 });
    await c.click(`[data-room-id=${JSON.stringify(room)}] [data-action=configure]`);
    await waitUntilHolds('the new name in the display list', async () => {
      const display = await c.options('[data-room-popup] select[data-device-picker]');
      assert.ok(display.includes('Vault keypad') && !display.includes('Keypad tablet'), display.join(', '));
    });
    await evaluate(s.client, `document.querySelector('[aria-label="Close room configuration"]').click(), true`);
    assert.equal(await evaluate(s.client, `performance.timeOrigin`), pageLoads, 'no reload');
    // Back to its old name, which the runs and notices below look for.
    await renameKeypad('Vault keypad', 'Keypad tablet');
  });

  test('a step without a device asks before its panel changes: No keeps it, Delete deletes nothing, Yes goes on', async () => {
    await openNewExperience(s.client);
    const c = s.canvas;
    const story = await c.place('story_screen');
    const steps = () => evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`);
    const panelOn = () => evaluate(s.client, `document.querySelector('.svelte-flow__node.selected')?.dataset.id === ${JSON.stringify(story)} && document.querySelector('.wf-panel-title')?.textContent === 'Story Screen'`);
    const question = () => evaluate(s.client, `/has no device selected/.test(document.querySelector('[role=dialog]')?.textContent ?? '')`);
    const answer = (text) => evaluate(s.client, `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)}).click(), true`);
    const before = await steps();
    // Home: the question comes first, with the step's panel still behind it.
    await byBar('Home');
    await waitFor('the question', question);
    assert.ok(await panelOn(), 'the panel stays on the step while asking');
    assert.equal(await evaluate(s.client, `location.pathname`), '/workflow');
    await screenshot(s.client, 'e2e-main-road-question-before-home.png');
    for (const key of [['Delete', 46], ['Backspace', 8]]) {
      await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: key[0], code: key[0], windowsVirtualKeyCode: key[1] });
      await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: key[0], code: key[0], windowsVirtualKeyCode: key[1] });
    }
    await sleep(300);
    assert.equal(await steps(), before, 'Delete while asking deletes nothing');
    await answer('No');
    await waitFor('the question answered', async () => !(await question()));
    assert.ok(await panelOn(), 'No leaves the step and its panel as they were');
    assert.equal(await evaluate(s.client, `location.pathname`), '/workflow');
    // The empty canvas asks the same way.
    const empty = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect();
      for (let y = r.top + 10; y < r.bottom; y += 20) for (let x = r.left + 10; x < r.right; x += 20)
        if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { x, y };
      return null; })()`);
    await c.clickAt(empty);
    await waitFor('the question', question);
    assert.ok(await panelOn(), 'the panel stays on the step while asking');
    await answer('No');
    await waitFor('the question answered', async () => !(await question()));
    assert.ok(await panelOn(), 'No leaves the step selected');
    // Yes goes on with what was clicked.
    await byBar('Home');
    await waitFor('the question', question);
    await answer('Yes');
    await waitFor('Home', () => evaluate(s.client, `location.pathname === '/rooms' && !!document.querySelector('[data-page=rooms]')`), { timeout: 15000 });
    // The answered question fades out, and none comes after it.
    const dialogShown = () => evaluate(s.client, `!!document.querySelector('[role=dialog]')`);
    await waitFor('the question gone', async () => !(await dialogShown()));
    await sleep(500);
    assert.equal(await dialogShown(), false, 'asked once');
    // Back in the keypad experience, where the runs below start.
    await openByBar();
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
  });
  // --- end of the renamed keypad and the device question ---

  test('Start clicked while the notices of a tablet coming back are shown starts the run', async () => {
    // Idle in the editor, the keypad tablet drops and comes back: its notices pile up below the
    // header, never over the Start button, and the operator clicks Start as soon as it is back.
    await s.keypad.kill();
    await s.keypad.restart();
    const start = await waitFor('the Start button', () => s.canvas.centreOf('[data-testid=run-start]'));
    const covered = `(() => { const r = document.querySelector('[data-testid=run-start]').getBoundingClientRect();
      return [...document.querySelectorAll('.toast')].some((t) => { const b = t.getBoundingClientRect();
        return /Keypad tablet' (re)?connected/.test(t.textContent) && b.left <= ${start.x} && b.right >= ${start.x} && b.top <= ${start.y} && b.bottom >= ${start.y}; }); })()`;
    const shown = `[...document.querySelectorAll('.toast')].some((t) => /Keypad tablet' (re)?connected/.test(t.textContent))`;
    await waitFor('the tablet back, its notice shown', async () => (await s.keypad.connections()) > 0 && (await evaluate(s.client, shown)), { timeout: 15000 });
    assert.equal(await evaluate(s.client, covered), false, 'no notice over Start');
    await screenshot(s.client, 'e2e-main-road-toast-over-start.png');
    // What the pointer lands on there is the button itself.
    assert.ok(await evaluate(s.client, `!!document.elementFromPoint(${start.x}, ${start.y})?.closest('[data-testid=run-start]')`));
    await s.canvas.clickAt(start);
    await waitFor('the running state', async () => (await keypadRunState()) === 'running', { timeout: 20000 });
    const screenId = await waitFor('the keypad shown on the tablet', async () =>
      (await s.keypad.calls()).find((call) => call.method === 'DeviceService.change_screen')?.screen_id ?? null, { timeout: 20000 });
    await s.keypad.enterCode('4711', screenId);
    await waitFor('the run ended', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
  });

  // ---- Every way a prop step's branch ends leaves its plug off and the run able to end ----
  // The controls as the operator finds them: by what they say or are named.
  const q = JSON.stringify;
  const named = (scope, name) => `[...document.querySelectorAll(${q(scope)})].find((e) => e.getAttribute('aria-label') === ${q(name)} || e.textContent.trim() === ${q(name)})`;
  const centreOf = (expr) => `(() => { const e = ${expr}; if (!e) return null; e.scrollIntoView({ block: 'nearest' }); const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null; })()`;
  const press = async (what, expr) => s.canvas.clickAt(await waitFor(what, () => evaluate(s.client, centreOf(expr)), { timeout: 20000 }));
  // A field of the step panel by its label.
  const panelField = (label) => `[...document.querySelectorAll('[aria-label="Step settings"] label')].find((l) => (l.querySelector('.wf-field-label') ?? l).textContent.trim() === ${q(label)})?.querySelector('select, input')`;
  const pick = (label, option) => waitFor(`"${option}" in ${label}`, () => evaluate(s.client, `(() => { const el = ${panelField(label)}; const o = el && [...el.options].find((x) => x.textContent.trim() === ${q(option)} && !x.disabled);
    if (!o) return false; el.focus(); el.value = o.value; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`), { timeout: 20000 });
  const fill = async (label, text) => {
    await press(`the field ${label}`, panelField(label));
    await evaluate(s.client, `(${panelField(label)}).select(), true`);
    await s.client.Input.insertText({ text });
    await evaluate(s.client, `(${panelField(label)}).blur(), true`);
    await sleep(100);
  };
  // A step card by the name of its kind, and its id, by which the canvas finds its handles.
  const cardOf = (label) => `[...document.querySelectorAll('.svelte-flow__node')].find((n) => n.querySelector('.wf-node-label')?.textContent.trim() === ${q(label)})`;
  const cardId = (label) => waitFor(`the ${label} card`, () => evaluate(s.client, `${cardOf(label)}?.dataset.id ?? null`));
  const cardWords = (label) => evaluate(s.client, `[...(${cardOf(label)}?.querySelectorAll('.wf-node-state') ?? [])].filter((e) => e.getClientRects().length > 0).map((e) => e.textContent.trim())`);
  const addStep = async (label) => {
    await press(`${label} in the palette`, named('[aria-label=Steps] button', label));
    return waitFor(`the new ${label} step`, () => evaluate(s.client, `document.querySelector('.svelte-flow__node.selected')?.querySelector('.wf-node-label')?.textContent.trim() === ${q(label)} && document.querySelector('.svelte-flow__node.selected').dataset.id`));
  };
  const runControl = (name) => named('.app-page-header button, .app-page-header select', name);
  // The passing toasts, not the notices kept until they are closed.
  const passingToasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast')].filter((t) => ![...t.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Close')).map((t) => t.textContent.trim())`);
  const runState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
  const jumpTo = (step) => waitFor(`"${step}" in Jump to…`, () => evaluate(s.client, `(() => { const el = ${named('.app-page-header select', 'Jump to step')}; const o = el && [...el.options].find((x) => x.textContent.trim().replace(/ \\(running\\)$/, '') === ${q(step)});
    if (!o) return false; el.focus(); el.value = o.value; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`), { timeout: 20000 })
    // The page asks before it jumps; Yes.
    .then(() => waitFor('the jump question', () => evaluate(s.client, `/Jump to this step\\?/.test(document.querySelector('[role=dialog]')?.textContent ?? '')`)))
    .then(() => press('Yes', named('[role=dialog] button', 'Yes')));
  // Where the kept notices and the run controls shown now lie; the notices over any of them.
  const noticesOverRunControls = () => evaluate(s.client, `(() => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, w: r.width, h: r.height }; };
    const controls = [...document.querySelectorAll('.app-page-header button, .app-page-header select')]
      .filter((e) => ['Start', 'Stop', 'Jump to step'].includes(e.getAttribute('aria-label') ?? e.textContent.trim()))
      .map((e) => ({ name: e.getAttribute('aria-label') ?? e.textContent.trim(), ...box(e) })).filter((b) => b.w > 0 && b.h > 0);
    const notices = [...document.querySelectorAll('.toast')].filter((t) => [...t.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Close')).map(box);
    const over = notices.flatMap((n) => controls.filter((c) => n.left < c.right && c.left < n.right && n.top < c.bottom && c.top < n.bottom).map((c) => c.name));
    return { controls: controls.map((c) => c.name), notices: notices.length, over };
  })()`);
  // At the window's own 1000x640 and at 1280x800: no kept notice over a run control shown.
  const clearAtBothSizes = async (name, expected, notices = 0) => {
    for (const [width, height] of [[1000, 640], [1280, 800]]) {
      if (width !== 1000) await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false }));
      await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === width);
      await waitFor('the page settled', () => evaluate(s.client, settled));
      // The notices are placed on the frame after the header changes; a loaded machine may draw
      // that frame late.
      await waitUntilHolds(`the run controls clear of kept notices at ${width}x${height}`, async () => {
        const seen = await noticesOverRunControls();
        assert.deepEqual(seen.controls.sort(), [...expected].sort(), `the run controls at ${width}x${height}`);
        assert.ok(seen.notices >= notices, `${notices} kept notices or more at ${width}x${height}: ${JSON.stringify(seen)}`);
        assert.deepEqual(seen.over, [], `kept notices over run controls at ${width}x${height}: ${JSON.stringify(seen)}`);
      }, { timeout: 10000 });
      await screenshot(s.client, `e2e-main-road-${name}-${width}x${height}.png`);
    }
    await within(30000, 'metrics', s.client.Emulation.clearDeviceMetricsOverride());
    await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === 1000);
  };

  test('stopped while its plug is on, the run has switched the plug off and released the tablet before the editor shows Idle', async (t) => {
    // A plug on the network, announced over mDNS and connected from the devices page.
    s.plug = await startSimPlug('3C6105C0FFEE');
    assert.equal(await s.responder.command(s.plug.announcement), 'ok');
    const plugName = `Shelly Plug ${s.plug.deviceId}`;
    const plugCard = `document.querySelector('[data-page=devices] .device-card[data-device-id="${s.plug.deviceId}"]')`;
    await navigate('devices');
    await waitFor('Connect on the plug', () => evaluate(s.client, clickButton('Connect', plugCard)), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the plug connected', async () => /Connected/.test(await evaluate(s.client, `${plugCard}?.innerText ?? ''`)) && (await s.plug.connections()) > 0, { timeout: 20000 });

    // Beside the keypad, the start also leads to a Prop Activation that keeps the plug on.
    await openKeypadExperience();
    const c = s.canvas;
    const plug = await c.place('prop_activation');
    await c.choose(`.wf-panel select#step-device-${plug}`, plugName);
    const spot = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left + 380, y: r.top + 180 }; })()`);
    await c.drag(await c.centreOf(`${c.node(plug)} .wf-node-head`), spot);
    await c.connect('start', plug);
    await waitFor('the toasts gone', async () => (await keypadToasts()).length === 0, { timeout: 10000 });
    // The run panel's buttons, where the pointer finds them by their names.
    const button = (name) => waitFor(`the ${name} button`, () => evaluate(s.client, `(() => { const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${JSON.stringify(name)}); if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`));
    const startedAt = Date.now();
    await c.clickAt(await button('Start'));
    await waitFor('the running state', async () => (await keypadRunState()) === 'running', { timeout: 20000 });
    await waitFor('the plug switched on', async () => (await s.plug.switched()).some((r) => r.at_ms >= startedAt && r.params?.on === true), { timeout: 20000 });
    await waitFor('the keypad shown on the tablet', async () => (await s.keypad.calls()).some((call) => call.at_ms >= startedAt && call.method === 'DeviceService.change_screen'), { timeout: 20000 });
    // The plug said it is on: the prop step is shown powered.
    await waitFor('the prop step powered', async () => JSON.stringify(await propMarks()) === JSON.stringify(['Powered']), { timeout: 20000 });
    await keypadShots('plug-on');

    // The plug keeps its answers to switching back for a while; the page notes when it first
    // shows Idle; the operator clicks Stop.
    await s.plug.hold('Switch.Set');
    await evaluate(s.client, `(() => { window.__idleAt = null; const seen = () => { if (window.__idleAt === null && document.querySelector('[data-testid=run-panel]')?.dataset.runState === 'idle') window.__idleAt = Date.now(); };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-run-state'] }); return true; })()`);
    const stoppedAt = Date.now();
    await c.clickAt(await button('Stop'));
    await waitFor('the plug asked to switch off', async () => (await s.plug.switched()).some((r) => r.at_ms >= stoppedAt && r.params?.on === false), { timeout: 20000 });
    // Until the plug has answered, the run is still stopping.
    await keypadShots('plug-stopping');
    assert.equal(await keypadRunState(), 'stopping');
    const answeredAt = Date.now();
    assert.ok((await s.plug.release('Switch.Set')) > 0, 'the switch-off was kept unanswered');
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
    const idleAt = await evaluate(s.client, `window.__idleAt`);
    assert.ok(idleAt >= answeredAt, `Idle (${idleAt}) after the plug answered its switch-off (${answeredAt})`);
    const released = (await s.keypad.calls()).find((call) => call.at_ms >= startedAt && call.method === 'DeviceService.release_experience_lock');
    assert.ok(released && released.at_ms >= answeredAt && released.at_ms <= idleAt, `the tablet released before Idle (${idleAt}): ${JSON.stringify(released)}`);
    const off = (await s.plug.switched()).find((r) => r.at_ms >= stoppedAt && r.params?.on === false);
    t.diagnostic(`after Stop: plug asked off ${off.at_ms - stoppedAt} ms, answered ${answeredAt - stoppedAt} ms, tablet released ${released.at_ms - stoppedAt} ms, Idle ${idleAt - stoppedAt} ms`);
    // Every plug answered: nothing is left to tell the operator.
    assert.deepEqual(await keptNotices(), []);
    await keypadShots('plug-stopped');
  });

  // --- a plug lost in its on-phase: Stop says it could not be switched off; back on, it is switched off (one block) ---
  test('a plug that drops while it is on: Stop says it could not switch it off, and it is switched off as soon as it is back', async (t) => {
    const plugName = `Shelly Plug ${s.plug.deviceId}`;
    const plugCard = `document.querySelector('[data-page=devices] .device-card[data-device-id="${s.plug.deviceId}"]')`;
    const plugConnected = async () => /Connected/.test(await evaluate(s.client, `${plugCard}?.innerText ?? ''`));
    const notice = `Could not switch off '${plugName}': it is not connected. It will be switched off when it is back.`;
    const button = (name) => waitFor(`the ${name} button`, () => evaluate(s.client, `(() => { const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${JSON.stringify(name)}); if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`));
    // The keypad experience with its plug, as above: started, the plug on.
    await openKeypadExperience();
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
    const startedAt = Date.now();
    await s.canvas.clickAt(await button('Start'));
    await waitFor('the running state', async () => (await keypadRunState()) === 'running', { timeout: 20000 });
    await waitFor('the plug switched on', async () => (await s.plug.switched()).some((r) => r.at_ms >= startedAt && r.params?.on === true), { timeout: 20000 });

    // The plug loses its power while it is on; the operator stops the run.
    await s.plug.kill();
    await navigate('devices');
    await waitFor('the plug no longer connected', async () => !(await plugConnected()), { timeout: 20000 });
    await openKeypadExperience();
    await waitFor('the running state', async () => (await keypadRunState()) === 'running', { timeout: 20000 });
    await s.canvas.clickAt(await button('Stop'));
    await waitFor('the notice that the plug could not be switched off', async () => (await keypadToasts()).includes(notice), { timeout: 20000, interval: 50 });
    assert.equal((await keypadToasts()).filter((text) => text === notice).length, 1, 'said once');
    await screenshot(s.client, 'e2e-main-road-plug-not-switched-off.png');
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
    await keypadShots('plug-not-switched-off');

    // Powered again, the plug restores its output: on. Once its session is back, before its
    // first status poll, the console switches it off.
    await s.plug.restart({ outputOn: true });
    const backAt = Date.now();
    await waitFor('the plug switched off', async () => (await s.plug.output()) === false, { timeout: 30000, interval: 100 });
    const asked = (await s.plug.requests()).map((r) => r.method);
    assert.deepEqual(asked.slice(0, 4), ['Shelly.GetDeviceInfo', 'Shelly.ListMethods', 'Shelly.GetStatus', 'Switch.Set']);
    assert.deepEqual((await s.plug.switched()).map((r) => r.params), [{ id: 0, on: false }]);
    // Its log says so, naming the plug and the run's end that could not reach it.
    await waitFor('the switch-off logged', () => logRecords(path.join(s.home.data, 'Corvane Controller')).some((r) =>
      r.kv?.event === 'lib.owed_shelly_switch_off' && /could not be switched off before/.test(JSON.stringify(r)) &&
      JSON.stringify(r.kv).includes(s.plug.deviceId) && JSON.stringify(r.kv).includes('workflow_stop')), { timeout: 10000 });
    await navigate('devices');
    await waitFor('the plug connected again', plugConnected, { timeout: 20000 });
    t.diagnostic(`the plug back and switched off ${(await s.plug.switched())[0].at_ms - backAt} ms after its restart`);
  });

  // --- a plug that stays connected and never answers a switch: named while waited on, a stop within one deadline (one block) ---
  test('a plug that never answers a switch: the start and the stop name it while they wait, Stop ends within one deadline, and its notice stays until Close', async (t) => {
    const plugName = `Shelly Plug ${s.plug.deviceId}`;
    const waiting = `Waiting for '${plugName}' to answer…`;
    // The console gives a plug 10 s to answer one request; Idle may come a little after that.
    const DEADLINE_MS = 10000;
    const MARGIN_MS = 8000;
    const button = (name) => waitFor(`the ${name} button`, () => evaluate(s.client, `(() => { const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${JSON.stringify(name)}); if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`));
    // What the page says in its status lines, and the notices it keeps until they are closed.
    const statusLines = () => evaluate(s.client, `[...document.querySelectorAll('[role=status]')].map((e) => e.textContent.trim())`);
    const switchOffNotice = new RegExp(`^Could not switch off '${plugName}'`);
    const closeOf = (pattern) => evaluate(s.client, `(() => { const t = [...document.querySelectorAll('.toast')].find((x) => new RegExp(${JSON.stringify(pattern.source)}).test(x.textContent.trim())); const b = t && [...t.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Close'); if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);

    // The plug is back and connected (above); from now on it keeps every answer to a switch.
    await openKeypadExperience();
    await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: 20000 });
    // A notice of the plug kept from before is closed first, so that the one asserted is new.
    for (let kept = await closeOf(switchOffNotice); kept; kept = await closeOf(switchOffNotice)) {
      await s.canvas.clickAt(kept);
      await waitFor('the earlier notice closed', async () => !(await keptNotices()).some((text) => switchOffNotice.test(text)), { timeout: 20000 });
    }
    await s.plug.hold('Switch.Set');
    try {
      const startedAt = Date.now();
      await s.canvas.clickAt(await button('Start'));
      // The start switches the experience's plugs off first and names the one it waits on.
      await waitFor('the start naming the plug', async () => (await statusLines()).includes(waiting), { timeout: 20000, interval: 50 });
      assert.equal(await keypadRunState(), 'preparing');
      await keypadShots('mute-plug-start');
      await waitFor('the running state', async () => (await keypadRunState()) === 'running', { timeout: DEADLINE_MS + MARGIN_MS + 5000 });
      const runningAt = Date.now();
      assert.ok(!(await statusLines()).some((line) => line.startsWith('Waiting for')), 'nothing waited on once running');
      // The run's step asked the plug to switch on; it never said it did: the step is active,
      // and not shown as powered.
      await waitFor('the plug asked to switch on', async () => (await s.plug.switched()).some((r) => r.at_ms >= startedAt && r.params?.on === true), { timeout: 20000 });
      await waitFor('the prop step active and not powered', async () => JSON.stringify(await propMarks()) === JSON.stringify(['Waiting for the plug']), { timeout: 20000 });
      // The plug the start could not switch off is named in a notice that stays.
      await waitFor('the notice naming the plug', async () => (await keptNotices()).some((text) => switchOffNotice.test(text)), { timeout: 20000 });
      // The notice lies clear of Stop and "Jump to…", at both sizes.
      await clearAtBothSizes('mute-plug-running-notice', ['Stop', 'Jump to step'], 1);
      await keypadShots('mute-plug-running');

      const stoppedAt = Date.now();
      await s.canvas.clickAt(await button('Stop'));
      await waitFor('the stop naming the plug', async () => (await keypadRunState()) === 'stopping' && (await statusLines()).includes(waiting), { timeout: DEADLINE_MS, interval: 50 });
      await keypadShots('mute-plug-stop');
      await waitFor('the editor idle', async () => (await keypadRunState()) === 'idle', { timeout: DEADLINE_MS + MARGIN_MS, interval: 50 });
      const idleAt = Date.now();
      assert.ok(!(await statusLines()).some((line) => line.startsWith('Waiting for')), 'nothing waited on once idle');
      t.diagnostic(`start: running ${runningAt - startedAt} ms after Start; stop: Idle ${idleAt - stoppedAt} ms after Stop`);

      // One notice for the plug, still there well after a passing notice would have gone.
      await waitFor('one notice for the plug', async () => (await keptNotices()).filter((text) => switchOffNotice.test(text)).length === 1, { timeout: 20000 });
      await sleep(4000);
      assert.equal((await keptNotices()).filter((text) => switchOffNotice.test(text)).length, 1, 'the notice stays');
      // Idle, the notice is clear of Start as well.
      await clearAtBothSizes('mute-plug-idle-notice', ['Start'], 1);
      await keypadShots('mute-plug-notice');
      // On the devices page the notice keeps clear of the cards' names and Rename buttons.
      await press('Devices in the bar', named('nav a', 'Devices'));
      await waitFor('the plug card', () => evaluate(s.client, `!!document.querySelector('[data-page=devices] button[aria-label="Rename ${plugName}"]')`), { timeout: 20000 });
      await noticeClearOfCardsAtBothSizes('mute-plug-notice-devices');
      await s.canvas.clickAt(await waitFor('Close on the notice', () => closeOf(switchOffNotice)));
      await waitFor('the notice closed', async () => !(await keptNotices()).some((text) => switchOffNotice.test(text)), { timeout: 20000 });
    } finally {
      await s.plug.release('Switch.Set');
    }
  });

  // On the devices page: no kept notice over a card's name or its Rename button, at both sizes.
  const noticeClearOfCardsAtBothSizes = async (name) => {
    for (const [width, height] of [[1000, 640], [1280, 800]]) {
      if (width !== 1000) await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false }));
      await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === width);
      await waitFor('the page settled', () => evaluate(s.client, settled));
      await waitUntilHolds(`the cards clear of kept notices at ${width}x${height}`, async () => {
        const seen = await evaluate(s.client, `(() => {
          const box = (e) => e.getBoundingClientRect();
          const parts = [...document.querySelectorAll('[data-page=devices] article h2, [data-page=devices] article button[aria-label^="Rename "]')].map((e) => ({ name: e.getAttribute('aria-label') ?? e.textContent.trim(), r: box(e) }));
          const notices = [...document.querySelectorAll('.toast')].filter((t) => [...t.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Close')).map(box);
          return { parts: parts.length, notices: notices.length, over: notices.flatMap((n) => parts.filter(({ r }) => n.left < r.right && r.left < n.right && n.top < r.bottom && r.top < n.bottom).map((p) => p.name)) };
        })()`);
        assert.ok(seen.parts > 0 && seen.notices > 0, JSON.stringify(seen));
        assert.deepEqual(seen.over, [], `kept notices over the cards at ${width}x${height}: ${JSON.stringify(seen)}`);
      }, { timeout: 10000 });
      await screenshot(s.client, `e2e-main-road-${name}-${width}x${height}.png`);
    }
    await within(30000, 'metrics', s.client.Emulation.clearDeviceMetricsOverride());
    await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === 1000);
  };

  // The Starting Point splits into the keypad's puzzle and the plug's prop (on, for 60 s); a
  // Join Steps in "any" mode goes on to the Ending Point after the first of them.
  test('a code typed while the prop is on ends the run at its any-join within a bounded wait, the plug is switched off, and Start runs it again', async (t) => {
    const plugName = `Shelly Plug ${s.plug.deviceId}`;
    await press('Experiences in the bar', named('nav a', 'Experiences'));
    await press('New', named('[data-page=experiences] button', 'New'));
    await waitFor('the editor of the new experience', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 2`), { timeout: 20000 });
    s.joinExperience = await evaluate(s.client, `document.querySelector('.app-page-header h1')?.textContent.trim()`);
    const c = s.canvas;
    const pad = await addStep('Code Entry Puzzle');
    await pick('Device', 'Keypad tablet');
    await fill('Code', '4711');
    const prop = await addStep('Prop Activation');
    await pick('Smart plug', plugName);
    assert.equal(await evaluate(s.client, `(${panelField('Action')}).selectedOptions[0].textContent.trim()`), 'Turn on');
    await press('Limit the power-on time', `[...document.querySelectorAll('[aria-label="Step settings"] label')].find((l) => l.textContent.trim() === 'Limit the power-on time')?.querySelector('input')`);
    await waitFor('the power-on time of 60 s', () => evaluate(s.client, `(${panelField('Power-on time (seconds)')})?.value === '60'`));
    const join = await addStep('Join Steps');
    await pick('Go on after', 'The first incoming branch');
    // Laid out so that every handle is in view, even with the panel open at 1000x640.
    const canvas = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
    const at = (dx, dy) => ({ x: canvas.x + dx, y: canvas.y + dy });
    const head = (id) => c.centreOf(`${c.node(id)} .wf-node-head`);
    await c.drag(await head(await cardId('Starting Point')), at(240, 30));
    await c.drag(await head(pad), at(120, 130));
    await c.drag(await head(prop), at(360, 130));
    await c.drag(await head(join), at(240, 250));
    await c.drag(await head(await cardId('Ending Point')), at(240, 350));
    await c.connect('start', pad);
    await c.connect('start', prop);
    await c.connect(pad, join);
    await c.connect(prop, join);
    await c.connect(join, await cardId('Ending Point'));
    await waitFor('the passing toasts gone', async () => (await passingToasts()).length === 0, { timeout: 10000 });
    await screenshot(s.client, 'e2e-main-road-any-join-editor.png');

    for (const round of [1, 2]) {
      const startedAt = Date.now();
      await press('Start', runControl('Start'));
      await waitFor('the running state', async () => {
        const shown = await passingToasts();
        if (shown.some((text) => /refused|cannot|could not/i.test(text))) throw new Error(shown.join(' | '));
        return (await runState()) === 'running';
      }, { timeout: 20000 });
      await waitFor('the plug switched on', async () => (await s.plug.switched()).some((r) => r.at_ms >= startedAt && r.params?.on === true), { timeout: 20000 });
      // The prop card says in words that its plug is on.
      await waitFor('the prop card saying Powered', async () => JSON.stringify(await cardWords('Prop Activation')) === '["Powered"]', { timeout: 20000 });
      const screenId = await waitFor('the keypad shown on the tablet', async () =>
        (await s.keypad.calls()).find((call) => call.at_ms >= startedAt && call.method === 'DeviceService.change_screen')?.screen_id ?? null, { timeout: 20000 });
      if (round === 1) await clearAtBothSizes('any-join-prop-on', ['Stop', 'Jump to step']);

      // The code while the prop is on: the puzzle's branch reaches the join first, which ends
      // the prop's branch, and the run goes on to its end.
      const typedAt = Date.now();
      await s.keypad.enterCode('4711', screenId);
      await waitFor('the editor idle', async () => (await runState()) === 'idle', { timeout: 20000, interval: 20 });
      const idleAt = Date.now();
      const off = await waitFor("the plug's switch-off", async () => (await s.plug.switched()).find((r) => r.at_ms >= typedAt && r.params?.on === false), { timeout: 10000 });
      assert.equal(await s.plug.output(), false, 'the plug is off');
      assert.deepEqual(await cardWords('Prop Activation'), [], 'the prop card no longer says it is powered');
      t.diagnostic(`round ${round}: Idle ${idleAt - typedAt} ms after the code, the plug asked off ${off.at_ms - typedAt} ms after it`);
      if (round === 1) await clearAtBothSizes('any-join-ended', ['Start']);
    }
  });

  // A jump to the join ends every branch that feeds it, the prop's among them, and goes on to
  // the end: the jump is answered and the plug switched off, and the next Start runs again.
  test('Jump to… out of the prop step while it is on answers, switches the plug off and the run goes on to its end; Start runs it again', async (t) => {
    assert.equal(await evaluate(s.client, `document.querySelector('.app-page-header h1')?.textContent.trim()`), s.joinExperience);
    await waitFor('the editor idle', async () => (await runState()) === 'idle', { timeout: 20000 });
    const startedAt = Date.now();
    await press('Start', runControl('Start'));
    await waitFor('the running state', async () => (await runState()) === 'running', { timeout: 20000 });
    await waitFor('the prop card saying Powered', async () => JSON.stringify(await cardWords('Prop Activation')) === '["Powered"]', { timeout: 20000 });
    await waitFor('the keypad shown on the tablet', async () => (await s.keypad.calls()).some((call) => call.at_ms >= startedAt && call.method === 'DeviceService.change_screen'), { timeout: 20000 });
    await keypadShots('jump-prop-on');

    const jumpedAt = Date.now();
    await jumpTo('Join Steps');
    await waitFor('the editor idle', async () => (await runState()) === 'idle', { timeout: 20000, interval: 20 });
    const idleAt = Date.now();
    const off = await waitFor("the plug's switch-off", async () => (await s.plug.switched()).find((r) => r.at_ms >= jumpedAt && r.params?.on === false), { timeout: 10000 });
    assert.equal(await s.plug.output(), false, 'the plug is off');
    assert.deepEqual(await cardWords('Prop Activation'), [], 'the prop card no longer says it is powered');
    assert.ok(!(await passingToasts()).some((text) => /jump|could not|failed/i.test(text)), JSON.stringify(await passingToasts()));
    t.diagnostic(`Idle ${idleAt - jumpedAt} ms after the jump was confirmed, the plug asked off ${off.at_ms - jumpedAt} ms after it`);

    const again = Date.now();
    await press('Start', runControl('Start'));
    await waitFor('the running state', async () => (await runState()) === 'running', { timeout: 20000 });
    await waitFor('the plug switched on', async () => (await s.plug.switched()).some((r) => r.at_ms >= again && r.params?.on === true), { timeout: 20000 });
    await waitFor('the prop card saying Powered', async () => JSON.stringify(await cardWords('Prop Activation')) === '["Powered"]', { timeout: 20000 });
    const screenId = await waitFor('the keypad shown on the tablet', async () =>
      (await s.keypad.calls()).find((call) => call.at_ms >= again && call.method === 'DeviceService.change_screen')?.screen_id ?? null, { timeout: 20000 });
    const typedAt = Date.now();
    await s.keypad.enterCode('4711', screenId);
    await waitFor('the editor idle', async () => (await runState()) === 'idle', { timeout: 20000 });
    await waitFor("the plug's switch-off", async () => (await s.plug.switched()).some((r) => r.at_ms >= typedAt && r.params?.on === false), { timeout: 10000 });
    await keypadShots('jump-ended');
  });

  // --- devices page: battery, RFID tag names (one block) ---
  test("the tablet's battery shows as a number; a tag the box's reader sees is named, then its name removed", async () => {
    const card = (id) => `document.querySelector('[data-page=devices] .device-card[data-device-id="${id}"]')`;
    const cardText = (id) => evaluate(s.client, `${card(id)}?.innerText ?? ''`);
    const dialog = `document.querySelector('.app-dialog')`;
    const dialogText = () => evaluate(s.client, `${dialog}?.innerText ?? null`);
    const tagNames = () => {
      const file = filesUnder(s.home.data).find(([p]) => p.endsWith('rfid_tag_names.json'))?.[0];
      return file ? JSON.parse(readFileSync(file, 'utf8')).rfid_tag_names ?? {} : {};
    };
    await navigate('devices');
    // The tablet (connected above) reports that it runs on battery.
    await waitFor('the tablet card', async () => /Connected/.test(await cardText(s.tablet.deviceId)), { timeout: 20000 });
    await s.tablet.reportStatus({ battery_percent: 76 });
    await waitFor('the battery line', async () => /Battery: 76%/.test(await cardText(s.tablet.deviceId)), { timeout: 20000 });
    assert.doesNotMatch(await cardText(s.tablet.deviceId), /object Object/);

    // The box connects and reports its reader; Configure Tags opens the naming dialog.
    await waitFor('Connect on the box', () => evaluate(s.client, clickButton('Connect', card(s.box.deviceId))), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the box connected', async () => /Connected/.test(await cardText(s.box.deviceId)), { timeout: 20000 });
    await s.box.reportStatus({ rfid_readers: 1 });
    await s.box.readTag('r1', null);
    await waitFor('Configure Tags', () => evaluate(s.client, clickButton('Configure Tags', card(s.box.deviceId))), { timeout: 20000 });
    await waitFor('the Name Tag dialog', async () => /Name Tag[\s\S]*Please bring the RFID tag near the sensor\./.test((await dialogText()) ?? ''));
    const saveEnabled = () => evaluate(s.client, `[...${dialog}.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Save' && !b.disabled)`);
    assert.equal(await saveEnabled(), false);

    // The reader's ready value is the detected tag.
    await s.box.readTag('r1', '04A1B2C3');
    await waitFor('the detected tag', async () => /Detected Tag[\s\S]*04A1B2C3/.test((await dialogText()) ?? ''), { timeout: 20000 });
    await evaluate(s.client, `(() => { const i = ${dialog}.querySelector('input[placeholder="Enter a name for this tag"]'); i.value = '  Gold key '; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
    await waitFor('Save enabled', saveEnabled);
    await waitFor('the dialog faded in', () => evaluate(s.client, settled));
    await screenshot(s.client, 'e2e-main-road-rfid-name.png');
    assert.ok(await evaluate(s.client, clickButton('Save', dialog)));
    await waitFor('the dialog closed', () => evaluate(s.client, `!${dialog}`));
    await waitFor('the name stored', () => tagNames()['04A1B2C3'] === 'Gold key', { timeout: 15000 });

    // Opened again: the tag is named; Remove Name takes the name away.
    await waitFor('Configure Tags', () => evaluate(s.client, clickButton('Configure Tags', card(s.box.deviceId))));
    await waitFor('the Rename Tag dialog', async () => /Rename Tag[\s\S]*"Gold key" \(04A1B2C3\)/.test((await dialogText()) ?? ''), { timeout: 20000 });
    await waitFor('the dialog faded in', () => evaluate(s.client, settled));
    await screenshot(s.client, 'e2e-main-road-rfid-rename.png');
    assert.ok(await evaluate(s.client, clickButton('Remove Name', dialog)));
    await waitFor('the name removed', () => !('04A1B2C3' in tagNames()), { timeout: 15000 });
    await waitFor('the tag shown unnamed', async () => /Name Tag/.test((await dialogText()) ?? '') && !/Gold key/.test((await dialogText()) ?? ''));
    await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor('the dialog closed by Escape', () => evaluate(s.client, `!${dialog}`));
    await waitFor('the page settled', () => evaluate(s.client, settled));
    await screenshot(s.client, 'e2e-main-road-devices.png');
    // The same page in the larger window.
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await waitFor('the wider page settled', () => evaluate(s.client, `innerWidth === 1280 && ${settled}`));
    await screenshot(s.client, 'e2e-main-road-devices-1280x800.png');
    await s.client.Emulation.clearDeviceMetricsOverride();
  });
  // --- end of the devices page block ---

  // --- The experience panel, devices and media picked by name, copy, delete and restore, and the
  // camera-rule check at the start. ---
  test('at 1000x640 eight palette clicks give eight steps apart from each other and the Ending Point, and the idle settings panel folds away', async () => {
    await openNewExperience(s.client);
    const c = s.canvas;
    assert.deepEqual(await evaluate(s.client, `[innerWidth, innerHeight]`), [1000, 640]);
    const kinds = ['timer', 'story_screen', 'timer', 'audio_playback', 'join_steps', 'timer', 'video_playback', 'tablet_puzzle'];
    for (const kind of kinds) await c.place(kind);
    const boxes = await evaluate(
      s.client,
      `[...document.querySelectorAll('.svelte-flow__node')].filter((n) => n.dataset.id !== 'start').map((n) => { const r = n.getBoundingClientRect(); return { id: n.dataset.id, x: r.left, y: r.top, w: r.width, h: r.height }; })`
    );
    assert.equal(boxes.length, 9, 'eight steps and the Ending Point');
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, b] = [boxes[i], boxes[j]];
        const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
        assert.ok(apart, `${a.id} and ${b.id} overlap`);
      }
    const width = () => evaluate(s.client, `Math.round(document.querySelector('.wf-canvas').getBoundingClientRect().width)`);
    const selected = await width();
    // Clicking the empty canvas leaves nothing selected.
    const empty = await evaluate(
      s.client,
      `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect();
        for (let y = r.top + 10; y < r.bottom; y += 20) for (let x = r.left + 10; x < r.right; x += 20)
          if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { x, y };
        return null; })()`
    );
    assert.ok(empty, 'an empty spot on the canvas');
    await c.clickAt(empty);
    // The code entry puzzle placed last has no device yet.
    await confirmDialog(s.client);
    await waitFor('the settings panel folded', () => evaluate(s.client, `!document.querySelector('.wf-panel') || getComputedStyle(document.querySelector('.wf-panel')).display === 'none'`));
    assert.ok((await width()) >= selected + 280, 'the canvas takes the panel\'s room');
    await screenshot(s.client, 'e2e-main-road-palette-1000x640.png');
  });

  test('the experience is named and given its start message in the experience panel', async () => {
    await openNewExperience(s.client);
    const c = s.canvas;
    // A narrow window starts with the panel folded; the header's button opens it.
    if (!(await evaluate(s.client, `!!document.querySelector('[data-testid=experience-sidebar]')`))) await c.click('[data-testid=experience-panel-toggle]');
    await waitFor('the experience panel', () => evaluate(s.client, `!!document.querySelector('[data-testid=experience-sidebar]') && document.querySelector('nav').classList.contains('experience-sidebar-open')`));
    await c.typeInto('[data-testid=experience-name-input]', 'Vault heist');
    await c.typeInto('[data-testid=experience-start-message-input]', 'Welcome to the vault');
    await waitFor('the name in the header', () => evaluate(s.client, `document.querySelector('[data-testid=workflow-experience-name]')?.textContent.trim() === 'Vault heist'`));
    await screenshot(s.client, 'e2e-main-road-experience-panel.png');
  });

  test('both devices of a step are picked by name, and its video through the file dialog', async () => {
    const c = s.canvas;
    const video = path.join(s.home.base, 'vault.mp4');
    writeFileSync(video, Buffer.alloc(4096, 7));
    writeFileSync(path.join(s.home.base, 'open-paths.json'), JSON.stringify([video]));
    s.tracking = await c.place('face_tracking_video');
    await waitFor('the step panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Face Tracking Video'`));
    const [device, tracking] = ['#step-device-', '#step-tracking-device-'].map((p) => `.wf-panel select${p}${s.tracking}`);
    await c.choose(device, 'Vault tablet');
    await c.choose(tracking, 'Vault tablet');
    await waitFor('the card named after the tablet', () =>
      evaluate(s.client, `(document.querySelector(${JSON.stringify(c.node(s.tracking))} + ' .wf-node-summary')?.textContent ?? '') === 'Vault tablet'`)
    );
    await c.click('.wf-panel [role=group][aria-label="Video file"] button');
    await waitFor('the chosen video in its field', () => evaluate(s.client, `document.querySelector('.wf-panel input[placeholder="No video chosen"]')?.value === ${JSON.stringify(video)}`));
    const asked = readFileSync(path.join(s.home.base, 'shell-calls.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.kind === 'open');
    assert.equal(asked.length, 1);
    // No video picked before: the dialog opens in the operator's home.
    assert.equal(asked[0].default_path, s.home.base);
    assert.deepEqual(asked[0].filters.map((f) => f.name), ['Video']);
    assert.ok(asked[0].filters[0].extensions.includes('mp4'));
    await screenshot(s.client, 'e2e-main-road-step-devices.png');
  });

  test('the experience is copied; the copy is deleted and restored', async () => {
    const rows = () => evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row-name]')].map((e) => e.textContent.trim())`);
    const onDisk = (name) => experienceDirs()
      .map((d) => JSON.parse(readFileSync(path.join(d, 'current.json'), 'utf8')))
      .find((r) => r.content.name === name);
    await evaluate(s.client, `document.querySelector('[data-testid=experience-copy]').click(), true`);
    await confirmDialog(s.client);
    await waitFor('the copy in the editor', () => evaluate(s.client, `document.querySelector('[data-testid=workflow-experience-name]')?.textContent.trim() === 'Vault heist - copy'`));
    await waitFor('the copy stored with the step', () => onDisk('Vault heist - copy')?.content.nodes.some((n) => n.type === 'face_tracking_video'));
    assert.equal(onDisk('Vault heist - copy').content.start_message, 'Welcome to the vault');

    // Every toast and dialog shown from here on is kept, so that a failure can say what the page said.
    await evaluate(s.client, `(() => { const seen = (window.__seen = []); new MutationObserver(() => {
      for (const e of document.querySelectorAll('.toast-message, [role=dialog]')) { const t = e.textContent.trim(); if (t && !seen.includes(t)) seen.push(t); } })
      .observe(document.body, { childList: true, subtree: true, characterData: true }); return true; })()`);
    await evaluate(s.client, `document.querySelector('[data-testid=experience-delete]').click(), true`);
    await waitFor('the question', () => evaluate(s.client, `(document.querySelector('[role=dialog]')?.textContent ?? '').includes('delete this experience')`));
    await confirmDialog(s.client);
    await waitFor('the experiences page', () => evaluate(s.client, `location.pathname === '/experiences'`)).catch(async (error) => {
      const shown = await evaluate(s.client, `location.pathname + ' | ' + window.__seen.join(' | ')`);
      throw new Error(`${error.message}; the page: ${shown}`);
    });
    await waitFor('the copy archived on disk', () => onDisk('Vault heist - copy')?.content.archived === true);
    await waitFor('the rows without the copy', async () => {
      const names = await rows();
      return names.includes('Vault heist') && !names.includes('Vault heist - copy');
    });
    await evaluate(s.client, `document.querySelector('[data-testid=experiences-deleted]').open = true, true`);
    await screenshot(s.client, 'e2e-main-road-deleted.png');
    await evaluate(s.client, `document.querySelector('[data-testid=deleted-experience-row] [data-testid=experience-restore]').click(), true`);
    await waitFor('the copy listed again', async () => (await rows()).includes('Vault heist - copy'));
    await waitFor('the copy restored on disk', () => onDisk('Vault heist - copy')?.content.archived === false);
    // The name and start message were saved when the editor was left.
    assert.equal(onDisk('Vault heist').content.start_message, 'Welcome to the vault');
  });

  test("a start with a camera step whose rule is unfinished is refused with the rule's text", async () => {
    const c = s.canvas;
    // The passing toasts: the notices kept of the plug earlier on stay until they are closed.
    const toasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast:not(.kept) .toast-message')].map((e) => e.textContent.trim())`);
    const id = await evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.querySelector('[data-testid=experience-row-name]').textContent.trim() === 'Vault heist').dataset.experienceId`);
    await evaluate(s.client, `document.querySelector('[data-testid=experience-row][data-experience-id="${id}"] [data-testid=experience-row-open]').click(), true`);
    await waitFor('the editor of the experience', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector(${JSON.stringify(c.node(s.tracking))})`));
    const camera = await c.place('camera_object_sensor');
    await waitFor('the camera panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Camera Object Sensor'`));
    await c.typeInto('.wf-panel input.wf-input:not([type])', 'Door watch');
    await c.choose(`.wf-panel select#step-device-${camera}`, 'Vault box');
    await evaluate(s.client, `[...document.querySelectorAll('.wf-panel button')].find((b) => b.textContent.trim() === 'Position rule').click(), true`);
    const refusal = 'Door watch: Rule 1 must select two classes and a position.';
    await waitFor('the panel naming the problem', () => evaluate(s.client, `(document.querySelector('.wf-panel .wf-warning')?.textContent ?? '').includes(${JSON.stringify(refusal)})`));
    await waitFor('the toasts gone', async () => (await toasts()).length === 0, { timeout: 10000 });
    await evaluate(s.client, `document.querySelector('[data-testid=run-start]').click(), true`);
    await waitFor('the refusal', async () => (await toasts()).includes(refusal));
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState`), 'idle');
    assert.equal((await s.tablet.calls()).filter((call) => call.method === 'DeviceService.start_experience').length, 0);
    await screenshot(s.client, 'e2e-main-road-camera-refused.png');
  });
  test('the help window opened from the step panel stands beside it at both sizes; Escape closes it', async () => {
    const rects = `(() => { const [h, p] = ['.help-overlay', '.wf-panel'].map((q) => document.querySelector(q)?.getBoundingClientRect());
      return h && p && p.width > 0 ? { help: { left: h.left, right: h.right, top: h.top, bottom: h.bottom }, panel: p.left, w: innerWidth } : false; })()`;
    await waitFor('the camera panel', () => evaluate(s.client, `document.querySelector('.wf-panel-title')?.textContent === 'Camera Object Sensor'`));
    await s.canvas.click('.wf-panel .wf-step-help button');
    // It opens one margin left of the panel; the wider window keeps it where it is.
    for (const [width, height, beside] of [[1000, 640, (d) => Math.abs(d) < 1], [1280, 800, (d) => d > -1]]) {
      await s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
      let got;
      const r = await waitFor('the help window beside the panel', async () => {
        got = await evaluate(s.client, rects);
        return got && got.w === width && beside(got.panel - 16 - got.help.right) ? got : false;
      }).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(got)}`);
      });
      assert.equal(Math.round(r.help.right - r.help.left), 420, JSON.stringify(r));
      assert.equal(await evaluate(s.client, `document.querySelector('.help-overlay').getAttribute('aria-label')`), 'Help: Camera Object Sensor');
      await waitFor('the page settled', () => evaluate(s.client, settled));
      await screenshot(s.client, `e2e-main-road-editor-help-${width}x${height}.png`);
    }
    await s.client.Emulation.clearDeviceMetricsOverride();
    await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor('the help window closed by Escape', () => evaluate(s.client, `!document.querySelector('.help-overlay')`));
  });
  // ---- At 1000x640: the experience panel beside a new experience with Start in reach; the
  // tablet renamed on its card, its new name in the room's and the step's pickers; a step panel
  // closed without a device asks first. ----
  test('at 1000x640 the panel and Start fit, a renamed tablet is named so in every picker, and a step without a device asks before its panel closes', async () => {
    const c = s.canvas;
    const inWindow = (selector) => `(() => { const r = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
      return !!r && r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight; })()`;
    const buttonNamed = (name) => `(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === ${JSON.stringify(name)});
      if (b) b.dataset.found = ${JSON.stringify(name)}; return !!b; })()`;
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false }));
    await openNewExperience(s.client);
    if (!(await evaluate(s.client, `!!document.querySelector('[data-testid=experience-sidebar]')`))) {
      assert.ok(await evaluate(s.client, buttonNamed('Experience')), 'the panel toggle is labelled');
      await c.click('button[data-found="Experience"]');
    }
    await waitFor('the experience panel', () => evaluate(s.client, `!!document.querySelector('[data-testid=experience-sidebar]')`));
    await waitFor('the view refitted', () => evaluate(s.client, `[...document.querySelectorAll('.svelte-flow__node')].every((n) => {
      const r = n.getBoundingClientRect(), b = document.querySelector('.wf-canvas').getBoundingClientRect();
      return r.left >= b.left && r.right <= b.right && r.top >= b.top && r.bottom <= b.bottom; })`));
    assert.ok(await evaluate(s.client, buttonNamed('Start')));
    assert.ok(await evaluate(s.client, inWindow('button[data-found="Start"]')), 'Start inside the window');
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=workflow-experience-name]').title`), 'Unnamed Experience');
    await screenshot(s.client, 'e2e-main-road-panel-start-1000x640.png');
    await c.typeInto('[data-testid=experience-name-input]', 'Display check');
    // Every state the run panel passes through, since a run of no steps ends at once.
    await evaluate(s.client, `(() => { const states = (window.__runStates = []); new MutationObserver(() => {
      const now = document.querySelector('[data-testid=run-panel]')?.dataset.runState; if (now && states.at(-1) !== now) states.push(now); })
      .observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-run-state'] }); return true; })()`);
    await c.click('button[data-found="Start"]');
    await waitFor('the run started and ended', () => evaluate(s.client, `window.__runStates.some((x) => x !== 'idle') && document.querySelector('[data-testid=run-panel]')?.dataset.runState === 'idle' && !!document.querySelector('[data-testid=experience-sidebar]')`), { timeout: 20000 });
    // The panel's own New experience opens a fresh one in the editor.
    assert.ok(await evaluate(s.client, buttonNamed('New experience')));
    await c.click('button[data-found="New experience"]');
    await waitFor('the new experience in the editor', () => evaluate(s.client, `document.querySelector('[data-testid=workflow-experience-name]')?.textContent.trim() === 'Unnamed Experience' && document.querySelectorAll('.svelte-flow__node').length === 2`));

    // Renamed on its card by typing at once after the rename click.
    const card = `[data-page=devices] .device-card[data-device-id="${s.tablet.deviceId}"]`;
    await navigate('devices');
    await waitFor('the tablet card connected', () => evaluate(s.client, `/Connected/.test(document.querySelector(${JSON.stringify(card)})?.innerText ?? '')`), { timeout: 20000 });
    await c.click(`${card} button[aria-label="Rename Vault tablet"]`);
    await c.typeKeys('Vault screen');
    await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    await waitFor('the card renamed', () => evaluate(s.client, `document.querySelector(${JSON.stringify(`${card} h2.name`)})?.textContent.trim() === 'Vault screen'`), { timeout: 20000 });

    await navigate('rooms');
    const room = await waitFor('the room', () => evaluate(s.client, `document.querySelector('[data-page=rooms] .room-card')?.dataset.roomId ?? null`));
    await c.click(`[data-room-id=${JSON.stringify(room)}] [data-action=configure]`);
    const picker = '[data-room-popup] select[data-device-picker]';
    await waitFor('the new name in the display picker', async () => (await c.options(picker)).includes('Vault screen'), { timeout: 20000 });
    await evaluate(s.client, `document.querySelector('[aria-label="Close room configuration"]').click(), true`);
    await waitFor('the popup closed', () => evaluate(s.client, `!document.querySelector('[data-room-popup]')`));

    await navigate('experiences');
    const row = `[...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.querySelector('[data-testid=experience-row-name]')?.textContent.trim() === 'Display check')`;
    await waitFor('the row', () => evaluate(s.client, `!!${row}`));
    await evaluate(s.client, `${row}.querySelector('[data-testid=experience-row-open]').click(), true`);
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 2`));
    const story = await c.place('story_screen');
    await waitFor('the new name in the step picker', async () => (await c.options(`.wf-panel select#step-device-${story}`)).includes('Vault screen'), { timeout: 20000 });
    // Closed without a device: the question comes first.
    const empty = await evaluate(s.client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect();
      for (let y = r.top + 10; y < r.bottom; y += 20) for (let x = r.left + 10; x < r.right; x += 20)
        if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { x, y };
      return null; })()`);
    await c.clickAt(empty);
    const question = `document.querySelector('[role=dialog]')?.textContent ?? ''`;
    await waitFor('the confirmation', async () => /no device/i.test(await evaluate(s.client, question)));
    await screenshot(s.client, 'e2e-main-road-no-device-question-1000x640.png');
    await confirmDialog(s.client);
    await waitFor('the panel closed', () => evaluate(s.client, `!document.querySelector('.wf-panel-title')`));
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }));
  });

  test('the editor and the experiences page at 1280x800 and at 1000x640', async () => {
    const sizes = [[1280, 800], [1000, 640]];
    for (const [width, height] of sizes) {
      const big = width !== 1000;
      if (big) await s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
      await waitFor('the size', async () => (await evaluate(s.client, `innerWidth`)) === width);
      await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector('.svelte-flow__node')`));
      await waitFor('the panel settled', () => evaluate(s.client, settled));
      await screenshot(s.client, `e2e-main-road-editor-${width}x${height}.png`);
      await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Experiences').click(), true`);
      await waitFor('the experiences page', () => evaluate(s.client, `location.pathname === '/experiences' && document.querySelectorAll('[data-testid=experience-row]').length > 0`));
      await screenshot(s.client, `e2e-main-road-experiences-${width}x${height}.png`);
      // Every other page of the bar at this size too.
      const byName = (name) => `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === ${JSON.stringify(name)}).click(), true`;
      for (const [name, page] of [['Home', 'rooms'], ['Devices', 'devices'], ['Preferences', 'preferences'], ['Accounts', 'accounts'], ['Experiences', 'experiences']]) {
        await evaluate(s.client, byName(name));
        await waitFor(`the ${name} page`, () => evaluate(s.client, `location.pathname === '/${page}' && !!document.querySelector('[data-page=${page}]')`));
        await waitFor('the page settled', () => evaluate(s.client, settled));
        if (page !== 'experiences') await screenshot(s.client, `e2e-main-road-${page}-${width}x${height}.png`);
      }
      await waitFor('the rows', () => evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row]')].some((r) => r.innerText.includes('Vault heist'))`));
      await evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row]')].find((r) => r.innerText.includes('Vault heist')).querySelector('[data-testid=experience-row-open]').click(), true`);
      if (big) {
        await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow'`));
        await s.client.Emulation.clearDeviceMetricsOverride();
      }
    }
  });
  // --- end of the experience panel block ---

  test('the preferences page opens', async () => {
    await navigate('preferences');
    await waitFor('the preferences page', () => evaluate(s.client, `/Network Selection/.test(document.querySelector('[data-page=preferences]')?.innerText ?? '')`), { timeout: 20000 });
    await screenshot(s.client, 'e2e-main-road-preferences.png');
  });

  test('a tablet and a plug heard over Bluetooth are on the devices page', { skip: noRadio && 'python3-dbusmock is missing' }, async () => {
    await navigate('devices');
    const nearby = (id) => `document.querySelector('[data-card-kind=nearby][data-device-id="${id}"]')?.innerText ?? ''`;
    await waitFor('the nearby tablet', async () => /Lobby tablet/.test(await evaluate(s.client, nearby(NEARBY_TABLET))), { timeout: 30000 });
    await waitFor('the nearby plug', async () => /Nearby/.test(await evaluate(s.client, nearby(NEARBY_PLUG))), { timeout: 30000 });
    await screenshot(s.client, 'e2e-main-road-nearby.png');
  });

  // ---- The Bluetooth scan outlives a sign-out; a plug's saved name is its name at the next sign-in ----
  test('signed out and in again, the Bluetooth scan goes on, the nearby tablet and plug are still listed, and the renamed plug keeps its name', { skip: noRadio && 'python3-dbusmock is missing' }, async () => {
    const discovering = () => {
      const r = spawnSync('dbus-send', [`--bus=${s.radio.address}`, '--print-reply', '--dest=org.bluez', '/org/bluez/hci0', 'org.freedesktop.DBus.Properties.Get', 'string:org.bluez.Adapter1', 'string:Discovering'], { encoding: 'utf8' });
      return /boolean true/.test(r.stdout);
    };
    const nearbyText = () => evaluate(s.client, `[...document.querySelectorAll('[data-card-kind=nearby]')].map((c) => c.innerText).join(' | ')`);
    assert.ok(discovering(), 'the scan runs while signed in');
    // The connected plug renamed: the next sign-in's first reports come before its saved names
    // have been read, and its card still shows the saved name.
    const plugCard = `[data-page=devices] .device-card[data-device-id="${s.plug.deviceId}"]`;
    const plugCardText = () => evaluate(s.client, `document.querySelector(${JSON.stringify(plugCard)})?.innerText ?? ''`);
    await waitFor('the plug card connected', async () => /Connected/.test(await plugCardText()), { timeout: 30000 });
    await s.canvas.click(`${plugCard} button[aria-label="Rename Shelly Plug ${s.plug.deviceId}"]`);
    await s.canvas.typeKeys('Fog machine');
    await s.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    await waitFor('the plug named Fog machine', async () => /^Fog machine/.test(await plugCardText()), { timeout: 20000 });
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'login');
    assert.ok(discovering(), 'the scan runs while signed out');
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    assert.ok(discovering(), 'the scan runs after the next sign-in');
    await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Devices').click(), true`);
    await waitFor('the nearby tablet and plug still listed', async () => {
      const text = await nearbyText();
      return /Lobby tablet/.test(text) && /Shelly/.test(text);
    }, { timeout: 30000 });
    await waitFor('the plug connected again under its saved name', async () => {
      const text = await plugCardText();
      return /^Fog machine/.test(text) && /Connected/.test(text);
    }, { timeout: 30000 });
    await evaluate(s.client, `(document.querySelector(${JSON.stringify(plugCard)}).scrollIntoView({ block: 'center' }), true)`);
    await screenshot(s.client, 'e2e-main-road-renamed-plug-after-sign-in.png');
    await evaluate(s.client, `(document.querySelector('[data-card-kind=nearby]').scrollIntoView({ block: 'center' }), true)`);
    await screenshot(s.client, 'e2e-main-road-nearby-after-sign-in.png');
  });

  test("the accounts page lists the location's accounts", async () => {
    await navigate('accounts');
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

  // ---- A copy of an experience's folder put into the store by hand ----
  test('a folder copied into the experiences folder by hand is skipped, named on the experiences page, and the location opens', async () => {
    const [first] = experienceDirs();
    const copy = path.join(path.dirname(first), 'old backup');
    cpSync(first, copy, { recursive: true });
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    // A sign-out forgets the account on this console: the operator signs in again.
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Experiences').click(), true`);
    await waitUntilHolds('the notice of the skipped folder', async () =>
      assert.equal(
        await evaluate(s.client, `document.querySelector('[data-testid=experiences-scan-notice]')?.textContent.trim() ?? null`),
        'Not listed: 1 folder was skipped for now (old backup).'
      )
    );
    assert.ok(await evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length > 0`));
    assert.ok(existsSync(copy), 'the copy stays where it was put');
    await screenshot(s.client, 'e2e-main-road-skipped-folder.png');
    rmSync(copy, { recursive: true });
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
