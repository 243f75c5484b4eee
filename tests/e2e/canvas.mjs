// Pointer and keyboard input on the page the way an operator gives it, for the editor's canvas.
import { evaluate, sleep, waitFor, within } from './harness.mjs';

const q = (s) => JSON.stringify(s);

export function canvasDriver(client) {
  const centreOf = (selector) =>
    evaluate(
      client,
      `(() => { const el = document.querySelector(${q(selector)}); if (!el) return null;
        const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height }; })()`
    );
  const mouse = (type, x, y, buttons = 0) =>
    within(30000, `mouse ${type}`, client.Input.dispatchMouseEvent({ type, x, y, button: 'left', buttons, clickCount: type === 'mouseMoved' ? 0 : 1 }));
  async function clickAt(p) {
    await mouse('mouseMoved', p.x, p.y);
    await mouse('mousePressed', p.x, p.y, 1);
    await mouse('mouseReleased', p.x, p.y);
    await sleep(80);
  }
  async function click(selector) {
    await evaluate(client, `document.querySelector(${q(selector)})?.scrollIntoView({ block: 'nearest' }); true`);
    const p = await waitFor(`element ${selector}`, () => centreOf(selector), { timeout: 20000 });
    await clickAt(p);
  }
  async function drag(from, to, steps = 10) {
    await mouse('mouseMoved', from.x, from.y);
    await mouse('mousePressed', from.x, from.y, 1);
    // The canvas starts a drag once the pointer has moved; that first bit of travel is not followed.
    await mouse('mouseMoved', from.x + 1, from.y + 1, 1);
    await sleep(15);
    for (let i = 1; i <= steps; i++) {
      await mouse('mouseMoved', from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps, 1);
      await sleep(15);
    }
    await mouse('mouseReleased', to.x, to.y);
    await sleep(150);
  }
  const node = (id) => `.svelte-flow__node[data-id=${q(id)}]`;
  const sourceHandle = (id) => `.svelte-flow__handle.source[data-nodeid=${q(id)}]:not([data-handleid=repeat])`;
  const targetHandle = (id) => `.svelte-flow__handle.target[data-nodeid=${q(id)}]`;
  const repeatHandle = (id) => `.svelte-flow__handle[data-nodeid=${q(id)}][data-handleid=repeat]`;
  const edgeCount = () => evaluate(client, `document.querySelectorAll('.svelte-flow__edge').length`);
  async function connect(from, to, fromSelector = sourceHandle(from)) {
    const before = await edgeCount();
    const a = await centreOf(fromSelector);
    const b = await centreOf(targetHandle(to));
    if (!a || !b) throw new Error(`no handles of ${from} and ${to}`);
    await drag(a, b);
    await waitFor(`a connection ${from} -> ${to}`, async () => (await edgeCount()) === before + 1, { timeout: 20000 });
  }
  // Key by key, as a keyboard types.
  async function typeKeys(text) {
    for (const ch of text) {
      await within(30000, 'key', client.Input.dispatchKeyEvent({ type: 'keyDown', text: ch, unmodifiedText: ch, key: ch }));
      await within(30000, 'key', client.Input.dispatchKeyEvent({ type: 'keyUp', key: ch }));
    }
    await sleep(50);
  }
  // Types into the focused field as a user would, then leaves it so that it commits.
  async function typeInto(selector, text) {
    await click(selector);
    await evaluate(client, `(() => { const el = document.querySelector(${q(selector)}); el.select?.(); return true; })()`);
    await client.Input.insertText({ text });
    await evaluate(client, `(() => { document.querySelector(${q(selector)}).blur(); return true; })()`);
    await sleep(100);
  }
  // Chooses the option shown as `label` in a select, as the operator picks it from the list.
  async function choose(selector, label) {
    const done = await waitFor(`the choice "${label}" in ${selector}`, () =>
      evaluate(
        client,
        `(() => { const el = document.querySelector(${q(selector)}); if (!el) return false;
          const o = [...el.options].find((x) => x.textContent.trim() === ${q(label)} && !x.disabled); if (!o) return false;
          el.focus(); el.value = o.value; el.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`
      ),
      { timeout: 20000 }
    );
    await sleep(50);
    return done;
  }
  // The options of a select as the operator reads them.
  const options = (selector) =>
    evaluate(client, `[...(document.querySelector(${q(selector)})?.options ?? [])].map((o) => o.textContent.trim())`);
  // Places a step of this kind from the palette; resolves with its id.
  async function place(kind) {
    const before = await evaluate(client, `document.querySelectorAll('.svelte-flow__node').length`);
    await click(`.wf-palette-item[data-step-type=${kind}]`);
    return waitFor(`the new ${kind} step`, () =>
      evaluate(client, `document.querySelectorAll('.svelte-flow__node').length === ${before + 1} &&
        document.querySelector('.svelte-flow__node.selected')?.dataset.id`)
    );
  }
  // Drags the steps `ids` by their heads into one column near the canvas's left edge, in order.
  async function column(ids, gap = 110) {
    const canvas = await evaluate(client, `(() => { const r = document.querySelector('.wf-canvas').getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
    for (const [i, id] of ids.entries()) await drag(await centreOf(`${node(id)} .wf-node-head`), { x: canvas.x + 160, y: canvas.y + 60 + i * gap });
  }
  return { centreOf, mouse, clickAt, click, drag, column, node, sourceHandle, targetHandle, repeatHandle, edgeCount, connect, typeKeys, typeInto, place, choose, options };
}
