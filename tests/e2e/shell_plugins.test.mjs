// The shell's plugins as the page reaches them, on the test build whose opener and native
// boxes record: "fs" reads inside the data directory only, "store" keeps its file, a clicked
// outside link goes to the system's handler, alert, confirm and the open dialog are native.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  closeSession,
  connectPage,
  endPrograms,
  evaluate,
  exitWithin,
  freePort,
  installPageCall,
  launch,
  makeHome,
  programEnv,
  readJsonLines,
  sleep,
  startXvfb,
  waitFor,
  waitReady,
  within
} from './harness.mjs';

const program = process.env.CORVANE_SHELL_SEAMS;

describe('shell plugins from the page', { skip: !program && 'CORVANE_SHELL_SEAMS names no test build' }, () => {
  let xvfb;
  let home;
  let run;
  let client;
  let record;
  let dataDir;
  const picked = '/home/operator/Pictures/room.png';

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('shell-plugins');
    record = path.join(home.base, 'shell-record.jsonl');
    dataDir = path.join(home.data, 'Corvane Controller');
    mkdirSync(path.join(dataDir, 'media'), { recursive: true });
    writeFileSync(path.join(dataDir, 'media', 'clip.bin'), Buffer.from([0, 1, 2, 250, 255]));
    writeFileSync(path.join(home.base, 'outside.txt'), 'not for the page');
    symlinkSync(path.join(home.base, 'outside.txt'), path.join(dataDir, 'media', 'escape.bin'));
    const port = await freePort();
    run = launch(
      programEnv(xvfb.display, home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        CORVANE_TEST_SHELL_RECORD: record,
        CORVANE_TEST_CONFIRM: 'yes',
        CORVANE_TEST_OPEN_PATHS: JSON.stringify([picked])
      }),
      program
    );
    client = await connectPage(port);
    await waitReady(client);
    assert.equal(await installPageCall(client), 1, 'the page has one channel');
  });

  after(async () => {
    await closeSession({ client, run, xvfb, home });
  });

  const call = (command, args) => evaluate(client, `window.__pageCall(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  const recorded = () => (existsSync(record) ? readJsonLines(record) : []);

  test('fs reads a file of the data directory and nothing outside it', async () => {
    const inside = await call('plugin:fs|read_file', { path: path.join(dataDir, 'media', 'clip.bin') });
    assert.equal(inside.kind, 'bytes');
    assert.deepEqual([...Buffer.from(inside.body, 'base64')], [0, 1, 2, 250, 255]);
    for (const p of [
      path.join(dataDir, '..', 'outside.txt'),
      path.join(home.base, 'outside.txt'),
      path.join(dataDir, 'media', 'escape.bin'),
      '/etc/hostname'
    ]) {
      const refused = await call('plugin:fs|read_file', { path: p });
      assert.equal(refused.kind, 'error', p);
      assert.match(JSON.parse(refused.body), /^forbidden path: /, p);
    }
  });

  test('store keeps values in its file in the data directory', async () => {
    const loaded = await call('plugin:store|load', { path: 'e2e-store.json' });
    assert.equal(loaded.kind, 'json');
    const rid = JSON.parse(loaded.body);
    assert.equal((await call('plugin:store|set', { rid, key: 'theme', value: { name: 'dark' } })).kind, 'json');
    const got = await call('plugin:store|get', { rid, key: 'theme' });
    assert.deepEqual(JSON.parse(got.body), [{ name: 'dark' }, true]);
    assert.deepEqual(JSON.parse(readFileSync(path.join(dataDir, 'e2e-store.json'), 'utf8')), { theme: { name: 'dark' } });
    assert.equal((await call('plugin:store|load', { path: '../e2e-store.json' })).kind, 'error');
  });

  async function click(selector, modifiers = 0) {
    const box = await evaluate(
      client,
      `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
                return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`
    );
    for (const type of ['mousePressed', 'mouseReleased'])
      await within(30000, type, client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1, modifiers }));
  }

  test('clicked outside links go to the system handler and the page stays', async () => {
    await evaluate(
      client,
      `(() => {
        const add = (id, href, target) => {
          const a = document.createElement('a');
          a.id = id; a.href = href; a.textContent = id;
          if (target) a.target = target;
          a.style.cssText = 'position:fixed;left:10px;width:200px;height:20px;z-index:100000;background:#fff;top:' +
            (20 + 30 * document.querySelectorAll('a[id^=e2e]').length) + 'px';
          document.body.appendChild(a);
        };
        add('e2e-help', 'https://example.com/help', '');
        add('e2e-mail', 'mailto:desk@example.com', '_blank');
        add('e2e-tel', 'tel:+4912345', '');
        return true;
      })()`
    );
    await click('#e2e-help');
    await click('#e2e-mail');
    await click('#e2e-tel', 2 /* Ctrl */);
    await click('#e2e-tel');
    const opened = await waitFor('three addresses handed to the system', () => {
      const urls = recorded().filter((r) => r.kind === 'open_url').map((r) => r.url);
      return urls.length >= 3 && urls;
    });
    await sleep(500);
    assert.deepEqual(
      recorded().filter((r) => r.kind === 'open_url').map((r) => r.url),
      ['https://example.com/help', 'mailto:desk@example.com', 'tel:+4912345'],
      'a plain click on a tel: link without a new-window target is not the opener\'s'
    );
    assert.equal(await evaluate(client, 'location.origin'), 'corvane://localhost');
    assert.ok(opened);
    const refused = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
    assert.equal(refused.kind, 'error');
  });

  test("the page's alert and confirm are native boxes, and so is the open dialog", async () => {
    assert.equal(await evaluate(client, `(alert('Saved to the room tablet'), true)`), true);
    assert.equal(await evaluate(client, `confirm('Remove the device?')`), true);
    const chosen = await call('plugin:dialog|open', {
      options: { multiple: false, directory: false, filters: [{ name: 'Image', extensions: ['png', 'jpg'] }] }
    });
    assert.equal(chosen.kind, 'json');
    assert.equal(JSON.parse(chosen.body), picked);
    const boxes = recorded().filter((r) => r.kind !== 'open_url');
    assert.deepEqual(boxes, [
      { kind: 'message', caption: 'Corvane Controller', text: 'Saved to the room tablet', icon: 'info' },
      { kind: 'ask', caption: 'Corvane Controller', text: 'Remove the device?', answer: true },
      // No folder named: it opens in the operator's home.
      { kind: 'open', title: '', multiple: false, directory: false, filters: [{ name: 'Image', extensions: ['png', 'jpg'] }], default_path: home.base }
    ]);
  });
});

// Part of the start-up's work runs on the blocking pool; the version check still refuses newer
// data with the "Update required" box, and closing it ends the program with status 1.
describe('data of a newer version', { skip: !program && 'CORVANE_SHELL_SEAMS names no test build' }, () => {
  let xvfb;
  let home;

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('newer-data');
  });

  // Both tests start the program on the same data folder: none outlives its test.
  afterEach(endPrograms);

  after(() => closeSession({ xvfb, home }));

  const writeNewerData = () => {
    const dataDir = path.join(home.data, 'Corvane Controller');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(path.join(dataDir, 'minimum-controller-version.json'), '{"formatVersion":1,"minimumVersion":"9.0.0"}');
  };

  test('the box is shown and the program ends with status 1', async () => {
    writeNewerData();
    const record = path.join(home.base, 'shell-record.jsonl');
    const run = launch(programEnv(xvfb.display, home, { CORVANE_TEST_SHELL_RECORD: record }), program);
    const result = await exitWithin(run, 20000);
    assert.equal(result.code, 1, result.output);
    const boxes = readJsonLines(record).filter((r) => r.kind === 'message');
    assert.deepEqual(boxes.map((b) => [b.caption, b.icon]), [['Update required', 'error']]);
    assert.match(boxes[0].text, /^Corvane Controller 0\.1\.0 cannot open data that has already been used by version 9\.0\.0\./);
    assert.match(result.output, /Startup version check failed/);
  });

  // The page loads while the set-up runs; the box's own event loop must not serve its calls
  // before the set-up hook has finished (they would meet a half-built core and show the window).
  test('while the box is open, the page is loaded and hidden and its calls wait', async () => {
    writeNewerData();
    const record = path.join(home.base, 'shell-record-held.jsonl');
    const release = path.join(home.base, 'release-box');
    const port = await freePort();
    const run = launch(
      programEnv(xvfb.display, home, {
        CORVANE_TEST_SHELL_RECORD: record,
        CORVANE_TEST_BOX_RELEASE_FILE: release,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`
      }),
      program
    );
    try {
      const client = await connectPage(port);
      await waitFor('the page in its start-up', () =>
        evaluate(client, `!!document.querySelector('[data-testid=sign-in-screens]')`)
      );
      await waitFor('the box', () => existsSync(record) && readJsonLines(record).some((r) => r.kind === 'message'));
      // Time for an answer to come back, were the calls served.
      await sleep(500);
      assert.deepEqual(
        await evaluate(client, `[document.visibilityState, document.documentElement.dataset.ready ?? null, document.documentElement.dataset.controllerId ?? null]`),
        ['hidden', null, null]
      );
      await client.close();
    } finally {
      writeFileSync(release, '');
    }
    const result = await exitWithin(run, 20000);
    assert.equal(result.code, 1, result.output);
  });
});
