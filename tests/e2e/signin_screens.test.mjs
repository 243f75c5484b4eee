// The sign-in screens in the real window, in each state an operator meets: signed out with
// nothing saved, the saved accounts, the password unlock, the e-mail verification and a failed
// start-up. The test-only probe plays the back end: it answers `auth_initialize` and the sign-in
// commands as each suite scripts them, so no request leaves the machine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// The harness picks its program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const { closeSession, connectPage, evaluate, freePort, launch, makeHome, platformFonts, programEnv, screenshot, startXvfb, systemFamily, waitFor, waitReady, waitUntilHolds } =
  await import('./harness.mjs');

const FORM = `document.querySelector('[data-testid=sign-in-form]')`;
const MESSAGE = `document.querySelector('[data-testid=sign-in-message]')?.textContent.trim()`;
const SCREEN = `document.querySelector('[data-testid=sign-in-screens]')?.dataset.screen`;
const OFFLINE_LINE = `document.querySelector('[data-testid=sign-in-offline]')?.textContent.trim() ?? null`;

// Types into a field the way the page sees typing: the value, then an input event.
const type = (selector, value) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  el.value = ${JSON.stringify(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;

const signedOut = (over = {}) => ({
  revision: 1,
  generation: 0,
  transition_reason: null,
  phase: 'signed_out',
  accounts: [],
  user: null,
  mode: null,
  offline_valid_until: null,
  reconnect_requires_password: false,
  account_save_unanswered: false,
  ...over
});

const account = (over) => ({
  reauthentication_reason: null,
  user_id: 'user-1',
  email: 'ada@venue.example',
  name: 'Ada Lovelace',
  location: 'Riverside Escapes',
  unlock_mode: 'automatic',
  offline_valid_until: 4102444800,
  ...over
});

// One probe window per suite, with the sign-in state and the command answers it scripts.
function probeSuite(name, script, body) {
  describe(name, () => {
    const session = {};
    before(async () => {
      session.xvfb = await startXvfb();
      session.home = makeHome(`signin-${name.replace(/\W+/g, '-')}`);
      const port = await freePort();
      session.run = launch(
        programEnv(session.xvfb.display, session.home, {
          QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
          CORVANE_PROBE_AUTH: JSON.stringify(script.auth),
          CORVANE_PROBE_AUTH_DELAY_MS: String(script.delayMs ?? 0),
          CORVANE_PROBE_ANSWERS: JSON.stringify(script.answers ?? {})
        })
      );
      session.client = await connectPage(port);
      // A suite whose answer comes late watches the start itself.
      if (!script.delayMs) await waitReady(session.client);
    });
    after(() => closeSession(session));
    body(session);
  });
}

const waitScreen = (client, screen) =>
  waitFor(`the "${screen}" screen`, () => evaluate(client, `${SCREEN} === ${JSON.stringify(screen)}`), {
    timeout: 15000
  });

const waitMessage = (client, expected) =>
  waitFor(`the message "${expected}"`, () => evaluate(client, `${MESSAGE} === ${JSON.stringify(expected)} || null`));

probeSuite(
  'signed out with nothing saved',
  { auth: signedOut(), answers: { auth_login: { error: 'invalid_credentials' } } },
  (s) => {
    test('the sign-in form takes the whole window', async () => {
      await waitScreen(s.client, 'login');
      const form = await evaluate(
        s.client,
        `(() => {
          const f = ${FORM};
          return {
            email: !!f.querySelector('input[type=email]'),
            password: !!f.querySelector('input[type=password]'),
            stay: f.querySelector('input[type=checkbox]')?.checked,
            submit: f.querySelector('button[type=submit]')?.textContent.trim(),
            nav: !!document.querySelector('nav')
          };
        })()`
      );
      assert.deepEqual(form, { email: true, password: true, stay: true, submit: 'Sign in', nav: false });
      await screenshot(s.client, 'e2e-signin-form.png');
      await s.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 640, deviceScaleFactor: 1, mobile: false });
      await waitFor('the small window', async () => (await evaluate(s.client, `innerWidth`)) === 1000);
      await screenshot(s.client, 'e2e-signin-form-1000x640.png');
      await s.client.Emulation.clearDeviceMetricsOverride();
    });

    // The families before the stack's generic name are Apple's and missing here; the shell lets them
    // stand for the font the stack falls to, so the text must still be drawn in that font alone.
    test('the form is drawn in the system sans-serif font its font stack falls to', async () => {
      await waitScreen(s.client, 'login');
      const selectors = ['.signin-mark', '.signin-title', '.signin-field > span', '.signin-button.primary'];
      const family = systemFamily('sans-serif');
      assert.deepEqual(await platformFonts(s.client, selectors), Object.fromEntries(selectors.map((q) => [q, [family]])));
    });

    test('left alone, the e-mail field keeps the focus with its caret at rest, and the next keys still land in it', async () => {
      const field = `${FORM}.querySelector('input[type=email]')`;
      const r = await evaluate(s.client, `(() => { const b = ${field}.getBoundingClientRect(); return { x: b.left + 10, y: b.top + b.height / 2 }; })()`);
      for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
        await s.client.Input.dispatchMouseEvent({ type, x: r.x, y: r.y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount: 1 });
      await waitFor('the caret at rest', () => evaluate(s.client, `document.activeElement === ${field} && ${field}.readOnly`), { timeout: 10000, interval: 200 });
      for (const ch of 'ada') {
        await s.client.Input.dispatchKeyEvent({ type: 'keyDown', text: ch, unmodifiedText: ch, key: ch });
        await s.client.Input.dispatchKeyEvent({ type: 'keyUp', key: ch });
      }
      assert.deepEqual(await evaluate(s.client, `[${field}.value, ${field}.readOnly, document.activeElement === ${field}]`), ['ada', false, true]);
      await evaluate(s.client, `(() => { const f = ${field}; f.value = ''; f.dispatchEvent(new Event('input', { bubbles: true })); f.blur(); return true; })()`);
    });

    test('an empty form is refused in words without a call', async () => {
      await evaluate(s.client, `${FORM}.querySelector('button[type=submit]').click(), true`);
      await waitMessage(s.client, 'Enter an email and password.');
      await screenshot(s.client, 'e2e-signin-error.png');
    });

    test('a password recovery asks for the e-mail first', async () => {
      await evaluate(
        s.client,
        `[...${FORM}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Forgot password?').click(), true`
      );
      await waitMessage(s.client, 'Enter the account email first.');
    });

    test('a refused sign-in shows a sentence, keeps the e-mail and re-enables the form', async () => {
      await evaluate(s.client, type('input[type=email]', '  operator@example.com '));
      await evaluate(s.client, type('input[type=password]', 'not-the-password'));
      await evaluate(s.client, `${FORM}.querySelector('button[type=submit]').click(), true`);
      const message = await waitFor('the refusal', () =>
        evaluate(
          s.client,
          `(() => {
            const m = ${MESSAGE};
            const local = ['Enter an email and password.', 'Enter the account email first.'];
            return m && !local.includes(m) && !${FORM}.querySelector('button[type=submit]').disabled ? m : null;
          })()`
        )
      );
      assert.match(message, /\.$/, 'a sentence, not a code');
      assert.doesNotMatch(message, /_/, 'no raw error code');
      assert.equal(await evaluate(s.client, `${FORM}.querySelector('input[type=email]').value`), 'operator@example.com');
      await screenshot(s.client, 'e2e-signin-refused.png');
    });
  }
);

