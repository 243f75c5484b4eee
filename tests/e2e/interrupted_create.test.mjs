// A location whose store holds an experience folder without its record (what a crash inside a
// create of an older version left): signing in still opens the location, every other experience
// is listed, the log warns about the folder, and the folder is kept aside whole.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, experienceContent, evaluate, freePort, installPageCall, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { launchSignedInBuild, logRecords, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitScreen, waitSignedIn } from './peers.mjs';

const content = experienceContent;

// The names the experiences page shows: the first text of each item of the list "Experiences".
const LISTED = `[...(document.querySelector('ul[aria-label="Experiences"]')?.children ?? [])].map((li) => li.firstElementChild?.textContent.trim()).filter(Boolean).sort()`;

describe('an experience folder without its record', () => {
  const s = {};
  const broken = randomUUID();
  const view = JSON.stringify({ format_version: 1, initialized: true, viewport: { x: 12, y: 34, zoom: 1.5 } });

  // The first start signs in online and keeps the account; later ones pick the saved account.
  const start = async (first) => {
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
    if (first) {
      await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    } else {
      await waitScreen(s.client, 'accounts');
      await evaluate(s.client, `[...document.querySelectorAll('button')].find((b) => b.textContent.includes(${JSON.stringify(`${operator.first_name} ${operator.last_name}`)}))?.click() ?? document.querySelector('[data-testid=saved-account]').click(), true`);
    }
    await waitSignedIn(s.client);
  };
  const stop = async () => {
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const ended = await Promise.race([s.run.exited, sleep(30000).then(() => ({ code: 'still running', output: s.run.output() }))]);
    await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);
    assert.equal(ended.code, 0, ended.output);
  };
  const openExperiences = async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the experiences listed', async () => {
      const names = await evaluate(s.client, LISTED);
      return names.length === 2 ? names : null;
    });
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('interrupted-create');
    const location = Buffer.from(operator.location_id).toString('base64url');
    s.locationDir = path.join(s.home.data, 'Corvane Controller', 'locations', location);
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
    // Two whole experiences, made by the program itself.
    await start(true);
    assert.equal(await installPageCall(s.client), 1);
    for (const name of ['Lighthouse', 'Vault']) {
      const answer = await evaluate(
        s.client,
        `window.__pageCall('create_experience', ${JSON.stringify({ experienceId: randomUUID(), content: content(name) })})`
      );
      assert.equal(answer.kind, 'json', answer.body);
    }
    await stop();
    // Then the folder a crash left: the editor's view and an empty "pending", no record.
    mkdirSync(path.join(s.locationDir, 'experiences', broken, 'pending'), { recursive: true });
    writeFileSync(path.join(s.locationDir, 'experiences', broken, 'view.json'), view);
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('the operator signs in and sees every other experience', async () => {
    await start(false);
    await openExperiences();
    await waitUntilHolds('every other experience listed', async () => assert.deepEqual(await evaluate(s.client, LISTED), ['Lighthouse', 'Vault']));
    await screenshot(s.client, 'e2e-interrupted-create-1000x640.png');
    await s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await sleep(300);
    await screenshot(s.client, 'e2e-interrupted-create-1280x800.png');
    await s.client.Emulation.clearDeviceMetricsOverride();
  });

  test('the log names the folder and the folder is kept aside, not deleted', async () => {
    const folder = path.join(s.locationDir, 'experiences', broken);
    const warning = logRecords(path.join(s.home.data, 'Corvane Controller')).find(
      (r) => r.kv?.event === 'experience_storage.quarantine_experience'
    );
    assert.ok(warning, 'a warning about the folder');
    assert.equal(warning.level, 'WARN');
    assert.equal(warning.kv.source, folder);
    assert.ok(warning.kv.reason.includes('current.json'), warning.kv.reason);
    assert.equal(existsSync(folder), false);
    const aside = path.join(s.locationDir, 'experiences-quarantine');
    const kept = readdirSync(aside);
    assert.equal(kept.length, 1);
    assert.ok(kept[0].startsWith(`${broken}.`), kept[0]);
    assert.equal(warning.kv.destination, path.join(aside, kept[0]));
    assert.equal(readFileSync(path.join(aside, kept[0], 'view.json'), 'utf8'), view);
    assert.ok(existsSync(path.join(aside, kept[0], 'pending')));
  });

  test('closing the window ends the program with status 0', async () => {
    await stop();
  });
});
