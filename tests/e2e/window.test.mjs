// The real window: start-up, the command bridge, events, routes, trusted navigation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createServer } from 'node:http';
import {
  closeSession,
  connectPage,
  consoleWindowId,
  evaluate,
  freePort,
  launch,
  makeHome,
  programEnv,
  removeHome,
  screenGrab,
  screenshot,
  sleep,
  startXvfb,
  stop,
  waitFor,
  waitReady,
  waitUntilHolds,
  within
} from './harness.mjs';

function expectedControllerId() {
  for (const file of ['/etc/machine-id', '/var/lib/dbus/machine-id']) {
    try {
      const line = readFileSync(file, 'utf8').split('\n')[0];
      if (line.length >= 12) return `Controller-${line.slice(0, 12)}`;
    } catch {}
  }
  return null;
}

// A foreign page that tries to use the bridge the way the app's own page does.
const foreignPage = `<!doctype html><title>foreign</title><script>
window.bridgeProbe = new Promise((resolve) => {
  if (!window.qt || !window.qt.webChannelTransport || !window.QWebChannel) {
    resolve({ transport: false, object: false, answered: false, delivered: false });
    return;
  }
  new QWebChannel(qt.webChannelTransport, (ch) => {
    const obj = ch.objects.corvane;
    const seen = { transport: true, object: !!obj, answered: false, delivered: false };
    if (!obj) return resolve(seen);
    obj.answered.connect(() => (seen.answered = true));
    obj.delivered.connect(() => (seen.delivered = true));
    obj.invoke('1', 'get_controller_id', '{}');
    obj.invoke('2', 'auth_initialize', '{}');
    // Must not take the bridge away from the program's own page.
    obj.deleteLater();
    setTimeout(() => resolve(seen), 2000);
  });
});
</script>`;

// Notes the modules asked for (Vite's preload links) when the sign-in form is first in the page.
const watchSignInForm = `new MutationObserver((_, observer) => {
  if (!document.querySelector('[data-testid=sign-in-form]')) return;
  observer.disconnect();
  window.modulesAtSignInForm = [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href);
}).observe(document, { childList: true, subtree: true });`;

