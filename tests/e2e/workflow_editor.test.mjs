// The workflow editor in the real window: every step kind placed from the palette, moved, edited,
// connected, a repeat loop checked by the back end, and screenshots of each stage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// The probe answers the editor's repeat checks without a sign-in; the harness reads the
// program at import time.
if (process.env.CORVANE_BRIDGE_PROBE) process.env.CORVANE_TAMBERLO = process.env.CORVANE_BRIDGE_PROBE;
const h = await import('./harness.mjs');
const { canvasDriver } = await import('./canvas.mjs');
const { closeSession, connectPage, evaluate, freePort, launch, makeHome, openNewExperience, programEnv, removeHome, screenshot, sleep, startXvfb, stop, waitFor, waitReady, waitUntilHolds, within } = h;

// Palette order; the original end step is deleted and the palette's one takes its place.
const KINDS = [
  'story_screen', 'video_playback', 'audio_playback', 'clue_hint_display', 'face_tracking_video', 'rfid_reader',
  'touch_sensor', 'switch_sensor', 'camera_object_sensor', 'timer', 'join_steps', 'end_step', 'prop_activation',
  'tablet_puzzle'
];

describe('workflow editor', () => {
  let xvfb;
  let home;
  let run;
  let client;
  const problems = [];
  const ids = {};

  const q = (s) => JSON.stringify(s);
  let centreOf, mouse, clickAt, click, drag, node, sourceHandle, targetHandle, repeatHandle, edgeCount, connect, typeKeys, typeInto;

  before(async () => {
    assert.ok(process.env.CORVANE_BRIDGE_PROBE, 'CORVANE_BRIDGE_PROBE names the probe executable');
    xvfb = await startXvfb();
    home = makeHome('workflow-editor');
    const port = await freePort();
    run = launch(programEnv(xvfb.display, home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }));
    client = await connectPage(port);
    ({ centreOf, mouse, clickAt, click, drag, node, sourceHandle, targetHandle, repeatHandle, edgeCount, connect, typeKeys, typeInto } =
      canvasDriver(client));
    client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text)
    );
    client.Runtime.consoleAPICalled(({ type, args }) => {
      if (type === 'error') problems.push(args.map((a) => a.value ?? a.description).join(' '));
    });
    await waitReady(client);
  });

  after(() => closeSession({ client, run, xvfb, home }));

  test('opens with the start and an end step', async (t) => {
    await openNewExperience(client);
    t.diagnostic(await evaluate(client, `navigator.userAgent + '; Promise.withResolvers ' +
      (/native code/.test(String(Promise.withResolvers)) ? 'built in' : 'polyfilled')`));
    await waitFor('the editor with two steps', () =>
      evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === 2`)
    );
    await waitUntilHolds('the two steps and the whole palette', async () => {
      const types = await evaluate(client, `[...document.querySelectorAll('.svelte-flow__node [data-step-type]')].map((e) => e.dataset.stepType)`);
      assert.deepEqual(types, ['start', 'end_step']);
      const groups = await evaluate(client, `[...document.querySelectorAll('.wf-palette-heading')].map((e) => e.textContent)`);
      assert.deepEqual(groups, ['Media And Storytelling', 'Sensors and Triggers', 'Flow And Game Logic', 'Device Control/Automation', 'Interactive Puzzles']);
      const palette = await evaluate(client, `[...document.querySelectorAll('.wf-palette-item')].map((e) => e.dataset.stepType)`);
      assert.deepEqual(palette, KINDS);
    });
    ids.start = 'start';
    await screenshot(client, 'e2e-workflow-empty.png');
  });

  test('deletes the end step from its panel', async () => {
    const endId = await evaluate(client, `document.querySelector('.svelte-flow__node [data-step-type=end_step]').closest('.svelte-flow__node').dataset.id`);
    await click(node(endId));
    await waitFor('the end step panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Ending Point'`));
    await click('.wf-panel-footer .wf-danger');
    await waitFor('one step left', () => evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === 1`));
  });

  test('places one step of every kind and moves each onto a grid', async () => {
    // Zoomed out so that fifteen steps fit the window's canvas.
    for (let i = 0; i < 4; i++) await click('.svelte-flow__controls-zoomout');
    await sleep(400);
    // The canvas as it stands while a step is selected: with nothing selected, a narrow window
    // folds the settings panel away and gives the canvas its room.
    const canvas = await evaluate(client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect();
      const p = document.querySelector('.wf-panel'); const folded = !p || getComputedStyle(p).display === 'none';
      return { x: r.left, y: r.top, w: r.width - (folded ? 288 : 0), h: r.height }; })()`);
    // Down the columns, so that the chain of steps mostly runs downwards.
    const rows = 4;
    const cellW = (canvas.w - 40) / 4;
    const cellH = Math.min(100, (canvas.h - 40) / rows);
    const cell = (i) => ({ x: canvas.x + 20 + cellW * Math.floor(i / rows) + cellW / 2, y: canvas.y + 30 + cellH * (i % rows) + 14 });
    await drag(await centreOf(node('start')), cell(0));
    for (const [i, kind] of KINDS.entries()) {
      const before = await evaluate(client, `document.querySelectorAll('.svelte-flow__node').length`);
      await click(`.wf-palette-item[data-step-type=${kind}]`);
      // The new step selected, and the panel showing it.
      const id = await waitFor(`the new ${kind} step in the panel`, () =>
        evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1} &&
          !!document.querySelector('.wf-panel-title')?.textContent && document.querySelector('.svelte-flow__node.selected')?.dataset.id`)
      );
      assert.ok(id.startsWith(`${kind}_`), id);
      ids[kind] = id;
      const at = await centreOf(`${node(id)} .wf-node-head`);
      await drag(at, cell(i + 1));
      const moved = await centreOf(`${node(id)} .wf-node-head`);
      assert.ok(Math.abs(moved.x - cell(i + 1).x) < 4 && Math.abs(moved.y - cell(i + 1).y) < 4, `${kind} moved to its cell: ${JSON.stringify([at, moved, cell(i + 1)])}`);
    }
    const types = await evaluate(client, `[...document.querySelectorAll('.svelte-flow__node [data-step-type]')].map((e) => e.dataset.stepType).sort()`);
    assert.deepEqual(types, ['start', ...KINDS].sort());
    await screenshot(client, 'e2e-workflow-placed.png');
  });

  test('connects the steps', async () => {
    const chain = [
      ['start', 'story_screen'],
      ['story_screen', 'video_playback'],
      ['story_screen', 'audio_playback'],
      ['video_playback', 'join_steps'],
      ['audio_playback', 'join_steps'],
      ['join_steps', 'clue_hint_display'],
      ['clue_hint_display', 'face_tracking_video'],
      ['face_tracking_video', 'rfid_reader'],
      ['rfid_reader', 'touch_sensor'],
      ['touch_sensor', 'switch_sensor'],
      ['switch_sensor', 'camera_object_sensor'],
      ['camera_object_sensor', 'timer'],
      ['timer', 'prop_activation'],
      ['prop_activation', 'tablet_puzzle'],
      ['tablet_puzzle', 'end_step']
    ];
    for (const [from, to] of chain) await connect(ids[from], ids[to]);
    const edgeIds = await evaluate(client, `[...document.querySelectorAll('.svelte-flow__edge')].map((e) => e.dataset.id)`);
    assert.ok(edgeIds.includes(`xy-edge__start-${ids.story_screen}`), edgeIds.join());
    assert.equal(edgeIds.length, chain.length);
  });

  test('draws a repeat loop the back end accepts, and refuses a second repeat from the same step', async () => {
    // From the timer back to the RFID step: a loop over the four sensors and the timer.
    await connect(ids.timer, ids.rfid_reader, repeatHandle(ids.timer));
    await waitUntilHolds('the repeat label', async () =>
      assert.equal(await evaluate(client, `document.querySelector('[data-testid=repeat-label]')?.textContent.trim() ?? null`), '∞')
    );
    await sleep(500);
    assert.equal(await evaluate(client, `document.querySelectorAll('.wf-repeat-label-invalid').length`), 0);

    const before = await edgeCount();
    const from = await centreOf(repeatHandle(ids.timer));
    const to = await centreOf(targetHandle(ids.camera_object_sensor));
    await drag(from, to);
    await waitUntilHolds(`the refusal (${JSON.stringify([from, to])}, ${await edgeCount()} edges, was ${before})`, async () =>
      assert.equal(await evaluate(client, `document.querySelector('[data-testid=workflow-notice]')?.textContent ?? null`), 'A step can only have one repeat.'), { timeout: 20000 });
    assert.equal(await edgeCount(), before);
    await screenshot(client, 'e2e-workflow-connected.png');
  });

  test('marks a repeat whose loop a branch leaves, and clears the mark when that branch is deleted', async () => {
    // A branch from inside the loop to the end step never comes back to the loop's origin.
    await connect(ids.touch_sensor, ids.end_step);
    await waitUntilHolds('the invalid repeat mark', async () =>
      assert.equal(
        await evaluate(client, `document.querySelector('.wf-repeat-label-invalid')?.getAttribute('title') ?? null`),
        'All branches from the repeat target must return to the repeat origin.'
      )
    );
    await screenshot(client, 'e2e-workflow-invalid-repeat.png');
    // Select the branch by clicking its line, then delete it with the keyboard.
    const edgeId = `xy-edge__${ids.touch_sensor}-${ids.end_step}`;
    const mid = await evaluate(
      client,
      `(() => { const g = document.querySelector('.svelte-flow__edge[data-id=${q(edgeId)}]');
        const p = g.querySelector('path.svelte-flow__edge-path'); const m = p.getScreenCTM();
        // A point of the line that no step or other line covers.
        for (let f = 0.1; f < 0.95; f += 0.05) {
          const pt = p.getPointAtLength(p.getTotalLength() * f);
          const x = pt.x * m.a + pt.y * m.c + m.e, y = pt.x * m.b + pt.y * m.d + m.f;
          if (g.contains(document.elementFromPoint(x, y))) return { x, y };
        }
        return null; })()`
    );
    assert.ok(mid, 'an uncovered point of the branch');
    await clickAt(mid);
    await waitFor('the connection panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Connection'`));
    await within(30000, 'Delete key', client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 }));
    await within(30000, 'Delete key', client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 }));
    await waitFor('the branch gone', () => evaluate(client, `!document.querySelector('.svelte-flow__edge[data-id=${q(edgeId)}]')`), { timeout: 20000 });
    await waitFor('the mark cleared', () => evaluate(client, `!document.querySelector('.wf-repeat-label-invalid')`), { timeout: 20000 });
  });

  test('the repeat settings panel sets a number of repetitions', async () => {
    await click('[data-testid=repeat-label]');
    await waitFor('the repeat panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Repeat'`));
    await evaluate(client, `(() => { const s = document.querySelector('.wf-panel select'); s.value = 'number_of_times'; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await waitFor('the count field', () => evaluate(client, `!!document.querySelector('.wf-panel input[type=number]')`));
    await typeInto('.wf-panel input[type=number]', '3');
    const label = await waitFor('the count on the label', () =>
      evaluate(client, `(t => t === '×3' && t)(document.querySelector('[data-testid=repeat-label]')?.textContent.trim())`)
    );
    assert.equal(label, '×3');
  });

  test('edits step data within the limits', async () => {
    await click(`${node(ids.tablet_puzzle)} .wf-node-head`);
    await waitFor('the puzzle panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Code Entry Puzzle'`));
    await typeInto('[data-testid=keypad-code]', 'ab-12cd3456');
    const summary = await waitFor('the code on the card', () =>
      evaluate(client, `(t => t.includes('AB12CD34') && t)(document.querySelector(${q(node(ids.tablet_puzzle))} + ' .wf-node-summary')?.textContent ?? '')`)
    );
    assert.match(summary, /Code AB12CD34/);
    // A copy carries the same settings under a new identifier; then it goes again.
    const count = await evaluate(client, `document.querySelectorAll('.svelte-flow__node').length`);
    await click('.wf-panel-footer .wf-button:not(.wf-danger)');
    const copyId = await waitFor('the copy', () =>
      evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${count + 1} && document.querySelector('.svelte-flow__node.selected')?.dataset.id`)
    );
    assert.notEqual(copyId, ids.tablet_puzzle);
    await waitUntilHolds('the settings on the copy', async () =>
      assert.match(await evaluate(client, `document.querySelector(${q(node(copyId))} + ' .wf-node-summary')?.textContent ?? ''`), /Code AB12CD34/)
    );
    await click('.wf-panel-footer .wf-danger');
    await waitFor('the copy deleted', () => evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${count}`));

    await click(`${node(ids.audio_playback)} .wf-node-head`);
    await waitFor('the audio panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Audio Playback'`));
    await typeInto('.wf-panel input[type=number]', '500');
    await waitUntilHolds('the volume held at its limit', async () =>
      assert.equal(await evaluate(client, `document.querySelector('.wf-panel input[type=number]').value`), '200')
    );
    await waitFor('the volume on the card', () =>
      evaluate(client, `(document.querySelector(${q(node(ids.audio_playback))} + ' .wf-node-summary')?.textContent ?? '').startsWith('200%')`)
    );
    // Devices are chosen from the list of known ones; with none known there is nothing to pick.
    await waitUntilHolds('no device to pick', async () => {
      assert.deepEqual(
        await evaluate(client, `[...(document.querySelector('.wf-panel select[data-device-picker]')?.options ?? [])].map((o) => o.textContent.trim())`),
        ['No device', 'No devices available']
      );
      assert.match(await evaluate(client, `document.querySelector(${q(node(ids.audio_playback))} + ' .wf-node-summary').textContent`), /No device/);
    });
  });

  test('writes story text with the rich-text editor', async () => {
    await click(`${node(ids.story_screen)} .wf-node-head`);
    await waitFor('the story panel', () => evaluate(client, `!!document.querySelector('.wf-panel .ProseMirror')`));
    await click('.wf-panel .ProseMirror');
    await typeKeys('Welcome, agents. ');
    await click('.wf-richtext-toolbar button[aria-label=Bold]');
    await typeKeys('Hurry!');
    await sleep(200);
    await screenshot(client, 'e2e-workflow-story.png');
    // Away and back: the panel is rebuilt from the node's data.
    await click(`${node(ids.timer)} .wf-node-head`);
    await click(`${node(ids.story_screen)} .wf-node-head`);
    const html = await waitFor('the story text again', () =>
      evaluate(client, `(h => h.includes('agents') && h)(document.querySelector('.wf-panel .ProseMirror')?.innerHTML ?? '')`)
    );
    assert.match(html, /Welcome, agents\..*<strong>\s*Hurry!<\/strong>/);
  });

  test('shows the camera rules panel', async () => {
    await click(`${node(ids.camera_object_sensor)} .wf-node-head`);
    await waitFor('the camera panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Camera Object Sensor'`));
    await waitUntilHolds('the warning of a camera step without rules', async () =>
      assert.match(await evaluate(client, `document.querySelector('.wf-panel .wf-warning')?.textContent ?? ''`), /Add at least one object rule\./)
    );
    await click('.wf-panel .wf-rules > .wf-row .wf-button');
    await waitFor('a rule', () => evaluate(client, `document.querySelectorAll('.wf-panel .wf-rule').length === 1`));
    const choose = (label, value) =>
      evaluate(client, `(() => { const s = document.querySelector('.wf-panel .wf-rule select[aria-label=${q(label)}]');
        s.value = ${q(value)}; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await choose('First object', '0');
    await choose('Position', 'left_of');
    await waitFor('the rule still incomplete', () => evaluate(client, `/Rule 1 must select two classes/.test(document.querySelector('.wf-panel .wf-warning')?.textContent ?? '')`));
    await choose('Second object', '56');
    await waitFor('the rule complete', () => evaluate(client, `!document.querySelector('.wf-panel .wf-warning')`));
    await evaluate(client, `document.querySelector('.wf-panel .wf-rule').scrollIntoView({ block: 'center' }); true`);
    await screenshot(client, 'e2e-workflow-camera.png');
  });

  test('drags a step from the palette onto the canvas', async () => {
    const before = await evaluate(client, `document.querySelectorAll('.svelte-flow__node').length`);
    await within(30000, 'intercept drags', client.Input.setInterceptDrags({ enabled: true }));
    const intercepted = new Promise((resolve) => client.Input.dragIntercepted(({ data }) => resolve(data)));
    await evaluate(client, `document.querySelector('.wf-palette-item[data-step-type=timer]').scrollIntoView({ block: 'nearest' }); true`);
    const from = await centreOf('.wf-palette-item[data-step-type=timer]');
    const canvas = await centreOf('.wf-canvas');
    const to = { x: canvas.x - 60, y: canvas.y + canvas.h / 2 - 50 };
    await mouse('mouseMoved', from.x, from.y);
    await mouse('mousePressed', from.x, from.y, 1);
    for (let i = 1; i <= 5; i++) await mouse('mouseMoved', from.x + ((to.x - from.x) * i) / 5, from.y + ((to.y - from.y) * i) / 5, 1);
    const data = await within(30000, 'the intercepted drag', intercepted);
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await within(30000, type, client.Input.dispatchDragEvent({ type, x: to.x, y: to.y, data }));
    }
    await mouse('mouseReleased', to.x, to.y);
    await within(30000, 'intercept drags off', client.Input.setInterceptDrags({ enabled: false }));
    await waitFor('the dropped step', () => evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1}`), { timeout: 20000 });
    const dropped = await centreOf('.svelte-flow__node.selected .wf-node-head');
    assert.ok(Math.abs(dropped.y - to.y) < 40 && Math.abs(dropped.x - to.x) < 80, `dropped near the pointer: ${JSON.stringify([dropped, to])}`);
    // Undo the extra step, so that the graph keeps one step of every kind.
    await within(30000, 'Delete key', client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 }));
    await within(30000, 'Delete key', client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 }));
    await waitFor('the extra step deleted', () => evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${before}`), { timeout: 20000 });
  });

  test('the help window follows the selected step, opened from the step panel', async () => {
    const helpLabel = () => evaluate(client, `document.querySelector('.help-overlay .help-context')?.textContent.trim() ?? null`);
    const helpHeading = () => evaluate(client, `document.querySelector('.help-overlay .help-markdown h1')?.textContent ?? ''`);
    // A step must be clickable where it is, not under the help window.
    // A step under the help window is brought out by dragging the canvas's background.
    const reveal = async (selector) => {
      const plan = await evaluate(client, `(() => {
        const help = document.querySelector('.help-overlay');
        if (!help) return null;
        const h = help.getBoundingClientRect();
        const c = document.querySelector('.wf-canvas').getBoundingClientRect();
        const n = document.querySelector(${q(selector)}).getBoundingClientRect();
        const nx = n.left + n.width / 2, ny = n.top + n.height / 2;
        if (nx > h.right || nx < h.left || ny > h.bottom || ny < h.top) return null;
        const dx = (h.right + c.right) / 2 - nx;
        for (let y = c.top + 20; y < c.bottom - 20; y += 10)
          for (let x = h.right + 10; x < c.right - 10; x += 10)
            if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { from: { x, y }, to: { x: x + dx, y } };
        return false;
      })()`);
      assert.notEqual(plan, false, 'no free background beside the help window');
      if (plan) await drag(plan.from, plan.to);
    };
    const clickStep = async (id) => {
      const selector = `${node(id)} .wf-node-head`;
      await reveal(selector);
      const p = await centreOf(selector);
      const hit = await evaluate(client, `!!document.elementFromPoint(${p.x}, ${p.y})?.closest(${q(node(id))})`);
      if (!hit) await screenshot(client, 'e2e-workflow-help-covered.png');
      assert.ok(hit, `step ${id} is not covered`);
      await clickAt(p);
    };
    await clickStep(ids.timer);
    await waitFor('the timer panel', () => evaluate(client, `document.querySelector('.wf-panel-title')?.textContent === 'Timer'`));
    await waitUntilHolds("the timer's help button", async () => {
      const button = await evaluate(
        client,
        `(() => { const b = document.querySelector('.wf-step-help .help-button'); return b && { name: b.getAttribute('aria-label'),
          compact: b.classList.contains('compact'), step: b.closest('.wf-step-help').dataset.stepType }; })()`
      );
      assert.deepEqual(button, { name: 'Open help', compact: true, step: 'timer' });
    });
    await click('.wf-step-help .help-button');
    await waitFor('the timer help', async () => (await helpLabel()) === 'Timer');
    assert.match(await helpHeading(), /Timers/);
    // The window opens beside the step panel, over the canvas: the operator moves it aside,
    // as far to the left as it goes, to reach the steps under it.
    const title = await centreOf('.help-overlay .help-title');
    await drag(title, { x: 0, y: title.y });
    await clickStep(ids.join_steps);
    await waitFor('the join help', async () => (await helpLabel()) === 'Join Steps');
    assert.match(await helpHeading(), /Join Steps/);
    await clickStep(ids.story_screen);
    await waitFor('the story help', async () => (await helpLabel()) === 'Story Screen');
    assert.match(await helpHeading(), /Story Screens/);
    await sleep(250);
    await screenshot(client, 'e2e-workflow-help-step.png');
    // Nothing selected: the editor's own page.
    const corner = await evaluate(client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.right - 12, y: r.top + 12 }; })()`);
    await clickAt(corner);
    // The story has no device: closing its settings asks first.
    await waitFor('the question', () => evaluate(client, `(() => { const yes = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Yes');
      if (!yes || !/no device selected/.test(document.querySelector('[role=dialog]').textContent)) return false; yes.click(); return true; })()`));
    await waitFor('the editor help', async () => (await helpLabel()) === 'Experience Editor');
    await click('.help-overlay .help-close');
    await waitFor('the help window to close', () => evaluate(client, `!document.querySelector('.help-overlay')`));
  });

  test('the start and join cards read at 4.5:1 in every theme', async () => {
    await click('.svelte-flow__controls-fitview');
    await sleep(400);
    const ratios = `(() => {
      const rgba = (c) => { const p = c.match(/[\\d.]+/g).map(Number); return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]; };
      const over = (t, b) => [0, 1, 2].map((k) => t[k] * t[3] + b[k] * (1 - t[3])).concat(1);
      const lin = (c) => { const s = c / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
      const lum = (c) => 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
      const ratio = (a, b) => { const [h, l] = [lum(a), lum(b)].sort((x, y) => y - x); return (h + 0.05) / (l + 0.05); };
      const canvas = rgba(getComputedStyle(document.querySelector('.wf-canvas')).backgroundColor);
      return Object.fromEntries(['start', 'join'].map((kind) => {
        const card = document.querySelector('.wf-node-' + kind);
        const background = over(rgba(getComputedStyle(card).backgroundColor), canvas);
        const text = over(rgba(getComputedStyle(card.querySelector('.wf-node-label')).color), background);
        return [kind, Math.round(ratio(text, background) * 100) / 100];
      }));
    })()`;
    for (const theme of ['dark-monochrome', 'navy', 'light']) {
      await evaluate(client, `document.documentElement.dataset.theme = ${q(theme)}; true`);
      await sleep(300);
      const measured = await evaluate(client, ratios);
      for (const [kind, ratio] of Object.entries(measured)) assert.ok(ratio >= 4.5, `${theme}: the ${kind} card reads at ${ratio}:1`);
      await screenshot(client, `e2e-workflow-cards-${theme}.png`);
    }
    await evaluate(client, `delete document.documentElement.dataset.theme; true`);
  });

  test('fits the whole graph into view and reports no page errors', async () => {
    await click('.svelte-flow__controls-fitview');
    await sleep(600);
    await screenshot(client, 'e2e-workflow-graph.png');
    assert.equal(await evaluate(client, `document.querySelectorAll('.svelte-flow__node').length`), KINDS.length + 1);
    // The canvas follows the theme's light or dark scheme.
    assert.equal(await evaluate(client, `document.querySelector('.svelte-flow').classList.contains('dark')`), true);
    await evaluate(client, `document.documentElement.dataset.theme = 'light'; true`);
    await waitFor('the light canvas', () => evaluate(client, `document.querySelector('.svelte-flow').classList.contains('light')`), { timeout: 20000 });
    await evaluate(client, `delete document.documentElement.dataset.theme; true`);
    assert.deepEqual(problems, []);
  });
});
