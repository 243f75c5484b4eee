// The devices page's Live Preview in the real program with a simulated camera that sends real
// WebRTC video (aiortc, VP8). The whole test runs in a network namespace of its own
// (isolated_network.sh), so the media never leaves it. Screenshots of each stage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { clickButton, confirmDialog, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitSignedIn } from './peers.mjs';
import { stageOf, startSimCamera, videoStats } from './camera_peer.mjs';

const CAMERA = 'C0FFEE01';
const DIALOG = `document.querySelector('[role=dialog]')`;
const dialogOpen = (client) => evaluate(client, `!!${DIALOG}`);

describe('camera live preview', () => {
  const s = {};
  const openPreview = async () => {
    await waitFor('the Live Preview button', () =>
      evaluate(s.client, clickButton('Live Preview', `document.querySelector('[data-device-id="${CAMERA}"]')`))
    );
    await waitFor('the dialog', () => dialogOpen(s.client));
  };
  const closePreview = async () => {
    await evaluate(s.client, clickButton('Close', DIALOG));
    await waitFor('the dialog to close', async () => !(await dialogOpen(s.client)));
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('camera-preview');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    s.camera = await startSimCamera(CAMERA);
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        CORVANE_TEST_DEVICES: JSON.stringify([s.camera.listing('Stage camera')]),
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
    await waitFor('Connect', () =>
      evaluate(s.client, clickButton('Connect', `document.querySelector('[data-device-id="${CAMERA}"]')`)),
      { timeout: 20000 }
    );
    await confirmDialog(s.client);
    await waitFor('the camera link', async () => (await s.camera.connections()) > 0, { timeout: 20000 });
    await s.camera.status('hailo');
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

  test('without WebRTC in the webview the preview shows the error and calls nothing', async () => {
    const before = (await s.camera.sessions()).started.length;
    await evaluate(
      s.client,
      `(() => { window.__savedPeer = [window.RTCPeerConnection, window.webkitRTCPeerConnection];
         window.RTCPeerConnection = undefined; window.webkitRTCPeerConnection = undefined; return true; })()`
    );
    await openPreview();
    await waitUntilHolds('the error stage and its words', async () => {
      assert.equal(await evaluate(s.client, stageOf(DIALOG)), 'error');
      assert.match(await evaluate(s.client, `${DIALOG}.innerText`), /This controller runtime does not expose WebRTC peer connections\./);
    });
    await screenshot(s.client, 'e2e-camera-preview-error.png');
    await closePreview();
    await evaluate(s.client, `(() => { [window.RTCPeerConnection, window.webkitRTCPeerConnection] = window.__savedPeer; return true; })()`);
    assert.equal((await s.camera.sessions()).started.length, before);
  });

  test('a slow start shows the loading text, then moving VP8 frames', async () => {
    await s.camera.startDelay(3000);
    await openPreview();
    await waitUntilHolds('the starting stage and its words', async () => {
      assert.equal(await evaluate(s.client, stageOf(DIALOG)), 'starting');
      assert.match(await evaluate(s.client, `${DIALOG}.innerText`), /Loading Preview/);
    });
    await screenshot(s.client, 'e2e-camera-preview-starting.png');
    await s.camera.startDelay(0);

    await waitFor('the live stage', async () => (await evaluate(s.client, stageOf(DIALOG))) === 'live', { timeout: 30000 });
    const first = await waitFor(
      'decoded frames',
      async () => {
        const st = await evaluate(s.client, videoStats(DIALOG));
        return st && st.frames_decoded > 0 ? st : false;
      },
      { timeout: 20000 }
    );
    assert.equal(first.codec, 'video/VP8');
    await waitUntilHolds('more frames of 320x180', async () => {
      const later = await evaluate(s.client, videoStats(DIALOG));
      assert.ok(later.frames_decoded > first.frames_decoded, `frames keep coming: ${first.frames_decoded} then ${later.frames_decoded}`);
      assert.deepEqual([later.frame_width, later.frame_height], [320, 180]);
    });
    const size = await evaluate(s.client, `(() => { const v = ${DIALOG}.querySelector('video'); return [v.videoWidth, v.videoHeight]; })()`);
    assert.deepEqual(size, [320, 180]);
    await screenshot(s.client, 'e2e-camera-preview-live.png');
    await sleep(700);
    await screenshot(s.client, 'e2e-camera-preview-live-later.png');

    const seen = await s.camera.sessions();
    assert.equal(seen.media_error, '');
    assert.equal(seen.answers, 1);
    if (process.env.CORVANE_E2E_VERBOSE) console.log('candidates the page sent:', seen.candidates, 'stats:', later);
  });

  test('closing the dialog stops the session on the device', async () => {
    const { started } = await s.camera.sessions();
    const session = started[started.length - 1];
    await closePreview();
    await waitFor('the device stop', async () => (await s.camera.sessions()).stopped.includes(session));
  });
});
