// The window program killed with SIGKILL in the middle of a stream of saves, several times:
// after each restart every experience opens, and each holds its last answered save or the one
// that was under way when the program died. Then a sign-out against the cloud service in the
// middle of such a stream.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import {
  chooseMenuItem,
  confirmDialog,
  launchSignedInBuild,
  openProfileMenu,
  operator,
  peerEnv,
  signInOnline,
  startCloudPeer,
  waitScreen,
  waitSignedIn
} from './peers.mjs';

const ROUNDS = 3;

// Gone, or a zombie nobody has reaped yet.
const processGone = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return true;
  }
};

// The direct children of a process.
const childrenOf = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

// Calls commands over the page's own channel to the shell, beside the page's calls: it learns
// the command method from the page's first call and keeps its own answers to itself.
const RAW_INVOKER = `(() => {
  const t = qt.webChannelTransport;
  const send = t.send.bind(t);
  const deliver = t.onmessage;
  const waiting = new Map();
  let target = null;
  let next = 1;
  t.send = (m) => {
    if (!target) {
      try {
        const j = JSON.parse(m);
        if (j.type === 6 && Array.isArray(j.args) && j.args.length === 3) target = { object: j.object, method: j.method };
      } catch {}
    }
    send(m);
  };
  t.onmessage = (m) => {
    let j;
    try { j = JSON.parse(typeof m === 'string' ? m : m.data); } catch { return deliver.call(t, m); }
    if (j.type === 10 && typeof j.id === 'number' && j.id >= 1e9) return;
    if (j.type === 1 && Array.isArray(j.args) && waiting.has(j.args[0])) {
      const done = waiting.get(j.args[0]);
      waiting.delete(j.args[0]);
      return done({ kind: j.args[1], body: j.args[2] });
    }
    deliver.call(t, m);
  };
  window.__raw = {
    ready: () => target !== null,
    invoke: (command, args) => new Promise((resolve) => {
      const id = 'durability-' + next;
      waiting.set(id, resolve);
      send(JSON.stringify({ type: 6, object: target.object, method: target.method, args: [id, command, JSON.stringify(args)], id: 1e9 + next++ }));
    })
  };
  return true;
})()`;

