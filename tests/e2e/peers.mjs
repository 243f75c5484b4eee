// The signed-in road: the test build of the real program against the simulated cloud service,
// which runs as its own process and is scripted over its standard input.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { connectPage, endPrograms, evaluate, freePort, launch, makeHome, programEnv, programs, removeHome, startXvfb, waitFor, waitReady, within } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

export const peerTestProgram = programs.peerTest;
const cloudPeerProgram = programs.cloudPeer;

// The operator the window tests sign in as, with a password and tokens the log must never hold.
export const operator = {
  user_id: 'user-e2e-1',
  email: 'ada@venue.example',
  password: 'Corr3ct-Horse-Battery',
  first_name: 'Ada',
  last_name: 'Lovelace',
  location_id: 'loc-riverside',
  location_name: 'Riverside Escapes',
  location_alias: 'riverside'
};

// Starts the cloud service; `command` sends one command and resolves with its answer.
export async function startCloudPeer(dir) {
  const proc = spawn(cloudPeerProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  ignoreEndedInput(proc);
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(JSON.parse(line));
    else queued.push(JSON.parse(line));
  });
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      waiting.push(resolve);
      proc.once('exit', (code) => reject(new Error(`cloud peer exited (${code})`)));
    });
  const hello = await nextLine();
  const caFile = path.join(dir, 'cloud-ca.pem');
  writeFileSync(caFile, hello.ca_pem);
  let chain = Promise.resolve();
  const command = (cmd) => {
    const answer = chain.then(() => {
      proc.stdin.write(`${JSON.stringify(cmd)}\n`);
      return nextLine();
    });
    chain = answer.catch(() => {});
    return answer.then((a) => {
      if (!a.ok) throw new Error(`cloud peer: ${a.error}`);
      return a;
    });
  };
  return {
    baseUrl: hello.base_url,
    publicKeys: hello.public_keys,
    caFile,
    command,
    addAccount: (account) => command({ cmd: 'add_account', account }),
    updateAccount: (user_id, changes) => command({ cmd: 'update_account', user_id, changes }),
    setListening: (on) => command({ cmd: 'listening', on }),
    tokens: async () => (await command({ cmd: 'issued_tokens' })).tokens,
    requests: async () => (await command({ cmd: 'requests' })).requests,
    putExperienceRevision: async (location_id, revision, user_id = 'user-1') =>
      (await command({ cmd: 'put_experience_revision', location_id, revision, user_id })).answer,
    experienceHead: async (location_id, experience_id) =>
      (await command({ cmd: 'experience_head', location_id, experience_id })).head,
    stop: () => {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.on('exit', resolve)));
    }
  };
}

// The environment that points the test build at the peer.
export function peerEnv(peer) {
  return {
    CORVANE_TEST_CLOUD_BASE_URL: peer.baseUrl,
    CORVANE_TEST_CLOUD_CA_FILE: peer.caFile,
    CORVANE_TEST_OFFLINE_GRANT_KEYS: peer.publicKeys
  };
}

// Starts the test build; `exited` resolves with {code, signal, output}.
export function launchSignedInBuild(env) {
  return launch(env, peerTestProgram);
}

// Page helpers shared by the signed-in suites.
// A suite's own window: the signed-in test build on a display and home of its own, with the
// cloud peer (holding the operator's account) and a credential store; not yet signed in.
export async function startPeerWindow(s, name) {
  s.xvfb = await startXvfb();
  s.home = makeHome(name);
  s.peer = await startCloudPeer(s.home.base);
  await s.peer.addAccount(operator);
  s.keyring = await startKeyring();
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
}

// Ends what `startPeerWindow` started; the program is killed if it is still running.
export async function stopPeerWindow(s) {
  await Promise.race([s.client?.close().catch(() => {}), new Promise((r) => setTimeout(r, 1000))]);
  if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
  await endPrograms();
  await s.peer?.stop();
  s.keyring?.stop();
  s.xvfb?.stop();
  if (s.home) removeHome(s.home);
}

export const SCREEN = `document.querySelector('[data-testid=sign-in-screens]')?.dataset.screen ?? null`;
export const MESSAGE = `document.querySelector('[data-testid=sign-in-message]')?.textContent.trim() ?? null`;

