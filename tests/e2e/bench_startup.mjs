// Start-up time: from spawning the program to its window shown with the page ready.
// Usage: node bench_startup.mjs [runs]
import { performance } from 'node:perf_hooks';
import {
  connectPage,
  evaluate,
  freePort,
  launch,
  makeHome,
  programEnv,
  removeHome,
  startXvfb,
  stop,
  waitFor
} from './harness.mjs';

const runs = Number(process.argv[2] ?? 5);
if (!Number.isInteger(runs) || runs < 1) {
  console.error('usage: bench-startup [runs >= 1]');
  process.exit(2);
}

const xvfb = await startXvfb();
const times = [];
try {
  for (let i = 0; i < runs; i++) {
    const home = makeHome('bench');
    const port = await freePort();
    const started = performance.now();
    const run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    const client = await connectPage(port);
    await waitFor(
      'the window shown with the page ready',
      () =>
        evaluate(client, `document.documentElement.dataset.ready === 'true' && document.visibilityState === 'visible'`),
      { interval: 5 }
    );
    const ms = performance.now() - started;
    times.push(ms);
    console.log(`run ${i + 1}: ${ms.toFixed(0)} ms`);
    await client.close();
    await stop(run);
    removeHome(home);
  }
} finally {
  xvfb.stop();
}
times.sort((a, b) => a - b);
const median = times.length % 2 ? times[(times.length - 1) / 2] : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
console.log(`start to shown window with page ready over ${runs} runs: min ${times[0].toFixed(0)} ms, median ${median.toFixed(0)} ms`);