// Five saved accounts fill more than the 1000x640 window's height; the message line stays in view.
const FIVE_ACCOUNTS = [
  account({}),
  account({ user_id: 'user-2', email: 'grace@venue.example', name: 'Grace Hopper', unlock_mode: 'password' }),
  account({
    user_id: 'user-3',
    email: 'alan@venue.example',
    name: 'Alan Turing',
    reauthentication_reason: 'offline_authorization_expired'
  }),
  account({ user_id: 'user-4', email: 'katherine@venue.example', name: 'Katherine Johnson', location: 'Harbour Rooms' }),
  account({ user_id: 'user-5', email: 'edsger@venue.example', name: 'Edsger Dijkstra', unlock_mode: 'password' })
];

// Where the message line is, and whether anything had to scroll to show it.
const MESSAGE_PLACE = `(() => {
  const m = document.querySelector('[data-testid=sign-in-message]');
  const screens = document.querySelector('[data-testid=sign-in-screens]');
  if (!m) return null;
  const r = m.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight,
    pageScrolls: screens.scrollHeight > screens.clientHeight, scrolled: screens.scrollTop };
})()`;

function assertInView(place) {
  assert.deepEqual([place.width, place.height], [1000, 640]);
  assert.ok(place.top >= 0 && place.bottom <= place.height, `message at ${place.top}..${place.bottom}`);
  assert.equal(place.pageScrolls, false, 'the sign-in screen itself does not scroll');
  assert.equal(place.scrolled, 0);
}

