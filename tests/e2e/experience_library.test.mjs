// The experience library in the real program against the simulated cloud: a version changed by
// another console is reviewed and taken, an experience that exists only in the cloud is listed,
// downloaded and opened, and another console's story text with markup in it is compared as text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { canvasDriver } from './canvas.mjs';
import { evaluate, installPageCall, openNewExperience, screenshot, waitFor, waitUntilHolds, within } from './harness.mjs';
import { operator, signInOnline, startPeerWindow, stopPeerWindow, storedAsHere, waitSignedIn } from './peers.mjs';

const prefix = `/locations/${operator.location_id}/experiences`;
const nodeCount = `document.querySelectorAll('.svelte-flow__node').length`;
const text = (selector) => `document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`;
const click = (selector) => `(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el || el.disabled) return false; el.click(); return true; })()`;

describe('experience library', () => {
  const s = {};

  before(async () => {
    await startPeerWindow(s, 'experience-library');
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(() => stopPeerWindow(s));

  const uploadOf = async (id) =>
    (await s.peer.requests()).find((r) => r.method === 'POST' && r.path === `${prefix}/${id}/revisions`);

  test('a version changed by another console is reviewed and the cloud version taken', async () => {
    await openNewExperience(s.client);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row', () => evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`));
    s.id = await evaluate(s.client, `document.querySelector('[data-testid=experience-row]').dataset.experienceId`);
    await waitFor('the first upload', async () => !!(await uploadOf(s.id)), { timeout: 30000 });
    s.body = JSON.parse((await uploadOf(s.id)).body);

    // Another console makes the same content current again, as its own revision.
    const theirs = {
      ...s.body,
      revision_id: randomUUID(),
      parent_revision_id: s.body.revision_id,
      source_device_id: 'Controller-otherconsole',
      editor_user_id: 'user-grace',
      editor_name: 'Grace Hopper',
      kind: 'automatic'
    };
    await s.peer.putExperienceRevision(operator.location_id, theirs);

    // A local step added and saved by leaving the editor: the two versions now differ.
    await evaluate(s.client, click(`[data-testid=experience-row][data-experience-id="${s.id}"] [data-testid=experience-row-open]`));
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && ${nodeCount} === 2`));
    await canvasDriver(s.client).place('timer');
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row again', () => evaluate(s.client, `!!document.querySelector('[data-testid=experience-row-open]')`));
    await waitFor('Refresh', () => evaluate(s.client, click('[data-testid=experiences-refresh]')));
    await waitFor('the refreshed catalog', () =>
      evaluate(s.client, `!document.querySelector('[data-testid=experiences-refresh]')?.disabled`)
    );
    await evaluate(s.client, click(`[data-testid=experience-row][data-experience-id="${s.id}"] [data-testid=experience-row-open]`));
    await waitFor('the edited editor', () => evaluate(s.client, `location.pathname === '/workflow' && ${nodeCount} === 3`));
    await waitFor('Review versions enabled', () => evaluate(s.client, `!!document.querySelector('[data-testid=review-versions]:not([disabled])')`), {
      timeout: 30000
    }).catch(async (e) => {
      const why = await evaluate(s.client, `JSON.stringify([document.querySelector('[data-testid=review-versions]')?.title, document.querySelector('[data-testid=experience-save-status]')?.textContent])`);
      await screenshot(s.client, 'e2e-experience-library-debug.png');
      throw new Error(e.message + ' ' + why);
    });
    await evaluate(s.client, click('[data-testid=review-versions]'));
    await waitFor('the review dialog', () => evaluate(s.client, `!!document.querySelector('[data-testid=version-review]')`));
    await waitUntilHolds('both sides of the review, the focus in it', async () => {
      const sides = await evaluate(
        s.client,
        `[...document.querySelectorAll('[data-testid=version-review] section')].map((el) => el.textContent.replace(/\\s+/g, ' ').trim())`
      );
      assert.equal(sides.length, 2);
      assert.match(sides[0], /On this controller.*3 steps · 2 connections|On this controller.*3 steps/);
      assert.match(sides[1], /Current in cloud.*Grace Hopper.*2 steps/);
      assert.equal(
        await evaluate(s.client, `document.activeElement?.closest('[role=dialog]') !== null`),
        true,
        'focus moves into the dialog'
      );
    });
    await screenshot(s.client, 'e2e-experience-library-review.png');

    await evaluate(s.client, click('[data-testid=review-use-cloud]'));
    await waitFor('the dialog closed', () => evaluate(s.client, `!document.querySelector('[data-testid=version-review]')`), { timeout: 30000 });
    await waitFor('the cloud content in the editor', () => evaluate(s.client, `${nodeCount} === 2`));
    const head = await s.peer.experienceHead(operator.location_id, s.id);
    assert.equal(head.current_revision_id, theirs.revision_id);
    await screenshot(s.client, 'e2e-experience-library-used-cloud.png');

    // The history lists both consoles' versions; the replaced local work is preserved.
    await evaluate(s.client, click('[data-testid=history-toggle]'));
    await waitFor('the version history', () => evaluate(s.client, `document.querySelectorAll('[data-testid=history-group]').length >= 2`), {
      timeout: 20000
    });
    await waitFor(
      'the preserved work',
      async () => {
        if (await evaluate(s.client, `document.querySelectorAll('[data-testid=preserved-group]').length >= 1`)) return true;
        // Not uploaded yet when the history was read: read it again.
        await evaluate(s.client, click('[data-testid=history-toggle]'));
        await evaluate(s.client, click('[data-testid=history-toggle]'));
        return false;
      },
      { timeout: 45000, interval: 1500 }
    );
    await evaluate(s.client, click('[data-testid=preserved-group] button'));
    await waitFor('a preserved version', () => evaluate(s.client, `document.querySelectorAll('[data-testid=preserved-revision]').length >= 1`));
    await waitUntilHolds('the preserved work and where it started', async () => {
      assert.match(
        (await evaluate(s.client, text('[data-testid=preserved-started-from]'))) ?? '',
        /^Based on cloud version from /,
        'the preserved work names the cloud version it started from'
      );
      assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=history-toggle]').getAttribute('aria-pressed')`), 'true');
    });
    await evaluate(s.client, `document.querySelector('[data-testid=preserved-started-from]').scrollIntoView({ block: 'center' }); true`);
    await screenshot(s.client, 'e2e-experience-library-history.png');

    // The first version's changes, then restored as a new current version.
    await evaluate(s.client, `[...document.querySelectorAll('[data-testid=history-group] [data-testid=history-revision]')].pop().click(); true`);
    await waitFor('the changes dialog', () => evaluate(s.client, `!!document.querySelector('[data-testid=revision-changes]')`), { timeout: 20000 });
    await waitFor('the comparison', () => evaluate(s.client, `document.querySelectorAll('[data-testid=change-card]').length >= 1`));
    await waitUntilHolds('the restore button', async () =>
      assert.equal(await evaluate(s.client, text('[data-testid=revision-restore]')), 'Restore this version')
    );
    await new Promise((r) => setTimeout(r, 300)); // the dialog's fade-in
    await screenshot(s.client, 'e2e-experience-library-changes.png');
    // Closing gives the focus back to the revision's row; the same row opens it again.
    const chosen = await evaluate(s.client, `[...document.querySelectorAll('[data-testid=history-group] [data-testid=history-revision]')].pop().dataset.revisionId`);
    await evaluate(s.client, `[...document.querySelectorAll('[data-testid=revision-changes] ~ * button, [role=dialog] button')].find((b) => b.textContent.trim() === 'Close').click(); true`);
    await waitFor('the changes dialog closed', () => evaluate(s.client, `!document.querySelector('[data-testid=revision-changes]')`));
    await waitFor('focus on the revision row', () =>
      evaluate(s.client, `document.activeElement?.dataset?.revisionId === ${JSON.stringify(chosen)}`)
    );
    await evaluate(s.client, `document.activeElement.click(); true`);
    await waitFor('the changes dialog again', () => evaluate(s.client, `document.querySelectorAll('[data-testid=change-card]').length >= 1`), { timeout: 20000 });
    const headBefore = (await s.peer.experienceHead(operator.location_id, s.id)).current_revision_id;
    await evaluate(s.client, click('[data-testid=revision-restore]'));
    await waitFor('the restore', () => evaluate(s.client, `!document.querySelector('[data-testid=revision-changes]')`), { timeout: 30000 });
    const restored = await s.peer.experienceHead(operator.location_id, s.id);
    assert.notEqual(restored.current_revision_id, headBefore);
  });

  test('the text comparison worker runs in the window', async () => {
    const built = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/build/_app/immutable/workers');
    const file = readdirSync(built).find((f) => f.startsWith('text_diff.worker'));
    assert.ok(file, 'the worker is part of the build');
    const answer = await evaluate(
      s.client,
      `new Promise((resolve, reject) => {
        const w = new Worker('/_app/immutable/workers/${file}', { type: 'module' });
        w.onmessage = (e) => { w.terminate(); resolve(e.data); };
        w.onerror = (e) => reject(new Error('worker failed: ' + e.message));
        w.postMessage({ requestId: 3, before: '<p>The red door</p>', after: '<p>The blue door<img src=x onerror="document.title=1"></p>', richText: true });
      })`
    );
    assert.equal(answer.requestId, 3);
    assert.equal(answer.after, 'The blue door');
    assert.deepEqual(
      answer.rows.map((r) => r.kind),
      ['removed', 'added']
    );
    assert.notEqual(await evaluate(s.client, 'document.title'), '1');
  });

  test('an experience only in the cloud is listed, downloaded and opened', async () => {
    const cloudId = randomUUID();
    const revisionId = randomUUID();
    await s.peer.putExperienceRevision(operator.location_id, {
      ...s.body,
      experience_id: cloudId,
      revision_id: revisionId,
      lineage_id: randomUUID(),
      parent_revision_id: null,
      source_device_id: 'Controller-otherconsole',
      editor_user_id: 'user-grace',
      editor_name: 'Grace Hopper'
    });
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('Refresh', () => evaluate(s.client, click('[data-testid=experiences-refresh]')));
    const row = `[data-testid=experience-row][data-experience-id="${cloudId}"]`;
    await waitFor('the cloud-only row', () => evaluate(s.client, `document.querySelector('${row}')?.dataset.local === 'false'`), {
      timeout: 30000
    });
    await waitUntilHolds('the badge and the button of the cloud-only row', async () => {
      const badge = await evaluate(s.client, text(`${row} [data-testid=experience-cloud-badge]`));
      assert.ok(badge, 'a cloud-only row carries a cloud badge');
      const button = await evaluate(s.client, `document.querySelector('${row} [data-testid=experience-row-open]').getAttribute('aria-label')`);
      assert.equal(button, 'Download and edit cloud experience');
    });
    await screenshot(s.client, 'e2e-experience-library-cloud-only.png');

    await evaluate(s.client, click(`${row} [data-testid=experience-row-open]`));
    await waitFor('the downloaded experience in the editor', () => evaluate(s.client, `location.pathname === '/workflow' && ${nodeCount} === 2`), {
      timeout: 30000
    });
    const opens = (await s.peer.requests()).filter((r) => r.method === 'GET' && r.path === `${prefix}/${cloudId}`);
    assert.equal(opens.length, 1);
    await screenshot(s.client, 'e2e-experience-library-opened.png');
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row now local', () => evaluate(s.client, `document.querySelector('${row}')?.dataset.local === 'true'`));
  });

  test('another console\'s story text is compared as text, with its parent and with the current version', async () => {
    await installPageCall(s.client);
    const story = (door) =>
      `<p>The ${door} door opens.</p><img src="x" onerror="window.__hostile = true"><script>window.__hostile = true</script>`;
    const content = (door) => ({
      ...s.body.content,
      name: 'Letter from afar',
      nodes: [
        ...s.body.content.nodes,
        { id: 'story-1', type: 'story_screen', position: { x: 0, y: 110 }, data: { node_name: 'Welcome', story_html: story(door) } }
      ]
    });
    // Each version as this console stores and hashes it, on an experience archived at once.
    const stored = (door) => storedAsHere(s.client, content(door));
    const red = await stored('red');
    const blue = await stored('blue');
    const id = randomUUID();
    const lineage = randomUUID();
    const [first, second, aside] = [randomUUID(), randomUUID(), randomUUID()];
    const revision = (version, revisionId, parent, kind) => ({
      ...s.body,
      experience_id: id,
      revision_id: revisionId,
      lineage_id: lineage,
      parent_revision_id: parent,
      source_device_id: 'Controller-otherconsole',
      editor_user_id: 'user-grace',
      editor_name: 'Grace Hopper',
      kind,
      content: version.content,
      content_hash: version.hash
    });
    await s.peer.putExperienceRevision(operator.location_id, revision(red, first, null, 'import'));
    await s.peer.putExperienceRevision(operator.location_id, revision(blue, second, first, 'automatic'));
    // Work the other console kept on top of the first version: preserved, not current.
    await s.peer.putExperienceRevision(operator.location_id, revision(red, aside, first, 'automatic'));
    for (const { scratch } of [red, blue]) {
      await waitFor('the scratch copy archived in the cloud', async () => (await s.peer.experienceHead(operator.location_id, scratch))?.archived === true, {
        timeout: 30000,
        interval: 500
      });
    }

    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('Refresh', () => evaluate(s.client, click('[data-testid=experiences-refresh]')));
    const row = `[data-testid=experience-row][data-experience-id="${id}"]`;
    await waitFor('the cloud row', () => evaluate(s.client, `!!document.querySelector('${row}')`), { timeout: 30000 });
    assert.equal(
      await evaluate(s.client, `[...document.querySelectorAll('[data-testid=experience-row]')].filter((r) => r.textContent.includes('Letter from afar')).length`),
      1,
      'the archived copies are not listed'
    );
    await evaluate(s.client, click(`${row} [data-testid=experience-row-open]`));
    await waitFor('the editor', () => evaluate(s.client, `location.pathname === '/workflow' && ${nodeCount} === 3`), { timeout: 30000 });

    const dialog = '[data-testid=revision-changes]';
    const openTextDiff = async (before, after) => {
      await waitFor('the story text change', () => evaluate(s.client, `!!document.querySelector('${dialog} [data-testid=text-diff] summary')`), {
        timeout: 20000
      });
      await evaluate(s.client, `document.querySelector('${dialog} [data-testid=text-diff] summary').click(); true`);
      await waitFor('the compared rows', () => evaluate(s.client, `!!document.querySelector('${dialog} [data-testid=text-diff] [data-kind=added]')`));
      await waitUntilHolds('the removed and the added text', async () => {
        const rows = await evaluate(
          s.client,
          `[...document.querySelectorAll('${dialog} [data-testid=text-diff] [data-kind]')].map((r) => r.dataset.kind + ':' + r.textContent.replace(/\\s+/g, ' ').trim())`
        );
        assert.ok(rows.some((r) => r.startsWith('removed:') && r.includes(before)), rows.join(' | '));
        assert.ok(rows.some((r) => r.startsWith('added:') && r.includes(after)), rows.join(' | '));
      });
      assert.equal(await evaluate(s.client, `document.querySelectorAll('${dialog} img, ${dialog} script').length`), 0, 'no markup of the story is made');
      assert.equal(await evaluate(s.client, `window.__hostile === undefined`), true, 'nothing of the story ran');
    };
    const closeDialog = async () => {
      await evaluate(s.client, `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Close').click(); true`);
      await waitFor('the changes dialog closed', () => evaluate(s.client, `!document.querySelector('${dialog}')`));
    };

    // The newest version against its parent.
    await evaluate(s.client, click('[data-testid=history-toggle]'));
    await waitFor('the newest version', () => evaluate(s.client, click(`[data-testid=history-revision][data-revision-id="${second}"]`)), { timeout: 20000 });
    await waitFor('the changes against the parent', () => evaluate(s.client, `document.querySelector('${dialog}')?.dataset.mode === 'parent'`), {
      timeout: 20000
    });
    await openTextDiff('red', 'blue');
    await new Promise((r) => setTimeout(r, 300)); // the dialog's fade-in
    await screenshot(s.client, 'e2e-experience-library-story-parent.png');
    await closeDialog();

    // The preserved work against the current version.
    await waitFor('the preserved work', () => evaluate(s.client, click('[data-testid=preserved-group] button')), { timeout: 20000 });
    await waitFor('the preserved version', () => evaluate(s.client, click(`[data-testid=preserved-revision][data-revision-id="${aside}"]`)), {
      timeout: 20000
    });
    await waitFor('the changes against the current version', () => evaluate(s.client, `document.querySelector('${dialog}')?.dataset.mode === 'current'`), {
      timeout: 20000
    });
    await waitUntilHolds('the comparison with the current version', async () => {
      assert.match((await evaluate(s.client, text(dialog))) ?? '', /Compared with the current cloud version\./);
      assert.equal(await evaluate(s.client, text('[data-testid=revision-restore]')), 'Make this current');
    });
    await openTextDiff('blue', 'red'); // what making it current would change
    await new Promise((r) => setTimeout(r, 300));
    await screenshot(s.client, 'e2e-experience-library-story-current.png');
    await closeDialog();
    await evaluate(s.client, click('[data-testid=history-toggle]'));

    // A newer version in the cloud of an experience unchanged here.
    await s.peer.putExperienceRevision(operator.location_id, revision(red, randomUUID(), second, 'automatic'));
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('Refresh', () => evaluate(s.client, click('[data-testid=experiences-refresh]')));
    await waitFor(
      'the update badge',
      () => evaluate(s.client, `document.querySelector('${row} [data-testid=experience-cloud-badge]')?.textContent.trim() === 'Cloud update available'`),
      { timeout: 30000 }
    );
    await screenshot(s.client, 'e2e-experience-library-update-available.png');
  });
});