export const typeInto = (selector, value) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) return false;
  el.value = ${JSON.stringify(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;

export const clickButton = (text, within = 'document') => `(() => {
  const b = [...${within}.querySelectorAll('button')].find((x) => x.textContent.trim() === ${JSON.stringify(text)} && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
})()`;

export const waitScreen = (client, screen, timeout = 20000) =>
  waitFor(`the "${screen}" screen`, () => evaluate(client, `${SCREEN} === ${JSON.stringify(screen)}`), { timeout });

// Signed in: the navigation bar stands and the sign-in area is gone.
export const waitSignedIn = (client, timeout = 30000) =>
  waitFor(
    'the signed-in layout',
    () => evaluate(client, `!!document.querySelector('nav') && !document.querySelector('[data-testid=sign-in-screens]')`),
    { timeout }
  );

export async function signInOnline(client, { email, password, stay = true }) {
  await waitScreen(client, 'login');
  await evaluate(client, typeInto('[data-testid=sign-in-form] input[type=email]', email));
  await evaluate(client, typeInto('[data-testid=sign-in-form] input[type=password]', password));
  await evaluate(
    client,
    `(() => {
      const box = document.querySelector('[data-testid=sign-in-form] input[type=checkbox]');
      if (box && box.checked !== ${stay}) box.click();
      return true;
    })()`
  );
  await evaluate(client, `document.querySelector('[data-testid=sign-in-form] button[type=submit]').click(), true`);
}

// Every file below `dir`, as [path, bytes].
export function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile()) out.push([p, readFileSync(p)]);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

// The files under `dir` that hold any of the secrets, as text or in their gzip form's text.
export function filesHolding(dir, secrets) {
  return filesUnder(dir)
    .filter(([, bytes]) => secrets.some((s) => s && bytes.includes(Buffer.from(s))))
    .map(([p]) => p);
}

// Parses the JSON-line log of the data directory's "logs" folder.
export function logRecords(dataDir) {
  const logs = path.join(dataDir, 'logs');
  if (!existsSync(logs)) return [];
  const records = [];
  for (const name of readdirSync(logs).sort()) {
    if (!name.endsWith('.log')) continue;
    for (const line of readFileSync(path.join(logs, name), 'utf8').split('\n')) {
      if (line.trim()) records.push(JSON.parse(line));
    }
  }
  return records;
}

// Opens the profile menu (the menu library opens it on pointer-down).
export async function openProfileMenu(client) {
  await waitFor('the profile menu trigger', () =>
    evaluate(client, `!!document.querySelector('[data-testid=profile-trigger]')`)
  );
  await evaluate(
    client,
    `(() => { const t = document.querySelector('[data-testid=profile-trigger]');
      t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
      return true; })()`
  );
  return waitFor('the open menu', () =>
    evaluate(client, `document.querySelector('[data-testid=profile-mode]')?.textContent.trim() || null`)
  );
}

// Chooses an item of the open profile menu by its text.
export const chooseMenuItem = (client, text) =>
  waitFor(`the menu item "${text}"`, () =>
    evaluate(
      client,
      `(() => {
        const item = [...document.querySelectorAll('.profile-menu [role=menuitem]')]
          .find((x) => x.textContent.trim() === ${JSON.stringify(text)} && x.getAttribute('aria-disabled') !== 'true' && !x.hasAttribute('data-disabled'));
        if (!item) return false;
        item.click();
        return true;
      })()`
    )
  );

// A private session bus with gnome-keyring's Secret Service, the credential store a signed-in
// desktop session has. Its files live in their own folder, apart from the program's home.
export async function startKeyring() {
  const { mkdtempSync, mkdirSync, chmodSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const dir = mkdtempSync(path.join(tmpdir(), 'corvane-e2e-keyring-'));
  const run = path.join(dir, 'run');
  const home = path.join(dir, 'home');
  mkdirSync(run, { recursive: true });
  mkdirSync(home, { recursive: true });
  chmodSync(run, 0o700);
  const config = path.join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${path.join(dir, 'bus')}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
`
  );
  const env = { PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: run, XDG_DATA_HOME: path.join(home, '.local/share') };
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--nofork'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore']
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
  });
  // An empty line on standard input is the empty password that creates and unlocks "login".
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'ignore', 'ignore']
  });
  keyring.stdin.end('\n');
  await waitFor(
    'the Secret Service on the private bus',
    () =>
      new Promise((resolve) => {
        const probe = spawn(
          'dbus-send',
          ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
          { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'ignore'] }
        );
        let out = '';
        probe.stdout.on('data', (d) => (out += d));
        probe.on('exit', () => resolve(/boolean true/.test(out)));
      }),
    { timeout: 15000, interval: 100 }
  );
  return {
    address,
    stop: () => {
      keyring.kill('SIGTERM');
      bus.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    }
  };
}

// The content as this console stores and hashes it, on a scratch experience archived at once,
// so a simulated other console can hand it out as its own version. Needs installPageCall.
export async function storedAsHere(client, content) {
  const call = async (command, args) => {
    const answer = await evaluate(client, `window.__pageCall(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
    if (answer.kind !== 'json') throw new Error(`${command}: ${answer.body}`);
    return JSON.parse(answer.body);
  };
  const scratch = randomUUID();
  const record = await call('create_experience', { experienceId: scratch, content });
  await call('save_experience', {
    experienceId: scratch,
    expectedContentHash: record.sync.content_hash,
    patch: { archived: true },
    reason: 'archive',
    initialized: record.content.initialized,
    viewport: record.content.viewport
  });
  return { scratch, content: record.content, hash: record.sync.content_hash };
}

// Answers the open confirmation dialog with "Yes".
export const confirmDialog = (client) =>
  waitFor('the confirmation dialog', () =>
    evaluate(
      client,
      `(() => {
        const yes = [...document.querySelectorAll('[role=dialog] button, dialog button')].find((b) => b.textContent.trim() === 'Yes');
        if (!yes) return false;
        yes.click();
        return true;
      })()`
    )
  );

// The python3-zeroconf responder of tests/peers, announcing services on the test's private
// loopback; `command` sends one JSON command and resolves with its answer line.
export async function startMdnsResponder() {
  const proc = spawn('/usr/bin/python3', [path.join(root, 'tests/peers/mdns_responder.py')], {
    stdio: ['pipe', 'pipe', 'inherit']
  });
  ignoreEndedInput(proc);
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  proc.once('exit', (code) => {
    for (const w of waiting.splice(0)) w(`error: mDNS responder exited (${code})`);
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = await next();
  if (ready !== 'ready') throw new Error(`mDNS responder: ${ready}`);
  return {
    pid: proc.pid,
    command: (cmd) => {
      const answer = next();
      proc.stdin.write(`${JSON.stringify(cmd)}\n`);
      return answer;
    },
    // Resolves once it has ended.
    stop: () => {
      const ended = proc.exitCode !== null || proc.signalCode !== null ? Promise.resolve() : new Promise((resolve) => proc.once('exit', resolve));
      proc.stdin.end(`${JSON.stringify({ op: 'quit' })}\n`);
      setTimeout(() => proc.kill('SIGKILL'), 3000).unref();
      return ended;
    }
  };
}

// A write to a peer that has just ended (a Ctrl-C reaches the demo's peers with it) fails with
// EPIPE; what waited for its answer learns of the end from the exit instead.
function ignoreEndedInput(proc) {
  proc.stdin.on('error', () => {});
}

// One command a line to a peer process (`send` writes to its standard input, whichever process
// runs now), each answered by its next output line ({ok, error?}), one at a time in order.
function lineCommands(send, nextLine, name) {
  let chain = Promise.resolve();
  return (cmd) => {
    const answer = chain.then(() => {
      const next = nextLine();
      send(`${JSON.stringify(cmd)}\n`);
      return next;
    });
    chain = answer.catch(() => {});
    return answer.then((a) => {
      if (!a.ok) throw new Error(`${name}: ${a.error}`);
      return a;
    });
  };
}

// A simulated TLS end device (tests/peers/server/sim_device_server.cpp), by default a tablet.
// Its certificate goes to a file in `dir`, which the test build pins (deviceEnv); given
// `identity` (another simulated device), it presents that one's certificate instead; `plain`:
// plain TCP, as the sensor boxes speak. `kill` ends its process at once (the link drops as
// when a tablet loses power); `restart` starts it again on the same address and port with the
// same certificate and the name it holds. It keeps the name the console gives it; once
// `announce`d over mDNS, its announcement carries that name from then on.
export async function startSimDevice(deviceId, dir, { plain = false, identity = null } = {}) {
  const program = programs.simDevice;
  let proc;
  let waiting = [];
  // Its name, as it last said, and what it does when the name changes.
  let name = null;
  let renamed = () => {};
  const nextLine = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const launch = async (args) => {
    proc = spawn(program, name === null ? args : [...args, '--name', name], { stdio: ['pipe', 'pipe', 'inherit'] });
    ignoreEndedInput(proc);
    const mine = (waiting = []);
    createInterface({ input: proc.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.event === 'name') {
        name = message.name;
        renamed(name);
      } else mine.shift()?.resolve(message);
    });
    proc.once('exit', (code) => {
      for (const w of mine.splice(0)) w.reject(new Error(`sim device exited (${code})`));
    });
    return nextLine();
  };
  const hello = await launch(identity ? [deviceId, '0', identity.certFile, identity.keyFile] : plain ? [deviceId, '--plain'] : [deviceId]);
  const certFile = identity?.certFile ?? path.join(dir, `device-${deviceId}.pem`);
  const keyFile = identity?.keyFile ?? path.join(dir, `device-${deviceId}.key`);
  if (!identity) {
    writeFileSync(certFile, hello.cert_pem);
    writeFileSync(keyFile, hello.key_pem, { mode: 0o600 });
  }
  const command = lineCommands((text) => proc.stdin.write(text), nextLine, 'sim device');
  const exited = () => new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)));
  return {
    deviceId,
    certFile,
    keyFile,
    address: hello.address,
    port: hello.port,
    // The entry CORVANE_TEST_DEVICES gives the test build, as discovery would have found it.
    listing: (display_name, device_type = 'Tablet') => ({ device_id: deviceId, display_name, device_type, address: hello.address, port: hello.port }),
    connections: async () => (await command({ cmd: 'connections' })).ready,
    calls: async () => (await command({ cmd: 'calls' })).calls,
    // The usage state it reports from now on: { room_display_owner, room_display_room_id }.
    setUsage: (usage) => command({ cmd: 'usage', ...usage }),
    // Reports the last screen the console showed on the device as completed.
    completeScreen: () => command({ cmd: 'complete_screen' }),
    // Reports a code entered on the keypad of that screen.
    enterCode: (code, screenId) => command({ cmd: 'code', code, screen_id: screenId }),
    kill: () => {
      proc.kill('SIGKILL');
      return exited();
    },
    restart: async () => {
      const again = await launch([deviceId, String(hello.port), certFile, keyFile]);
      if (again.port !== hello.port) throw new Error(`sim device came back on port ${again.port}`);
    },
    // The name it holds now.
    name: async () => (await command({ cmd: 'name' })).name,
    // Announces it over mDNS through `responder` (startMdnsResponder) as `instance` on
    // `host`, by the name it holds (`initial` until the console names it), and again with every
    // new name. Resolves with the responder's answer.
    announce: async (responder, { instance, host, initial, type = 'Tablet' }) => {
      name ??= initial;
      const record = (op) => ({
        op,
        type: '_corvane-sync._tcp.local.',
        name: instance,
        host,
        port: hello.port,
        addresses: [hello.address],
        txt: { name, device_id: deviceId, device_type: type, version: '3' }
      });
      renamed = () => void responder.command(record('update'));
      return responder.command(record('register'));
    },
    // Reports its status: { battery_percent, rfid_readers } (absent: no battery, no capabilities).
    reportStatus: (status) => command({ cmd: 'status', ...status }),
    // Its RFID reader `reader` reads `tag` (null: none) from now on.
    readTag: (reader, tag) => command({ cmd: 'rfid', reader, tag }),
    stop: () => {
      proc.stdin.end();
      return exited();
    }
  };
}