probeSuite(
  'saved accounts',
  {
    auth: signedOut({ accounts: FIVE_ACCOUNTS }),
    // auth_remove_account is left unanswered: the probe refuses it as an unknown command.
    answers: { auth_select_account: { error: 'invalid_credentials' } }
  },
  (s) => {
    test('each saved account is listed with how it unlocks', async () => {
      await waitScreen(s.client, 'accounts');
      await waitUntilHolds('the five accounts, each with how it unlocks', async () => {
        const rows = await evaluate(
          s.client,
          `[...document.querySelectorAll('[data-testid=saved-account]')].map((b) => b.textContent.replace(/\\s+/g, ' ').trim())`
        );
        assert.equal(rows.length, 5);
        assert.match(rows[1], /Password required/);
        assert.match(rows[2], /Sign in required/);
        assert.match(rows[2], /Offline access expired/);
      });
      assert.equal(await evaluate(s.client, OFFLINE_LINE), null, 'an unanswered check claims nothing');
      await screenshot(s.client, 'e2e-signin-accounts.png');
    });

    test('with five accounts a refused selection is said in view, without scrolling', async () => {
      await evaluate(s.client, `document.querySelectorAll('[data-testid=saved-account]')[0].click(), true`);
      await waitMessage(s.client, 'The email or password is incorrect.');
      assertInView(await evaluate(s.client, MESSAGE_PLACE));
      await screenshot(s.client, 'e2e-signin-accounts-refused.png');
    });

    test('a failed removal says so in words, in view, with the dialog symbol drawn as an icon', async () => {
      await evaluate(s.client, `document.querySelector('[aria-label="Remove katherine@venue.example"]').click(), true`);
      const dialog = await waitFor('the removal question', () =>
        evaluate(
          s.client,
          `(() => { const d = document.querySelector('[role=dialog]'); return d && {
            title: d.querySelector('h2')?.textContent.trim(),
            icon: !!d.querySelector('.app-dialog-symbol svg'),
            symbolText: d.querySelector('.app-dialog-symbol')?.textContent.trim() }; })()`
        )
      );
      assert.deepEqual(dialog, { title: 'Remove Account', icon: true, symbolText: '' });
      await new Promise((r) => setTimeout(r, 150));
      await screenshot(s.client, 'e2e-signin-remove-dialog.png');
      await evaluate(
        s.client,
        `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Yes').click(), true`
      );
      await waitMessage(s.client, 'Unable to remove the account. Try again.');
      assertInView(await evaluate(s.client, MESSAGE_PLACE));
      const text = await evaluate(s.client, `document.querySelector('[data-testid=sign-in-screens]').textContent`);
      assert.doesNotMatch(text, /not found|auth_remove_account/);
      await screenshot(s.client, 'e2e-signin-remove-failed.png');
    });

    test('a password account asks for its password, and a wrong one is refused in words', async () => {
      await evaluate(s.client, `document.querySelectorAll('[data-testid=saved-account]')[1].click(), true`);
      await waitScreen(s.client, 'unlock');
      await evaluate(s.client, type('[data-testid=unlock-form] input[type=password]', 'wrong'));
      await evaluate(s.client, `document.querySelector('[data-testid=unlock-form] button[type=submit]').click(), true`);
      const message = await waitFor('the unlock refusal', () => evaluate(s.client, `${MESSAGE} || null`));
      assert.match(message, /\.$/);
      assert.doesNotMatch(message, /_/);
      await screenshot(s.client, 'e2e-signin-unlock-refused.png');
    });
  }
);

