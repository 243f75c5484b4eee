// Runs the real program under Xvfb with private XDG directories and drives its page over the
// DevTools protocol (Qt WebEngine's remote-debugging port, set only here).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, chmodSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

// The programs the window tests and the demo run, where the build puts them (ctest hands each
// suite their exact paths; scripts/demo a build folder of its own in CORVANE_BUILD_DIR).
const buildDir = process.env.CORVANE_BUILD_DIR ?? path.join(root, 'build');
export const programs = {
  tamberlo: process.env.CORVANE_TAMBERLO ?? path.join(buildDir, 'src/program/tamberlo'),
  peerTest: process.env.CORVANE_TAMBERLO_PEER_TEST ?? path.join(buildDir, 'tests/e2e/tamberlo_peer_test'),
  cloudPeer: process.env.CORVANE_CLOUD_PEER ?? path.join(buildDir, 'tests/e2e/cloud_peer_server'),
  simDevice: process.env.CORVANE_SIM_DEVICE ?? path.join(buildDir, 'tests/e2e/sim_device_server'),
  simDeviceFleet: process.env.CORVANE_SIM_DEVICE_FLEET ?? path.join(buildDir, 'tests/e2e/sim_device_fleet_server'),
  simPlug: process.env.CORVANE_SIM_PLUG ?? path.join(buildDir, 'tests/e2e/sim_plug_server'),
  simCamera: process.env.CORVANE_SIM_CAMERA ?? path.join(buildDir, 'tests/e2e/sim_camera_server')
};
export const tamberlo = programs.tamberlo;
export const outputDir = process.env.CORVANE_TEST_OUTPUT ?? path.join(buildDir, 'test-output');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Private XDG directories; the runtime directory must be 0700 like the real one.
// A process and every process below it, by pid: pid -> {stat: the text of its /proc stat after
// the name, name}, read at one moment.
export function processTree(root) {
  const all = new Map();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2);
      all.set(Number(pid), { parent: Number(rest.split(' ')[1]), stat: rest, name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const tree = new Map();
  for (const [pid, entry] of all) {
    let p = pid;
    while (p > 1 && p !== root) p = all.get(p)?.parent ?? 0;
    if (p === root) tree.set(pid, { stat: entry.stat, name: entry.name });
  }
  return tree;
}

export function makeHome(name) {
  const base = mkdtempSync(path.join(tmpdir(), `corvane-e2e-${name}-`));
  const dirs = {
    base,
    data: path.join(base, 'data'),
    runtime: path.join(base, 'runtime'),
    cache: path.join(base, 'cache'),
    config: path.join(base, 'config')
  };
  for (const d of [dirs.data, dirs.runtime, dirs.cache, dirs.config]) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  return dirs;
}

export function removeHome(dirs) {
  rmSync(dirs.base, { recursive: true, force: true });
}

// Starts Xvfb on a free display and resolves with it once the server is ready.
// -noreset: by default the server resets when its last client leaves, and a program started
// again at that moment is never served (it waits in XOpenDisplay for good).
// -nolisten unix: only the abstract socket, which belongs to the suite's own network namespace;
// the path in /tmp/.X11-unix is shared with the suites beside it and would be taken over.
// Suites beside it start their own servers at the same moment and share the compiled-keymap
// files, so a start that fails on its keyboard set-up is tried again.
// `socketFile`: it listens on its socket file in /tmp/.X11-unix too, which a program in another
// network namespace (the demo's) reaches.
export async function startXvfb(attempts = 3, { socketFile = false } = {}) {
  for (let i = 1; ; i++) {
    try {
      return await startXvfbOnce(socketFile);
    } catch (error) {
      if (i >= attempts || !/keymap|keyboard/i.test(String(error.message))) throw error;
      await sleep(200 * i);
    }
  }
}

function startXvfbOnce(socketFile) {
  return new Promise((resolve, reject) => {
    const args = ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', ...(socketFile ? [] : ['-nolisten', 'unix']), '-noreset'];
    const proc = spawn('Xvfb', args, {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe']
    });
    let text = '';
    let errText = '';
    proc.stderr.on('data', (d) => (errText += d));
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ display: `:${text.trim()}`, stop: () => proc.kill('SIGTERM') });
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${errText}`)));
  });
}

export function programEnv(display, dirs, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.base,
    DISPLAY: display,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    LANG: 'C.UTF-8',
    // No session bus unless a test brings one: with DISPLAY set, D-Bus would otherwise start one
    // through X11 autolaunch, and a credential-store call would wait on a bus that has no store.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${dirs.runtime}/no-session-bus`,
    ...extra
  };
  return env;
}

// Every program a suite started and that has not ended yet: `endPrograms` ends them, so that a
// test that failed half-way leaves no program behind for the next one (its data folder, its
// single-instance lock, its debugging port).
const running = new Set();