// A simulated Shelly plug (tests/peers/server/sim_plug_server.cpp) on loopback, with its MAC
// as its device id. `requests` lists what it was asked, in order: {method, params, at_ms}, at_ms
// on the wall clock the page's Date.now() reads too; `switched` only its Switch.Set requests;
// `hold` keeps its answers to a method back until `release`.
// `announcement` is the mDNS record a plug on the network gives (startMdnsResponder's register).
export async function startSimPlug(mac) {
  const program = programs.simPlug;
  let proc;
  let waiting = [];
  let ended = null;
  // Asked after its end, it answers that at once.
  const nextLine = () => new Promise((resolve, reject) => (ended ? reject(ended) : waiting.push({ resolve, reject })));
  const launch = (args) => {
    proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    ignoreEndedInput(proc);
    const mine = (waiting = []);
    ended = null;
    createInterface({ input: proc.stdout }).on('line', (line) => mine.shift()?.resolve(JSON.parse(line)));
    proc.once('exit', (code, signal) => {
      ended = new Error(`sim plug exited (${signal ?? code})`);
      for (const w of mine.splice(0)) w.reject(ended);
    });
    return nextLine();
  };
  const hello = await launch([mac]);
  const command = lineCommands((text) => proc.stdin.write(text), nextLine, 'sim plug');
  const requests = async () => (await command({ cmd: 'requests' })).requests;
  const exited = () => new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)));
  const host = `shellyplugusg4-${mac.toLowerCase()}`;
  return {
    deviceId: mac,
    address: hello.address,
    port: hello.port,
    announcement: {
      op: 'register',
      type: '_shelly._tcp.local.',
      name: host,
      host: `${host}.local.`,
      port: hello.port,
      addresses: [hello.address],
      txt: { gen: '2' }
    },
    connections: async () => (await command({ cmd: 'connections' })).open,
    requests,
    switched: async () => (await requests()).filter((r) => r.method === 'Switch.Set'),
    // Whether its output is on.
    output: async () => (await command({ cmd: 'output' })).on,
    // Its answers to `method` are kept from now on, until `release` sends them.
    hold: (method) => command({ cmd: 'hold', method }),
    release: async (method) => (await command({ cmd: 'release', method })).released,
    // Its power goes: the process ends at once and its connections drop.
    kill: () => {
      proc.kill('SIGKILL');
      return exited();
    },
    // Powered again on the same address and port; `outputOn`: it restores its output as on, as
    // a plug set to keep its last state does. Its request list starts empty.
    restart: async ({ outputOn = false } = {}) => {
      const again = await launch([mac, String(hello.port), outputOn ? 'on' : 'off']);
      if (again.port !== hello.port) throw new Error(`sim plug came back on port ${again.port}`);
    },
    stop: () => {
      proc.stdin.end();
      return exited();
    }
  };
}

