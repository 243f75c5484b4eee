// The real program on a disk that keeps only what POSIX makes durable (tests/peers/durable_fs.py),
// with the power cut at many points: right after the first sign-in, and while every kind of save
// streams in. After each cut and restart the saved account is there, every answered save holds,
// nothing is corrupt and nothing was set aside.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, experienceContent, evaluate, freePort, installPageCall, makeHome, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitForLogRecord, waitReady, within } from './harness.mjs';
import { SCREEN, chooseMenuItem, confirmDialog, launchSignedInBuild, openProfileMenu, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitScreen, waitSignedIn } from './peers.mjs';
import { diskFolders, mountDisk, skipUnlessFuseMounts } from './durable_disk.mjs';

await skipUnlessFuseMounts();

const content = experienceContent;
const NOT_SAVED = 'Not saved on this computer yet: the credential store does not answer';
const room = (name) => ({
  name,
  experience_ids: [],
  archived: false,
  background_image_data: null,
  background_image_name: null,
  background_color: '#1d1e20',
  experience_color: '#1a1a1a',
  room_text_color: '#dedede',
  experience_text_color: '#dedede',
  scale_background: true
});

// The page's save stream: every kind of save in turn, one at a time, each answered one noted
// in window.__answered[key] = sequence number (preferences: the pair of flags sent).
const saveStream = (round, experiences, rooms) => `(() => {
  window.__answered = {};
  window.__sent = {};
  window.__failed = null;
  const experiences = ${JSON.stringify(experiences)};
  const rooms = ${JSON.stringify(rooms)};
  const content = ${content.toString()};
  const room = ${room.toString()};
  const json = (a) => JSON.parse(a.kind === 'bytes' ? new TextDecoder().decode(Uint8Array.from(atob(a.body), (c) => c.charCodeAt(0))) : a.body);
  (async () => {
    const load = json(await window.__pageCall('window_load', {}));
    const hashes = Object.fromEntries(Object.keys(experiences).map((id) => [id, load.experiences[id].sync.content_hash]));
    for (let seq = 0; ; seq++) {
      const tag = 'r${round}-' + seq;
      let key, command, args;
      switch (seq % 6) {
        case 0: key = 'experience:' + crypto.randomUUID(); command = 'create_experience';
          args = { experienceId: key.slice(11), content: content(tag) }; break;
        case 1: { const ids = Object.keys(hashes); const id = ids[seq % ids.length]; key = 'experience:' + id; command = 'save_experience';
          args = { experienceId: id, expectedContentHash: hashes[id], patch: { name: tag }, reason: 'editor_exit', initialized: true, viewport: { x: seq, y: 0, zoom: 1 } }; break; }
        case 2: key = 'room:' + crypto.randomUUID(); command = 'add_room'; args = { uuid: key.slice(5), room: room(tag) }; break;
        case 3: { const id = rooms[seq % rooms.length]; key = 'room:' + id; command = 'update_room'; args = { uuid: id, room: room(tag) }; break; }
        case 4: key = 'preferences'; command = 'update_preferences';
          args = { requireDevice: (seq & 8) === 0, showUnavailableDevicesRoomMenu: (seq & 16) === 0 }; break;
        default: { const tag_no = Math.floor(seq / 6) % 4; key = 'rfid:' + tag_no; command = 'set_rfid_tag_name';
          args = { uidHex: 'A1B2C3D' + tag_no, name: tag }; }
      }
      (window.__sent[key] ??= []).push(seq);
      const answer = await window.__pageCall(command, args);
      if (answer.kind === 'error') { window.__failed = command + ': ' + answer.body; return; }
      if (command === 'create_experience' || command === 'save_experience') hashes[args.experienceId] = json(answer).sync.content_hash;
      window.__answered[key] = seq;
    }
  })();
  return true;
})()`;

