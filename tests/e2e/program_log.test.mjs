// The real program's log: one JSON object a line in "logs/tamberlo_current.log", from the
// first record to the shutdown, with the page's own records; a SIGTERM leaves the same way
// closing the window does.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import {
  closeSession,
  connectPage,
  endPrograms,
  exitWithin,
  freePort,
  launch,
  makeHome,
  programEnv,
  readJsonLines,
  startXvfb,
  waitFor,
  waitForLogRecord,
  waitReady
} from './harness.mjs';

const event = (line) => line.kv?.event;

describe('the program log', () => {
  let xvfb;
  let home;
  let logs;
  let current;

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('program-log');
    logs = path.join(home.data, 'Corvane Controller', 'logs');
    current = path.join(logs, 'tamberlo_current.log');
  });

  // A test that failed half-way leaves its program to the next one's start otherwise.
  afterEach(endPrograms);

  after(async () => {
    await closeSession({ xvfb, home });
  });

  async function start() {
    const port = await freePort();
    const run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    const client = await connectPage(port);
    await waitReady(client);
    return { run, client };
  }

  function checkWholeRun(lines) {
    assert.ok(lines.length > 5, `only ${lines.length} lines`);
    for (const line of lines) {
      assert.deepEqual(Object.keys(line), ['timestamp', 'level', 'text', 'kv'], JSON.stringify(line));
      assert.ok(['ERROR', 'WARN', 'INFO'].includes(line.level), `no debug or trace records: ${JSON.stringify(line)}`);
    }
    assert.equal(event(lines[0]), 'logging.initialized', 'the logger is there before the set-up hook');
    assert.equal(lines[0].kv.directory, logs);
    assert.equal(lines[0].kv.max_file_bytes, 26214400);
    assert.equal(lines[0].kv.max_archives, 100);
    const events = lines.map(event);
    assert.ok(events.includes('application.started'));
    assert.ok(events.indexOf('application.started') > 0);
    // The last two records of a run: the "shutdown" snapshot, then the stop.
    const [snapshot, stopped] = lines.slice(-2);
    assert.equal(event(snapshot), 'application.snapshot');
    assert.equal(snapshot.kv.reason, 'shutdown');
    assert.equal(event(stopped), 'application.stopped');
    assert.equal(stopped.text, 'Controller application stopped');
  }

  test('a start, the page logging and a closed window leave the whole run in the file', async () => {
    const { run, client } = await start();
    // The page logs through record_frontend_log; signed out, its Wi-Fi poll is refused and
    // says so.
    await waitForLogRecord(
      current,
      "the page's record of its refused Wi-Fi poll",
      (l) => String(event(l)).startsWith('frontend.') && l.text.startsWith('Could not synchronize Wi-Fi networks; retrying:')
    );

    await client.Page.close();
    const result = await exitWithin(run, 20000);
    assert.equal(result.signal, null, result.output);
    assert.equal(result.code, 0, result.output);
    await client.close().catch(() => {});
    checkWholeRun(readJsonLines(current));
  });

  test('a SIGTERM takes the exit path of a closed window and the previous file is archived', async () => {
    const { run, client } = await start();
    // The previous file is compressed beside the new run: for a moment its .log and .gz are both there.
    const archives = () => readdirSync(logs).filter((f) => /^tamberlo_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(\.restart-\d{4})?\.log(\.gz)?$/.test(f));
    await waitFor('the previous file archived', () => archives().length === 1, { timeout: 10000 }).catch(() => {});
    assert.equal(archives().length, 1, readdirSync(logs).join(', '));

    run.proc.kill('SIGTERM');
    const result = await exitWithin(run, 20000);
    await client.close().catch(() => {});
    assert.equal(result.signal, null, result.output);
    assert.equal(result.code, 0, result.output);
    const lines = readJsonLines(current);
    checkWholeRun(lines);
    assert.ok(lines.some((l) => event(l) === 'shell.terminate'));
  });
});