// The environment that lists a simulated device to the test build and pins its certificate;
// `more` lists further devices (their listings) beside it.
export function deviceEnv(device, displayName, deviceType, more = []) {
  return {
    CORVANE_TEST_DEVICES: JSON.stringify([device.listing(displayName, deviceType), ...more]),
    CORVANE_TEST_DEVICE_CERT_FILE: device.certFile
  };
}

// A private system bus (dbus-daemon on a socket in a folder of its own) for the D-Bus stand-ins
// of one suite; `env` points a child at it, `stop` ends it and what was spawned on it.
export async function startSystemBus(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), `corvane-e2e-${prefix}-`));
  const config = path.join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=${path.join(dir, 'bus')}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
`
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--nofork'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
  });
  const env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address };
  const children = [];
  return {
    address,
    env,
    // python3-dbusmock with a template (a name or a file) on this bus.
    mock: (template) => {
      const child = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--system', '--template', template], { env, stdio: 'ignore' });
      children.push(child);
      return child;
    },
    adopt: (child) => children.push(child),
    stop: () => {
      for (const child of children) child.kill('SIGTERM');
      bus.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    }
  };
}

const SLOW_SERVICE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers', 'slow_bus_service.py');

// A private bus with the slow service on it, hanging every call for two minutes until released.
export async function startSlowService(kind, name) {
  const bus = await startSystemBus(`slow-${kind}`);
  bus.adopt(spawn('/usr/bin/python3', [SLOW_SERVICE, bus.address, kind, '120'], { stdio: 'ignore' }));
  const control = (method) => {
    const r = spawnSync('dbus-send', [`--bus=${bus.address}`, '--print-reply', `--dest=${name}`, '/tech/corvane/test/Control', `tech.corvane.test.Control.${method}`], { encoding: 'utf8' });
    return r.status === 0 ? r.stdout : null;
  };
  await waitFor(`${name} on its bus`, () => control('Pending') !== null, { timeout: 20000 });
  return {
    address: bus.address,
    release: () => control('Release'),
    hang: () => control('Hang'),
    pending: () => Number(/uint32 (\d+)/.exec(control('Pending') ?? '')?.[1] ?? 0),
    stop: () => bus.stop()
  };
}

// The nearby tablet and plug of the radio peers, by their device ids.
export const NEARBY_TABLET = 'A1B2C3D4E5F60718';
export const NEARBY_PLUG = 'AABBCCDDEEFF';
const BLUEZ_TEMPLATE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers', 'bluez_peer_template.py');

// One private system bus with NetworkManager's stand-in (one open network, "Cafe") and
// BlueZ's, whose adapter hears a tablet and a plug advertising once a second.
export async function startRadioPeers() {
  const bus = await startSystemBus('ble');
  const env = bus.env;
  bus.mock('networkmanager');
  bus.mock(BLUEZ_TEMPLATE);
  const setup = `
