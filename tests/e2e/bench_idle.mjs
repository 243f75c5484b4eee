// Idle cost of the window: the processor time the program and its web engine use while the
// operator does nothing, on the sign-in page with the caret in the e-mail field and on the rooms
// page signed in; prints both and their ratio.
// Usage: node bench_idle.mjs [seconds per span, default 10; each page is measured over three]
import { connectPage, evaluate, freePort, makeHome, processTree, programEnv, removeHome, sleep, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, waitScreen, waitSignedIn } from './peers.mjs';

const seconds = Number(process.argv[2] ?? 10);
if (!(seconds > 0)) {
  console.error('usage: bench-idle [seconds > 0]');
  process.exit(2);
}

const TICKS = 100; // USER_HZ on Linux
// utime + stime of a process and every process below it, in seconds.
function treeTime(root) {
  let total = 0;
  for (const { stat } of processTree(root).values()) {
    const fields = stat.split(' ');
    total += (Number(fields[11]) + Number(fields[12])) / TICKS;
  }
  return total;
}

async function once(pid) {
  const before = treeTime(pid);
  const started = performance.now();
  await sleep(seconds * 1000);
  return (treeTime(pid) - before) / ((performance.now() - started) / 1000);
}

// The median of three spans: one late background task (a sync, a collection) is not the page's cost.
async function measure(pid) {
  const spans = [];
  for (let i = 0; i < 3; i++) spans.push(await once(pid));
  return spans.sort((a, b) => a - b)[1];
}

const xvfb = await startXvfb();
const home = makeHome('bench-idle');
const peer = await startCloudPeer(home.base);
let run;
try {
  await peer.addAccount(operator);
  const port = await freePort();
  run = launchSignedInBuild(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...peerEnv(peer) }));
  const client = await connectPage(port);
  await waitReady(client);
  await waitScreen(client, 'login');
  // The caret in the e-mail field, put there as the operator would.
  const field = await evaluate(client, `(() => { const r = document.querySelector('[data-testid=sign-in-form] input[type=email]').getBoundingClientRect(); return { x: r.left + 10, y: r.top + r.height / 2 }; })()`);
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
    await within(30000, 'click', client.Input.dispatchMouseEvent({ type, x: field.x, y: field.y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount: 1 }));
  await waitFor('the caret in the field', () => evaluate(client, `document.activeElement?.type === 'email'`));
  // Idle means left alone: past the few seconds in which a caret may still blink.
  await sleep(7000);
  const signIn = await measure(run.proc.pid);
  if (!(await evaluate(client, `document.activeElement?.type === 'email'`))) throw new Error('the e-mail field lost the focus');

  await signInOnline(client, { email: operator.email, password: operator.password, stay: true });
  await waitSignedIn(client);
  await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/rooms' }));
  await waitFor('the rooms page', () => evaluate(client, `!!document.querySelector('[data-page=rooms]')`));
  await sleep(7000);
  const rooms = await measure(run.proc.pid);
  const pct = (v) => `${(v * 100).toFixed(2)} % of a core`;
  console.log(`sign-in page, caret in the e-mail field: ${pct(signIn)}`);
  console.log(`rooms page, signed in: ${pct(rooms)}`);
  console.log(`ratio: ${(signIn / Math.max(rooms, 1e-6)).toFixed(2)}`);
  await client.close().catch(() => {});
} finally {
  run?.proc.kill('SIGTERM');
  await sleep(500);
  await peer.stop();
  xvfb.stop();
  removeHome(home);
}
