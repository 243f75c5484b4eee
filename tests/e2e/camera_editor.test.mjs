// The workflow editor's camera uses in the real program, with the simulated camera that sends
// real WebRTC video: a camera object step's preview (idle, then live frames), the focus sent to
// the device after the typing settles, the rule feedback panel, and a story's background image
// and video through the loopback preview server. Runs in a network namespace of its own
// (isolated_network.sh). Screenshots of each. Last, an older experience's camera sensor step
// (a kind the palette no longer offers, brought in by the first sign-in's store migration):
// its live picture, a pattern drawn as a lasso and captured by the device, and a search area.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, openNewExperience, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { clickButton, confirmDialog, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitSignedIn } from './peers.mjs';
import { connectCamera, stageOf, startSimCamera, videoStats } from './camera_peer.mjs';
import { canvasDriver } from './canvas.mjs';

const CAMERA = 'C0FFEE02';
const PANEL = `document.querySelector('.wf-panel')`;
const PREVIEW = `document.querySelector('[aria-label="Camera object sensor preview"]')`;
const SENSOR = `document.querySelector('[aria-label="Camera sensor preview"]')`;
const OLD_EXPERIENCE = '5b0c4a9e-3f1d-4c2b-9a7e-1d2c3b4a5f60';
const q = (s) => JSON.stringify(s);

// The location's store as an older console left it, before the one-time migration.
function writeLegacyStore(home) {
  const location = Buffer.from(operator.location_id).toString('base64url');
  const dir = path.join(home.data, 'Corvane Controller', 'locations', location);
  mkdirSync(dir, { recursive: true });
  const sensor = {
    node_name: 'Find the key', device: CAMERA, device_display_name: null, focus: 10, set_device_focus: false,
    template_tags: [], primary_template_tag_id: null, grayscale_threshold: 0.8, color_threshold: 0.8
  };
  const old = {
    name: 'Old camera puzzle', start_message: '', initialized: true, archived: false, viewport: { x: 0, y: 0, zoom: 1 },
    nodes: [
      { id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {} },
      { id: 'cam-1', type: 'camera_sensor', position: { x: 260, y: 0 }, data: sensor }
    ],
    edges: []
  };
  writeFileSync(path.join(dir, 'experiences.json'), JSON.stringify({ experiences: { [OLD_EXPERIENCE]: old } }));
}

// A field of the open settings panel by its label, typed into and committed.
const setField = (label, value) => `(() => {
  const f = [...document.querySelectorAll('.wf-panel label.wf-field')].find((l) => l.querySelector('.wf-field-label')?.textContent.trim() === ${q(label)});
  const el = f?.querySelector('input, select');
  if (!el) return false;
  // A device is picked from the list of known ones.
  if (el.tagName === 'SELECT' && ![...el.options].some((o) => o.value === ${q(value)} && !o.disabled)) return false;
  el.value = ${q(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
})()`;

// Scrolls the settings panel to an element before a screenshot.
const show = (client, selector) =>
  evaluate(client, `(() => { const el = ${selector}; el?.scrollIntoView({ block: 'center' }); return !!el; })()`).then(() => sleep(200));