import dbus, time
bus = dbus.SystemBus()
for name in ('org.freedesktop.NetworkManager', 'org.bluez'):
    for _ in range(200):
        if bus.name_has_owner(name): break
        time.sleep(0.05)
nm = dbus.Interface(bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager'), 'org.freedesktop.DBus.Mock')
dev = nm.AddWiFiDevice('wlan0', 'wlan0', 100)
d = bus.get_object('org.freedesktop.NetworkManager', dev)
W = 'org.freedesktop.NetworkManager.Device.Wireless'
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'LastScan', dbus.Int64(1))
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddMethod(W, 'RequestScan', 'a{sv}', '', "self.Set('%s', 'LastScan', dbus.Int64(self.Get('%s', 'LastScan') + 1))" % (W, W))
cafe = nm.AddAccessPoint(dev, 'ap1', 'Cafe', '00:11:22:33:44:01', 2, 2437, 5400, 80, 0)
dbus.Interface(d, 'org.freedesktop.DBus.Mock').AddProperty(W, 'ActiveAccessPoint', dbus.ObjectPath(cafe))
mock = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')
mock.AddAdapter('hci0', 'console')
tablet = mock.AddLeDevice('hci0', 'AA:BB:CC:DD:EE:01', '')
mock.AttachPeripheral(tablet, 'end_device', {})
plug = mock.AddLeDevice('hci0', 'AA:BB:CC:DD:EE:02', 'ShellyPlugUSG4-aabbccddeeff')
mock.AttachPeripheral(plug, 'shelly', {'mac': '${NEARBY_PLUG}'})
print(tablet, plug, flush=True)
tablet_data = dbus.Array([0x16, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x00], signature='y')
name = dbus.Array(b'Lobby tablet', signature='y')
while True:
    mock.Advertise(tablet, {
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x4ED7): tablet_data}, signature='qv'),
        'ServiceData': dbus.Dictionary({'00004ed7-0000-1000-8000-00805f9b34fb': name}, signature='sv'),
        'RSSI': dbus.Int16(-52)})
    mock.Advertise(plug, {
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x0BA9): dbus.Array([1, 2, 3], signature='y')}, signature='qv'),
        'RSSI': dbus.Int16(-61)})
    time.sleep(1)