const unverified = {
  user_id: 'user-4',
  email: 'new.operator@venue.example',
  first_name: 'New',
  last_name: 'Operator',
  email_verified: false,
  user_type: 'user',
  location: { id: 'loc-1', name: 'Riverside Escapes', alias: 'riverside' }
};

// Signed out, no session says whether the cloud answers: the page asks, and says it in the
// signed-in header's word for that state. A command the page cannot get an answer to claims nothing.
probeSuite(
  'the cloud unreachable',
  { auth: signedOut({ accounts: [account({})] }), answers: { auth_cloud_reachable: { json: false } } },
  (s) => {
    test('the saved accounts and the sign-in form say in one line that the cloud cannot be reached', async () => {
      await waitScreen(s.client, 'accounts');
      const line = "Offline: the cloud can't be reached.";
      await waitUntilHolds('the offline line', async () => assert.equal(await evaluate(s.client, OFFLINE_LINE), line));
      const height = await evaluate(s.client, `document.querySelector('[data-testid=sign-in-offline]').getBoundingClientRect().height`);
      assert.ok(height < 24, `one line, ${height} px high`);
      await screenshot(s.client, 'e2e-signin-cloud-unreachable.png');
      await evaluate(s.client, `[...document.querySelectorAll('button')].find((b) => /another account/i.test(b.textContent)).click(), true`);
      await waitScreen(s.client, 'login');
      assert.equal(await waitFor('the offline line on the form', () => evaluate(s.client, OFFLINE_LINE)), line);
    });
  }
);

probeSuite('e-mail verification', { auth: signedOut({ phase: 'verification_required', user: unverified, mode: 'online' }) }, (s) => {
  test('the verification screen offers the check again and a new e-mail', async () => {
    await waitScreen(s.client, 'verification');
    await waitUntilHolds('the verification screen with its buttons and the address', async () => {
      const buttons = await evaluate(
        s.client,
        `[...document.querySelectorAll('[data-testid=sign-in-screens] button')].map((b) => b.textContent.trim())`
      );
      assert.ok(buttons.length >= 2, `buttons: ${buttons}`);
      const text = await evaluate(s.client, `document.querySelector('[data-testid=sign-in-screens]').textContent`);
      assert.match(text, /new\.operator@venue\.example/);
    });
    await screenshot(s.client, 'e2e-signin-verification.png');
  });
});

// The saved accounts slow to come: while the page waits it lays out the form's kinds of text and
// control out of sight, so the form comes without its own first layout; the copy goes with the
// loading screen. The form then comes still: anything animating as it appears (its focused field's
// ring fading in) has a window drawn in software compose every frame of it, just after the show.
probeSuite('saved accounts slow to come', { auth: signedOut(), delayMs: 5000 }, (s) => {
  test('the loading screen stands meanwhile with an out-of-sight copy of the form, which goes with it, and the form comes still', async () => {
    await waitFor('the loading screen with its copy of the form', () =>
      evaluate(s.client, `${SCREEN} === 'loading' && !!document.querySelector('.signin-warm-up')`)
    );
    // What animates on the form's fields in its first frames, from the moment it is in the page.
    await evaluate(
      s.client,
      `(() => {
        new MutationObserver((_, watch) => {
          if (!${FORM}) return;
          watch.disconnect();
          const running = new Set();
          let frames = 0;
          const look = () => {
            // The pointer may rest on a button as the window maps; only the fields are the form's doing.
            for (const a of document.getAnimations())
              if (a.effect?.target?.matches('input')) running.add(a.transitionProperty ?? a.animationName);
            if (++frames < 8) requestAnimationFrame(look);
            else window.__formAnimations = [...running];
          };
          look();
        }).observe(document.body, { childList: true, subtree: true });
        return true;
      })()`
    );
    const copy = await evaluate(
      s.client,
      `(() => {
        const c = document.querySelector('.signin-warm-up');
        const r = c.getBoundingClientRect();
        const reachable = [...c.querySelectorAll('input, button')].filter((e) => (e.focus(), document.activeElement === e));
        return { hidden: c.getAttribute('aria-hidden'), inert: c.inert, size: [r.width, r.height],
          visibility: getComputedStyle(c).visibility, reachable: reachable.length,
          loading: document.querySelector('[data-testid=sign-in-screens] [role=status]')?.textContent.trim() };
      })()`
    );
    assert.deepEqual(copy, {
      hidden: 'true',
      inert: true,
      size: [1, 1],
      visibility: 'hidden',
      reachable: 0,
      loading: 'Loading saved accounts…'
    });
    await screenshot(s.client, 'e2e-signin-loading.png');
    await waitScreen(s.client, 'login');
    await waitUntilHolds('the copy gone and the form focused', async () => {
      const after = await evaluate(
        s.client,
        `[document.querySelectorAll('.signin-warm-up').length, document.querySelectorAll('input').length, document.activeElement === ${FORM}.querySelector('input[type=email]')]`
      );
      assert.deepEqual(after, [0, 3, true]);
    });
    await waitFor('the form\'s first frames', () => evaluate(s.client, `!!window.__formAnimations`));
    assert.deepEqual(await evaluate(s.client, `window.__formAnimations`), []);
  });
});

