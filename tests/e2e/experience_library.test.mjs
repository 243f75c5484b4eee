// The experience library in the real program against the simulated cloud: a version changed by
// another console is reviewed and taken, and an experience that exists only in the cloud is
// listed, downloaded and opened.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { canvasDriver } from './canvas.mjs';
import { connectPage, evaluate, freePort, makeHome, openNewExperience, programEnv, removeHome, screenshot, startXvfb, waitFor, waitReady, within } from './harness.mjs';
import { launchSignedInBuild, operator, peerEnv, signInOnline, startCloudPeer, startKeyring, waitSignedIn } from './peers.mjs';

const prefix = `/locations/${operator.location_id}/experiences`;
const nodeCount = `document.querySelectorAll('.svelte-flow__node').length`;
const text = (selector) => `document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`;
const click = (selector) => `(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el || el.disabled) return false; el.click(); return true; })()`;

describe('experience library', () => {
  const s = {};

  before(async () => {
    s.xvfb = await startXvfb();
    s.home = makeHome('experience-library');
    s.peer = await startCloudPeer(s.home.base);
    await s.peer.addAccount(operator);
    s.keyring = await startKeyring();
    const port = await freePort();
    s.run = launchSignedInBuild(
      programEnv(s.xvfb.display, s.home, {
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        DBUS_SESSION_BUS_ADDRESS: s.keyring.address,
        ...peerEnv(s.peer)
      })
    );
    s.client = await connectPage(port);
    await waitReady(s.client);
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
  });

  after(async () => {
    await Promise.race([s.client?.close().catch(() => {}), new Promise((r) => setTimeout(r, 1000))]);
    if (s.run && s.run.proc.exitCode === null) s.run.proc.kill('SIGKILL');
    await s.peer?.stop();
    s.keyring?.stop();
    s.xvfb?.stop();
    if (s.home) removeHome(s.home);
  });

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
    assert.match(
      (await evaluate(s.client, text('[data-testid=preserved-started-from]'))) ?? '',
      /^Based on cloud version from /,
      'the preserved work names the cloud version it started from'
    );
    assert.equal(await evaluate(s.client, `document.querySelector('[data-testid=history-toggle]').getAttribute('aria-pressed')`), 'true');
    await evaluate(s.client, `document.querySelector('[data-testid=preserved-started-from]').scrollIntoView({ block: 'center' }); true`);
    await screenshot(s.client, 'e2e-experience-library-history.png');

    // The first version's changes, then restored as a new current version.
    await evaluate(s.client, `[...document.querySelectorAll('[data-testid=history-group] [data-testid=history-revision]')].pop().click(); true`);
    await waitFor('the changes dialog', () => evaluate(s.client, `!!document.querySelector('[data-testid=revision-changes]')`), { timeout: 20000 });
    await waitFor('the comparison', () => evaluate(s.client, `document.querySelectorAll('[data-testid=change-card]').length >= 1`));
    assert.equal(await evaluate(s.client, text('[data-testid=revision-restore]')), 'Restore this version');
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
    const badge = await evaluate(s.client, text(`${row} [data-testid=experience-cloud-badge]`));
    assert.ok(badge, 'a cloud-only row carries a cloud badge');
    const button = await evaluate(s.client, `document.querySelector('${row} [data-testid=experience-row-open]').getAttribute('aria-label')`);
    assert.equal(button, 'Download and edit cloud experience');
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
});