// The account's secrets go to the private-file store (no session bus here): a killed program
// never leaves a credential-store call behind for the next start.
describe('saves survive a killed window program', () => {
  const s = {};
  const problems = [];

  const experienceDir = () => {
    const location = Buffer.from(operator.location_id).toString('base64url');
    return path.join(s.home.data, 'Corvane Controller', 'locations', location, 'experiences');
  };
  const stored = (id) => JSON.parse(readFileSync(path.join(experienceDir(), id, 'current.json'), 'utf8'));

  const start = async () => {
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port).catch((error) => {
      throw new Error(`${error.message} (exit ${s.run.proc.exitCode}, signal ${s.run.proc.signalCode})\n${s.run.output().slice(-4000)}\n${execFileSync('ps', ['-eo', 'pid,ppid,stat,etime,args'], { encoding: 'utf8' }).split('\n').filter((l) => /tamberlo|QtWebEngine/.test(l)).join('\n')}`);
    });
    s.client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text)
    );
    await waitReady(s.client);
  };

  const openExperiences = async () => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('save-durability');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    await start();
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    await Promise.race([s.client?.close().catch(() => {}), sleep(1000)]);
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('two experiences are created from the page', async () => {
    await openExperiences();
    for (let i = 0; i < 2; i++) {
      await waitFor('the New button', () => evaluate(s.client, `!!document.querySelector('[data-testid=experiences-new]:not([disabled])')`));
      await evaluate(s.client, `document.querySelector('[data-testid=experiences-new]').click(), true`);
      await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow'`));
      await openExperiences();
    }
    await waitFor('two experiences on disk', () => readdirSync(experienceDir(), { withFileTypes: true }).filter((e) => e.isDirectory()).length === 2);
    s.ids = readdirSync(experienceDir(), { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name).sort();
    s.answered = Object.fromEntries(s.ids.map((id) => [id, null]));
  });

  for (let round = 1; round <= ROUNDS; round++) {
    test(`round ${round}: killed during a save, the store holds the last answered save or the one under way`, async () => {
      // The invoker learns the command method from the page's next call of its own.
      await evaluate(s.client, RAW_INVOKER);
      await waitFor('a call of the page', () => evaluate(s.client, `window.__raw.ready()`), { timeout: 20000 });
      const hashes = Object.fromEntries(s.ids.map((id) => [id, stored(id).sync.content_hash]));
      const save = (id, n) =>
        evaluate(
          s.client,
          `window.__raw.invoke('save_experience', { experienceId: ${JSON.stringify(id)}, expectedContentHash: ${JSON.stringify(hashes[id])},
             patch: { name: ${JSON.stringify(`Round ${round} save ${n}`)} }, reason: 'timed_meaningful', initialized: true,
             viewport: { x: 0, y: 0, zoom: 1 } })`
        );
      // A stream of answered saves, each on the hash the last one gave.
      const count = 6 + round * 3;
      for (let n = 1; n <= count; n++) {
        const id = s.ids[n % 2];
        const answer = await save(id, n);
        assert.equal(answer.kind, 'json', answer.body);
        hashes[id] = JSON.parse(answer.body).sync.content_hash;
        s.answered[id] = `Round ${round} save ${n}`;
      }
      // One more save each, and the kill while they are under way.
      const inFlight = Object.fromEntries(s.ids.map((id) => [id, `Round ${round} save ${count + 1}`]));
      const pending = s.ids.map((id) => save(id, count + 1).catch(() => null));
      const children = childrenOf(s.run.proc.pid);
      await sleep(round * 2);
      s.run.proc.kill('SIGKILL');
      const ended = await s.run.exited;
      assert.equal(ended.signal, 'SIGKILL');
      // The page's processes notice on their own; the next start waits until they are gone.
      await waitFor('the orphaned page processes to end', () => children.every(processGone), { timeout: 20000 });
      // An X server whose client died in the middle of drawing may stop answering new clients:
      // the next start gets a display of its own.
      s.xvfb.stop();
      s.xvfb = await startXvfb();
      await Promise.race([Promise.all(pending), sleep(2000)]);
      await Promise.race([s.client.close().catch(() => {}), sleep(1000)]);

      for (const id of s.ids) {
        const name = stored(id).content.name;
        assert.ok([s.answered[id], inFlight[id]].includes(name), `${id} holds "${name}", answered "${s.answered[id]}"`);
        s.answered[id] = name;
      }

      await start();
      await waitScreen(s.client, 'accounts');
      await evaluate(s.client, `document.querySelector('[data-testid=saved-account]').click(), true`);
      await waitSignedIn(s.client);
      await openExperiences();
      const names = await waitFor('both experiences listed', async () => {
        const rows = await evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row]')].map((r) => r.innerText)`);
        return rows.length === 2 && rows;
      }, { timeout: 20000 });
      for (const id of s.ids) assert.ok(names.some((r) => r.includes(s.answered[id])), `${s.answered[id]} in ${JSON.stringify(names)}`);
      const toasts = await evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent)`);
      assert.ok(!toasts.some((t) => /could not be loaded/.test(t)), JSON.stringify(toasts));
    });
  }

  test('every experience opens in the editor', async () => {
    for (let i = 0; i < s.ids.length; i++) {
      await openExperiences();
      await waitFor('the rows', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row-open]').length === 2`));
      await evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row-open]')[${i}].click(), true`);
      await waitFor('the editor with its steps', () =>
        evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 2`)
      );
    }
    assert.deepEqual(problems, []);
  });
  test('a sign-out during a stream of saves refuses the saves after it and keeps the files', async (t) => {
    await openExperiences();
    await evaluate(s.client, RAW_INVOKER);
    await waitFor('a call of the page', () => evaluate(s.client, `window.__raw.ready()`), { timeout: 20000 });
    const id = s.ids[0];
    await evaluate(
      s.client,
      `(() => {
        const stream = (window.__stream = { answers: [], stop: false });
        (async () => {
          let hash = ${JSON.stringify(stored(id).sync.content_hash)};
          for (let n = 1; !stream.stop; n++) {
            const a = await window.__raw.invoke('save_experience', { experienceId: ${JSON.stringify(id)}, expectedContentHash: hash,
              patch: { name: 'Sign-out save ' + n }, reason: 'timed_meaningful', initialized: true, viewport: { x: 0, y: 0, zoom: 1 } });
            stream.answers.push({ n, kind: a.kind, body: a.body });
            if (a.kind === 'json') hash = JSON.parse(a.body).sync.content_hash;
          }
        })();
        return true;
      })()`
    );
    await waitFor('some answered saves', () => evaluate(s.client, `window.__stream.answers.length >= 5`));
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Log out');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'accounts');
    await waitFor('a refused save', () => evaluate(s.client, `window.__stream.answers.some((a) => a.kind !== 'json')`));
    const answers = await evaluate(s.client, `(window.__stream.stop = true, window.__stream.answers)`);
    const firstRefused = answers.findIndex((a) => a.kind !== 'json');
    assert.ok(firstRefused > 0, JSON.stringify(answers.slice(0, 3)));
    const refusals = answers.slice(firstRefused);
    for (const a of refusals) assert.match(a.body, /stale_scope|authentication_required/, JSON.stringify(a));
    t.diagnostic(`${firstRefused} saves answered, then ${refusals.filter((a) => /stale_scope/.test(a.body)).length} stale_scope and ` +
      `${refusals.filter((a) => /authentication_required/.test(a.body)).length} authentication_required`);
    // The files stay: as the last answered save left them, or with the effects of a save whose
    // scope ended after its body ran (answered stale_scope).
    const allowed = [answers[firstRefused - 1], ...refusals.filter((a) => /stale_scope/.test(a.body))].map((a) => `Sign-out save ${a.n}`);
    assert.ok(allowed.includes(stored(id).content.name), `${stored(id).content.name} in ${allowed.join(', ')}`);
    assert.equal(readdirSync(experienceDir(), { withFileTypes: true }).filter((e) => e.isDirectory()).length, 2);
  });
});