probeSuite('a failed start-up', { auth: { error: 'account_cache_unavailable' } }, (s) => {
  test('the saved accounts could not be read: a retry is offered', async () => {
    await waitScreen(s.client, 'init_error');
    await waitUntilHolds('the start-up error', async () => {
      const text = await evaluate(
        s.client,
        `document.querySelector('[data-testid=sign-in-initialization-error]')?.textContent.trim()`
      );
      assert.equal(text, 'Saved accounts could not be loaded. Retry to access your accounts.');
    });
    await screenshot(s.client, 'e2e-signin-init-error.png');
  });
});

const signedInOffline = {
  ...signedOut({ phase: 'authenticated', mode: 'offline', reconnect_requires_password: true, offline_valid_until: 4102444800 }),
  accounts: [account({ unlock_mode: 'password' })],
  user: {
    user_id: 'user-1',
    email: 'ada@venue.example',
    first_name: 'Ada',
    last_name: 'Lovelace',
    email_verified: true,
    user_type: 'owner',
    location: { id: 'loc-1', name: 'Riverside Escapes', alias: 'riverside' }
  }
};

probeSuite('signed in offline', { auth: signedInOffline }, (s) => {
  test('the profile menu names the operator, says offline and offers going online', async () => {
    await waitFor('the profile menu trigger', () =>
      evaluate(s.client, `!!document.querySelector('[data-testid=profile-trigger]')`)
    );
    // bits-ui opens its menu on pointer-down.
    await evaluate(
      s.client,
      `(() => { const t = document.querySelector('[data-testid=profile-trigger]');
        t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
        return true; })()`
    );
    await waitUntilHolds('the open menu', async () => {
      assert.match(await evaluate(s.client, `document.querySelector('[data-testid=profile-mode]')?.textContent.trim() ?? ''`), /Offline/);
      const menu = await evaluate(s.client, `document.querySelector('.profile-menu')?.textContent.replace(/\\s+/g, ' ') ?? ''`);
      assert.match(menu, /Ada Lovelace/);
      assert.match(menu, /Go online/);
    });
    await new Promise((r) => setTimeout(r, 200));
    await screenshot(s.client, 'e2e-profile-menu.png');
  });

  test('a failed log-out says so in words and never shows the back end\'s text', async () => {
    // The probe does not know auth_logout: the page is refused with "command auth_logout not found".
    await evaluate(
      s.client,
      `[...document.querySelectorAll('.profile-menu [role=menuitem], .profile-menu button')].find((b) => b.textContent.trim() === 'Log out').click(), true`
    );
    await waitFor('the log-out question', () => evaluate(s.client, `!!document.querySelector('[role=dialog] .app-dialog-symbol svg')`));
    await evaluate(
      s.client,
      `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Yes').click(), true`
    );
    const error = await waitFor('the log-out failure', () =>
      evaluate(s.client, `document.querySelector('[data-testid=profile-error]')?.textContent.trim() || null`)
    );
    assert.equal(error, 'Unable to log out. Try again.');
    await new Promise((r) => setTimeout(r, 200));
    await screenshot(s.client, 'e2e-profile-logout-failed.png');
  });
});
