// Two real processes on one data directory: a second start hands over to the running one and
// exits, whatever runtime folder it sees.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  connectPage,
  endPrograms,
  freePort,
  launch,
  makeHome,
  programEnv,
  removeHome,
  startXvfb,
  tamberlo,
  stop,
  waitFor,
  waitReady
} from './harness.mjs';

// The second start ends with status 0 and the running instance is still there and ready.
async function expectHandOver(client, first, second) {
  const result = await second.exited;
  assert.equal(result.code, 0, result.output);
  assert.equal(first.proc.exitCode, null, 'the running instance is still there');
  await waitReady(client);
}

async function endFirst(client, first) {
  await client.close().catch(() => {});
  first.proc.kill('SIGKILL');
  await first.exited;
}

describe('single instance', () => {
  let xvfb;
  let home;

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('instance');
  });

  // Each test starts its instances on the same data folder: none outlives its test.
  afterEach(endPrograms);

  after(() => {
    xvfb?.stop();
    if (home) removeHome(home);
  });

  const dataDir = () => path.join(home.data, 'Corvane Controller');
  const withoutRuntimeDir = (env) => {
    delete env.XDG_RUNTIME_DIR;
    return env;
  };

  test('a second start asks the running instance to show itself and exits 0', async () => {
    const port = await freePort();
    const first = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    const client = await connectPage(port);
    try {
      await waitReady(client);
      assert.ok(existsSync(path.join(dataDir(), 'corvane.pellatrope.tamberlo.lock')), 'the lock is in the data directory');
      await expectHandOver(client, first, launch(programEnv(xvfb.display, home)));
    } finally {
      await endFirst(client, first);
    }
  });

  // The lock lives with the data it guards: a start that sees no runtime folder meets the lock
  // of one that does, learns its socket from the lock file and hands over.
  test('a start without XDG_RUNTIME_DIR hands over to one with it, on the same data directory', async () => {
    const port = await freePort();
    const first = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    const client = await connectPage(port);
    try {
      await waitReady(client);
      await expectHandOver(client, first, launch(withoutRuntimeDir(programEnv(xvfb.display, home))));
      assert.ok(!existsSync(path.join(dataDir(), 'corvane.pellatrope.tamberlo')), 'the second start made no socket of its own');
    } finally {
      await endFirst(client, first);
    }
  });

  test('a start while the lock is held but no window answers still exits 0', async () => {
    // A stale socket is left behind by the killed instance above; nobody listens on it.
    const lockFile = path.join(dataDir(), 'corvane.pellatrope.tamberlo.lock');
    const held = path.join(home.base, 'lock-held');
    const holder = spawn('flock', ['--exclusive', lockFile, 'sh', '-c', `touch '${held}'; exec sleep 30`], {
      stdio: 'ignore',
      detached: true
    });
    const released = new Promise((r) => holder.on('exit', r));
    try {
      await waitFor('the lock holder', () => existsSync(held));
      const result = await launch(programEnv(xvfb.display, home)).exited;
      assert.equal(result.code, 0, result.output);
    } finally {
      // The lock lives in flock's child too: end the whole group.
      process.kill(-holder.pid, 'SIGKILL');
      await released;
    }
  });

  test('after the running instance ends, the next start becomes the first instance', async () => {
    const port = await freePort();
    const next = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    const client = await connectPage(port);
    try {
      await waitReady(client);
      assert.ok(readdirSync(home.runtime).includes('corvane.pellatrope.tamberlo'), 'hand-over socket listening');
    } finally {
      await client.close().catch(() => {});
      await stop(next);
    }
  });

  // Without XDG_RUNTIME_DIR, another local user who made the old fallback folder first must not
  // switch the guard off: it lives in the private data directory instead.
  describe('without a runtime directory', () => {
    const wrapper = path.join(path.dirname(new URL(import.meta.url).pathname), 'foreign_runtime_folder.sh');
    const withoutRuntime = (extra = {}) => {
      const env = programEnv(xvfb.display, home, extra);
      delete env.XDG_RUNTIME_DIR;
      return env;
    };
    const launchBeside = (env) => {
      const proc = spawn('sh', [wrapper, home.base, tamberlo], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      proc.stdout.on('data', (d) => (output += d));
      proc.stderr.on('data', (d) => (output += d));
      const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal, output })));
      return { proc, exited, output: () => output };
    };

    test('a second start still shows the first window and exits 0', async (t) => {
      if (spawnSync('unshare', ['--mount', '--propagation', 'private', 'true']).status !== 0)
        return t.skip('no private mount namespace here');
      const port = await freePort();
      const first = launchBeside(withoutRuntime({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
      const client = await connectPage(port);
      try {
        await waitReady(client);
        const data = path.join(home.data, 'Corvane Controller');
        assert.ok(existsSync(path.join(data, 'corvane.pellatrope.tamberlo.lock')), 'the lock is in the data directory');
        await waitFor('the hand-over socket', () => existsSync(path.join(data, 'corvane.pellatrope.tamberlo')));
        await expectHandOver(client, first, launchBeside(withoutRuntime()));
      } finally {
        await endFirst(client, first);
      }
    });

    // A venue that moved the data folder to another disk and linked it back: the link's target
    // is what must be a folder of this user.
    test("a data folder linked to a folder of the user starts; one linked to another user's does not", async () => {
      const linked = path.join(home.base, 'data-linked');
      const moved = path.join(home.base, 'other-disk', 'Corvane Controller');
      mkdirSync(moved, { recursive: true, mode: 0o700 });
      mkdirSync(linked, { recursive: true });
      symlinkSync(moved, path.join(linked, 'Corvane Controller'));
      const port = await freePort();
      const run = launch(withoutRuntime({ XDG_DATA_HOME: linked, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
      const client = await connectPage(port);
      try {
        await waitReady(client);
        assert.ok(existsSync(path.join(moved, 'corvane.pellatrope.tamberlo.lock')), 'the lock is in the linked folder');
      } finally {
        await endFirst(client, run);
      }

      const foreign = path.join(home.base, 'data-foreign');
      const theirs = path.join(home.base, 'their-disk');
      mkdirSync(theirs, { mode: 0o700 });
      if (process.getuid() === 0) chownSync(theirs, 65534, 65534);
      mkdirSync(foreign, { recursive: true });
      symlinkSync(process.getuid() === 0 ? theirs : '/usr', path.join(foreign, 'Corvane Controller'));
      const refused = await launch(withoutRuntime({ XDG_DATA_HOME: foreign })).exited;
      assert.equal(refused.code, 1, refused.output);
      assert.match(refused.output, /does not start: no single-instance guard \(.*Corvane Controller.*\)/);
    });

    test('with no private folder at all the console does not start unguarded', async () => {
      const data = path.join(home.base, 'data-blocked');
      const env = withoutRuntime({ XDG_DATA_HOME: data });
      // The data directory's place is taken by a file.
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'Corvane Controller'), 'not a folder');
      const result = await launch(env).exited;
      assert.equal(result.code, 1, result.output);
      assert.match(result.output, /does not start: no single-instance guard \(.*Corvane Controller.*\)/);
    });
  });
});