describe('a power cut keeps what was answered', () => {
  const s = {};
  const call = (command, args) => evaluate(s.client, `window.__pageCall(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  const json = (answer) => {
    assert.ok(answer.kind === 'json' || answer.kind === 'bytes', answer.body);
    return JSON.parse(answer.kind === 'bytes' ? Buffer.from(answer.body, 'base64').toString('utf8') : answer.body);
  };
  const location = () => path.join(s.mount, 'Corvane Controller', 'locations', Buffer.from(operator.location_id).toString('base64url'));

  const start = async (beforeLaunch = () => {}, { keyring = true } = {}) => {
    s.disk = mountDisk(s.mount, s.state, [`corvane.pellatrope.tamberlo=${s.webview}`]);
    await s.disk.mounted;
    beforeLaunch();
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, { ...s.home, data: s.mount }, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        // Without a keyring: a session bus address nobody listens on, so no Secret Service.
        DBUS_SESSION_BUS_ADDRESS: keyring ? s.keyring.address : `unix:path=${path.join(s.home.base, 'no-bus')}`,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
  };
  // The power goes: the program dies where it stands and the disk keeps what was durable.
  const cut = async () => {
    s.run.proc.kill('SIGKILL');
    assert.equal((await s.run.exited).signal, 'SIGKILL');
    await s.client.close().catch(() => {});
    await s.disk.cut();
    // An X server whose client died mid-request has been seen to stop taking new clients.
    s.xvfb.stop();
    s.xvfb = await startXvfb();
  };
  // After the restart the saved account is offered and opens the location.
  const restart = async (round) => {
    // Every store file reads whole (the temporaries of writes cut short aside), read as the cut
    // left the disk: once the program runs, its sync removes files under the walk.
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory() && !['logs', 'QtWebEngine'].includes(entry.name)) walk(file);
        else if (entry.isFile() && entry.name.endsWith('.json') && !entry.name.startsWith('.'))
          assert.doesNotThrow(() => JSON.parse(readFileSync(file, 'utf8')), `${file} is whole`);
      }
    };
    await start(() => walk(path.join(s.mount, 'Corvane Controller')));
    await waitFor('the saved account, offered after the restart', () =>
      evaluate(s.client, `(${SCREEN}) === 'accounts' && !!document.querySelector('[data-testid=saved-account]')`)
    );
    await screenshot(s.client, `e2e-power-cut-${round}-accounts.png`);
    await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
    await waitSignedIn(s.client);
    assert.equal(await installPageCall(s.client), 1);
    const loaded = json(await call('window_load', {}));
    assert.ok(!existsSync(path.join(location(), 'experiences-quarantine')) || readdirSync(path.join(location(), 'experiences-quarantine')).length === 0,
      'nothing was set aside');
    return loaded;
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('power-cut');
    Object.assign(s, diskFolders(s.home));
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
  });

  after(async () => {
    if (s.run && s.run.proc.exitCode === null && s.run.proc.signalCode === null) s.run.proc.kill('SIGKILL');
    await s.run?.exited;
    await s.disk?.cut().catch(() => {});
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('the first sign-in, then every kind of save, survive cuts at many points', async () => {
    // The first sign-in on this disk, the power gone moments after it was answered.
    await start();
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // Signed in without the "not saved yet" line, the account is on the disk; with it, it is not
    // yet, and the page said so: the cut waits for the line to go.
    await waitFor('the account saved', () => evaluate(s.client, `!document.body.innerText.includes(${JSON.stringify(NOT_SAVED)})`));
    await sleep(Math.floor(Math.random() * 400));
    await cut();
    let loaded = await restart('first');

    // Something of each kind to change, then saves streaming in until the power goes.
    const experiences = {};
    for (let i = 0; i < 3; i++) {
      const id = randomUUID();
      json(await call('create_experience', { experienceId: id, content: content('seed') }));
      experiences[id] = true;
    }
    const rooms = [randomUUID(), randomUUID()];
    for (const id of rooms) json(await call('add_room', { uuid: id, room: room('seed') }));
    let cuts = 1;
    let answered = 0;
    for (let round = 0; round < 10; round++) {
      await evaluate(s.client, saveStream(round, experiences, rooms));
      const wanted = 3 + Math.floor(Math.random() * 30);
      await waitFor('answered saves', async () => {
        const a = await evaluate(s.client, `window.__failed ? { failed: window.__failed } : Object.values(window.__answered)`);
        assert.equal(a.failed, undefined);
        return Math.max(-1, ...a) >= wanted;
      });
      await sleep(Math.floor(Math.random() * 400));
      const { sent, acked } = await evaluate(s.client, `({ sent: window.__sent, acked: window.__answered })`);
      await cut();
      cuts++;
      loaded = await restart(round);

      // Each key holds its last answered save, or one sent after it that was in flight.
      const held = (key) => {
        if (key.startsWith('experience:')) return loaded.experiences[key.slice(11)]?.content.name;
        if (key.startsWith('room:')) return loaded.rooms[key.slice(5)]?.name;
        if (key.startsWith('rfid:')) return loaded.rfid_tag_names[`A1B2C3D${key.slice(5)}`];
        return null;
      };
      // The stream goes on between the read above and the cut: a save numbered past the last one
      // read was sent after it and may be on the disk too.
      const lastRead = Math.max(-1, ...Object.values(sent).flat());
      const sentAfterRead = (n) => n > lastRead;
      for (const [key, seq] of Object.entries(acked)) {
        if (key === 'preferences') {
          const later = sent[key].filter((n) => n >= seq);
          for (let n = lastRead + 1; n <= lastRead + 60; n++) if (n % 6 === 4) later.push(n);
          const p = loaded.preferences;
          assert.ok(
            later.some((n) => p.require_device === ((n & 8) === 0) && p.show_unavailable_devices_room_menu === ((n & 16) === 0)),
            `preferences: save ${seq} was answered, the disk holds ${JSON.stringify(p)}`
          );
          continue;
        }
        const value = held(key);
        assert.ok(value, `${key}: save ${seq} was answered and is gone`);
        const [r, n] = value.slice(1).split('-').map(Number);
        assert.ok(r === round && n >= seq && (sent[key].includes(n) || sentAfterRead(n)), `${key}: save ${seq} was answered, the disk holds ${value}`);
        answered++;
      }
      for (const id of Object.keys(loaded.experiences)) experiences[id] = true;
    }
    assert.ok(answered > 20, `${answered} answered saves checked over ${cuts} cuts`);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the rows of the experiences', () =>
      evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === ${Object.keys(experiences).length}`)
    );
    await screenshot(s.client, 'e2e-power-cut-restarted.png');
  });

  // Without a Secret Service the secrets live in a private file; what Log out deletes stays
  // deleted through a cut, and the restart removes a secret file of no saved account.
  test('a Log out without a Secret Service leaves no secret file after a cut and a restart', async () => {
    if (s.run) await cut();
    s.mount = path.join(s.home.base, 'disk-no-keyring');
    s.state = path.join(s.home.base, 'disk-no-keyring.state');
    mkdirSync(s.mount);
    const secrets = () => {
      const dir = path.join(s.mount, 'Corvane Controller', 'auth', 'secrets');
      return existsSync(dir) ? readdirSync(dir).filter((name) => !name.startsWith('.')) : [];
    };
    await start(() => {}, { keyring: false });
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await waitFor('the account saved in its private file', () => secrets().length === 1);
    // The account's secrets under the name of an account no longer saved: a removal whose
    // deletion a cut undid.
    const secretsDir = () => path.join(s.mount, 'Corvane Controller', 'auth', 'secrets');
    const orphanBytes = readFileSync(path.join(secretsDir(), secrets()[0]));
    const orphan = `${Buffer.from(`user-removed:${randomUUID()}`).toString('base64url')}.json`;
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'login');
    await cut();
    let left = null;
    await start(() => {
      left = secrets();
      writeFileSync(path.join(secretsDir(), orphan), orphanBytes, { mode: 0o600 });
    }, { keyring: false });
    assert.deepEqual(left, [], 'the cut kept no secret file');
    const logs = path.join(s.mount, 'Corvane Controller', 'logs');
    await waitForLogRecord(
      path.join(logs, readdirSync(logs).find((f) => f.endsWith('_current.log'))),
      'the secret file of no account removed at the start',
      (l) => l.kv?.event === 'account.orphan_secret_removed' && l.kv.file === orphan
    );
    assert.deepEqual(secrets(), []);
    await waitScreen(s.client, 'login');
  });
});
