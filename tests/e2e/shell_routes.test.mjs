// The shell around every page, in the real window, signed in through the test-only probe
// build (the real core has no account to sign in with here): each route, the theme menu and
// the help window, with no console error and no uncaught exception on the way.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const assetsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/build/_app/immutable/assets');

// The harness picks its program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const { connectPage, evaluate, freePort, launch, makeHome, programEnv, removeHome } = await import('./harness.mjs');
const { closeSession, openNewExperience, screenshot, sleep, startXvfb, stop, waitFor, waitReady, waitUntilHolds, within } = await import('./harness.mjs');

const ROUTES = [
  { path: '/rooms', nav: 'Home' },
  { path: '/experiences', nav: 'Experiences' },
  { path: '/devices', nav: 'Devices' },
  { path: '/preferences', nav: 'Preferences' },
  { path: '/accounts', nav: 'Accounts' },
  { path: '/workflow', nav: 'Experiences' }
];

describe('the shell around the pages', () => {
  let xvfb;
  let home;
  let run;
  let client;
  // Presses the button of that name once the page shows it: after a navigation the shell's
  // header is drawn a moment after the page reports ready.
  const pressButton = (name) =>
    waitFor(`the ${name} button`, () =>
      evaluate(
        client,
        `(() => { const b = [...document.querySelectorAll('button')].find((e) => (e.getAttribute('aria-label') ?? e.textContent.trim()) === ${JSON.stringify(name)});
          if (!b) return false; b.click(); return true; })()`
      )
    );
  const problems = [];

  before(async () => {
    assert.ok(process.env.CORVANE_BRIDGE_PROBE, 'CORVANE_BRIDGE_PROBE names the probe executable');
    xvfb = await startXvfb();
    home = makeHome('shell-routes');
    const port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
    client.Runtime.consoleAPICalled(({ type, args }) => {
      if (process.env.CORVANE_E2E_VERBOSE) console.log(`page console.${type}:`, args.map((a) => a.value ?? a.description).join(' '));
      if (type === 'error' || type === 'assert') problems.push(`console.${type}: ${args.map((a) => a.value ?? a.description).join(' ')}`);
    });
    client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(`exception: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`)
    );
    // Load again now that the listeners are in place, so the whole start-up is watched.
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/' }));
  });

  after(() => closeSession({ client, run, xvfb, home }));

  test('signed in, "/" shows Home inside the shell', async () => {
    await waitReady(client);
    await waitUntilHolds('the navigation bar on Home', async () => {
      const shell = await evaluate(
        client,
        `(() => { const nav = document.querySelector('nav.app-nav');
          return nav && { path: location.pathname,
            buttons: [...nav.querySelectorAll('a')].map((a) => a.textContent.trim()),
            brand: nav.querySelector('.brand')?.textContent,
            current: nav.querySelector('[aria-current=page]')?.textContent.trim(),
            main: !!document.getElementById('main-content'),
            signIn: !!document.querySelector('[data-testid=sign-in-screens]') }; })()`
      );
      assert.deepEqual(shell, {
        path: '/rooms',
        buttons: ['Home', 'Experiences', 'Devices', 'Preferences', 'Accounts'],
        brand: 'Corvane',
        current: 'Home',
        main: true,
        signIn: false
      });
    });
  });

  test('back-end notices show as toasts, grouped, once per error text, gone after 3 s', async () => {
    // Both toasts in place, their icons drawn, and none over a button of the navigation bar.
    const overlaps = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
    await waitUntilHolds('the two toasts in place', async () => {
      const shown = await evaluate(
        client,
        `(() => { const t = [...document.querySelectorAll('.toast')].map((e) => ({
            kind: [...e.classList].find((c) => c !== 'toast'), text: e.querySelector('.toast-message').textContent,
            close: e.querySelector('.toast-close').getAttribute('aria-label') }));
          return t; })()`
      );
      assert.deepEqual(shown, [
        { kind: 'error', text: 'Probe device is busy.', close: 'Dismiss notification' },
        { kind: 'success', text: '2 devices connected.', close: 'Dismiss notification' }
      ]);
      const layout = await evaluate(
        client,
        `(() => { const box = (e) => { const r = e.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom }; };
          return { toasts: [...document.querySelectorAll('.toast')].map(box),
            icons: [...document.querySelectorAll('.toast')].map((t) => t.querySelectorAll('svg').length),
            buttons: [...document.querySelectorAll('nav.app-nav a, nav.app-nav button')].map(box) }; })()`
      );
      assert.deepEqual(layout.icons, [2, 2]);
      assert.ok(layout.buttons.length >= 8, `navigation buttons: ${layout.buttons.length}`);
      for (const toast of layout.toasts) {
        for (const button of layout.buttons) assert.ok(!overlaps(toast, button), `a toast ${JSON.stringify(toast)} covers ${JSON.stringify(button)}`);
      }
    });
    await screenshot(client, 'e2e-toasts.png');
    await waitFor('the toasts to expire', () => evaluate(client, `document.querySelectorAll('.toast').length === 0`), {
      timeout: 6000
    });
  });

  for (const route of ROUTES) {
    test(`${route.path} renders inside the shell`, async () => {
      await evaluate(
        client,
        `(() => { const a = document.querySelector('nav a[href="${route.path}"]');
          if (a) a.click(); return true; })()`
      );
      if (route.path === '/workflow') await openNewExperience(client);
      await waitUntilHolds(`the route ${route.path}`, async () => {
        const state = await evaluate(
          client,
          `location.pathname === '${route.path}' && !!document.getElementById('main-content') &&
           ({ current: document.querySelector('nav [aria-current=page]')?.textContent.trim(),
              theme: document.documentElement.dataset.theme })`
        );
        assert.ok(state, `not yet on ${route.path}`);
        assert.equal(state.current, route.nav);
      });
      await sleep(300);
      await screenshot(client, `e2e-route${route.path.replace('/', '-')}.png`);
    });
  }

  test('the help window opens at the bottom right of the main area and follows the route', async () => {
    // The reload of the last route brought the notices back; close them by hand.
    await evaluate(client, `document.querySelectorAll('.toast-close').forEach((b) => b.click()); true`);
    await waitFor('the toasts to go', () => evaluate(client, `document.querySelectorAll('.toast').length === 0`));
    await evaluate(client, `document.querySelector('nav a[href="/devices"]').click(); true`);
    await waitFor('devices', () => evaluate(client, `location.pathname === '/devices'`));
    await pressButton('Open help');
    await waitUntilHolds('the help window of the devices page, at the bottom right', async () => {
      const help = await evaluate(
        client,
        `(() => { const o = document.querySelector('.help-overlay'); if (!o) return null;
          const r = o.getBoundingClientRect(); const m = document.getElementById('main-content').getBoundingClientRect();
          return { label: o.getAttribute('aria-label'), heading: o.querySelector('h1')?.textContent,
            right: Math.round(m.right - r.right), bottom: Math.round(m.bottom - r.bottom),
            width: Math.round(r.width), height: Math.round(r.height),
            stored: JSON.parse(localStorage.getItem('corvane.help-overlay-state') ?? 'null') }; })()`
      );
      assert.ok(help, 'the help window');
      assert.equal(help.label, 'Help: Devices');
      assert.match(help.heading, /Devices and Sensors Management/);
      assert.deepEqual([help.right, help.bottom, help.width], [16, 16, 420]);
      assert.ok(help.height <= 440);
      assert.equal(help.stored.version, 1);
      assert.equal(help.stored.open, true);
    });
    await sleep(300);
    await screenshot(client, 'e2e-help-overlay.png');
    // After a restart of the page it opens again where it was.
    const before = await evaluate(client, `localStorage.getItem('corvane.help-overlay-state')`);
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/devices' }));
    await waitReady(client);
    const stored = JSON.parse(before);
    await waitUntilHolds('the help window after the reload, where it was', async () => {
      const reopened = await evaluate(
        client,
        `(() => { const o = document.querySelector('.help-overlay'); if (!o) return null;
          const r = o.getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top) }; })()`
      );
      assert.deepEqual(reopened, { x: Math.round(stored.x), y: Math.round(stored.y) });
    });
    await evaluate(client, `document.querySelectorAll('.toast-close').forEach((b) => b.click()); true`);
    await pressButton('Close help');
    await waitFor('the help window to close', () => evaluate(client, `!document.querySelector('.help-overlay')`));
  });

  test('choosing a theme recolours the page and is kept', async () => {
    for (const [label, id] of [
      ['Navy', 'navy'],
      ['Light', 'light']
    ]) {
      await evaluate(client, `document.querySelector('.theme-trigger').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, pointerType: 'mouse', button: 0 })); true`);
      await waitFor('the theme menu', () => evaluate(client, `!!document.querySelector('.theme-menu')`));
      if (id === 'navy') {
        await sleep(200);
        await screenshot(client, 'e2e-theme-menu.png');
      }
      await evaluate(
        client,
        `[...document.querySelectorAll('.theme-option')].find((o) => o.textContent.trim() === '${label}').click(); true`
      );
      await waitUntilHolds(`theme ${id}`, async () => {
        const applied = await evaluate(
          client,
          `document.documentElement.dataset.theme === '${id}' &&
           ({ stored: localStorage.getItem('corvane.controller-theme'),
              canvas: getComputedStyle(document.body).backgroundColor,
              trigger: document.querySelector('.theme-trigger').getAttribute('aria-label') })`
        );
        assert.ok(applied, `theme ${id} not applied`);
        assert.equal(applied.stored, id);
        assert.equal(applied.trigger, `Change theme. Current theme: ${label}`);
        assert.equal(applied.canvas, id === 'navy' ? 'rgb(11, 14, 22)' : 'rgb(245, 245, 245)');
      });
      await sleep(300);
      await screenshot(client, `e2e-theme-${id}.png`);
    }
    // The first-paint script applies the stored theme on the next load.
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/rooms' }));
    await waitReady(client);
    assert.equal(await evaluate(client, `document.documentElement.dataset.theme`), 'light');
    // Any other stored value gives the default theme.
    await evaluate(client, `localStorage.setItem('corvane.controller-theme', 'purple'); true`);
    await within(15000, 'navigate', client.Page.navigate({ url: 'corvane://localhost/rooms' }));
    await waitReady(client);
    assert.equal(await evaluate(client, `document.documentElement.dataset.theme`), 'dark-monochrome');
  });

  test('the sixteen bundled display fonts load in the window, every subset of each', async () => {
    const files = readdirSync(assetsDir).filter((f) => f.endsWith('.woff2'));
    const families = new Set(files.map((f) => f.replace(/-(latin|latin-ext|cyrillic|cyrillic-ext|greek|greek-ext|vietnamese|hebrew)-.*$/, '')));
    assert.equal(families.size, 16, [...families].join(', '));
    const results = await evaluate(
      client,
      `Promise.all(${JSON.stringify(files)}.map(async (file, i) => {
        try {
          const face = new FontFace('probe-' + i, 'url(/_app/immutable/assets/' + file + ')');
          await face.load();
          return face.status;
        } catch (error) { return file + ': ' + error; }
      }))`
    );
    assert.deepEqual(results, files.map(() => 'loaded'));
    // The help window's code font is one of them, loaded through the catalogue.
    await pressButton('Open help');
    await waitFor('the catalogue to load JetBrains Mono', () =>
      evaluate(client, `[...document.fonts].some((f) => f.family.replace(/"/g, '') === 'JetBrains Mono' && f.status === 'loaded')`)
    );
    await pressButton('Close help');
  });

  test('the window swallows browser keys, menus and zoom but keeps typing keys', async () => {
    await evaluate(
      client,
      `window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented])); true`
    );
    const press = async (key, code, keyCode, modifiers = 0) => {
      await client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key, code, windowsVirtualKeyCode: keyCode, modifiers });
      await client.Input.dispatchKeyEvent({ type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode, modifiers });
    };
    await press('F5', 'F5', 116);
    await press('r', 'KeyR', 82, 2);
    await press('ArrowLeft', 'ArrowLeft', 37, 1);
    await press('Backspace', 'Backspace', 8);
    await press('I', 'KeyI', 73, 2 | 8);
    await press('c', 'KeyC', 67, 2);
    await press('Tab', 'Tab', 9);
    const seen = await evaluate(
      client,
      `({ keys: window.__keys, method: document.documentElement.dataset.inputMethod,
          menu: !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
          zoom: !document.body.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true })),
          drop: !document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true })),
          path: location.pathname })`
    );
    assert.deepEqual(seen.keys, [
      ['F5', true],
      ['r', true],
      ['ArrowLeft', true],
      ['Backspace', true],
      ['c', false],
      ['Tab', false]
    ]);
    assert.equal(seen.method, 'keyboard');
    assert.deepEqual([seen.menu, seen.zoom, seen.drop], [true, true, true]);
    assert.equal(seen.path, '/rooms');
  });

  test('no console error and no uncaught exception', () => {
    assert.deepEqual(problems, []);
  });

  test('closing the window waits for the page, then ends the program with status 0', async () => {
    assert.deepEqual(problems, []);
    // The page tells the debugging connection, before it answers, that the close request reached
    // it. Local storage written this late may not be on disk yet when the program ends.
    let closeSeen = false;
    client.Runtime.consoleAPICalled(({ args }) => {
      if (args?.[0]?.value === 'e2e.close-seen') closeSeen = true;
    });
    await evaluate(
      client,
      `(() => { const t = qt.webChannelTransport; const pass = t.onmessage;
        t.onmessage = (m) => { const msg = JSON.parse(m.data);
          if (msg.type === 1 && msg.object === 'corvane' && (msg.args ?? []).length === 0) console.info('e2e.close-seen');
          pass(m); };
        return true; })()`
    );
    const closing = Date.now();
    await client.Page.close();
    const result = await Promise.race([
      run.exited,
      new Promise((r) => setTimeout(r, 20000).unref()).then(() => ({ code: 'still running', output: run.output() }))
    ]);
    assert.equal(result.code, 0, result.output);
    // Well before the shell's own time limit: the page answered.
    assert.ok(Date.now() - closing < 10000, `closing took ${Date.now() - closing} ms`);
    assert.ok(closeSeen, 'the close request reached the page');
    await Promise.race([client.close().catch(() => {}), sleep(1000)]);
    // The same profile starts again after the close.
    const port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
    await waitReady(client);
  });
});
