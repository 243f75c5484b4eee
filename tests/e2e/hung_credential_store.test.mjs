// The real program signed in while the session's Secret Service hangs (tests/peers/
// slow_bus_service.py on a private bus): adding, forgetting and selecting a Wi-Fi network and
// removing a saved account each wait at most the store's one deadline, then say that the
// credential store did not answer and that nothing was changed; the files agree.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { evaluate, makeHome, removeHome, screenshot, startXvfb, waitFor, waitUntilHolds } from './harness.mjs';
import { MESSAGE, chooseMenuItem, clickButton, confirmDialog, openProfileMenu, openSignedIn, operator, startCloudPeer, startRadioPeers, startSlowService, waitScreen } from './peers.mjs';

const PAGE = `document.querySelector('[data-page=preferences]')`;
const NOTHING_CHANGED = 'The credential store did not answer. Nothing was changed.';
// The store's one deadline for a call, and what a refusal may take beyond it.
const STORE_DEADLINE_MS = 25000;
const REFUSAL_LIMIT_MS = STORE_DEADLINE_MS + 5000;

const toasts = (client) => evaluate(client, `[...document.querySelectorAll('.toast-message')].map((t) => t.textContent.trim())`);
const setInput = (client, selector, value) =>
  evaluate(
    client,
    `(() => { const i = document.querySelector(${JSON.stringify(selector)}); if (!i) return false; i.focus(); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`
  );
const pickerValue = (client) =>
  evaluate(client, `(() => { const s = ${PAGE}?.querySelector('[data-testid=network-picker]'); return !s || s.disabled ? null : s.value; })()`);

async function shots(client, name) {
  for (const [width, height] of [[1280, 800], [1000, 640]]) {
    await client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
    await screenshot(client, `e2e-hung-credential-store-${name}-${width}x${height}.png`);
  }
  await client.Emulation.clearDeviceMetricsOverride();
}

describe('refusals while the credential store hangs', () => {
  const s = {};
  const dataDir = () => path.join(s.home.data, 'Corvane Controller');
  const userDir = () => path.join(dataDir(), 'users', Buffer.from(operator.user_id).toString('base64url'));
  const files = () =>
    ['preferences.json', 'network_credentials.json'].map((name) => readFileSync(path.join(userDir(), name), 'utf8'));

  // One page action answered with the refusal that names the store, within the deadline.
  async function refused(what, act) {
    // The same notice is shown once at a time: the one before has to be gone.
    await waitFor('the notice before gone', async () => !(await toasts(s.client)).includes(NOTHING_CHANGED), { timeout: 10000 });
    const asked = Date.now();
    await act();
    await waitFor(
      `the refusal of ${what}`,
      async () => (await toasts(s.client)).includes(NOTHING_CHANGED),
      { timeout: REFUSAL_LIMIT_MS + 5000, interval: 200 }
    );
    const took = Date.now() - asked;
    assert.ok(took < REFUSAL_LIMIT_MS, `${what} answered after ${took} ms`);
  }

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('hung-credential-store');
    s.radio = await startRadioPeers();
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.secrets = await startSlowService('secrets', 'org.freedesktop.secrets');
    s.secrets.release();
    await openSignedIn(s, { sessionBus: s.secrets.address, systemBus: s.radio.address, route: '/preferences' });
    await waitFor('the preferences page', () => evaluate(s.client, `!!${PAGE}`), { timeout: 20000 });
    // "Office" is added by hand while the store still answers.
    await evaluate(s.client, clickButton('Add network', PAGE));
    await waitFor('the add dialog', () => evaluate(s.client, `!!document.querySelector('#add-ssid')`));
    await setInput(s.client, '#add-ssid', 'Office');
    await setInput(s.client, '#add-password', 'office-pass');
    await evaluate(
      s.client,
      `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
    );
    await waitFor('the manual row', () => evaluate(s.client, `!!${PAGE}.querySelector('[aria-label="Remove Office"]')`));
    await waitFor('the open network offered', () =>
      evaluate(s.client, `[...(${PAGE}.querySelector('[data-testid=network-picker]')?.options ?? [])].some((o) => o.value === 'Cafe')`)
    );
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.secrets?.stop();
    s.radio?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('adding, forgetting and selecting a network each say the store did not answer, and change nothing', async () => {
    const stored = files();
    s.secrets.hang();

    await refused('adding a network', async () => {
      await evaluate(s.client, clickButton('Add network', PAGE));
      await waitFor('the add dialog', () => evaluate(s.client, `!!document.querySelector('#add-ssid')`));
      await setInput(s.client, '#add-ssid', 'Stage Door');
      await setInput(s.client, '#add-password', 'stage-pass');
      await evaluate(
        s.client,
        `(() => { const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Add network'); b?.click(); return !!b; })()`
      );
    });
    await shots(s.client, 'add');
    // The dialog keeps what was typed; it is closed by hand.
    assert.equal(await evaluate(s.client, `document.querySelector('#add-ssid')?.value`), 'Stage Door');
    assert.ok(await evaluate(s.client, clickButton('Cancel')));
    assert.deepEqual(files(), stored);

    await refused('forgetting a network', async () => {
      await evaluate(s.client, `${PAGE}.querySelector('[aria-label="Remove Office"]').click(), true`);
      await confirmDialog(s.client);
    });
    assert.ok(await evaluate(s.client, `!!${PAGE}.querySelector('[aria-label="Remove Office"]')`), 'Office is still listed');
    assert.deepEqual(files(), stored);

    await refused('selecting a network', async () => {
      await waitFor('the picker', async () => (await pickerValue(s.client)) !== null);
      await evaluate(
        s.client,
        `(() => { const p = ${PAGE}.querySelector('[data-testid=network-picker]'); p.value = 'Cafe'; p.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`
      );
    });
    await waitFor('the selection as stored', async () => (await pickerValue(s.client)) === '');
    assert.deepEqual(files(), stored);
    await shots(s.client, 'select');
  });

  test('removing a saved account says the store did not answer and keeps the account', async () => {
    await openProfileMenu(s.client);
    await chooseMenuItem(s.client, 'Switch account');
    await confirmDialog(s.client);
    await waitScreen(s.client, 'accounts');
    const accountsFile = () => readFileSync(path.join(dataDir(), 'auth', 'accounts.json'), 'utf8');
    const accounts = accountsFile();
    assert.ok(JSON.parse(accounts).some((a) => a.user_id === operator.user_id), accounts);
    const asked = Date.now();
    await evaluate(s.client, `document.querySelector('[aria-label="Remove ${operator.email}"]').click(), true`);
    await confirmDialog(s.client);
    await waitUntilHolds(
      'the refusal',
      async () => assert.equal(await evaluate(s.client, MESSAGE), 'The credential store did not answer. The account was not removed; nothing was changed.'),
      { timeout: REFUSAL_LIMIT_MS + 5000, interval: 200 }
    );
    const took = Date.now() - asked;
    assert.ok(took < REFUSAL_LIMIT_MS, `the removal answered after ${took} ms`);
    assert.equal(accountsFile(), accounts);
    assert.ok(await evaluate(s.client, `!!document.querySelector('[aria-label="Remove ${operator.email}"]')`));
    await shots(s.client, 'remove-account');
  });
});
