// A location whose experience store holds folders that do not read: a record cut in half, one
// of a newer console, folders put there by hand. Signing in opens the location all the same; the
// broken record is set aside, the rest stays where it is, and the experiences page says so, at
// that start and at the next.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitReady, waitUntilHolds, within } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitScreen, waitSignedIn } from './peers.mjs';

describe('damaged experience store', () => {
  const s = {};
  const broken = '0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4';
  const newer = '6fa459ea-ee8a-4ca4-894e-db77e160355e';

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('damaged-store');
    // The location's store, already migrated.
    const location = Buffer.from(operator.location_id).toString('base64url');
    s.location = path.join(s.home.data, 'Corvane Controller', 'locations', location);
    s.experiences = path.join(s.location, 'experiences');
    mkdirSync(path.join(s.experiences, 'notes'), { recursive: true });
    mkdirSync(path.join(s.experiences, 'old backup'), { recursive: true });
    writeFileSync(path.join(s.experiences, 'old backup', 'current.json'), '{}');
    mkdirSync(path.join(s.experiences, broken), { recursive: true });
    writeFileSync(path.join(s.experiences, broken, 'current.json'), '{"format_version":1,"experience_id":"' + broken.slice(0, 9));
    mkdirSync(path.join(s.experiences, newer), { recursive: true });
    writeFileSync(path.join(s.experiences, newer, 'current.json'), JSON.stringify({ format_version: 2, experience_id: newer, content: { name: 'Vault' } }));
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
    s.keyring = await startKeyring();
    await startProgram();
  });

  const startProgram = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
  };
  const closeWindow = async () => {
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const result = await Promise.race([
      s.run.exited,
      sleep(30000).then(() => ({ code: 'still running', signal: null, output: s.run.output() }))
    ]);
    await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);
    assert.equal(result.code, 0, result.output);
  };
  const quarantine = () => path.join(s.location, 'experiences-quarantine');
  const setAsideNotice = (client) =>
    evaluate(client, `document.querySelector('[data-testid=experiences-set-aside-notice]')?.textContent.trim() ?? null`);

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('signing in opens the location and the experiences page names what it did not list', async () => {
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Experiences').click(), true`);
    await waitUntilHolds('the notices of the folders not listed and of the one set aside', async () => {
      const line = await evaluate(s.client, `document.querySelector('[data-testid=experiences-scan-notice]')?.textContent.trim() ?? null`);
      // The names come in the folder's listing order.
      const said = line?.match(/^Not listed: 3 folders were skipped for now \((.*)\)\.$/);
      assert.ok(said, line);
      assert.deepEqual(said[1].split(', ').sort(), ['Vault', 'notes', 'old backup']);
      assert.equal(await setAsideNotice(s.client), `Not listed: 1 experience could not be read and was set aside; it lies in ${quarantine()}.`);
    });
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=experiences-scan-notice]').getAttribute('role')`), 'status');
    await screenshot(s.client, 'e2e-damaged-store-notice-1000x640.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await waitFor('the wider page', () => evaluate(s.client, `innerWidth === 1280`));
    await screenshot(s.client, 'e2e-damaged-store-notice-1280x800.png');
    await s.client.Emulation.clearDeviceMetricsOverride();
    // The record cut in half is kept whole outside the library; everything else stays put.
    const folders = readdirSync(s.experiences).filter((n) => !n.endsWith('.json'));
    assert.deepEqual(folders.sort(), [newer, 'notes', 'old backup'].sort());
    const aside = readdirSync(path.join(s.location, 'experiences-quarantine'));
    assert.equal(aside.length, 1);
    assert.ok(aside[0].startsWith(`${broken}.`), aside[0]);
    assert.ok(existsSync(path.join(s.location, 'experiences-quarantine', aside[0], 'current.json')));
  });

  test('closing the window ends the program with status 0', async () => {
    await closeWindow();
  });

  // What the last run set aside still lies in the quarantine folder: the next start says so.
  test('a restart names the experience that lies set aside, and where', async () => {
    await startProgram();
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Experiences').click(), true`);
    await waitUntilHolds('the set-aside notice', async () =>
      assert.equal(await setAsideNotice(s.client), `Not listed: 1 experience could not be read and was set aside; it lies in ${quarantine()}.`)
    );
    assert.equal(readdirSync(path.join(s.location, 'experiences-quarantine')).length, 1);
    await screenshot(s.client, 'e2e-damaged-store-restart-notice-1000x640.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await waitFor('the wider page', () => evaluate(s.client, `innerWidth === 1280`));
    await screenshot(s.client, 'e2e-damaged-store-restart-notice-1280x800.png');
    await s.client.Emulation.clearDeviceMetricsOverride();
    await closeWindow();
  });
});
