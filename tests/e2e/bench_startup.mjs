// Start-up time: from spawning a program to its first screen shown, the console (its sign-in
// form) against a bare Qt WebEngine window of the same size, each cold (a new home: no caches)
// and warm (started again in the same home). Rounds alternate the two, so a busy machine slows
// both alike; the ratios are of the medians.
// Usage: node bench_startup.mjs [rounds]
import { performance } from 'node:perf_hooks';
import { connectPage, evaluate, freePort, launch, makeHome, programEnv, removeHome, startXvfb, stop, tamberlo, waitFor } from './harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const bare = process.env.CORVANE_BARE_WINDOW;
if (!Number.isInteger(rounds) || rounds < 1 || !bare) {
  console.error('usage: CORVANE_BARE_WINDOW=<bare window program> bench-startup [rounds >= 1]');
  process.exit(2);
}

const SHOWN = `document.visibilityState === 'visible'`;
const programs = {
  console: { program: tamberlo, ready: `!!document.querySelector('[data-testid=sign-in-form]') && ${SHOWN}` },
  bare: { program: bare, ready: `document.documentElement.dataset.ready === 'true' && ${SHOWN}` }
};

async function timeStart(display, home, { program, ready }) {
  const port = await freePort();
  const started = performance.now();
  const run = launch(programEnv(display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }), program);
  const client = await connectPage(port);
  await waitFor('the first screen shown', () => evaluate(client, ready), { interval: 5 });
  const ms = performance.now() - started;
  await client.close();
  await stop(run);
  return ms;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const xvfb = await startXvfb();
const times = { console: { cold: [], warm: [] }, bare: { cold: [], warm: [] } };
try {
  for (let i = 0; i < rounds; i++) {
    for (const name of i % 2 ? ['console', 'bare'] : ['bare', 'console']) {
      const home = makeHome(`bench-${name}`);
      try {
        const cold = await timeStart(xvfb.display, home, programs[name]);
        const warm = await timeStart(xvfb.display, home, programs[name]);
        times[name].cold.push(cold);
        times[name].warm.push(warm);
        console.log(`round ${i + 1} ${name}: cold ${cold.toFixed(0)} ms, warm ${warm.toFixed(0)} ms`);
      } finally {
        removeHome(home);
      }
    }
  }
} finally {
  xvfb.stop();
}
for (const kind of ['cold', 'warm']) {
  const c = median(times.console[kind]);
  const b = median(times.bare[kind]);
  console.log(`${kind}: console to sign-in form ${c.toFixed(0)} ms, bare window ${b.toFixed(0)} ms, ratio ${(c / b).toFixed(2)}x (medians of ${rounds})`);
}
