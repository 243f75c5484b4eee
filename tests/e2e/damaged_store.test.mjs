// A location whose experience store is damaged: signing in opens the store, which refuses the
// stray directory; the operator stays on the sign-in screen with its error and nothing of the
// store is touched.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { MESSAGE, launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer } from './peers.mjs';

describe('damaged experience store', () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('damaged-store');
    // The location's store, already migrated, holding a directory that names no experience.
    const location = Buffer.from(operator.location_id).toString('base64url');
    s.experiences = path.join(s.home.data, 'Corvane Controller', 'locations', location, 'experiences');
    mkdirSync(path.join(s.experiences, 'notes'), { recursive: true });
    writeFileSync(
      path.join(s.experiences, 'migration-v1.json'),
      JSON.stringify({
        format_version: 1,
        source_fingerprint: '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a',
        completed_at: '2025-01-01T00:00:00Z',
        migrated_count: 0,
        skipped_entries: []
      })
    );
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...peerEnv(s.peer) })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('signing in fails on the sign-in screen and the store is left as found', async () => {
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: false });
    const message = await waitFor('the sign-in error', () => evaluate(s.client, MESSAGE), { timeout: 30000 });
    // The page words every failure it has no text of its own for in one sentence.
    assert.equal(message, 'Unable to sign in. Check the connection and try again.');
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=sign-in-message]').getAttribute('role')`), 'alert');
    assert.equal(await evaluate(s.client, `!!document.querySelector('[data-testid=sign-in-screens]')`), true);
    await screenshot(s.client, 'e2e-damaged-store-sign-in.png');
    assert.deepEqual(readdirSync(s.experiences).sort(), ['migration-v1.json', 'notes']);
  });

  test('closing the window ends the program with status 0', async () => {
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const result = await Promise.race([
      s.run.exited,
      sleep(30000).then(() => ({ code: 'still running', signal: null, output: s.run.output() }))
    ]);
    await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);
    assert.equal(result.code, 0, result.output);
  });
});
