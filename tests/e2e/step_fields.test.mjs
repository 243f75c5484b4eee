// The step settings panel in the real program, signed in: each step's fields are its own, so the
// undo and redo keys in one step's name never bring back what was typed in another's; and the
// question about a step without a device stays until it is answered.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { evaluate, openNewExperience, screenshot, sleep, waitFor, within } from './harness.mjs';
import { canvasDriver } from './canvas.mjs';
import { operator, signInOnline, startPeerWindow, stopPeerWindow, waitSignedIn } from './peers.mjs';

const q = (s) => JSON.stringify(s);
const SIZES = [
  [1280, 800],
  [1000, 640]
];
const CTRL = 2;
const SHIFT = 8;

// The panel's text field under the visible label `label`.
const FIELD = (label) =>
  `[...document.querySelectorAll('aside[aria-label="Step settings"] label')].find((l) => l.firstElementChild?.textContent.trim() === ${q(label)})?.querySelector('input')`;
const PANEL_TITLE = `(document.querySelector('aside[aria-label="Step settings"] h2')?.textContent.trim() ?? null)`;

describe('step settings panel', () => {
  const s = {};
  let canvas;

  const centre = (expression) =>
    evaluate(
      s.client,
      `(() => { const el = ${expression}; if (!el) return null; el.scrollIntoView({ block: 'nearest' });
        const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`
    );
  const clickOn = async (what, expression) => canvas.clickAt(await waitFor(what, () => centre(expression), { timeout: 10000 }));
  const fieldValue = (label) => evaluate(s.client, `${FIELD(label)}?.value ?? null`);
  const press = async (key, code, keyCode, modifiers) => {
    for (const type of ['rawKeyDown', 'keyUp']) {
      await within(30000, `key ${key}`, s.client.Input.dispatchKeyEvent({ type, key, code, windowsVirtualKeyCode: keyCode, modifiers }));
    }
    await sleep(120);
  };
  const selectAll = () => press('a', 'KeyA', 65, CTRL);
  // Places a step from the palette by its label; it is then the selected step with its panel open.
  async function place(label) {
    const before = await evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length`);
    await clickOn(`the palette's ${label}`, `[...document.querySelectorAll('nav[aria-label="Steps"] button')].find((b) => b.textContent.trim() === ${q(label)})`);
    await waitFor(`the ${label} panel`, () =>
      evaluate(s.client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1} && ${PANEL_TITLE} === ${q(label)}`)
    );
  }
  // Clicks into the step's name, selects it, types the new one over it and leaves with Tab.
  async function typeName(name) {
    await clickOn('the step name field', FIELD('Step name'));
    await selectAll();
    await within(30000, 'typing', s.client.Input.insertText({ text: name }));
    await sleep(50);
    await press('Tab', 'Tab', 9, 0);
  }

  before(async () => {
    await startPeerWindow(s, 'step-fields');
    canvas = canvasDriver(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(() => stopPeerWindow(s));

  test("the question about a step without a device stays when a press on Yes slides off it", async () => {
    await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }));
    await openNewExperience(s.client);
    await place('Story Screen');
    const question = () => evaluate(s.client, `[...document.querySelectorAll('[role=dialog]')].map((d) => d.querySelector('h2')?.textContent.trim()).join()`);
    const YES = `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Yes')`;
    // An empty spot of the canvas: clicking it would close the step's panel.
    const pane = await evaluate(
      s.client,
      `(() => { const r = document.querySelector('.svelte-flow__pane').getBoundingClientRect();
        for (let y = r.top + 20; y < r.bottom - 20; y += 20) for (let x = r.right - 30; x > r.left + 80; x -= 20)
          if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { x, y };
        return null; })()`
    );
    const ask = async () => {
      await canvas.clickAt(pane);
      await waitFor('the device question', async () => (await question()) === 'No Device Selected', { timeout: 10000 });
    };
    await ask();
    const yes = await centre(YES);
    await canvas.mouse('mouseMoved', yes.x, yes.y);
    await canvas.mouse('mousePressed', yes.x, yes.y, 1);
    await canvas.mouse('mouseMoved', yes.x, yes.y + 80, 1);
    await canvas.mouse('mouseReleased', yes.x, yes.y + 80);
    await sleep(400);
    assert.equal(await question(), 'No Device Selected', 'the question is still open');
    assert.equal(await evaluate(s.client, PANEL_TITLE), 'Story Screen');
    await screenshot(s.client, 'e2e-step-fields-device-question.png');
    await clickOn('Yes', YES);
    await waitFor('the panel closed', async () => (await question()) === '' && (await evaluate(s.client, PANEL_TITLE)) === null);

    // A click on the dimmed surroundings themselves is the question's No: the panel stays.
    await clickOn('the story step', `[...document.querySelectorAll('.svelte-flow__node')].find((n) => n.textContent.includes('Story Screen'))`);
    await waitFor('the story panel again', async () => (await evaluate(s.client, PANEL_TITLE)) === 'Story Screen');
    await ask();
    await canvas.clickAt({ x: 8, y: 792 });
    await waitFor('the question answered', async () => (await question()) === '');
    await sleep(200);
    assert.equal(await evaluate(s.client, PANEL_TITLE), 'Story Screen');
  });

  for (const [width, height] of SIZES) {
    test(`undo and redo in a step's name stay within that step, at ${width}x${height}`, async (t) => {
      await within(30000, 'metrics', s.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false }));
      await openNewExperience(s.client);
      await place('Story Screen');
      await typeName('Intro briefing');
      assert.equal(await fieldValue('Step name'), 'Intro briefing');

      await place('Timer');
      await typeName('Wait');
      await clickOn('the timer name field', FIELD('Step name'));
      const seen = [await fieldValue('Step name')];
      for (const [key, code, keyCode, modifiers] of [
        ['z', 'KeyZ', 90, CTRL],
        ['z', 'KeyZ', 90, CTRL],
        ['z', 'KeyZ', 90, CTRL | SHIFT],
        ['z', 'KeyZ', 90, CTRL | SHIFT],
        ['y', 'KeyY', 89, CTRL],
        ['z', 'KeyZ', 90, CTRL]
      ]) {
        await press(key, code, keyCode, modifiers);
        seen.push(await fieldValue('Step name'));
      }
      t.diagnostic(`the timer name read ${q(seen)}`);
      await screenshot(s.client, `e2e-step-fields-undo-${width}x${height}.png`);
      assert.ok(seen.every((value) => !value.includes('Intro briefing')), `the story's name came into the timer's: ${q(seen)}`);
      // What the keys brought back is what was typed in this field, or its name before that.
      for (const value of seen) assert.match(value, /^(Unnamed|Wait)$/, `the timer's name read ${q(value)} (all: ${q(seen)})`);
      assert.ok(seen.includes('Unnamed') && seen.includes('Wait'), `undo and redo worked in the field: ${q(seen)}`);
      await press('Tab', 'Tab', 9, 0);
      assert.equal(await evaluate(s.client, PANEL_TITLE), 'Timer');
    });
  }
});