// Starts the program (or a test build of it); `exited` resolves with {code, signal, output}.
export function launch(env, program = tamberlo) {
  const proc = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const run = { proc, output: () => output };
  running.add(run);
  proc.on('error', () => running.delete(run));
  run.exited = new Promise((resolve) =>
    proc.on('exit', (code, signal) => {
      running.delete(run);
      resolve({ code, signal, output });
    })
  );
  return run;
}

// Ends every program still running that `launch` started, and waits until each has gone.
export async function endPrograms() {
  await Promise.all([...running].map((run) => stop(run)));
}

// Whatever ended the suite, none of its programs outlives it.
process.on('exit', () => {
  for (const run of running) run.proc.kill('SIGKILL');
});

export async function waitFor(what, fn, { timeout = 30000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      // A check that never answers (a peer or the page gone quiet) fails here, by its name.
      const v = await within(Math.max(1, deadline - Date.now()), `waiting for ${what}`, Promise.resolve().then(fn));
      if (v) return v;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Waits until every assertion of `check` holds at once: the state a test asserts, not what was
// there at the first sign of it. A timeout names the last assertion that failed.
export function waitUntilHolds(what, check, options) {
  return waitFor(what, async () => (await check(), true), options);
}

// The page reports each event, or payload field, that its event table does not know; one such
// report fails the suite, whichever test was running.
const UNKNOWN_EVENTS = 'Unknown back-end event parts: ';
function failOnUnknownEvents(text) {
  if (typeof text !== 'string' || !text.startsWith(UNKNOWN_EVENTS) || text === UNKNOWN_EVENTS) return;
  console.error(`The page's event table does not know: ${text.slice(UNKNOWN_EVENTS.length)}`);
  process.exitCode = 1;
}

// Connects to the window's page once the debugging port lists it.
export async function connectPage(port) {
  const target = await waitFor('the page on the debugging port', async () => {
    const targets = await CDP.List({ host: '127.0.0.1', port });
    return targets.find((t) => t.type === 'page');
  });
  const client = await within(15000, 'DevTools connection', CDP({ host: '127.0.0.1', port, target }));
  client.Runtime.consoleAPICalled((message) => failOnUnknownEvents(message.args?.[0]?.value));
  await within(15000, 'Runtime.enable', client.Runtime.enable());
  await within(15000, 'Page.enable', client.Page.enable());
  // What the page reported before this connection.
  const { result } = await within(
    15000,
    'the unknown events so far',
    client.Runtime.evaluate({ expression: 'document.documentElement.dataset.unknownEvents ?? ""', returnByValue: true })
  );
  if (result?.value) failOnUnknownEvents(UNKNOWN_EVENTS + result.value);
  return client;
}

// Rejects instead of hanging when the page never answers.
export function within(ms, what, promise) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

export async function evaluate(client, expression) {
  const { result, exceptionDetails } = await within(
    15000,
    `evaluate ${expression.slice(0, 60)}`,
    client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true })
  );
  if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
  return result.value;
}

// Ready: the layout finished its start-up and the window has been shown.
export function waitReady(client, options) {
  return waitFor(
    'the page to be ready and visible',
    () =>
      evaluate(client, `document.documentElement.dataset.ready === 'true' && document.visibilityState === 'visible'`),
    options
  );
}

// The platform fonts that draw the text of each element `selectors` name (DevTools' own view).
export async function platformFonts(client, selectors) {
  await client.DOM.enable();
  await client.CSS.enable();
  try {
    const { root } = await client.DOM.getDocument({ depth: -1 });
    const fonts = {};
    for (const selector of selectors) {
      const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector });
      if (!nodeId) throw new Error(`no element for ${selector}`);
      fonts[selector] = (await client.CSS.getPlatformFontsForNode({ nodeId })).fonts.map((f) => f.familyName);
    }
    return fonts;
  } finally {
    await client.CSS.disable();
    await client.DOM.disable();
  }
}

// The family fontconfig gives the generic name (what a page's "sans-serif" is drawn in).
export function systemFamily(generic) {
  return execFileSync('fc-match', ['-f', '%{family[0]}', generic], { encoding: 'utf8' });
}

