// The disk of the power-cut suites: a FUSE file system that keeps only what POSIX makes durable
// (tests/peers/durable_fs.py), so that a cut loses what a real power cut would.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const durableFs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../peers/durable_fs.py');

// Mounts the disk from its state file; `cut` unmounts it, keeping only what was durable.
// `readOnly` makes it refuse every change with EROFS from its next call on, as a disk remounted
// read-only does, until `writable`.
export function mountDisk(mount, state, links) {
  const flag = `${state}.read-only`;
  rmSync(flag, { force: true });
  const proc = spawn('/usr/bin/python3', [durableFs, '--mount', mount, '--state', state, '--read-only-while', flag, ...links.flatMap((l) => ['--link', l])], {
    stdio: ['ignore', 'pipe', 'inherit']
  });
  const lines = createInterface({ input: proc.stdout });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const mounted = new Promise((resolve, reject) => {
    lines.on('line', (l) => l === 'mounted' && resolve());
    proc.on('exit', (code) => reject(new Error(`durable_fs exited (${code}) before mounting`)));
  });
  return {
    mounted,
    readOnly: () => writeFileSync(flag, ''),
    writable: () => rmSync(flag, { force: true }),
    cut: async () => {
      proc.kill('SIGTERM');
      assert.equal(await exited, 0, 'the disk unmounted and kept its durable state');
    }
  };
}

// A power-cut suite's folders in its home: the disk's mount point and state file, and the
// webview's profile, which stays off the disk.
export function diskFolders(home) {
  const folders = {
    mount: path.join(home.base, 'disk'),
    state: path.join(home.base, 'disk.state'),
    webview: path.join(home.base, 'webview')
  };
  mkdirSync(folders.mount);
  mkdirSync(folders.webview);
  return folders;
}

// Where FUSE cannot mount (no /dev/fuse, no fusepy, no right to mount), the suite cannot run:
// it says why and ends with the skip status.
export async function skipUnlessFuseMounts() {
  const mounts = async () => {
    try {
      accessSync('/dev/fuse', constants.R_OK | constants.W_OK);
    } catch {
      return false;
    }
    if (spawnSync('/usr/bin/python3', ['-c', 'import fusepy']).status !== 0) return false;
    const dir = mkdtempSync(path.join(tmpdir(), 'corvane-fuse-probe-'));
    mkdirSync(path.join(dir, 'm'));
    const disk = mountDisk(path.join(dir, 'm'), path.join(dir, 'state'), []);
    try {
      await disk.mounted;
      await disk.cut();
      return true;
    } catch {
      return false;
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
  if (!(await mounts())) {
    console.error('FUSE cannot mount here (/dev/fuse, python3-fusepy, the right to mount); not running the power-cut test');
    process.exit(77);
  }
}
