// An event from the back end reaches the page's listener. The real core stays silent before
// sign-in, so this runs the test-only probe build, whose start-up stub emits one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// The harness picks its program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const { connectPage, evaluate, freePort, launch, makeHome, programEnv, removeHome } = await import('./harness.mjs');
const { closeSession, sleep, startXvfb, stop, waitFor, waitReady } = await import('./harness.mjs');

describe('bridge events', () => {
  let xvfb;
  let home;
  let run;
  let client;

  before(async () => {
    assert.ok(process.env.CORVANE_BRIDGE_PROBE, 'CORVANE_BRIDGE_PROBE names the probe executable');
    xvfb = await startXvfb();
    home = makeHome('bridge-event');
    const port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
  });

  after(() => closeSession({ client, run, xvfb, home }));

  test('an event from the back end reaches the page listener', async () => {
    await waitReady(client);
    const seen = await waitFor('auth-state-changed in the page', () =>
      evaluate(
        client,
        `(({ authEvents, authPhase }) => authEvents && { events: Number(authEvents), phase: authPhase })(
          document.documentElement.dataset)`
      )
    );
    assert.ok(seen.events >= 1, 'the listener ran');
    assert.equal(seen.phase, 'authenticated');
  });
});
