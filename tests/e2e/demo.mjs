// A whole venue on this machine, for a person to try the console with (scripts/demo runs it
// inside a private network namespace): the simulated cloud service with a demo owner account,
// two tablets (a keypad and a room display), a smart plug and an RFID box, all announced over
// mDNS on the namespace's loopback, and the signed-in test build's window on the user's display.
// It ends everything it started when the window closes, on Ctrl-C and on SIGTERM.
//
//   node demo.mjs              runs the demo
//   node demo.mjs code 1234    types 1234 on the keypad the console showed last
//   node demo.mjs plug         prints the plug's switch requests, one JSON object a line
//
// CORVANE_DEMO_DIR is the folder of its control socket (scripts/demo sets it). With
// CORVANE_DEMO_DEVTOOLS_PORT the window's DevTools port is reachable through devtools.sock there
// (the window test drives the demo's window from outside its namespace).
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { homedir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { makeHome, processTable, programEnv, readJsonLines, removeHome, sleep, stop } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, startCloudPeer, startMdnsResponder, startSimDevice, startSimPlug } from './peers.mjs';

// The account the simulated cloud service holds: the venue's owner.
export const demoOwner = {
  ...operator,
  user_id: 'user-demo-owner',
  email: 'owner@demo.corvane.example',
  password: 'Escape-Room-Demo-1',
  first_name: 'Demo',
  last_name: 'Owner',
  location_id: 'loc-demo-venue',
  location_name: 'Demo Venue',
  location_alias: 'demo'
};

// The devices on the simulated network, by the names the console shows.
export const demoDevices = {
  keypad: { id: '7AB1E7D1', name: 'Keypad tablet' },
  display: { id: '7AB1E7D2', name: 'Room display' },
  box: { id: '0B0C5ED3', name: 'RFID box' },
  plug: { mac: 'A0B1C2D3E4F5' }
};

const demoDir = process.env.CORVANE_DEMO_DIR ?? path.join(process.env.XDG_RUNTIME_DIR ?? '/tmp', 'corvane-demo');
const controlSocket = path.join(demoDir, 'control.sock');

// One command line to the running demo; resolves with its answer, {ok, text}.
function ask(line) {
  return new Promise((resolve, reject) => {
    const socket = connect(controlSocket);
    let text = '';
    socket.on('connect', () => socket.end(`${line}\n`));
    socket.on('data', (d) => (text += d));
    socket.on('end', () => {
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new Error(`the demo answered: ${text}`));
      }
    });
    socket.on('error', (error) =>
      reject(error.code === 'ENOENT' || error.code === 'ECONNREFUSED' ? new Error('no demo is running (start it with: bash scripts/demo)') : error)
    );
  });
}

// The processes below this one, kept from one look to the next (the window's helpers outlive
// it a moment, no longer below once it has ended): pid -> command, so a number used again by a
// process of someone else's is never taken for one of them.
function ownProcesses() {
  const known = new Map();
  const look = () => {
    const table = processTable();
    const alive = new Map(table.map((p) => [p.pid, p.command]));
    for (const [pid, command] of known) if (alive.get(pid) !== command) known.delete(pid);
    const below = new Set([process.pid]);
    for (let grew = true; grew; ) {
      grew = false;
      for (const p of table) {
        if (!below.has(p.parent) || below.has(p.pid)) continue;
        below.add(p.pid);
        known.set(p.pid, p.command);
        grew = true;
      }
    }
  };
  // Waits a while for them to end, then ends the rest.
  const endAll = async () => {
    for (let i = 0; i < 100 && (look(), known.size); i++) await sleep(100);
    for (const pid of known.keys()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Ended meanwhile.
      }
    }
  };
  return { look, endAll };
}

// Serves connections on `socketPath` by piping each to 127.0.0.1:`port` inside the namespace.
function forward(socketPath, port) {
  const server = createServer((outside) => {
    const inside = connect(port, '127.0.0.1');
    outside.pipe(inside).pipe(outside);
    const end = () => (outside.destroy(), inside.destroy());
    outside.on('error', end);
    inside.on('error', end);
  });
  server.listen(socketPath);
  return server;
}

// Why the X server no longer answers on `socketPath` (ENOENT: its socket file is gone), or null.
function unanswered(socketPath) {
  return new Promise((resolve) => {
    const socket = connect(socketPath);
    socket.once('connect', () => (socket.destroy(), resolve(null)));
    socket.once('error', (error) => resolve(error.code ?? error.message));
  });
}