// A small PNG and a small VP8 WebM of a moving bar, written by PyAV.
function writeMedia(dir) {
  const script = `
import sys, av, numpy
d = sys.argv[1]
c = av.open(d + '/bars.webm', 'w'); s = c.add_stream('libvpx', rate=10); s.width = 160; s.height = 90; s.pix_fmt = 'yuv420p'
for i in range(30):
    img = numpy.full((90, 160, 3), 40, dtype=numpy.uint8); x = (i * 5) % 150; img[:, x:x + 10] = [250, 200, 30]
    for p in s.encode(av.VideoFrame.from_ndarray(img, format='rgb24')): c.mux(p)
for p in s.encode(): c.mux(p)
c.close()
f = av.open(d + '/halves.png', 'w', format='image2', options={'update': '1'}); st = f.add_stream('png', rate=1); st.width = 160; st.height = 90; st.pix_fmt = 'rgb24'
img = numpy.zeros((90, 160, 3), dtype=numpy.uint8); img[:, :80] = [200, 40, 40]; img[:, 80:] = [40, 40, 200]
for p in st.encode(av.VideoFrame.from_ndarray(img, format='rgb24')): f.mux(p)
for p in st.encode(): f.mux(p)
f.close()
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, dir], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { image: path.join(dir, 'halves.png'), video: path.join(dir, 'bars.webm') };
}

describe('camera uses of the workflow editor', () => {
  const s = {};
  const problems = [];

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('camera-editor');
    s.media = writeMedia(s.home.base);
    writeLegacyStore(s.home);
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    s.camera = await startSimCamera(CAMERA);
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        CORVANE_TEST_DEVICES: JSON.stringify([s.camera.listing('Puzzle camera', 'RaspberryPi5')]),
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    s.client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text)
    );
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await connectCamera(s, { clickButton, confirmDialog, evaluate, waitFor, within, waitReady, waitSignedIn });
    await openNewExperience(s.client);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.camera?.stop();
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('a camera object step shows the idle text, then the live picture of its device', async () => {
    await evaluate(s.client, `document.querySelector('.wf-palette-item[data-step-type=camera_object_sensor]').click(), true`);
    await waitFor('the step panel with its preview', () => evaluate(s.client, `!!${PREVIEW}`));
    await waitUntilHolds('the idle preview', async () => {
      assert.equal(await evaluate(s.client, stageOf(PANEL)), 'idle');
      assert.match(await evaluate(s.client, `${PREVIEW}.innerText`), /Select an online device to see preview/);
    });
    await show(s.client, PREVIEW);
    await screenshot(s.client, 'e2e-camera-editor-idle.png');

    await waitFor('the camera offered as the device', () => evaluate(s.client, setField('Device', CAMERA)), { timeout: 20000 });
    await waitFor('the live stage', async () => (await evaluate(s.client, stageOf(PANEL))) === 'live', { timeout: 30000 });
    const first = await waitFor('decoded frames', async () => {
      const st = await evaluate(s.client, videoStats(PANEL));
      return st && st.frames_decoded > 0 ? st : false;
    }, { timeout: 20000 });
    await waitUntilHolds('more VP8 frames', async () => {
      const later = await evaluate(s.client, videoStats(PANEL));
      assert.ok(later.frames_decoded > first.frames_decoded, `frames keep coming: ${first.frames_decoded} then ${later.frames_decoded}`);
      assert.equal(later.codec, 'video/VP8');
    });
    await show(s.client, PREVIEW);
    await screenshot(s.client, 'e2e-camera-editor-live.png');
  });

  test('the focus goes to the device once the typing settles', async () => {
    assert.ok(await evaluate(s.client, `(() => { const b = [...document.querySelectorAll('.wf-panel label.wf-check')].find((l) => l.textContent.includes('Apply the focus'))?.querySelector('input'); if (!b) return false; b.click(); return true; })()`));
    await waitFor('the first focus', async () => (await s.camera.sessions()).focus.length === 1);
    assert.deepEqual((await s.camera.sessions()).focus, [10]);
    for (const v of ['12', '13', '14.5']) assert.ok(await evaluate(s.client, setField('Focus', v)));
    await waitFor('the settled focus', async () => (await s.camera.sessions()).focus.length === 2);
    await sleep(600);
    assert.deepEqual((await s.camera.sessions()).focus, [10, 14.5]);
  });

  test('an area drawn on the live picture becomes the rule area, and the feedback says the rule holds', async () => {
    assert.ok(await evaluate(s.client, clickButton('Area rule', PANEL)));
    await waitFor('the rule', () => evaluate(s.client, `!!${PANEL}.querySelector('select[aria-label="Object class"]')`));
    await evaluate(s.client, `(() => { const el = ${PANEL}.querySelector('select[aria-label="Object class"]'); el.value = '0'; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await waitFor('the feedback consumer on the device', async () => (await s.camera.sessions()).consumers.length === 1, { timeout: 20000 });

    // The drawing button waits for the live picture; the box is drawn with the mouse.
    await waitFor('the drawing button', () => evaluate(s.client, clickButton('Draw the area of rule 1', PANEL)), { timeout: 20000 });
    await show(s.client, PREVIEW);
    const r = await evaluate(s.client, `(() => { const b = ${PREVIEW}.getBoundingClientRect(); const v = ${PREVIEW}.querySelector('video');
      const scale = Math.min(b.width / v.videoWidth, b.height / v.videoHeight); const w = v.videoWidth * scale, h = v.videoHeight * scale;
      return { left: b.left + (b.width - w) / 2, top: b.top + (b.height - h) / 2, w, h }; })()`);
    const at = (fx, fy) => ({ x: r.left + fx * r.w, y: r.top + fy * r.h });
    const mouse = (type, p, buttons) =>
      within(30000, `mouse ${type}`, s.client.Input.dispatchMouseEvent({ type, x: p.x, y: p.y, button: 'left', buttons, clickCount: 1 }));
    await mouse('mousePressed', at(0.1, 0.1), 1);
    for (const f of [0.3, 0.5, 0.7, 0.9]) await mouse('mouseMoved', at(f, f), 1);
    await sleep(200);
    await screenshot(s.client, 'e2e-camera-editor-drawing-area.png');
    await mouse('mouseReleased', at(0.9, 0.9), 0);
    const box = await waitFor('the area in the rule', () =>
      evaluate(s.client, `(() => { const v = [...${PANEL}.querySelectorAll('[aria-label="Area, as fractions of the camera frame"] input')].map((i) => i.value);
        return v.length === 4 && v.every((t) => t !== '') ? v.map(Number) : false; })()`)
    );
    for (const [got, want] of box.map((v, i) => [v, [0.1, 0.1, 0.8, 0.8][i]])) assert.ok(Math.abs(got - want) < 0.02, `area ${box}`);

    const shown = await waitFor('the rule held', async () => {
      await s.camera.inference([{ class_id: 0, confidence: 0.9, x: 0.3, y: 0.3, width: 0.2, height: 0.3 }]);
      const text = await evaluate(s.client, `document.querySelector('[aria-label="Rule feedback"]')?.innerText ?? ''`);
      return /Rule 1: satisfied/.test(text) ? text : false;
    }, { timeout: 20000, interval: 300 });
    assert.match(shown, /Rule 1: satisfied/);
    await show(s.client, `document.querySelector('[aria-label="Rule feedback"]')`);
    await screenshot(s.client, 'e2e-camera-editor-rule-feedback.png');
  });

  test("a story's background shows through the preview server, as an image and as a video", async () => {
    await evaluate(s.client, `document.querySelector('.wf-palette-item[data-step-type=story_screen]').click(), true`);
    await waitFor('the story panel', () => evaluate(s.client, `!!${PANEL}?.querySelector('input[placeholder="No background"]')`));
    await evaluate(s.client, `(() => { const el = ${PANEL}.querySelector('input[placeholder="No background"]'); el.value = ${q(s.media.image)}; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    const img = await waitFor('the background image', () =>
      evaluate(s.client, `(() => { const i = ${PANEL}.querySelector('img.wf-background'); return i && i.complete && i.naturalWidth > 0 ? [i.src, i.naturalWidth, i.naturalHeight] : false; })()`)
    );
    assert.match(img[0], /^http:\/\/127\.0\.0\.1:\d+\/preview\//);
    assert.deepEqual(img.slice(1), [160, 90]);
    await show(s.client, `${PANEL}.querySelector('img.wf-background')`);
    await screenshot(s.client, 'e2e-camera-editor-background-image.png');

    await evaluate(s.client, `(() => { const el = ${PANEL}.querySelector('input[placeholder="No background"]'); el.value = ${q(s.media.video)}; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    const video = await waitFor('the background video playing', () =>
      evaluate(s.client, `(() => { const v = ${PANEL}.querySelector('video.wf-background'); return v && v.readyState >= 2 && v.videoWidth > 0 ? [v.src, v.videoWidth, v.videoHeight] : false; })()`)
    );
    assert.match(video[0], /^http:\/\/127\.0\.0\.1:\d+\/preview\//);
    assert.deepEqual(video.slice(1), [160, 90]);
    await show(s.client, `${PANEL}.querySelector('video.wf-background')`);
    await screenshot(s.client, 'e2e-camera-editor-background-video.png');
    assert.deepEqual(problems, []);
  });

  test("an older experience's camera sensor step captures a pattern drawn on its live picture and takes a search area", async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    const open = `document.querySelector('[data-testid=experience-row][data-experience-id="${OLD_EXPERIENCE}"] [data-testid=experience-row-open]')`;
    await waitFor('the migrated experience', () => evaluate(s.client, `(() => { const b = ${open}; if (!b || b.disabled) return false; b.click(); return true; })()`), { timeout: 20000 });
    await waitFor('its editor', () => evaluate(s.client, `location.pathname === '/workflow' && !!document.querySelector('.svelte-flow__node[data-id="cam-1"]')`));
    const canvas = canvasDriver(s.client);
    await canvas.click(canvas.node('cam-1'));
    await waitFor('the sensor preview', () => evaluate(s.client, `!!${SENSOR}`));
    await waitFor('the live stage', async () => (await evaluate(s.client, stageOf(PANEL))) === 'live', { timeout: 30000 });
    const first = await waitFor('decoded frames', async () => {
      const st = await evaluate(s.client, videoStats(PANEL));
      return st && st.frames_decoded > 0 ? st : false;
    }, { timeout: 20000 });
    await waitUntilHolds('more VP8 frames, the whole picture searched', async () => {
      const later = await evaluate(s.client, videoStats(PANEL));
      assert.ok(later.frames_decoded > first.frames_decoded, `frames keep coming: ${first.frames_decoded} then ${later.frames_decoded}`);
      assert.equal(later.codec, 'video/VP8');
      assert.match(await evaluate(s.client, `${PANEL}.innerText`), /Full camera image/);
    });

    // The picture inside the 16:9 stage, in page pixels.
    const picture = () => evaluate(s.client, `(() => { const b = ${SENSOR}.getBoundingClientRect(); const v = ${SENSOR}.querySelector('video');
      const scale = Math.min(b.width / v.videoWidth, b.height / v.videoHeight); const w = v.videoWidth * scale, h = v.videoHeight * scale;
      return { left: b.left + (b.width - w) / 2, top: b.top + (b.height - h) / 2, w, h }; })()`);
    const mouse = (type, p, buttons) =>
      within(30000, `mouse ${type}`, s.client.Input.dispatchMouseEvent({ type, x: p.x, y: p.y, button: 'left', buttons, clickCount: 1 }));

    await waitFor('Draw a pattern', () => evaluate(s.client, clickButton('Draw a pattern', PANEL)), { timeout: 20000 });
    await show(s.client, SENSOR);
    let r = await picture();
    let at = (fx, fy) => ({ x: r.left + fx * r.w, y: r.top + fy * r.h });
    const lasso = [[0.3, 0.3], [0.5, 0.25], [0.7, 0.3], [0.7, 0.6], [0.5, 0.7], [0.3, 0.6]];
    await mouse('mousePressed', at(...lasso[0]), 1);
    for (const p of lasso.slice(1)) await mouse('mouseMoved', at(...p), 1);
    await sleep(200);
    await screenshot(s.client, 'e2e-camera-editor-sensor-lasso.png');
    await mouse('mouseReleased', at(...lasso[lasso.length - 1]), 0);
    await waitFor('the pattern listed', () => evaluate(s.client, `/Pattern 1/.test(${PANEL}.querySelector('[aria-label="Camera patterns"]')?.innerText ?? '')`));
    assert.deepEqual((await s.camera.sessions()).selection_points, [lasso.length]);

    await waitFor('Draw the search area', () => evaluate(s.client, clickButton('Draw the search area', PANEL)), { timeout: 20000 });
    r = await picture();
    at = (fx, fy) => ({ x: r.left + fx * r.w, y: r.top + fy * r.h });
    await mouse('mousePressed', at(0.2, 0.2), 1);
    for (const f of [0.4, 0.6, 0.8]) await mouse('mouseMoved', at(f, f), 1);
    await mouse('mouseReleased', at(0.8, 0.8), 0);
    await waitFor('the search area', () => evaluate(s.client, `/Custom search area/.test(${PANEL}.innerText)`));
    await sleep(300);
    await show(s.client, `${PANEL}.querySelector('.wf-draw')`);
    await screenshot(s.client, 'e2e-camera-editor-sensor-pattern.png');
    assert.deepEqual(problems, []);
  });
});