describe('main window', () => {
  let xvfb;
  let home;
  let run;
  let client;
  let port;
  let http;
  let httpPort;
  const problems = [];
  const scripts = [];

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('window');
    port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
    client.Runtime.consoleAPICalled(({ type, args }) => {
      if (type === 'error' || type === 'assert') problems.push(`console.${type}: ${args.map((a) => a.value ?? a.description).join(' ')}`);
    });
    client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(`exception: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`)
    );
    // Every module the reloaded page parses, and the ones asked for when the sign-in form came.
    let reloaded = false;
    client.Runtime.executionContextCreated(({ context }) => {
      if (reloaded && context.auxData?.isDefault) scripts.length = 0;
    });
    client.Debugger.scriptParsed(({ scriptId, url }) => reloaded && url.startsWith('corvane://') && scripts.push({ scriptId, url }));
    await within(15000, 'Debugger.enable', client.Debugger.enable());
    await within(15000, 'the sign-in form watch', client.Page.addScriptToEvaluateOnNewDocument({ source: watchSignInForm }));
    reloaded = true;
    // Load again with the listeners in place, so the whole start-up is watched.
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/' }));
    http = createServer((req, res) => {
      if (req.url === '/download') {
        res.writeHead(200, {
          'content-type': 'application/octet-stream',
          'content-disposition': 'attachment; filename="report.bin"'
        });
        res.end(Buffer.alloc(4096, 7));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(foreignPage);
    });
    await new Promise((r) => http.listen(0, '127.0.0.1', r));
    httpPort = http.address().port;
  });

  after(async () => {
    http?.closeAllConnections();
    http?.close();
    await closeSession({ client, run, xvfb, home });
  });

  test('starts hidden, loads the front end and is shown by auth_initialize', async () => {
    await waitReady(client);
    const page = await evaluate(
      client,
      `({ title: document.title, path: location.pathname, origin: location.origin,
          secure: window.isSecureContext, rtc: typeof RTCPeerConnection,
          width: window.innerWidth, height: window.innerHeight })`
    );
    assert.equal(page.title, 'Pellatrope Controller');
    assert.equal(page.path, '/rooms', '"/" redirects to "/rooms"');
    assert.equal(page.origin, 'corvane://localhost');
    assert.equal(page.secure, true);
    assert.equal(page.rtc, 'function');
    assert.deepEqual([page.width, page.height], [1000, 640]);
  });

  // The icon is decoded aside while the page loads; the shown window carries it.
  test('the shown window carries the program icon', async () => {
    await waitReady(client);
    const id = consoleWindowId(xvfb.display);
    assert.ok(id, 'the window is on the screen');
    await waitUntilHolds('the window icon', () =>
      assert.match(execFileSync('xprop', ['-display', xvfb.display, '-id', id, '_NET_WM_ICON'], { encoding: 'utf8' }), /Icon \(32 x 32\)/)
    );
  });

  test('a command answers the page: the controller id reaches the page', async () => {
    const id = await waitFor('the controller id', () => evaluate(client, `document.documentElement.dataset.controllerId`));
    const expected = expectedControllerId();
    if (expected) assert.equal(id, expected);
    else assert.match(id, /^Controller-.{12}$/);
  });

  test('the auth_initialize answer gives the page its sign-in phase', async () => {
    await waitUntilHolds('the sign-in phase in the page', async () =>
      assert.equal(await evaluate(client, `document.documentElement.dataset.authPhase ?? null`), 'signed_out')
    );
  });

  test('signed out, the sign-in area takes the whole window', async () => {
    await waitUntilHolds('the sign-in area alone', async () => {
      const shown = await evaluate(
        client,
        `(() => { const s = document.querySelector('[data-testid=sign-in-screens]');
          return { text: s?.textContent ?? '', nav: !!document.querySelector('nav'), main: !!document.getElementById('main-content') }; })()`
      );
      assert.match(shown.text, /Sign in/);
      assert.equal(shown.nav, false);
      assert.equal(shown.main, false);
    });
  });

  // What only signing in needs, the shell with its canvas library, the pages and the session (the
  // account-data loader, the editor's saving, the events' handlers), is imported after the form,
  // once the window is idle.
  test('the sign-in form is shown before the signed-in shell, its session and the pages are imported', async () => {
    const sources = new Map();
    const source = async (scriptId) => {
      if (!sources.has(scriptId)) sources.set(scriptId, (await client.Debugger.getScriptSource({ scriptId })).scriptSource);
      return sources.get(scriptId);
    };
    const sourceOf = async (url) => source((await waitFor(`the module ${url}`, () => scripts.find((m) => m.url === url))).scriptId);
    const canvas = (source) => source.includes('svelte-flow__');
    const page = (source) => source.includes('data-page="');
    const session = (source) => source.includes('frontend.account_data_loaded');
    const atForm = await waitFor('the modules asked for by the sign-in form', () => evaluate(client, `window.modulesAtSignInForm`));
    assert.ok(atForm.length > 0);
    for (const url of atForm) {
      const text = await sourceOf(url);
      assert.ok(!canvas(text) && !page(text) && !session(text), `${url} was asked for before the sign-in form`);
    }
    const importedLater = async (what) => {
      for (const { scriptId } of scripts) if (what(await source(scriptId))) return true;
      return null;
    };
    await waitFor('the signed-in shell imported when idle', () => importedLater(canvas));
    await waitFor('the signed-in session imported when idle', () => importedLater(session));
    await waitFor('the rooms page imported when idle', () => importedLater((text) => text.includes('data-page="rooms"')));
  });

  test('the signed-out start-up writes no console error and throws nothing', async () => {
    await sleep(500);
    assert.deepEqual(problems, []);
  });

  // The handshake runs while the page loads, so a reload can meet the shell's answers to the
  // previous document's channel; the page drops them instead of throwing in qwebchannel.js.
  test("an answer meant for the previous document's channel is dropped", async () => {
    const seen = problems.length;
    const stale = JSON.stringify(JSON.stringify({ type: 10, id: 987654, data: null }));
    assert.equal(await evaluate(client, `qt.webChannelTransport.onmessage({ data: ${stale} }), true`), true);
    await sleep(200);
    assert.deepEqual(problems.slice(seen), []);
  });

  test('screenshots of the page and the screen', async () => {
    const file = await screenshot(client, 'e2e-window.png');
    assert.ok(file);
    await screenGrab(xvfb.display, 'e2e-screen.png');
  });

  test('a client route opened directly is answered with the page', async () => {
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitFor('the devices route', () =>
      evaluate(
        client,
        `location.pathname === '/devices' && document.documentElement.dataset.ready === 'true' &&
         !!document.querySelector('[data-testid=sign-in-screens]')`
      )
    );
  });

  test('new windows and untrusted navigations are refused', async () => {
    assert.equal(await evaluate(client, `window.open('corvane://localhost/rooms') === null`), true);
    await evaluate(client, `location.href = 'https://example.com/'; true`);
    await sleep(1000);
    assert.equal(await evaluate(client, `location.origin`), 'corvane://localhost');
    await evaluate(client, `location.href = 'file:///etc/hostname'; true`);
    await sleep(500);
    assert.equal(await evaluate(client, `location.origin`), 'corvane://localhost');
  });

  test('a download is cancelled and the page stays', async () => {
    await evaluate(
      client,
      `(() => { const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['secret'])); a.download = 'report.txt';
        document.body.append(a); a.click(); a.remove(); return true; })()`
    );
    await sleep(1500);
    assert.equal(await evaluate(client, `location.origin`), 'corvane://localhost');
    const found = [];
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(p);
        else if (entry.name.startsWith('report')) found.push(p);
      }
    };
    walk(home.base);
    assert.deepEqual(found, []);
  });

  // Only the media preview server's port is shown from this machine's loopback.
  test('a page of another loopback server is not shown', async () => {
    for (const url of [`http://127.0.0.1:${httpPort}/`, `http://localhost:${httpPort}/download`]) {
      await evaluate(client, `location.href = ${JSON.stringify(url)}; true`);
      await sleep(700);
      assert.equal(await evaluate(client, `location.origin`), 'corvane://localhost', url);
    }
  });

  test('a page of another origin the window shows gets no answer and no event from the bridge', async () => {
    await within(15000, 'navigate', client.Page.navigate({ url: 'about:blank' }));
    await waitFor('the blank page', () => evaluate(client, `location.href === 'about:blank'`));
    await evaluate(client, `(document.open(), document.write(${JSON.stringify(foreignPage)}), document.close(), true)`);
    await waitFor('the foreign page', () => evaluate(client, `document.title === 'foreign'`));
    const probe = await evaluate(client, `window.bridgeProbe`);
    assert.equal(probe.object, true, 'the channel object is reachable, so silence is the origin check');
    assert.equal(probe.answered, false);
    assert.equal(probe.delivered, false);
  });

  test('back on its own page the bridge answers again', async () => {
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/rooms' }));
    await waitReady(client);
    const id = await waitFor('the controller id', () => evaluate(client, `document.documentElement.dataset.controllerId`));
    assert.match(id, /^Controller-/);
  });

  test('closing the window ends the program with status 0', async () => {
    // Closing the page's contents asks the shell to close its window.
    await client.Page.close();
    const result = await Promise.race([
      run.exited,
      new Promise((r) => setTimeout(r, 20000).unref()).then(() => ({
        code: 'still running',
        signal: null,
        output: run.output()
      }))
    ]);
    assert.equal(result.signal, null, result.output);
    assert.equal(result.code, 0, result.output);
  });
});