`;
  const advertiser = spawn('/usr/bin/python3', ['-c', setup], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  bus.adopt(advertiser);
  let errors = '';
  advertiser.stderr.on('data', (d) => (errors += d));
  const [tablet, plug] = await new Promise((resolve, reject) => {
    let text = '';
    advertiser.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim().split(' '));
    });
    advertiser.on('exit', (code) => reject(new Error(`BlueZ stand-in (${code}): ${errors}`)));
  });
  // What a simulated peripheral was given.
  const state = (device) => {
    const r = spawnSync(
      '/usr/bin/python3',
      ['-c', `import dbus, json; m = dbus.Interface(dbus.SystemBus().get_object('org.bluez', '/'), 'org.bluez.Mock'); print(json.dumps({str(k): str(v) for k, v in m.PeripheralState('${device}').items()}))`],
      { env, encoding: 'utf8', timeout: 20000 }
    );
    if (r.status !== 0) throw new Error(r.stderr);
    return JSON.parse(r.stdout);
  };
  return { address: bus.address, tablet: () => state(tablet), plug: () => state(plug), stop: bus.stop };
}

// The signed-in test build on the given buses, signed in online as the operator, then shown on
// `route` when one is given; fills s.run and s.client.
export async function openSignedIn(s, { sessionBus, systemBus, route }) {
  const port = await freePort();
  s.run = launchSignedInBuild(
    programEnv(s.xvfb.display, s.home, {
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      DBUS_SESSION_BUS_ADDRESS: sessionBus,
      DBUS_SYSTEM_BUS_ADDRESS: systemBus,
      ...peerEnv(s.peer)
    })
  );
  s.client = await connectPage(port);
  await waitReady(s.client);
  await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
  await waitSignedIn(s.client);
  if (!route) return;
  await within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost${route}` }));
  await waitReady(s.client);
  await waitSignedIn(s.client);
}
