// The rooms page in the real program, signed in against the simulated cloud service: new
// rooms, a rename and a colour in the Configure Room popup, a reorder by dragging a room with
// real pointer events, an expanded room, an experience label typed in place, a deletion with its
// question, a background picture and its size limit, a colour picked with the keyboard, the nine
// experiences a room holds, and a room locked by another console's tablet. Screenshots of each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connectPage, evaluate, freePort, installPageCall, makeHome, openNewExperience, programEnv, removeHome, screenshot, sleep, startXvfb, waitFor, waitUntilHolds, waitReady, within } from './harness.mjs';
import { clickButton, confirmDialog, deviceEnv, filesUnder, launchSignedInBuild, operator, peerEnv, signInOnline, startKeyring, startCloudPeer, startSimDevice, typeInto, waitSignedIn } from './peers.mjs';

const q = (s) => JSON.stringify(s);
const roomIds = (client) =>
  evaluate(client, `[...document.querySelectorAll('[data-page=rooms] .room-card')].map((c) => c.dataset.roomId)`);
const centreOf = (client, selector) =>
  evaluate(
    client,
    `(() => { const el = document.querySelector(${q(selector)}); if (!el) return null;
      const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`
  );

describe('rooms page', () => {
  const s = {};
  const mouse = (type, x, y, buttons = 0) =>
    within(30000, `mouse ${type}`, s.client.Input.dispatchMouseEvent({ type, x, y, button: 'left', buttons, clickCount: type === 'mouseMoved' ? 0 : 1 }));
  const clickAt = async (p) => {
    await mouse('mouseMoved', p.x, p.y);
    await mouse('mousePressed', p.x, p.y, 1);
    await mouse('mouseReleased', p.x, p.y);
    await sleep(120);
  };
  const storedRooms = () => {
    const file = filesUnder(s.home.data).find(([p]) => p.endsWith('rooms.json'))?.[0];
    return file ? JSON.parse(readFileSync(file, 'utf8')).rooms : null;
  };
  const waitStored = async (what, check, timeout = 15000) => {
    await waitFor(what, () => { const r = storedRooms(); return !!r && check(r); }, { timeout, interval: 250 });
    return storedRooms();
  };
  const navigate = async (page) => {
    await within(15000, 'navigate', s.client.Page.navigate({ url: `corvane://localhost/${page}` }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
  };
  const openPopup = async (id) => {
    const button = `[data-room-id=${q(id)}] [data-action=configure]`;
    await evaluate(s.client, `(document.querySelector(${q(button)}).scrollIntoView({ block: 'center' }), true)`);
    await clickAt(await centreOf(s.client, button));
    await waitFor('the popup', () => evaluate(s.client, `document.querySelector('[data-room-popup]')?.dataset.roomPopup === ${q(id)}`));
  };
  const closePopup = async () => {
    await evaluate(s.client, `(() => { document.querySelector('[aria-label="Close room configuration"]')?.click(); return true; })()`);
    await waitFor('the popup closed', () => evaluate(s.client, `!document.querySelector('[data-room-popup]')`));
  };
  const pickerOptions = () =>
    evaluate(s.client, `[...document.querySelectorAll('[data-room-popup] select[data-device-picker] option')].map((o) => [o.textContent.trim(), o.disabled])`);
  // Hands the popup's file field a file, as the file chooser would.
  // Select opens the shell's open dialog, which answers the file the test wrote for it.
  const chooseFile = async (file) => {
    writeFileSync(s.dialogAnswer, `${file}\n`);
    assert.ok(await evaluate(s.client, clickButton('Select', `document.querySelector('[data-room-popup]')`)));
  };
  const dialogText = `[...document.querySelectorAll('[role=dialog]')].map((d) => d.innerText).join('\\n')`;
  const KEY_CODES = { Enter: 13, Escape: 27, PageUp: 33, PageDown: 34, End: 35, Home: 36 };
  const press = async (key) => {
    const event = { key, code: key, windowsVirtualKeyCode: KEY_CODES[key], nativeVirtualKeyCode: KEY_CODES[key] };
    await within(30000, `key ${key}`, s.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', ...event }));
    await within(30000, `key ${key}`, s.client.Input.dispatchKeyEvent({ type: 'keyUp', ...event }));
    await sleep(80);
  };
  const clickInSight = async (selector) => {
    await evaluate(s.client, `(document.querySelector(${q(selector)}).scrollIntoView({ block: 'center' }), true)`);
    await clickAt(await centreOf(s.client, selector));
  };
  const typeText = (text) => within(30000, 'typing', s.client.Input.insertText({ text }));
  const focused = () => evaluate(s.client, `(() => { const a = document.activeElement; return a ? a.tagName + (a.getAttribute('aria-label') ? ':' + a.getAttribute('aria-label') : '') : null; })()`);

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('rooms-page');
    s.dialogAnswer = path.join(s.home.base, 'open-dialog-answer.txt');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount({ ...operator, user_type: 'owner' });
    s.keyring = await startKeyring();
    // A tablet on the network that another console has made a room's display.
    s.tablet = await startSimDevice('5EC0DD15', s.home.base);
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer),
        ...deviceEnv(s.tablet, 'Lobby tablet'),
        CORVANE_TEST_OPEN_DIALOG_ANSWER: s.dialogAnswer
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    // Two experiences for the rooms to offer.
    s.experienceNames = [await openNewExperience(s.client), await openNewExperience(s.client)];
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/rooms' }));
    await waitReady(s.client);
    await waitSignedIn(s.client);
  });

  after(async () => {
    if (process.env.CORVANE_E2E_VERBOSE) console.log(s.run?.output());
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    await s.tablet?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

  test('new rooms are added at the end and stored', async () => {
    await waitFor('the rooms page', () => evaluate(s.client, `!!document.querySelector('[data-page=rooms] [data-action=new-room]')`));
    for (let i = 0; i < 3; i++) {
      assert.ok(await evaluate(s.client, clickButton('+ New Room')));
      await waitFor(`room ${i + 1}`, async () => (await roomIds(s.client)).length === i + 1);
    }
    s.ids = await roomIds(s.client);
    const stored = await waitStored('the three rooms stored in their order', (r) => Object.keys(r).join() === s.ids.join());
    assert.equal(stored[s.ids[0]].name, 'Unnamed Room');
    assert.equal(stored[s.ids[0]].background_color, '#1d1e20');
    const text = await evaluate(s.client, `document.querySelector('[data-page=rooms]').innerText`);
    assert.match(text, /Rooms/);
    assert.match(text, /All Experiences/);
    await screenshot(s.client, 'e2e-rooms-page.png');
  });

  test('the popup renames the room and keeps a colour chosen just before closing', async () => {
    const configure = `[data-room-id=${q(s.ids[0])}] [data-action=configure]`;
    await clickAt(await centreOf(s.client, configure));
    await waitFor('the popup', () => evaluate(s.client, `!!document.querySelector('[data-room-popup]')`));
    for (const name of ['E', 'Es', 'Escape', 'Escape Lab'])
      assert.ok(await evaluate(s.client, typeInto(`#room-name-${s.ids[0]}`, name)));
    await waitStored('the new name', (r) => r[s.ids[0]].name === 'Escape Lab');
    await waitUntilHolds('the device picker and every field of the popup', async () => {
      const options = await evaluate(s.client, `[...document.querySelectorAll('[data-room-popup] select[data-device-picker] option')].map((o) => o.textContent.trim())`);
      assert.deepEqual(options, ['No device', 'No devices available']);
      const popupText = await evaluate(s.client, `document.querySelector('[data-room-popup]').innerText`);
      for (const label of ['Configure Room', 'Room Name', 'Room Display Device', 'Background Image', 'Image Display Mode', 'Background Color', 'Delete Room'])
        assert.ok(popupText.includes(label), label);
    });
    await screenshot(s.client, 'e2e-rooms-configure-popup.png');

    assert.ok(await evaluate(s.client, `(() => { document.querySelector('[data-room-popup] [data-colour=background_color] button').click(); return true; })()`));
    await waitFor('the colour picker', () => evaluate(s.client, `!!document.querySelector('[data-room-popup] [data-colour=background_color] input.hex')`));
    assert.ok(await evaluate(s.client, typeInto('[data-room-popup] [data-colour=background_color] input.hex', '#336699')));
    assert.ok(await evaluate(s.client, `(() => { document.querySelector('[aria-label="Close room configuration"]').click(); return true; })()`));
    await waitStored('the colour saved on close', (r) => r[s.ids[0]].background_color === '#336699');
    assert.equal(await evaluate(s.client, `!!document.querySelector('[data-room-popup]')`), false);
  });

  test('dragging the last room to the top reorders and stores the order', async () => {
    const handle = (id) => `[data-room-id=${q(id)}] .room-name`;
    const from = await centreOf(s.client, handle(s.ids[2]));
    const to = await centreOf(s.client, handle(s.ids[0]));
    await mouse('mouseMoved', from.x, from.y);
    await mouse('mousePressed', from.x, from.y, 1);
    for (let i = 1; i <= 12; i++) {
      await mouse('mouseMoved', from.x, from.y + ((to.y - 10 - from.y) * i) / 12, 1);
      await sleep(25);
    }
    await mouse('mouseReleased', to.x, to.y - 10);
    const expected = [s.ids[2], s.ids[0], s.ids[1]];
    await waitStored('the stored order', (r) => Object.keys(r).join() === expected.join());
    await waitFor('the shown order', async () => (await roomIds(s.client)).join() === expected.join());
    await screenshot(s.client, 'e2e-rooms-reordered.png');
  });

  test('a room expands to its experience list', async () => {
    const expanded = `!!document.querySelector('[data-room-id=${q(s.ids[0])}] .room-experiences')`;
    if (!(await evaluate(s.client, expanded))) await clickAt(await centreOf(s.client, `[data-room-id=${q(s.ids[0])}] .expand`));
    await waitFor('the expanded room', () =>
      evaluate(s.client, `document.querySelector('[data-room-id=${q(s.ids[0])}] .room-experiences')?.innerText.includes('Drag an experience here to add') ?? false`)
    );
    await screenshot(s.client, 'e2e-rooms-expanded.png');
  });

  test('an experience dragged into the expanded room is stored in it', async () => {
    const source = await waitFor('an experience card', () =>
      evaluate(s.client, `document.querySelector('.all-experiences [data-experience-id]')?.dataset.experienceId ?? false`)
    );
    const from = await centreOf(s.client, `.all-experiences [data-experience-id=${q(source)}] .experience-name`);
    const to = await centreOf(s.client, `.room-experiences[data-room-id=${q(s.ids[0])}]`);
    await mouse('mouseMoved', from.x, from.y);
    await mouse('mousePressed', from.x, from.y, 1);
    for (let i = 1; i <= 15; i++) {
      await mouse('mouseMoved', from.x + ((to.x - from.x) * i) / 15, from.y + ((to.y - from.y) * i) / 15, 1);
      await sleep(25);
    }
    await mouse('mouseReleased', to.x, to.y);
    await waitStored('the experience in the room', (r) => r[s.ids[0]].experience_ids.join() === source);
    await waitFor('the card in the room', () =>
      evaluate(s.client, `!!document.querySelector('.room-experiences[data-room-id=${q(s.ids[0])}] [data-experience-id=${q(source)}]')`)
    );
    // With the pointer still, the highlight settles on whatever card the re-created list put under it.
    const under = `document.elementFromPoint(${to.x}, ${to.y})?.closest('.experience-card')?.dataset.hoverKey ?? null`;
    const hovered = `[...document.querySelectorAll('.experience-card.hovered')].map((c) => c.dataset.hoverKey).join()`;
    await waitFor('the highlight under the still pointer', () =>
      evaluate(s.client, `(() => { const u = ${under}; return u !== null && u === (${hovered}); })()`)
    );
    // The card stays in "All Experiences".
    assert.ok(await evaluate(s.client, `!!document.querySelector('.all-experiences [data-experience-id=${q(source)}]')`));
    await screenshot(s.client, 'e2e-rooms-experience-added.png');
  });

  test('a label typed on an experience card is stored; Escape drops one', async () => {
    const card = `.room-experiences[data-room-id=${q(s.ids[0])}] .experience-card`;
    const shown = `${card} .editable-text:not(.editing)`;
    const field = `${card} .editable-text input`;
    const labelText = () => evaluate(s.client, `document.querySelector(${q(shown)})?.textContent.trim() ?? null`);
    assert.equal(await labelText(), '+ Label');
    assert.equal(await evaluate(s.client, `document.querySelector(${q(shown)}).title`), 'Add label');

    await clickAt(await centreOf(s.client, shown));
    await waitFor('the label field', () => evaluate(s.client, `document.activeElement === document.querySelector(${q(field)})`));
    await typeText('Discarded');
    await press('Escape');
    await waitFor('the field gone', () => evaluate(s.client, `!document.querySelector(${q(field)})`));
    assert.equal(await labelText(), '+ Label');

    // Typing past 24 characters stops at 24; Enter commits the trimmed text.
    await clickAt(await centreOf(s.client, shown));
    await waitFor('the label field again', () => evaluate(s.client, `document.activeElement === document.querySelector(${q(field)})`));
    await typeText(' Final round of the night, late');
    assert.equal(await evaluate(s.client, `document.querySelector(${q(field)}).value`), ' Final round of the nigh');
    await screenshot(s.client, 'e2e-rooms-label-editing.png');
    await press('Enter');
    const stored = () =>
      filesUnder(s.home.data)
        .filter(([p]) => p.endsWith('current.json'))
        .map(([p]) => JSON.parse(readFileSync(p, 'utf8')).content?.label ?? null);
    await waitFor('the stored label', () => stored().includes('Final round of the nigh'), { timeout: 15000, interval: 250 });
    await waitUntilHolds('the label shown', async () => {
      assert.equal(await labelText(), 'Final round of the nigh');
      assert.equal(await evaluate(s.client, `document.querySelector(${q(shown)}).title`), 'Edit label: Final round of the nigh');
    });
    assert.equal(await evaluate(s.client, `location.pathname`), '/rooms');
    // Cut off in the card, the label's full text is its tooltip.
    const text = `${shown} .text`;
    const at = await centreOf(s.client, text);
    await mouse('mouseMoved', at.x, at.y);
    await waitFor('the full label as tooltip', () => evaluate(s.client, `document.querySelector(${q(text)}).title === 'Final round of the nigh'`));
    await screenshot(s.client, 'e2e-rooms-label.png');
  });

  test('deleting asks first, then removes the room', async () => {
    await clickAt(await centreOf(s.client, `[data-room-id=${q(s.ids[1])}] [data-action=configure]`));
    await waitFor('the popup', () => evaluate(s.client, `!!document.querySelector('[data-room-popup]')`));
    assert.ok(await evaluate(s.client, `(() => { document.querySelector('[data-action=delete-room]').click(); return true; })()`));
    await confirmDialog(s.client);
    await waitStored('the room deleted', (r) => !(s.ids[1] in r) && Object.keys(r).length === 2);
    await waitFor('two cards', async () => (await roomIds(s.client)).length === 2);
    await screenshot(s.client, 'e2e-rooms-after-delete.png');
  });
  test('a background picture over 13,000,000 Base64 characters is refused, one at the limit is stored and cleared', async () => {
    const id = s.ids[0];
    const big = path.join(s.home.base, 'big.png');
    const exact = path.join(s.home.base, 'exact.png');
    writeFileSync(big, Buffer.alloc(9_750_001, 0x41));
    writeFileSync(exact, Buffer.alloc(9_750_000, 0x42));
    await openPopup(id);

    await chooseFile(big);
    await waitFor('the size message', async () =>
      (await evaluate(s.client, dialogText)).includes(`There was an error selecting a file: File '${big}' must be less than 10MB`)
    );
    await screenshot(s.client, 'e2e-rooms-background-too-large.png');
    assert.ok(await evaluate(s.client, clickButton('OK')));
    assert.equal(storedRooms()[id].background_image_data, null);

    await chooseFile(exact);
    const stored = await waitStored('the picture stored', (r) => r[id].background_image_name === 'exact.png', 60000);
    assert.equal(stored[id].background_image_data.length, 13_000_000);
    await waitFor('the picture name in the popup', () => evaluate(s.client, `document.querySelector('[data-room-popup]').innerText.includes('exact.png')`));
    await screenshot(s.client, 'e2e-rooms-background.png');

    assert.ok(await evaluate(s.client, clickButton('Clear', `document.querySelector('[data-room-popup]')`)));
    await waitStored('the picture cleared', (r) => r[id].background_image_data === null && r[id].background_image_name === null, 60000);
    await closePopup();
  });

  test('a colour picked with the keyboard is stored and shown again on reopening', async () => {
    const id = s.ids[0];
    const colour = `[data-room-popup] [data-colour=experience_color]`;
    await openPopup(id);
    await clickInSight(`${colour} button`);
    const hex = `${colour} input.hex`;
    await waitFor('the picker', () => evaluate(s.client, `!!document.querySelector(${q(hex)})`));
    assert.equal(await evaluate(s.client, `document.querySelector(${q(hex)}).value`), '#1a1a1a');

    // A two-digit colour is refused and changes nothing; a three-digit one is taken.
    await evaluate(s.client, `(document.querySelector(${q(hex)}).select(), true)`);
    await typeText('12');
    await press('Enter');
    await waitFor('the hex message', () => evaluate(s.client, `document.querySelector('${colour} .message')?.textContent === 'Use a 3- or 6-digit hex color.'`));
    await evaluate(s.client, `(document.querySelector('${colour} .message').scrollIntoView({ block: 'center' }), true)`);
    await screenshot(s.client, 'e2e-rooms-colour-hex-refused.png');
    await evaluate(s.client, `(document.querySelector(${q(hex)}).select(), true)`);
    await typeText('#3A6');
    await waitFor('the message gone', () => evaluate(s.client, `!document.querySelector('${colour} .message')`));
    await waitStored('the hex colour', (r) => r[id].experience_color === '#33aa66');

    // Full brightness, then full saturation, from the keyboard on the area.
    await evaluate(s.client, `(document.querySelector('${colour} [role=slider]').focus(), true)`);
    assert.match(await focused(), /saturation and brightness/);
    await press('PageUp');
    await press('End');
    assert.equal(await evaluate(s.client, `document.querySelector(${q(hex)}).value`), '#00ff6d');
    await evaluate(s.client, `(document.querySelector('${colour}').scrollIntoView({ block: 'center' }), true)`);
    await screenshot(s.client, 'e2e-rooms-colour-picker.png');
    await waitStored('the picked colour', (r) => r[id].experience_color === '#00ff6d');
    await closePopup();

    await openPopup(id);
    await waitUntilHolds('the stored colour on the reopened popup', async () =>
      assert.equal(await evaluate(s.client, `document.querySelector('${colour} button')?.getAttribute('aria-label')`), 'Experience Card Color: #00ff6d')
    );
    await clickInSight(`${colour} button`);
    await waitFor('the picker again', () => evaluate(s.client, `document.querySelector(${q(hex)})?.value === '#00ff6d'`));
    await closePopup();
  });

  test('a room holds nine experiences and refuses a tenth', async () => {
    const id = s.ids[2];
    const location = Buffer.from(operator.location_id).toString('base64url');
    const dir = path.join(s.home.data, 'Corvane Controller', 'locations', location, 'experiences');
    const first = readdirSync(dir, { withFileTypes: true }).find((e) => e.isDirectory());
    const content = JSON.parse(readFileSync(path.join(dir, first.name, 'current.json'), 'utf8')).content;
    await installPageCall(s.client);
    for (let i = 1; i <= 8; i++) {
      const args = { experienceId: randomUUID(), content: { ...content, name: `Extra ${i}` } };
      const answer = await evaluate(s.client, `window.__pageCall('create_experience', ${q(args)})`);
      assert.notEqual(answer.kind, 'error', answer.body);
    }
    await navigate('rooms');
    const all = await waitFor('ten experiences', async () => {
      const ids = await evaluate(s.client, `[...document.querySelectorAll('.all-experiences [data-experience-id]')].map((e) => e.dataset.experienceId)`);
      return ids.length === 10 && ids;
    });
    // The tenth is the top card, in sight beside the room's list.
    const [tenth, ...nine] = all;
    await installPageCall(s.client);
    const answer = await evaluate(s.client, `window.__pageCall('update_room', ${q({ uuid: id, room: { ...storedRooms()[id], experience_ids: nine } })})`);
    assert.notEqual(answer.kind, 'error', answer.body);
    await navigate('rooms');

    const list = `.room-experiences[data-room-id=${q(id)}]`;
    await waitFor('the room card', () => evaluate(s.client, `!!document.querySelector('[data-room-id=${q(id)}] .expand')`));
    if (!(await evaluate(s.client, `!!document.querySelector(${q(list)})`))) await clickAt(await centreOf(s.client, `[data-room-id=${q(id)}] .expand`));
    const cards = () => evaluate(s.client, `document.querySelectorAll(${q(list + ' [data-experience-id]')}).length`);
    await waitFor('nine cards in the room', async () => (await cards()) === 9);

    const from = await centreOf(s.client, `.all-experiences [data-experience-id=${q(tenth)}] .experience-name`);
    const to = await centreOf(s.client, `${list} [data-experience-id]`);
    await mouse('mouseMoved', from.x, from.y);
    await mouse('mousePressed', from.x, from.y, 1);
    for (let i = 1; i <= 15; i++) {
      await mouse('mouseMoved', from.x + ((to.x - from.x) * i) / 15, from.y + ((to.y - from.y) * i) / 15, 1);
      await sleep(25);
    }
    // The card is really being dragged over the full room.
    assert.ok(await evaluate(s.client, `!!document.querySelector('.sortable-fallback')`));
    await mouse('mouseReleased', to.x, to.y);
    await sleep(1000);
    assert.equal(await cards(), 9);
    assert.deepEqual(storedRooms()[id].experience_ids, nine);
    await screenshot(s.client, 'e2e-rooms-nine-experiences.png');
  });

  test("a room shown by another console's tablet is locked, and other rooms' pickers list that tablet as in use", async () => {
    const locked = s.ids[0];
    await s.tablet.setUsage({ room_display_owner: 'Controller-elsewhere', room_display_room_id: locked });
    await navigate('devices');
    const card = `[data-page=devices] .device-card[data-device-id="${s.tablet.deviceId}"]`;
    await waitFor('Connect on the tablet', () => evaluate(s.client, clickButton('Connect', `document.querySelector(${q(card)})`)), { timeout: 20000 });
    await confirmDialog(s.client);
    await waitFor('the tablet link', async () => (await s.tablet.connections()) > 0, { timeout: 20000 });
    await navigate('rooms');
    // The full room folded away, so that the locked one is in sight.
    const full = `[data-room-id=${q(s.ids[2])}]`;
    await waitFor('the room cards', () => evaluate(s.client, `!!document.querySelector(${q(full + ' .expand')})`));
    if (await evaluate(s.client, `!!document.querySelector(${q(full + ' .room-experiences')})`)) await clickAt(await centreOf(s.client, `${full} .expand`));
    await waitFor('the lock badge', () =>
      evaluate(s.client, `document.querySelector('[data-room-id=${q(locked)}] .badge.lock')?.textContent.trim() === 'Locked by Controller-elsewhere'`), { timeout: 20000 }
    );
    assert.ok(await evaluate(s.client, `document.querySelector('[data-room-id=${q(locked)}]').classList.contains('locked')`));
    await screenshot(s.client, 'e2e-rooms-locked.png');

    await openPopup(locked);
    await waitUntilHolds('the locked popup', async () => {
      const popup = await evaluate(s.client, `document.querySelector('[data-room-popup]').innerText`);
      assert.ok(popup.includes('Controller: Controller-elsewhere'), popup);
      assert.ok(popup.includes('Locked by Controller-elsewhere. Only the owning controller can modify this room display assignment.'), popup);
      const disabled = await evaluate(s.client, `[...document.querySelectorAll('[data-room-popup] input:not([type=file]), [data-room-popup] select, [data-room-popup] .row button')].every((e) => e.disabled)`);
      assert.ok(disabled, 'every field disabled');
    });
    await screenshot(s.client, 'e2e-rooms-locked-popup.png');
    await closePopup();

    await openPopup(s.ids[2]);
    await waitUntilHolds('the tablet in use in the picker', async () =>
      assert.deepEqual(await pickerOptions(), [['No device', false], ['Lobby tablet (in use)', true]])
    );
    await closePopup();
    assert.deepEqual((await s.tablet.calls()).filter((c) => /room_display/.test(c.method)), []);
  });
});