async function runDemo() {
  if (!process.env.DISPLAY) {
    console.error('demo: DISPLAY is not set; the console opens its window on your desktop.');
    return 1;
  }
  // Inside the private network namespace only the display's socket file leads to it.
  const display = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(process.env.DISPLAY);
  const displaySocket = display && `/tmp/.X11-unix/X${display[1]}`;
  if (displaySocket && !existsSync(displaySocket)) {
    console.error(`demo: the display ${process.env.DISPLAY} cannot be reached from the demo's private network (its socket ${displaySocket} is missing); run the demo from a terminal of your desktop session.`);
    return 1;
  }
  mkdirSync(demoDir, { recursive: true, mode: 0o700 });
  // Without XDG_RUNTIME_DIR the folder is in /tmp, where someone else may have made it first.
  const folder = lstatSync(demoDir);
  if (!folder.isDirectory() || folder.uid !== process.getuid()) {
    console.error(`demo: ${demoDir} is not a folder of yours; set CORVANE_DEMO_DIR to one.`);
    return 1;
  }
  chmodSync(demoDir, 0o700);
  if (existsSync(controlSocket)) {
    if (await ask('ping').then(() => true, () => false)) {
      console.error('demo: a demo is running already; close its window first.');
      return 1;
    }
    rmSync(controlSocket, { force: true });
  }

  const started = [];
  const home = makeHome('demo');
  let run = null;
  let ending = null;
  const servers = [];
  const own = ownProcesses();
  const end = async () => {
    ending ??= (async () => {
      for (const server of servers) server.close();
      own.look();
      if (run) await stop(run);
      for (const peer of started.reverse()) await peer.stop();
      await own.endAll();
      removeHome(home);
      rmSync(controlSocket, { force: true });
      rmSync(path.join(demoDir, 'devtools.sock'), { force: true });
    })();
    return ending;
  };
  // Ctrl-C reaches the whole process group at once; what is left is ended here.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
    process.on(signal, () =>
      end().then(() => {
        console.log('The demo has ended.');
        process.exit(130);
      })
    );

  try {
    const cloud = await startCloudPeer(home.base);
    started.push(cloud);
    await cloud.addAccount(demoOwner);
    const keypad = await startSimDevice(demoDevices.keypad.id, home.base);
    started.push(keypad);
    // Both tablets present the certificate the console pins.
    const display = await startSimDevice(demoDevices.display.id, home.base, { identity: keypad });
    started.push(display);
    const box = await startSimDevice(demoDevices.box.id, home.base, { plain: true });
    started.push(box);
    const plug = await startSimPlug(demoDevices.plug.mac);
    started.push(plug);
    const responder = await startMdnsResponder();
    started.push(responder);
    // Each device announces the name it holds, and a new one as soon as the console renames it.
    const announce = async (device, name, type) => {
      const host = `${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.local.`;
      const answer = await device.announce(responder, { instance: name, host, initial: name, type });
      if (answer !== 'ok') throw new Error(`mDNS announcement of ${name}: ${answer}`);
    };
    await announce(keypad, demoDevices.keypad.name, 'Tablet');
    await announce(display, demoDevices.display.name, 'Tablet');
    await announce(box, demoDevices.box.name, 'RaspberryPi5');
    const plugAnswer = await responder.command(plug.announcement);
    if (plugAnswer !== 'ok') throw new Error(`mDNS announcement of the plug: ${plugAnswer}`);

    // The code goes to the tablet that was shown a screen last, on that screen.
    const typeCode = async (code) => {
      let last = null;
      for (const [tablet, name] of [[keypad, demoDevices.keypad.name], [display, demoDevices.display.name]]) {
        const shown = (await tablet.calls()).filter((c) => c.method === 'DeviceService.change_screen').at(-1);
        if (shown && (!last || shown.at_ms > last.shown.at_ms)) last = { tablet, name, shown };
      }
      if (!last) return { ok: false, text: 'No tablet shows a keypad yet: start the experience first.' };
      await last.tablet.enterCode(code, last.shown.screen_id);
      return { ok: true, text: `Typed ${code} on the ${last.name}.` };
    };
    // Half-open: the asker ends its side once it has asked, and waits for the answer.
    const control = createServer({ allowHalfOpen: true }, (socket) => {
      createInterface({ input: socket }).once('line', async (line) => {
        const [cmd, ...args] = line.trim().split(/\s+/);
        let answer;
        try {
          if (cmd === 'ping') answer = { ok: true, text: 'running' };
          else if (cmd === 'code' && args.length === 1 && args[0] !== '') answer = await typeCode(args[0]);
          else if (cmd === 'plug') answer = { ok: true, text: (await plug.switched()).map((r) => JSON.stringify(r)).join('\n') };
          else answer = { ok: false, text: `Unknown command "${line.trim()}" (the demo knows: code 1234, plug)` };
        } catch (error) {
          answer = { ok: false, text: error.message };
        }
        socket.end(`${JSON.stringify(answer)}\n`);
      });
      socket.on('error', () => {});
    });
    control.listen(controlSocket);
    servers.push(control);

    const extra = { ...peerEnv(cloud), CORVANE_TEST_DEVICE_CERT_FILE: keypad.certFile };
    // The user's X server wants its cookie; the program's home is a private one.
    const xauthority = process.env.XAUTHORITY ?? path.join(homedir(), '.Xauthority');
    if (existsSync(xauthority)) extra.XAUTHORITY = xauthority;
    const devtools = process.env.CORVANE_DEMO_DEVTOOLS_PORT;
    if (devtools) {
      extra.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${devtools}`;
      servers.push(forward(path.join(demoDir, 'devtools.sock'), Number(devtools)));
    }
    if (ending) return 130;
    run = launchSignedInBuild(programEnv(process.env.DISPLAY, home, extra));

    const plugName = `Shelly Plug ${demoDevices.plug.mac}`;
    console.log(`
Corvane Controller demo: a simulated venue on this machine; nothing reaches the real network.

  Sign in with   e-mail: ${demoOwner.email}   password: ${demoOwner.password}

  On the devices page: ${demoDevices.keypad.name} and ${demoDevices.display.name} (tablets),
  ${plugName} (a smart plug) and ${demoDevices.box.name} (an RFID box). Connect them,
  make a room, build an experience with a keypad puzzle and the plug, and start it.

  Type the puzzle's code on the tablet: bash scripts/demo code A1B2   (the code set on the puzzle)
  What the plug was asked:              bash scripts/demo plug

Close the window or press Ctrl-C to end the demo.
`);

    // What the plug does, as a person in the room would see it, and the run's start and end as
    // the console records them.
    let seen = 0;
    let runs = 0;
    let starting = false;
    const at = (ms) => new Date(ms).toLocaleTimeString();
    // The console's own record of its runs: the current log, named after the program.
    const logs = path.join(home.data, 'Corvane Controller', 'logs');
    const runLog = () => (existsSync(logs) ? readdirSync(logs).filter((n) => n.endsWith('_current.log')).map((n) => path.join(logs, n)) : []);
    const watch = setInterval(async () => {
      own.look();
      let events = [];
      try {
        events = runLog().flatMap(readJsonLines).filter((r) => ['experience.started', 'experience.stopped'].includes(r.kv?.event));
      } catch {
        // A line being written: read again next time.
        events = [];
      }
      const switched = await plug.switched().catch(() => []);
      for (const r of events.slice(runs)) {
        if (r.kv.event === 'experience.started') {
          starting = true;
          console.log(`${at(Date.parse(r.timestamp) || Date.now())}  The experience started (a start first switches the room's plugs off).`);
        } else console.log(`${at(Date.parse(r.timestamp) || Date.now())}  The game ended: the run is back to Idle.`);
      }
      runs = Math.max(runs, events.length);
      for (const r of switched.slice(seen)) {
        const on = r.params?.on === true;
        const note = !on && starting ? ' (by the start, before anything was on)' : '';
        if (on) starting = false;
        console.log(`${at(r.at_ms)}  ${plugName} switched ${on ? 'on' : 'off'}${note}`);
      }
      seen = Math.max(seen, switched.length);
    }, 1000);
    const result = await run.exited;
    clearInterval(watch);
    run = null;
    await end();
    if (result.code !== 0) {
      // The window cannot outlive its X server: that is the whole story, not the program's.
      const lost = displaySocket && (await unanswered(displaySocket));
      if (lost) {
        const why = lost === 'ENOENT' ? 'its socket file is gone' : `its socket answers ${lost}`;
        console.error(`demo: the display ${process.env.DISPLAY} went away (${why}: ${displaySocket}); the console's window closed with it and the demo has ended.`);
        return 1;
      }
      console.error(result.output.slice(-4000));
      console.error(`demo: the console ended with ${result.signal ?? `status ${result.code}`}`);
      return 1;
    }
    console.log('The window was closed; the demo has ended.');
    return 0;
  } catch (error) {
    console.error(`demo: ${error.message}`);
    await end();
    return 1;
  }
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === undefined) {
  process.exitCode = await runDemo();
} else {
  try {
    const answer = await ask([cmd, ...args].join(' '));
    if (answer.text) (answer.ok ? console.log : console.error)(answer.text);
    if (!answer.ok) process.exitCode = 1;
  } catch (error) {
    console.error(`demo: ${error.message}`);
    process.exitCode = 1;
  }
}
