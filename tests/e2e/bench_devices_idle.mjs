// Idle cost of connected devices: the processor time of the program and its web engine while the
// operator does nothing on the devices page, first with no device, then with N simulated TLS
// tablets announced over mDNS, connected and remembered as the page does it, pinged and reporting
// their status; prints the share of a core in all and per device, the program's memory, and the
// threads the time went to.
// Usage: node bench_devices_idle.mjs [devices, default 150] [seconds per span, default 60; each
// state is measured over three]. Runs in a network namespace of its own (scripts/bench-devices-idle).
// CORVANE_IDLE_DEVICE_CPUS (a CPU list, as taskset takes it) keeps the tablets and their mDNS
// responder on CPUs of their own: in a venue they are other machines, and on the program's CPUs
// their work would be counted against its caches and scheduling.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { connectPage, evaluate, freePort, installPageCall, makeHome, processTree, programEnv, programs, removeHome, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startMdnsResponder, waitSignedIn } from './peers.mjs';

const count = Number(process.argv[2] ?? 150);
const seconds = Number(process.argv[3] ?? 60);
if (!(Number.isInteger(count) && count > 0 && count <= 1000) || !(seconds > 0)) {
  console.error('usage: bench-devices-idle [devices 1..1000] [seconds > 0]');
  process.exit(2);
}
// As often as each tablet reports its status; the devices are spread over it.
const STATUS_SECONDS = 60;

// Every thread of a process and of every process below it: key "pid/tid" -> {ns, name}. The
// scheduler's nanoseconds on a CPU (schedstat), not the clock ticks of stat, which would blur a
// share of a per cent.
function treeThreads(root) {
  const threads = new Map();
  for (const [pid, { name }] of processTree(root)) {
    try {
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        threads.set(`${pid}/${tid}`, { ns, name: `${name}: ${comm}` });
      }
    } catch {
      // ended meanwhile
    }
  }
  return threads;
}

// Share of a core of each thread name over a span: {total, byName}.
async function span(root) {
  const before = treeThreads(root);
  const started = performance.now();
  await sleep(seconds * 1000);
  const after = treeThreads(root);
  const wall = (performance.now() - started) * 1e6;
  const byName = new Map();
  let total = 0;
  for (const [key, { ns, name }] of after) {
    const used = (ns - (before.get(key)?.ns ?? 0)) / wall;
    total += used;
    byName.set(name, (byName.get(name) ?? 0) + used);
  }
  return { total, byName };
}

// The median of three spans: one late background task (a sync, a collection) is not the cost.
async function measure(root) {
  const spans = [];
  for (let i = 0; i < 3; i++) spans.push(await span(root));
  return spans.sort((a, b) => a.total - b.total)[1];
}

// Resident memory of the program's own process, and of its web engine's processes together.
function memory(root) {
  const rss = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  let engine = 0;
  for (const pid of processTree(root).keys()) if (pid !== root) engine += rss(pid);
  return { program: rss(root), engine };
}

