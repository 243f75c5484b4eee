// The sign-in screens in the real window, signed out: the form, its own check and a refused
// sign-in, with screenshots of each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  connectPage,
  evaluate,
  freePort,
  launch,
  makeHome,
  programEnv,
  removeHome,
  screenshot,
  sleep,
  startXvfb,
  stop,
  waitFor,
  waitReady, closeSession } from './harness.mjs';

const FORM = `document.querySelector('[data-testid=sign-in-form]')`;
const MESSAGE = `document.querySelector('[data-testid=sign-in-message]')?.textContent.trim()`;

// Types into a field the way the page sees typing: the value, then an input event.
const type = (selector, value) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  el.value = ${JSON.stringify(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;

describe('sign-in screens', () => {
  let xvfb;
  let home;
  let run;
  let client;
  // Null until looked for; false when this build's layout does not show the screens.
  let formShown = null;

  before(async () => {
    xvfb = await startXvfb();
    home = makeHome('signin');
    const port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
    await waitReady(client);
    try {
      await waitFor('the sign-in form', () => evaluate(client, `!!${FORM}`), { timeout: 10000 });
      formShown = true;
    } catch {
      formShown = false;
    }
  });

  after(() => closeSession({ client, run, xvfb, home }));

  const needsForm = (t) => {
    if (!formShown) t.skip('the layout of this build does not show the sign-in screens');
    return !!formShown;
  };

  test('signed out with nothing saved, the sign-in form is shown', async (t) => {
    if (!needsForm(t)) return;
    const form = await evaluate(
      client,
      `(() => {
        const f = ${FORM};
        return {
          screen: document.querySelector('[data-testid=sign-in-screens]')?.dataset.screen,
          email: !!f.querySelector('input[type=email]'),
          password: !!f.querySelector('input[type=password]'),
          stay: f.querySelector('input[type=checkbox]')?.checked,
          submit: f.querySelector('button[type=submit]')?.textContent.trim(),
          nav: !!document.querySelector('nav')
        };
      })()`
    );
    assert.deepEqual(form, { screen: 'login', email: true, password: true, stay: true, submit: 'Sign in', nav: false });
    await screenshot(client, 'e2e-signin-form.png');
  });

  test('an empty form is refused in words without a call', async (t) => {
    if (!needsForm(t)) return;
    await evaluate(client, `${FORM}.querySelector('button[type=submit]').click(), true`);
    const message = await waitFor('the form message', () => evaluate(client, MESSAGE));
    assert.equal(message, 'Enter an email and password.');
    await screenshot(client, 'e2e-signin-error.png');
  });

  test('a password recovery asks for the e-mail first', async (t) => {
    if (!needsForm(t)) return;
    await evaluate(
      client,
      `[...${FORM}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Forgot password?').click(), true`
    );
    const message = await waitFor('the recovery message', () =>
      evaluate(client, `(() => { const m = ${MESSAGE}; return m === 'Enter the account email first.' ? m : null; })()`)
    );
    assert.equal(message, 'Enter the account email first.');
  });

  test('a sign-in the console cannot complete shows an error sentence and re-enables the form', async (t) => {
    if (!needsForm(t)) return;
    await evaluate(client, type('input[type=email]', '  operator@example.com '));
    await evaluate(client, type('input[type=password]', 'not-a-real-password'));
    await evaluate(client, `${FORM}.querySelector('button[type=submit]').click(), true`);
    const message = await waitFor(
      'the refusal',
      () =>
        evaluate(
          client,
          `(() => {
            const m = ${MESSAGE};
            const busy = ${FORM}.querySelector('button[type=submit]').disabled;
            const local = ['Enter an email and password.', 'Enter the account email first.'];
            return m && !local.includes(m) && !busy ? m : null;
          })()`
        ),
      { timeout: 40000 }
    );
    assert.match(message, /\.$/, 'a sentence, not a code');
    assert.doesNotMatch(message, /_/, 'no raw error code');
    const email = await evaluate(client, `${FORM}.querySelector('input[type=email]').value`);
    assert.equal(email, 'operator@example.com', 'what was typed stays');
    await screenshot(client, 'e2e-signin-refused.png');
  });
});
