// The editor's save-status line as the operator sees it in the real program, signed in against
// the cloud service: backed up, a layout-only change, a content change waiting for its timed
// save, and a save made while the cloud service cannot be reached.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { evaluate, screenshot, sleep, waitFor, waitUntilHolds, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { operator, signInOnline, startPeerWindow, stopPeerWindow, waitSignedIn } from './peers.mjs';

describe('save status', () => {
  const s = {};
  const label = () => evaluate(s.client, `document.querySelector('[data-testid=experience-save-status]')?.textContent.trim() ?? null`);
  const waitLabel = async (what, pattern, timeout = 20000) => {
    let seen = null;
    try {
      await waitFor(what, async () => pattern.test((seen = await label()) ?? ''), { timeout });
    } catch (error) {
      throw new Error(`${error.message}; the label read ${JSON.stringify(seen)}`);
    }
    return seen;
  };

  before(async () => {
    await startPeerWindow(s, 'save-status');
    s.canvas = canvasDriver(s.client);
    // The account's first load is held at the page's side of the channel until New is clicked.
    await evaluate(
      s.client,
      `(() => {
        const t = qt.webChannelTransport;
        const send = t.send.bind(t);
        const held = [];
        t.send = (m) => (String(m).includes('"window_load"') && !window.__loadReleased ? held.push(m) : send(m));
        window.__releaseLoad = () => { window.__loadReleased = true; for (const m of held.splice(0)) send(m); };
        window.__heldLoads = () => held.length;
        return true;
      })()`
    );
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(() => stopPeerWindow(s));

  test("a New clicked before the account's first load is applied opens the editor, and the load keeps it", async () => {
    await waitFor('the held load', () => evaluate(s.client, `window.__heldLoads() === 1`));
    await evaluate(s.client, `[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'Experiences').click(), true`);
    await waitFor('the New button', () => evaluate(s.client, `location.pathname === '/experiences' && !!document.querySelector('[data-testid=experiences-new]')`));
    assert.equal(await evaluate(s.client, `document.documentElement.dataset.accountData`), 'loading');
    await evaluate(s.client, `document.querySelector('[data-testid=experiences-new]').click(), true`);
    await sleep(300);
    assert.equal(await evaluate(s.client, `location.pathname`), '/experiences', 'the creation waits for the load');
    await evaluate(s.client, `(window.__releaseLoad(), true)`);
    await waitFor('the editor of the new experience', () =>
      evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 2`)
    );
    await waitUntilHolds('the load applied', async () =>
      assert.equal(await evaluate(s.client, `document.documentElement.dataset.accountData`), 'applied')
    );
    // Still there once everything has settled.
    await sleep(1000);
    assert.equal(await evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length`), 2);
  });

  test('a new experience is backed up, then a moved step and an added one are told apart', async () => {
    // The experience New opened in the test before.
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow'`));
    await waitLabel('the backed-up label', /^Saved to cloud at \d/, 40000);
    await screenshot(s.client, 'e2e-save-status-saved-to-cloud.png');

    const c = s.canvas;
    const from = await c.centreOf(`${c.node('start')} .wf-node-head`);
    await c.drag(from, { x: from.x + 120, y: from.y + 80 });
    await waitLabel('the layout label', /^Layout changed · saves when you leave$/);
    await screenshot(s.client, 'e2e-save-status-layout-changed.png');

    await c.place('timer');
    // Five minutes after the first meaningful edit, in hours and minutes.
    await waitLabel('the unsaved label', /^Unsaved changes · saving at \d{1,2}:\d{2}/);
    await screenshot(s.client, 'e2e-save-status-unsaved.png');
  });

  test('leaving the editor with the cloud service gone saves locally and says the cloud is behind', async () => {
    await s.peer.setListening(false);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row of the experience', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`));
    await evaluate(s.client, `document.querySelector('[data-testid=experience-row-open]').click(), true`);
    await waitFor('the reopened editor', () => evaluate(s.client, `location.pathname === '/workflow' && document.querySelectorAll('.svelte-flow__node').length === 3`));
    const shown = await waitLabel('a local-only label', /^Saved locally · /, 40000);
    assert.doesNotMatch(shown, /Saved to cloud/);
    await screenshot(s.client, 'e2e-save-status-cloud-unreachable.png');
  });
});