// The simulated tablets (tests/peers/server/sim_device_fleet_server.cpp), all in one process.
async function startFleet(prefix) {
  const proc = spawn(programs.simDeviceFleet, [String(count), prefix, String(STATUS_SECONDS)], { stdio: ['pipe', 'pipe', 'inherit'] });
  proc.stdin.on('error', () => {});
  const waiting = [];
  createInterface({ input: proc.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  proc.once('exit', (code) => {
    for (const w of waiting.splice(0)) w({ ok: false, error: `sim device fleet exited (${code})` });
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const hello = await next();
  if (!hello.devices) throw new Error(hello.error);
  pinDevices(proc.pid);
  let chain = Promise.resolve();
  const command = (cmd) => {
    const answer = chain.then(() => {
      const line = next();
      proc.stdin.write(`${JSON.stringify(cmd)}\n`);
      return line;
    });
    chain = answer;
    return answer;
  };
  return {
    ...hello,
    connected: async () => (await command({ cmd: 'connections' })).devices,
    calls: async () => (await command({ cmd: 'calls' })).calls,
    stop: () => {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)));
    }
  };
}

const deviceCpus = process.env.CORVANE_IDLE_DEVICE_CPUS ?? '';
function pinDevices(pid) {
  if (!deviceCpus) return;
  const r = spawnSync('taskset', ['-a', '-p', '-c', deviceCpus, String(pid)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`taskset ${deviceCpus} ${pid}: ${r.stderr}`);
}

const pct = (v, digits = 2) => `${(v * 100).toFixed(digits)} %`;
const top = (byName) =>
  [...byName]
    .filter(([, v]) => v >= 0.0005)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 12)
    .map(([name, v]) => `  ${pct(v, 3).padStart(9)}  ${name}`)
    .join('\n');

const xvfb = await startXvfb();
const home = makeHome('bench-devices-idle');
const peer = await startCloudPeer(home.base);
let fleet;
let responder;
let run;
try {
  await peer.addAccount(operator);
  fleet = await startFleet('F1EE');
  const certFile = path.join(home.base, 'tablets.pem');
  writeFileSync(certFile, fleet.cert_pem);
  const port = await freePort();
  run = launchSignedInBuild(
    programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, CORVANE_TEST_DEVICE_CERT_FILE: certFile, ...peerEnv(peer) })
  );
  const client = await connectPage(port);
  await waitReady(client);
  await signInOnline(client, { email: operator.email, password: operator.password, stay: true });
  await waitSignedIn(client);
  await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/devices' }));
  await waitFor('the devices page', () => evaluate(client, `!!document.querySelector('[data-page=devices]')`));
  await sleep(10000);
  const none = await measure(run.proc.pid);
  const noneMemory = memory(run.proc.pid);

  // Every tablet announced at once, each as its own host.
  const ids = fleet.devices.map((d) => d.device_id);
  responder = await startMdnsResponder();
  pinDevices(responder.pid);
  const announced = await responder.command({
    op: 'register_all',
    services: fleet.devices.map((d, i) => ({
      op: 'register',
      type: '_corvane-sync._tcp.local.',
      name: `Tablet ${i}`,
      host: `tablet-${d.device_id.toLowerCase()}.local.`,
      port: d.port,
      addresses: [d.address],
      txt: { name: `Tablet ${i}`, device_id: d.device_id, device_type: 'Tablet', version: '3' }
    }))
  });
  if (announced !== 'ok') throw new Error(`mDNS responder: ${announced}`);
  const cards = (test) =>
    evaluate(client, `${JSON.stringify(ids)}.filter((id) => { const c = document.querySelector('[data-page=devices] .device-card[data-device-id="' + id + '"]'); return c && (${test}); }).length`);
  const patience = { timeout: 60000 + count * 500, interval: 500 };
  await waitFor(`${count} tablets listed`, async () => (await cards('true')) === count, patience);

  // Connected and remembered, as the page's Connect answered with Yes does.
  await installPageCall(client);
  for (let i = 0; i < ids.length; i += 25) {
    const answers = await evaluate(client, `Promise.all(${JSON.stringify(ids.slice(i, i + 25))}.map((deviceId) => window.__pageCall('connect_device', { deviceId, autoConnect: true })))`);
    const failed = answers.find((a) => a.kind !== 'json');
    if (failed) throw new Error(`connect_device: ${failed.body}`);
  }
  const shownConnected = `/\\bConnected\\b/.test(c.innerText) && [...c.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Forget')`;
  await waitFor(`${count} tablets shown connected and remembered`, async () => (await cards(shownConnected)) === count && (await fleet.connected()) === count, patience);
  // Past the connections' set-up and the first status report of each.
  await sleep((STATUS_SECONDS + 10) * 1000);
  const pingsBefore = (await fleet.calls())['DeviceService.ping'] ?? 0;
  const started = performance.now();
  const connected = await measure(run.proc.pid);
  const pings = ((await fleet.calls())['DeviceService.ping'] ?? 0) - pingsBefore;
  const connectedMemory = memory(run.proc.pid);
  const stillShown = await cards(shownConnected);
  const stillLinked = await fleet.connected();
  if (stillShown !== count || stillLinked !== count) throw new Error(`after the spans ${stillShown} tablets shown connected, ${stillLinked} linked`);

  const mem = (m) => `program resident ${m.program.toFixed(0)} MiB (its web engine's processes ${m.engine.toFixed(0)} MiB)`;
  console.log(
    `spans of ${seconds} s, median of three; each tablet reports its status every ${STATUS_SECONDS} s; ` +
      (deviceCpus ? `tablets and responder on CPUs ${deviceCpus}` : "tablets and responder on the program's CPUs")
  );
  console.log(`no device: ${pct(none.total)} of a core; ${mem(noneMemory)}`);
  console.log(
    `${count} tablets connected and remembered: ${pct(connected.total)} of a core, ${pct(connected.total / count, 4)} a device ` +
      `(${pct((connected.total - none.total) / count, 4)} above none); ${mem(connectedMemory)}; ` +
      `${(pings / ((performance.now() - started) / 1000)).toFixed(1)} pings/s`
  );
  console.log(`threads with no device (median span, share of a core):\n${top(none.byName)}`);
  console.log(`threads with ${count} tablets (median span, share of a core):\n${top(connected.byName)}`);
  await client.close().catch(() => {});
} finally {
  run?.proc.kill('SIGTERM');
  await sleep(500);
  await responder?.stop();
  await fleet?.stop();
  await peer.stop();
  xvfb.stop();
  removeHome(home);
}
