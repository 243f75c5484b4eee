// An event from the back end reaches the page's listener, and the window waits for the page's call
// to show. The real core stays silent before sign-in, so this runs the test-only probe build.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// The harness picks its program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const { connectPage, evaluate, freePort, launch, makeHome, programEnv, removeHome } = await import('./harness.mjs');
const { closeSession, consoleWindowId, sleep, startXvfb, stop, waitFor, waitReady, windowInfo } = await import('./harness.mjs');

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
    const seen = await waitFor('auth-state-changed in the page', () =>
      evaluate(
        s.client,
        `(({ authEvents, authPhase }) => authEvents && { events: Number(authEvents), phase: authPhase })(
          document.documentElement.dataset)`
      )
    );
    assert.ok(seen.events >= 1, 'the listener ran');
    assert.equal(seen.phase, 'authenticated');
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
