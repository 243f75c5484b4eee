// An event from the back end reaches the page's listener, and the window waits for the page's call
// to show. The real core stays silent before sign-in, so this runs the test-only probe build.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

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

// The window is shown only when the page asks for its sign-in state; until then the shell makes it
// ready to show (its native window exists, unmapped) and shows nothing.
describe('a start whose sign-in is not answered', () => {
  let xvfb;
  let home;
  let run;
  let client;

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('held-sign-in');
    const port = await freePort();
    run = launch(
      programEnv(xvfb.display, home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        CORVANE_PROBE_AUTH: JSON.stringify({ hold: true })
      })
    );
    client = await connectPage(port);
  });

  after(() => closeSession({ client, run, xvfb, home }));

  test('the window is made ready to show while the page loads, and stays hidden', async () => {
    await waitFor('the page loaded', () => evaluate(client, `document.readyState === 'complete'`));
    const id = await waitFor('the native window', () => {
      const tree = execFileSync('xwininfo', ['-root', '-tree', '-display', xvfb.display], { encoding: 'utf8' });
      return tree.split('\n').find((l) => l.includes('"Corvane Controller"'))?.trim().split(' ')[0];
    });
    const info = execFileSync('xwininfo', ['-id', id, '-display', xvfb.display], { encoding: 'utf8' });
    assert.match(info, /Map State: IsUnMapped/);
    const page = await evaluate(
      client,
      `({ visibility: document.visibilityState, ready: document.documentElement.dataset.ready ?? null })`
    );
    assert.deepEqual(page, { visibility: 'hidden', ready: null }, 'the layout still waits for auth_initialize');
  });
});
