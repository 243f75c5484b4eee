// The simulated camera device as a process (tests/peers/server/sim_camera_server.cpp), scripted
// over its standard input; its video comes from the aiortc peer of tests/peers.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { programs } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const serverProgram = programs.simCamera;
const peerScript = path.join(root, 'tests/peers/webrtc_camera.py');

export async function startSimCamera(deviceId) {
  const proc = spawn(serverProgram, [deviceId, peerScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  const queued = [];
  let exited = null;
  const failed = [];
  proc.once('exit', (code) => {
    exited = new Error(`sim camera exited (${code})`);
    for (const reject of failed.splice(0)) reject(exited);
  });
  lines.on('line', (line) => {
    const next = waiting.shift();
    failed.shift();
    if (next) next(JSON.parse(line));
    else queued.push(JSON.parse(line));
  });
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      if (exited) return reject(exited);
      waiting.push(resolve);
      failed.push(reject);
    });
  const hello = await nextLine();
  if (!hello.media) throw new Error('the WebRTC peer of the simulated camera did not start');
  let chain = Promise.resolve();
  const command = (cmd) => {
    const answer = chain.then(() => {
      proc.stdin.write(`${JSON.stringify(cmd)}\n`);
      return nextLine();
    });
    chain = answer.catch(() => {});
    return answer.then((a) => {
      if (!a.ok) throw new Error(`sim camera: ${a.error ?? JSON.stringify(a)}`);
      return a;
    });
  };
  return {
    deviceId,
    address: hello.address,
    port: hello.port,
    // The entry CORVANE_TEST_DEVICES gives the test build, as discovery would have found it.
    // A camera step's device is a box: a Raspberry Pi with its camera ('RaspberryPi5').
    listing: (display_name, device_type = 'Camera Sensor') => ({ device_id: deviceId, display_name, device_type, address: hello.address, port: hello.port }),
    command,
    status: (backend = 'hailo') => command({ cmd: 'status', backend }),
    startDelay: (ms) => command({ cmd: 'start_delay', ms }),
    sessions: () => command({ cmd: 'sessions' }),
    inference: (detections) => command({ cmd: 'inference', detections }),
    connections: async () => (await command({ cmd: 'connections' })).ready,
    stop: () => {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', resolve)));
    }
  };
}

// Signs in, lists the camera as discovered, and connects it from the devices page.
export async function connectCamera(s, { clickButton, confirmDialog, evaluate, waitFor, within, waitReady, waitSignedIn }) {
  await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/devices' }));
  await waitReady(s.client);
  await waitSignedIn(s.client);
  await waitFor('Connect', () =>
    evaluate(s.client, clickButton('Connect', `document.querySelector('[data-device-id="${s.camera.deviceId}"]')`)),
    { timeout: 20000 }
  );
  await confirmDialog(s.client);
  await waitFor('the camera link', async () => (await s.camera.connections()) > 0, { timeout: 20000 });
  await waitFor('the connected card', () =>
    evaluate(s.client, `!!document.querySelector('[data-device-id="${s.camera.deviceId}"]') && [...document.querySelectorAll('[data-device-id="${s.camera.deviceId}"] button')].some((b) => ['Identify', 'Identifying...'].includes(b.textContent.trim()))`),
    { timeout: 20000 }
  );
  await s.camera.status('hailo');
}

// The camera preview's state as the page shows it.
export const stageOf = (scope = 'document') =>
  `(${scope}.querySelector('.camera-stage')?.dataset.stage ?? null)`;

// The preview's inbound video statistics, read from its peer connection.
export const videoStats = (scope = 'document') =>
  `(async () => { const s = ${scope}.querySelector('.camera-stage'); return s?.readVideoStats ? await s.readVideoStats() : null; })()`;