export async function screenshot(client, name) {
  mkdirSync(outputDir, { recursive: true });
  const { data } = await client.Page.captureScreenshot({ format: 'png' });
  const file = path.join(outputDir, name);
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

// The whole X screen, to show the real window as the user would see it.
export function screenGrab(display, name) {
  mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  return new Promise((resolve) => {
    const p = spawn('import', ['-display', display, '-window', 'root', file], { stdio: 'ignore' });
    p.on('error', () => resolve(null));
    p.on('exit', (code) => resolve(code === 0 ? file : null));
  });
}

// The console's top-level X window (shown or not), by its title: its id, or null.
export function consoleWindowId(display) {
  const tree = execFileSync('xwininfo', ['-root', '-tree', '-display', display], { encoding: 'utf8' });
  return tree.split('\n').find((l) => l.includes('"Corvane Controller"'))?.trim().split(' ')[0] ?? null;
}

// What xwininfo tells of one window (its map state, its size).
export function windowInfo(display, id) {
  return execFileSync('xwininfo', ['-id', id, '-display', display], { encoding: 'utf8' });
}

// Resizes a window as a window manager would (Xlib through Python; no WM runs under Xvfb).
export function resizeWindow(display, id, width, height) {
  const script = [
    'import ctypes, sys',
    "x = ctypes.CDLL('libX11.so.6')",
    'x.XOpenDisplay.restype = ctypes.c_void_p',
    'x.XOpenDisplay.argtypes = [ctypes.c_char_p]',
    'x.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]',
    'x.XCloseDisplay.argtypes = [ctypes.c_void_p]',
    'd = x.XOpenDisplay(sys.argv[1].encode())',
    'x.XResizeWindow(d, int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4]))',
    'x.XCloseDisplay(d)'
  ].join('\n');
  execFileSync('python3', ['-c', script, display, id, String(width), String(height)]);
}

// The live processes: {pid, parent, session, command}.
export function processTable() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      // After the command's closing parenthesis: state, parent, group, session.
      const [state, parent, , session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z') continue;
      const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      found.push({ pid: Number(pid), parent: Number(parent), session: Number(session), command });
    } catch {
      // Ended while it was read.
    }
  }
  return found;
}

// The lines of a JSON-line log file, parsed.
export function readJsonLines(file) {
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

// Waits for a record of a JSON-line log file that `matches` and answers every record written so
// far. A line still being written is read again on the next try.
export function waitForLogRecord(file, what, matches, options) {
  return waitFor(
    what,
    () => {
      if (!existsSync(file)) return false;
      const lines = readJsonLines(file);
      return lines.some(matches) && lines;
    },
    options
  );
}

// Resolves with the exit, or with {code: 'still running'} after `ms`.
export function exitWithin(run, ms) {
  return Promise.race([
    run.exited,
    new Promise((r) => setTimeout(r, ms).unref()).then(() => ({ code: 'still running', signal: null, output: run.output() }))
  ]);
}

export async function stop(run) {
  if (run.proc.exitCode === null && run.proc.signalCode === null) run.proc.kill('SIGTERM');
  const killer = setTimeout(() => run.proc.kill('SIGKILL'), 5000);
  const result = await run.exited;
  clearTimeout(killer);
  return result;
}

// Ends what a suite's `before` started: the page connection, the program, the display, the home.
export async function closeSession({ client, run, xvfb, home }) {
  await Promise.race([client?.close().catch(() => {}), sleep(1000)]);
  if (run) {
    const result = await stop(run);
    if (process.env.CORVANE_E2E_VERBOSE) console.log(result.output);
  }
  await endPrograms();
  xvfb?.stop();
  if (home) removeHome(home);
}

// The editor shows only a chosen experience: a new one from the experiences page opens it.
// The content of a new experience as the page sends it: a start step and nothing else.
export const experienceContent = (name) => ({
  name,
  start_message: '',
  initialized: false,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes: [{ id: 's', type: 'start', position: { x: 0, y: 0 }, data: {} }],
  edges: [],
  label: null
});

export async function openNewExperience(client) {
  await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/experiences' }));
  await waitFor('the New button', () => evaluate(client, `!!document.querySelector('[data-testid=experiences-new]:not([disabled])')`));
  await evaluate(client, `document.querySelector('[data-testid=experiences-new]').click(); true`);
  try {
    await waitFor('the editor of the new experience', () =>
      evaluate(client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 2`)
    );
  } catch (error) {
    // Say where the page stood, so a failure under load can be told from a lost click.
    const where = await evaluate(
      client,
      `JSON.stringify({ path: location.pathname, nodes: document.querySelectorAll('.svelte-flow__node').length,
        toasts: [...document.querySelectorAll('[role=alert], [role=status]')].map((e) => e.textContent.trim()).filter(Boolean) })`
    ).catch(() => 'unknown');
    throw new Error(`${error.message}; the page: ${where}`);
  }
  return evaluate(client, `document.querySelector('[data-testid=workflow-experience-name]')?.textContent.trim() ?? null`);
}

// Gives the page `window.__pageCall(command, args)` -> {kind, body} on the page's own channel
// object, found in its heap: a second channel client on the same transport would take the
// messages away from the page. Answers how many channels the page has.
export async function installPageCall(client) {
  const { result: proto } = await client.Runtime.evaluate({ expression: 'QWebChannel.prototype' });
  const { objects } = await client.Runtime.queryObjects({ prototypeObjectId: proto.objectId });
  const { result } = await client.Runtime.callFunctionOn({
    objectId: objects.objectId,
    functionDeclaration: `function () {
      const object = this[0].objects.corvane;
      let next = 0;
      window.__pageCall = (command, args) => new Promise((resolve) => {
        const id = 'e2e-' + next++;
        const onAnswer = (answerId, kind, body) => {
          if (answerId !== id) return;
          object.answered.disconnect(onAnswer);
          resolve({ kind, body });
        };
        object.answered.connect(onAnswer);
        object.invoke(id, command, JSON.stringify(args));
      });
      return this.length;
    }`,
    returnByValue: true
  });
  return result.value;
}
