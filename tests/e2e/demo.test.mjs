// The demo as the README starts it (bash scripts/demo), its window on this suite's display: a
// newcomer signs in with the e-mail and password it prints, connects the simulated devices,
// makes a room with the room display, builds a keypad puzzle that switches the plug, starts it,
// types the code with the command it prints, and the game ends. The plug's own record says when
// it switched. Closing the window ends every process of the demo; so does Ctrl-C, after its
// plug has dropped, and so does its display going away, which it says. The suite's display has
// a socket folder of its own (private_display.sh), out of reach of the machine's other X servers.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectPage, evaluate, exitWithin, freePort, openNewExperience, processTable, screenshot, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { clickButton, confirmDialog, signInOnline, waitSignedIn } from './peers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const q = (s) => JSON.stringify(s);

// The processes of a session (the test starts each demo as one of its own).
const inSession = (sid) => processTable().filter((p) => p.session === sid).map((p) => `${p.pid} ${p.command}`);

// Starts `bash scripts/demo` on `display`; its window's DevTools port is `port` on this side too.
function startDemo(display, dir, port) {
  const proc = spawn('bash', [path.join(root, 'scripts/demo')], {
    cwd: root,
    detached: true,
    env: { ...process.env, DISPLAY: display, CORVANE_DEMO_DIR: dir, CORVANE_DEMO_DEVTOOLS_PORT: String(port), CORVANE_DEMO_PREBUILT: '1' },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  // This side's end of the port: each connection goes through the demo's socket to its window.
  const bridge = createServer((here) => {
    const there = connect(path.join(dir, 'devtools.sock'));
    here.pipe(there).pipe(here);
    const end = () => (here.destroy(), there.destroy());
    here.on('error', end);
    there.on('error', end);
  });
  bridge.listen(port, '127.0.0.1');
  return { proc, exited, output: () => output, bridge };
}

// What the demo prints, read as it comes; a demo that ends first fails the wait at once.
const waitPrinted = (demo, what, read) =>
  Promise.race([
    waitFor(what, () => read(demo.output()), { timeout: 60000 }),
    demo.exited.then((r) => {
      throw new Error(`the demo ended (${JSON.stringify(r)}): ${demo.output()}`);
    })
  ]);

// The demo's window by its DevTools port; a demo that ends first fails the wait with its words.
const pageOf = (demo, port) =>
  Promise.race([
    connectPage(port),
    demo.exited.then((r) => {
      throw new Error(`the demo ended (${JSON.stringify(r)}): ${demo.output()}`);
    })
  ]);

// A command the demo printed, run as the user would type it in a second terminal.
function demoCommand(dir, line) {
  const [cmd, ...args] = line.split(/\s+/);
  assert.equal(cmd, 'bash');
  return spawnSync(cmd, args, { cwd: root, env: { ...process.env, CORVANE_DEMO_DIR: dir }, encoding: 'utf8', timeout: 20000 });
}

describe('the demo', () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb(3, { socketFile: true });
    s.dir = mkdtempSync(path.join(tmpdir(), 'corvane-e2e-demo-'));
  });

  after(async () => {
    for (const demo of [s.demo, s.second, s.third]) {
      if (!demo) continue;
      demo.bridge.close();
      if (demo.proc.exitCode === null && demo.proc.signalCode === null) {
        try {
          process.kill(-demo.proc.pid, 'SIGKILL');
        } catch {
          // Gone already.
        }
      }
    }
    await Promise.race([s.client?.close().catch(() => {}), sleep(1000)]);
    s.xvfb?.stop();
    s.lostXvfb?.stop();
    rmSync(s.dir, { recursive: true, force: true });
  });

  test('a newcomer plays a whole game in the window the demo opens; closing it ends every process of the demo', async () => {
    const port = await freePort();
    const dir = path.join(s.dir, 'first');
    s.demo = startDemo(s.xvfb.display, dir, port);
    const printed = await waitPrinted(s.demo, 'the demo to print how to sign in', (text) => {
      const login = text.match(/e-mail: (\S+)\s+password: (\S+)/);
      const code = text.match(/(bash scripts\/demo code) (\S+)/);
      const plug = text.match(/(bash scripts\/demo plug)/);
      return login && code && plug && { email: login[1], password: login[2], code: code[1], typed: code[2], plug: plug[1] };
    });
    s.client = await pageOf(s.demo, port);
    await waitReady(s.client);
    const c = canvasDriver(s.client);
    // The navigation bar's item by its name, and the page it opens.
    const goTo = async (name, page) => {
      await waitFor(`the ${name} item`, () => evaluate(s.client, `(() => { const a = [...document.querySelectorAll('nav a')].find((x) => x.textContent.trim() === ${q(name)}); if (!a) return false; a.click(); return true; })()`));
      await waitFor(`the ${name} page`, () => evaluate(s.client, `!!document.querySelector('[data-page=${page}]')`), { timeout: 15000 });
    };
    const toasts = () => evaluate(s.client, `[...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`);
    const runState = () => evaluate(s.client, `document.querySelector('[data-testid=run-panel]')?.dataset.runState ?? null`);
    const shots = async (name) => {
      await screenshot(s.client, `e2e-demo-${name}-1000x640.png`);
      await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }));
      await sleep(300);
      await screenshot(s.client, `e2e-demo-${name}-1280x800.png`);
      await within(30000, 'metrics', s.client.Emulation.clearDeviceMetricsOverride());
      await sleep(300);
    };

    await signInOnline(s.client, { email: printed.email, password: printed.password, stay: true });
    await waitSignedIn(s.client);

    // The four devices the demo announced, found on its network and connected by name.
    await goTo('Devices', 'devices');
    const cardOf = (name) => `[...document.querySelectorAll('[data-page=devices] .device-card')].find((card) => card.innerText.includes(${q(name)}))`;
    const names = ['Keypad tablet', 'Room display', 'RFID box', 'Shelly Plug A0B1C2D3E4F5'];
    for (const name of names) {
      await waitFor(`Connect on ${name}`, () => evaluate(s.client, clickButton('Connect', cardOf(name))), { timeout: 30000 });
      await confirmDialog(s.client);
      await waitFor(`${name} connected`, () => evaluate(s.client, `/Connected/.test(${cardOf(name)}?.innerText ?? '')`), { timeout: 20000 });
    }
    await waitFor('the toasts gone', async () => (await toasts()).length === 0, { timeout: 15000 });
    await shots('devices');

    // A room whose display is the room display tablet.
    await goTo('Home', 'rooms');
    await waitFor('+ New Room', () => evaluate(s.client, clickButton('+ New Room')), { timeout: 20000 });
    const room = await waitFor('the new room', () => evaluate(s.client, `document.querySelector('[data-page=rooms] .room-card')?.dataset.roomId ?? null`));
    await c.click(`[data-room-id=${q(room)}] [data-action=configure]`);
    await waitFor('the Configure Room popup', () => evaluate(s.client, `!!document.querySelector('[data-room-popup]')`));
    await c.typeInto(`#room-name-${room}`, 'The Vault');
    await c.choose('[data-room-popup] select[data-device-picker]', 'Room display');
    await waitFor('the room display chosen', () => evaluate(s.client, `document.querySelector('[data-room-popup] select[data-device-picker]')?.selectedOptions[0]?.textContent.trim() === 'Room display'`));
    await shots('room');
    await evaluate(s.client, `document.querySelector('[aria-label="Close room configuration"]').click(), true`);
    await waitFor('the room named', () => evaluate(s.client, `/The Vault/.test(document.querySelector('[data-room-id=${q(room)}]')?.innerText ?? '')`));

    // Start, the keypad on the keypad tablet, then the plug on for two seconds, then the end.
    await openNewExperience(s.client);
    const end = await evaluate(s.client, `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`);
    const pad = await c.place('tablet_puzzle');
    await c.choose(`.wf-panel select#step-device-${pad}`, 'Keypad tablet');
    // The README's words: the puzzle keeps the code it comes with, the one the README and the
    // demo say to type.
    const readme = readFileSync(path.join(root, 'README.md'), 'utf8').match(/`bash scripts\/demo code\s+(\S+)`/);
    assert.equal(readme?.[1], printed.typed, "the README's code is the one the demo prints");
    assert.equal(await evaluate(s.client, `document.querySelector('.wf-panel [data-testid=keypad-code]')?.value`), printed.typed);
    const plug = await c.place('prop_activation');
    await c.choose(`.wf-panel select#step-device-${plug}`, 'Shelly Plug A0B1C2D3E4F5');
    const check = await evaluate(s.client, `(() => { const l = [...document.querySelectorAll('.wf-panel label.wf-check')].find((x) => x.textContent.trim() === 'Limit the power-on time'); const r = l.getBoundingClientRect(); return { x: r.left + 8, y: r.top + r.height / 2 }; })()`);
    await c.clickAt(check);
    const field = `[...document.querySelectorAll('.wf-panel label.wf-field')].find((l) => l.querySelector('.wf-field-label')?.textContent.trim() === 'Power-on time (seconds)')?.querySelector('input')`;
    await waitFor('the power-on time', () => evaluate(s.client, `!!${field}`));
    await c.clickAt(await evaluate(s.client, `(() => { const r = ${field}.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`));
    await evaluate(s.client, `(${field}.select(), true)`);
    await s.client.Input.insertText({ text: '2' });
    await evaluate(s.client, `(${field}.blur(), true)`);
    await c.column(['start', pad, plug, end]);
    await c.connect('start', pad);
    await c.connect(pad, plug);
    await c.connect(plug, end);
    await waitFor('the toasts gone', async () => (await toasts()).length === 0, { timeout: 15000 });
    await shots('editor');

    // Started by its button's name; the keypad shows on the tablet and the plug stays off.
    const button = (name) => waitFor(`the ${name} button`, () => evaluate(s.client, `(() => { const b = [...document.querySelectorAll('[data-testid=run-panel] button')].find((x) => x.textContent.trim() === ${q(name)}); if (!b) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`));
    await c.clickAt(await button('Start'));
    await waitFor('the running state', async () => {
      const shown = await toasts();
      if (shown.some((t) => /Select|refused|cannot|could not/i.test(t))) throw new Error(shown.join(' | '));
      return (await runState()) === 'running';
    }, { timeout: 20000 });
    await waitFor('the keypad step running', () => evaluate(s.client, `!!document.querySelector(${q(c.node(pad))} + ' .wf-node-running')`), { timeout: 20000 });
    await shots('running');
    const plugRecord = () => {
      const r = demoCommand(dir, printed.plug);
      assert.equal(r.status, 0, r.stderr);
      return r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    };
    assert.deepEqual(plugRecord().filter((r) => r.params?.on === true), []);

    // The code typed with the printed command: the plug goes on, then off, and the game ends.
    const typedAt = Date.now();
    const typed = demoCommand(dir, `${printed.code} ${printed.typed}`);
    assert.equal(typed.status, 0, typed.stderr);
    assert.match(typed.stdout, new RegExp(`Typed ${printed.typed} on the Keypad tablet`));
    await waitFor('the plug switched on', () => plugRecord().some((r) => r.params?.on === true && r.at_ms >= typedAt), { timeout: 20000, interval: 250 });
    await waitFor('the game ended', async () => (await runState()) === 'idle', { timeout: 30000 });
    const switchedOff = () => {
      const record = plugRecord();
      const on = record.find((r) => r.params?.on === true);
      return { record, on, off: record.find((r) => r.params?.on === false && r.at_ms > on.at_ms) };
    };
    await waitFor('the plug switched off', () => switchedOff().off, { timeout: 20000, interval: 250 });
    const { record, on, off } = switchedOff();
    assert.ok(on.at_ms >= typedAt, `on at ${on.at_ms}, the code at ${typedAt}`);
    assert.ok(off && off.at_ms - on.at_ms >= 1900, `on for two seconds: ${JSON.stringify(record)}`);
    await waitFor('the demo said so', () => /switched on/.test(s.demo.output()), { timeout: 20000 });
    await waitFor("the demo's terminal telling the game's end", () => /The game ended: the run is back to Idle\./.test(s.demo.output()), { timeout: 20000 });
    assert.match(s.demo.output(), /The experience started \(a start first switches the room's plugs off\)\./);
    await shots('ended');

    // Closing the window ends the demo and everything it started.
    await within(10000, 'closing the page', s.client.Page.close()).catch(() => {});
    const result = await exitWithin(s.demo, 30000);
    assert.deepEqual([result.code, result.signal], [0, null], s.demo.output());
    assert.match(s.demo.output(), /The window was closed; the demo has ended\./);
    assert.deepEqual(inSession(s.demo.proc.pid), []);
    assert.deepEqual(readdirSync(dir), [], 'its sockets are gone');
  });

  test('the demo runs on when its plug drops; Ctrl-C ends it and every process it started', async () => {
    const port = await freePort();
    s.second = startDemo(s.xvfb.display, path.join(s.dir, 'second'), port);
    await waitPrinted(s.second, 'the demo ready', (text) => /Close the window or press Ctrl-C/.test(text));
    const client = await pageOf(s.second, port);
    await waitReady(client);
    await Promise.race([client.close().catch(() => {}), sleep(1000)]);
    assert.ok(inSession(s.second.proc.pid).length > 3, 'the demo runs its peers and the window');
    // The plug drops first, while the demo is held, so that its next look at the plug (a write
    // each second) comes before it has heard of the end: it runs on and, asked, says so.
    const plug = processTable().find((p) => p.session === s.second.proc.pid && /sim_plug_server/.test(p.command));
    process.kill(s.second.proc.pid, 'SIGSTOP');
    process.kill(plug.pid, 'SIGKILL');
    await sleep(1500);
    process.kill(s.second.proc.pid, 'SIGCONT');
    await waitFor('the demo to tell the plug has ended', () => {
      const r = demoCommand(path.join(s.dir, 'second'), 'bash scripts/demo plug');
      if (/no demo is running/.test(r.stderr)) throw new Error(`the demo ended: ${s.second.output()}`);
      return r.status === 1 && /sim plug exited \(SIGKILL\)/.test(r.stderr);
    }, { timeout: 10000, interval: 250 });
    assert.equal(s.second.proc.exitCode, null, s.second.output());
    // A terminal sends it to the whole foreground process group.
    process.kill(-s.second.proc.pid, 'SIGINT');
    const result = await exitWithin(s.second, 30000);
    assert.deepEqual([result.code, result.signal], [130, null], s.second.output());
    assert.match(s.second.output(), /The demo has ended\./);
    assert.doesNotMatch(s.second.output(), /Traceback/);
    assert.deepEqual(inSession(s.second.proc.pid), []);
  });

  test('the demo says so when its display goes away, and ends every process it started', async () => {
    s.lostXvfb = await startXvfb(3, { socketFile: true });
    const { display } = s.lostXvfb;
    const port = await freePort();
    s.third = startDemo(display, path.join(s.dir, 'third'), port);
    await waitPrinted(s.third, 'the demo ready', (text) => /Close the window or press Ctrl-C/.test(text));
    const client = await pageOf(s.third, port);
    await waitReady(client);
    await Promise.race([client.close().catch(() => {}), sleep(1000)]);
    s.lostXvfb.stop();
    const result = await exitWithin(s.third, 30000);
    assert.deepEqual([result.code, result.signal], [1, null], s.third.output());
    assert.match(s.third.output(), new RegExp(`demo: the display ${display} went away \\(its socket file is gone: /tmp/\\.X11-unix/X${display.slice(1)}\\)`));
    assert.doesNotMatch(s.third.output(), /X11 connection broke/);
    assert.deepEqual(inSession(s.third.proc.pid), []);
  });
});
