// The real program killed with SIGKILL during a stream of saves: after each restart every
// experience opens and holds its last answered save (or a later one that was in flight). Then a
// sign-out while saves wait in line: those are refused and no file is lost.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, experienceContent, evaluate, freePort, installPageCall, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitScreen, waitSignedIn } from './peers.mjs';

const content = experienceContent;

describe('saves survive a killed program', () => {
  const s = {};
  const ids = [randomUUID(), randomUUID(), randomUUID()];

  const start = async () => {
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
  const call = (command, args) => evaluate(s.client, `window.__pageCall(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  // A JSON answer, or a raw byte body holding JSON.
  const json = (answer) => {
    assert.ok(answer.kind === 'json' || answer.kind === 'bytes', answer.body);
    return JSON.parse(answer.kind === 'bytes' ? Buffer.from(answer.body, 'base64').toString('utf8') : answer.body);
  };
  const experienceFile = (id) => {
    const location = Buffer.from(operator.location_id).toString('base64url');
    return path.join(s.home.data, 'Corvane Controller', 'locations', location, 'experiences', id, 'current.json');
  };
  const nameOnDisk = (id) => JSON.parse(readFileSync(experienceFile(id), 'utf8')).content.name;
  const signInAgain = async () => {
    await start();
    await waitScreen(s.client, 'accounts');
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    assert.equal(await installPageCall(s.client), 1);
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('save-durability');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
    await start();
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    assert.equal(await installPageCall(s.client), 1);
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('every answered save is on disk after each kill', async () => {
    for (const id of ids) json(await call('create_experience', { experienceId: id, content: content('new') }));
    for (let round = 0; round < 3; round++) {
      // The page saves the three in turn until the program dies; the test reads what was answered.
      await evaluate(
        s.client,
        `(() => {
          window.__answered = {};
          const ids = ${JSON.stringify(ids)};
          (async () => {
            const load = await window.__pageCall('window_load', {});
            const text = new TextDecoder().decode(Uint8Array.from(atob(load.body), (c) => c.charCodeAt(0)));
            const experiences = JSON.parse(text).experiences;
            const hashes = Object.fromEntries(ids.map((id) => [id, experiences[id].sync.content_hash]));
            for (let i = 0; ; i++) {
              const id = ids[i % ids.length];
              const answer = await window.__pageCall('save_experience', {
                experienceId: id,
                expectedContentHash: hashes[id],
                patch: { name: '${round}-' + i, nodes: [{ id: 's', type: 'start', position: { x: i, y: 0 }, data: {} }] },
                reason: 'editor_exit',
                initialized: true,
                viewport: { x: 1, y: 1, zoom: 1 }
              });
              if (answer.kind !== 'json') { window.__failed = answer.body; return; }
              hashes[id] = JSON.parse(answer.body).sync.content_hash;
              window.__answered[id] = i;
            }
          })();
          return true;
        })()`
      );
      const wanted = 5 + Math.floor(Math.random() * 35);
      const answered = await waitFor('answered saves', async () => {
        const a = await evaluate(s.client, `window.__failed ? { failed: window.__failed } : window.__answered`);
        assert.equal(a.failed, undefined);
        return Object.values(a).reduce((n, i) => Math.max(n, i), -1) >= wanted ? a : null;
      });
      s.run.proc.kill('SIGKILL');
      const ended = await s.run.exited;
      assert.equal(ended.signal, 'SIGKILL');
      await s.client.close().catch(() => {});
      // An X server whose client died mid-request has been seen to stop taking new clients.
      s.xvfb.stop();
      s.xvfb = await startXvfb();
      for (const id of ids) {
        const [r, i] = nameOnDisk(id).split('-').map(Number);
        assert.equal(r, round, `${id} holds a save of this round`);
        assert.ok(i >= answered[id], `${id}: save ${answered[id]} was answered, the disk holds ${i}`);
      }
      await signInAgain();
      const loaded = json(await call('window_load', {}));
      for (const id of ids) assert.equal(loaded.experiences[id].content.name, nameOnDisk(id));
    }
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the rows of the experiences', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 3`));
    await screenshot(s.client, 'e2e-save-durability-restarted.png');
  });

  test('a sign-out while saves wait refuses them and keeps the files', async () => {
    assert.equal(await installPageCall(s.client), 1);
    // One save per experience, all in line at once, then the sign-out.
    const more = Array.from({ length: 30 }, () => randomUUID());
    for (const id of more) json(await call('create_experience', { experienceId: id, content: content('queued') }));
    const loaded = json(await call('window_load', {}));
    const answers = await evaluate(
      s.client,
      `(async () => {
        const experiences = ${JSON.stringify(Object.fromEntries(more.map((id) => [id, loaded.experiences[id].sync.content_hash])))};
        const saves = Object.entries(experiences).map(([id, hash]) => window.__pageCall('save_experience', {
          experienceId: id, expectedContentHash: hash, patch: { name: 'saved' }, reason: 'editor_exit',
          initialized: true, viewport: { x: 0, y: 0, zoom: 1 }
        }));
        const out = window.__pageCall('auth_logout', {});
        return { saves: await Promise.all(saves), logout: await out };
      })()`
    );
    assert.notEqual(answers.logout.kind, 'error', answers.logout.body);
    const refused = answers.saves.filter((a) => a.kind === 'error');
    assert.ok(refused.length > 0, 'some saves waited behind the sign-out');
    // A save that took the scope before the sign-out waited at the storage gate: "stale_scope". One
    // whose task began only after the sign-out had ended the scope finds none: "authentication_required".
    // Which of them a save meets is the threads' order; neither writes.
    for (const a of refused) assert.ok(['"stale_scope"', '"authentication_required"'].includes(a.body), a.body);
    for (const id of [...ids, ...more]) assert.ok(existsSync(experienceFile(id)), id);
    // The save running when the scope ended keeps its effect and still answers "stale_scope".
    const saved = more.filter((id) => nameOnDisk(id) === 'saved').length;
    const answered = answers.saves.length - refused.length;
    assert.ok(saved === answered || saved === answered + 1, `${answered} answered, ${saved} on disk`);
    // Signing out forgets the account on this console: the sign-in form is next.
    await waitScreen(s.client, 'login');
    await screenshot(s.client, 'e2e-save-durability-signed-out.png');
  });
});
