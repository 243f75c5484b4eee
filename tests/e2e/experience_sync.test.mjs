// Background sync in the real program: an experience created from the page is backed up to the
// cloud by the sync worker, and the page's cloud state follows until the row shows no backlog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { evaluate, openNewExperience, screenshot, waitFor, within } from './harness.mjs';
import { operator, signInOnline, startPeerWindow, stopPeerWindow, waitSignedIn } from './peers.mjs';

describe('experience sync', () => {
  const s = {};

  before(async () => {
    await startPeerWindow(s, 'experience-sync');
  });

  after(() => stopPeerWindow(s));

  test('a new experience reaches the cloud and the page sees it backed up', async () => {
    await signInOnline(s.client, { email: operator.email, password: operator.password, stay: true });
    await waitSignedIn(s.client);
    await openNewExperience(s.client);
    await within(15000, 'navigate', s.client.Page.navigate({ url: 'corvane://localhost/experiences' }));
    await waitFor('the row of the new experience', () =>
      evaluate(s.client, `document.querySelectorAll('[data-testid=experience-row]').length === 1`)
    );
    const id = await evaluate(s.client, `document.querySelector('[data-testid=experience-row]').dataset.experienceId`);
    const uploadPath = `/locations/${operator.location_id}/experiences/${id}/revisions`;
    await waitFor(
      'the upload at the cloud',
      async () => (await s.peer.requests()).some((r) => r.method === 'POST' && r.path === uploadPath),
      { timeout: 30000 }
    );
    const uploaded = (await s.peer.requests()).find((r) => r.method === 'POST' && r.path === uploadPath);
    assert.equal(JSON.parse(uploaded.body).experience_id, id);
    // The cloud state the page holds now says nothing is waiting for this experience.
    await waitFor(
      'the backed-up row',
      () => evaluate(s.client, `!document.querySelector('[data-testid=experience-row] [data-testid=experience-cloud-badge]')`),
      { timeout: 30000 }
    );
    await screenshot(s.client, 'e2e-experience-sync-backed-up.png');
  });
});
