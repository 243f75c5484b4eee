// An event from the back end reaches the page's listener, and the window waits for the page's call
// to show. The real core stays silent before sign-in, so this runs the test-only probe build.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// The harness picks its program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const { connectPage, evaluate, freePort, launch, makeHome, programEnv, removeHome } = await import('./harness.mjs');
const { closeSession, consoleWindowId, sleep, startXvfb, stop, waitFor, waitReady, waitUntilHolds, windowInfo } = await import('./harness.mjs');

// One probe window per suite, started with the environment given; `s` holds it once started.
function probeWindow(name, env = {}) {
  const s = {};
  before(async () => {
    assert.ok(process.env.CORVANE_BRIDGE_PROBE, 'CORVANE_BRIDGE_PROBE names the probe executable');
    s.xvfb = await startXvfb();
    s.home = makeHome(name);
    const port = await freePort();
    s.run = launch(programEnv(s.xvfb.display, s.home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env }));
    s.client = await connectPage(port);
  });
  after(() => closeSession(s));
  return s;
}

describe('bridge events', () => {
  const s = probeWindow('bridge-event');

  test('an event from the back end reaches the page listener', async () => {
    await waitReady(s.client);
    await waitUntilHolds('auth-state-changed of the signed-in state in the page', async () => {
      const seen = await evaluate(
        s.client,
        `(({ authEvents, authPhase }) => ({ events: Number(authEvents ?? 0), phase: authPhase ?? null }))(
          document.documentElement.dataset)`
      );
      assert.ok(seen.events >= 1, 'the listener ran');
      assert.equal(seen.phase, 'authenticated');
    });
  });
});

// The window is shown only when the page asks for its sign-in state; until then the shell makes it
// ready to show (its native window exists, unmapped) and shows nothing.
describe('a start whose sign-in is not answered', () => {
  const s = probeWindow('held-sign-in', { CORVANE_PROBE_AUTH: JSON.stringify({ hold: true }) });

  test('the window is made ready to show while the page loads, and stays hidden', async () => {
    await waitFor('the page loaded', () => evaluate(s.client, `document.readyState === 'complete'`));
    const id = await waitFor('the native window', () => consoleWindowId(s.xvfb.display));
    const info = windowInfo(s.xvfb.display, id);
    assert.match(info, /Map State: IsUnMapped/);
    const page = await evaluate(
      s.client,
      `({ visibility: document.visibilityState, ready: document.documentElement.dataset.ready ?? null })`
    );
    assert.deepEqual(page, { visibility: 'hidden', ready: null }, 'the layout still waits for auth_initialize');
  });
});

// Device events faster than a frame reach the page in one batch: a tablet's fifty tables as the
// last one, its two notices both and in order, all before the answer of the call that sent them.
describe('a burst of device events', () => {
  const s = probeWindow('device-burst');

  test('the page gets the last table, every notice, and then the answer', async () => {
    await waitReady(s.client);
    const { result: proto } = await s.client.Runtime.evaluate({ expression: 'QWebChannel.prototype' });
    const { objects } = await s.client.Runtime.queryObjects({ prototypeObjectId: proto.objectId });
    // On the page's own channel object: a second client on the transport would take its messages.
    await s.client.Runtime.callFunctionOn({
      objectId: objects.objectId,
      functionDeclaration: `function () {
        const object = this[0].objects.corvane;
        const seen = [];
        object.delivered.connect((name, body) => {
          const payload = JSON.parse(body);
          if (name === 'devices-updated') seen.push({ name, version: payload.snapshotVersion, devices: payload.devices });
          if (name === 'device-lifecycle-notify') seen.push({ name, kind: payload.kind });
        });
        window.__burst = () => new Promise((resolve) => {
          const onAnswer = (id, kind) => {
            if (id !== 'e2e-burst') return;
            object.answered.disconnect(onAnswer);
            resolve({ kind, before: JSON.stringify(seen) });
          };
          object.answered.connect(onAnswer);
          object.invoke('e2e-burst', 'probe_device_burst', '{}');
        });
        return true;
      }`,
      returnByValue: true
    });
    const answered = await evaluate(s.client, `window.__burst()`);
    assert.equal(answered.kind, 'json');
    const seen = JSON.parse(answered.before);
    assert.deepEqual(
      seen.map((e) => (e.name === 'devices-updated' ? `table ${e.version}` : e.kind)),
      ['table 50', 'connected', 'disconnected']
    );
    assert.equal(seen[0].devices.B0000001.display_name, 'Burst tablet 50');
    assert.equal(seen[0].devices.B0000001.connection_state, 'Disconnected');
  });
});
