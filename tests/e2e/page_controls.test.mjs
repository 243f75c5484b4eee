// Controls at the small window size (1000x640) in the real program, signed in against the
// simulated cloud service: a wrong password leaves the focus in its field, an Actions menu of a
// row at the window's bottom edge opens upward inside the window, and Escape closes every
// dialog (a page dialog, Configure Room, the help window). Screenshots of the pages at both
// sizes, empty as a new operator first sees them; without a Bluetooth adapter the devices page
// says so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectPage, evaluate, freePort, makeHome, programEnv, removeHome, screenshot, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { clickButton, launchSignedInBuild, operator, peerEnv, startCloudPeer, startKeyring, typeInto, waitScreen, waitSignedIn } from './peers.mjs';

const SIZES = [
  [1280, 800],
  [1000, 640]
];

describe('page controls at 1000x640', () => {
  const s = {};
  const navigate = (page) => within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost/${page}` }));
  const size = (width, height) =>
    s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
  const escape = async () => {
    for (const type of ['keyDown', 'keyUp'])
      await s.client.Input.dispatchKeyEvent({ type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
  };
  const settled = `document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)`;
  const shoot = async (name) => {
    await waitFor('the page settled', () => evaluate(s.client, settled));
    await screenshot(s.client, name);
  };

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('page-controls');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    await s.peer.command({ cmd: 'add_location_accounts', location_id: operator.location_id, count: 24 });
    s.keyring = await startKeyring();
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        // No system bus: the console has no Bluetooth adapter.
        DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${s.home.runtime}/no-system-bus`,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await size(1000, 640);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    await Promise.race([s.client?.close().catch(() => {}), new Promise((r) => setTimeout(r, 1000))]);
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('a wrong password leaves the focus in the password field', async () => {
    await waitScreen(s.client, 'login');
    const form = '[data-testid=sign-in-form]';
    await evaluate(s.client, typeInto(`${form} input[type=email]`, operator.email));
    await evaluate(s.client, `document.querySelector('${form} input[type=password]').focus(), true`);
    await evaluate(s.client, typeInto(`${form} input[type=password]`, 'not-the-password'));
    await evaluate(s.client, `document.querySelector('${form} button[type=submit]').click(), true`);
    await waitFor('the refusal', () => evaluate(s.client, `!!document.querySelector('[data-testid=sign-in-message]') && !document.querySelector('[aria-busy=true]')`), { timeout: 20000 });
    assert.equal(await evaluate(s.client, `document.activeElement?.getAttribute('type')`), 'password');
    await shoot('e2e-page-controls-wrong-password.png');

    await evaluate(s.client, typeInto(`${form} input[type=password]`, operator.password));
    await evaluate(s.client, `document.querySelector('${form} button[type=submit]').click(), true`);
    await waitSignedIn(s.client);
  });

  test('the empty pages say what they show and what to do first, at both sizes', async () => {
    const pages = [
      ['rooms', 'rooms-empty', /Add a room with \+ New Room/],
      ['experiences', 'experiences-empty', /Press New to build the first one/],
      ['devices', 'devices-empty', /show here/]
    ];
    for (const [width, height] of SIZES) {
      await size(width, height);
      for (const [page, testid, re] of pages) {
        await navigate(page);
        await waitUntilHolds(`the empty line of ${page}`, async () =>
          assert.match(await evaluate(s.client, `document.querySelector('[data-testid=${testid}]')?.textContent.trim() ?? ''`), re)
        );
        if (page === 'devices')
          await waitUntilHolds('the Bluetooth line', async () =>
            assert.match(await evaluate(s.client, `document.querySelector('[data-testid=devices-no-bluetooth]')?.textContent.trim() ?? ''`), /^No Bluetooth adapter found/)
          );
        await shoot(`e2e-page-controls-${page}-empty-${width}x${height}.png`);
      }
    }
    await size(1000, 640);
  });

  test("a low row's Actions menu opens inside the window", async () => {
    await navigate('accounts');
    await waitFor('the account rows', () => evaluate(s.client, `document.querySelectorAll('.accounts-table tbody tr').length > 10`), { timeout: 20000 });
    for (const [width, height] of SIZES) {
      await size(width, height);
      // The lowest row that is whole in view, after its table is scrolled to the window's bottom.
      const opened = await evaluate(
        s.client,
        `(() => {
          const rows = [...document.querySelectorAll('.accounts-table tbody tr')];
          rows[Math.floor(rows.length / 2)].scrollIntoView({ block: 'end' });
          const low = rows.filter((r) => r.getBoundingClientRect().bottom <= innerHeight).pop();
          const b = low?.querySelector('.actions > button');
          if (!b || b.disabled) return false;
          b.click();
          return innerHeight - low.getBoundingClientRect().bottom;
        })()`
      );
      assert.notEqual(opened, false);
      await waitUntilHolds('the open menu inside the window', async () => {
        const rect = await evaluate(s.client, `(() => { const m = document.querySelector('.accounts-table [role=menu]'); if (!m) return false; const r = m.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, h: innerHeight, w: innerWidth }; })()`);
        assert.ok(rect, 'the open menu');
        assert.ok(rect.top >= 0 && rect.bottom <= rect.h, `menu ${JSON.stringify(rect)} below a row ${opened}px above the bottom`);
        assert.ok(rect.left >= 0 && rect.right <= rect.w, JSON.stringify(rect));
      });
      await shoot(`e2e-page-controls-accounts-menu-${width}x${height}.png`);
      await escape();
      await waitFor('the menu closed', () => evaluate(s.client, `!document.querySelector('.accounts-table [role=menu]')`));
    }
  });

  test('Escape closes every dialog: a page dialog, Configure Room, the help window', async () => {
    // A dialog of the accounts page.
    assert.ok(await waitFor('Create account', () => evaluate(s.client, clickButton('Create account'))));
    await waitFor('the dialog', () => evaluate(s.client, `!!document.querySelector('[role=dialog][aria-modal=true]')`));
    await shoot('e2e-page-controls-account-dialog.png');
    await escape();
    await waitFor('the dialog closed', () => evaluate(s.client, `!document.querySelector('[role=dialog][aria-modal=true]')`));

    // Configure Room, with its Delete Room legible.
    await navigate('rooms');
    await waitFor('+ New Room', () => evaluate(s.client, clickButton('+ New Room')));
    await waitFor('Configure', () => evaluate(s.client, `(() => { const b = document.querySelector('.room-card [data-action=configure]'); b?.click(); return !!b; })()`));
    await waitFor('the popup', () => evaluate(s.client, `!!document.querySelector('[data-room-popup]')`));
    const contrast = await evaluate(
      s.client,
      `(() => {
        const b = document.querySelector('[data-room-popup] [data-action=delete-room]');
        const rgb = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
        const lum = (c) => { const [r, g, b2] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b2; };
        const st = getComputedStyle(b);
        const [a, c] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
        return (a + 0.05) / (c + 0.05);
      })()`
    );
    assert.ok(contrast >= 4.5, `Delete Room contrast ${contrast}`);
    for (const [width, height] of SIZES) {
      await size(width, height);
      await shoot(`e2e-page-controls-configure-room-${width}x${height}.png`);
    }
    await size(1000, 640);
    await escape();
    await waitFor('the popup closed', () => evaluate(s.client, `!document.querySelector('[data-room-popup]')`));

    // The help window.
    await evaluate(s.client, `document.querySelector('[aria-label="Open help"]').click(), true`);
    await waitFor('the help window', () => evaluate(s.client, `!!document.querySelector('.help-overlay')`));
    await shoot('e2e-page-controls-help-1000x640.png');
    await escape();
    await waitFor('the help window closed', () => evaluate(s.client, `!document.querySelector('.help-overlay')`));
  });

  test('the cloud going away while signed in shows Offline in the header', async () => {
    await navigate('accounts');
    // The service answers a password change with 503: the console falls back to offline mode.
    await s.peer.command({ cmd: 'script', path: '/me/password', reply: { status: 503, body: '{"error":"down"}' } });
    const typeLabeled = (label, value) => `(() => {
      const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim().startsWith(${JSON.stringify(label)}));
      const input = l?.querySelector('input');
      if (!input) return false;
      input.value = ${JSON.stringify(value)};
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    })()`;
    await waitFor('the password form', () => evaluate(s.client, typeLabeled('Current password', operator.password)), { timeout: 20000 });
    await evaluate(s.client, typeLabeled('New password', 'Another-Pass-Word-9'));
    await evaluate(s.client, typeLabeled('Confirm new password', 'Another-Pass-Word-9'));
    await waitFor('Change password', () => evaluate(s.client, clickButton('Change password')));
    await waitUntilHolds('Offline in the header', async () =>
      assert.equal(await evaluate(s.client, `document.querySelector('nav [data-testid=profile-trigger-mode]')?.textContent.trim() ?? null`), 'Offline'), { timeout: 30000 }
    );
    for (const [width, height] of SIZES) {
      await size(width, height);
      await shoot(`e2e-page-controls-offline-header-${width}x${height}.png`);
    }
  });
});
