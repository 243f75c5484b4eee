import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OpenWorkflow } from '../service/state.svelte';
import { createExperiencePersistence, newExperienceContent, type ExperienceContent } from '../workflow/experience_persistence.svelte';
import { selectExperience } from '../workflow/open_workflow.svelte';
import { ACCOUNT_DATA_TIMEOUT_MS, createAccountDataLoader, whenAccountDataApplied, type WindowLoad } from '../service/authenticated_data.svelte';
import { CLOCK_PERIOD_MS, createExperiencesPage } from './experiences_page.svelte';
import type { CloudState } from './library';
import { catalogHead, cloudFact, cloudState } from './cloud_fixtures';

const LOCAL = '11111111-1111-4111-8111-111111111111';
const CLOUD = '33333333-3333-4333-8333-333333333333';
const NEW = '55555555-5555-4555-8555-555555555555';

const content = (name: string): ExperienceContent => ({ ...newExperienceContent(), name, nodes: [], edges: [] });
const head = (id: string, name: string) => catalogHead(id, name, { current_revision_id: 'rev-9', current_content_hash: 'hash-9' });

function setup(
  options: {
    online?: boolean;
    answers?: Record<string, (args: Record<string, unknown>) => unknown>;
    accountDataApplied?: () => Promise<void>;
  } = {}
) {
  const store = {
    experiences: { [LOCAL]: content('Vault') } as Record<string, ExperienceContent>,
    experienceMetadata: {} as Record<string, unknown>,
    experienceLocalStatuses: {} as Record<string, unknown>,
    rooms: {} as Record<string, unknown>,
    selectedExperienceId: null as string | null,
    workflow_state: null as OpenWorkflow | null
  };
  let cloud: CloudState | null = cloudState({ catalog: [head(CLOUD, 'Crypt')], facts: [cloudFact(CLOUD, { cloud_only: true })] });
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  // Commands the back end does not know are refused the way the bridge refuses them.
  const answer = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = options.answers?.[command];
    if (!handler) throw `command ${command} not found`;
    return handler(args);
  };
  const persistence = createExperiencePersistence({
    store,
    invoke: answer as never,
    scopeKey: () => 'k',
    updateRoom: async () => null,
    toastWarning: () => {},
    logError: () => {},
    randomId: () => NEW,
    now: () => Date.now(),
    copyWorkflow: (w) => ({ nodes: w.nodes, edges: w.edges, viewport: w.viewport ?? null, initialized: w.initialized === true })
  });
  const navigate = vi.fn(async (_path: string) => {});
  const logInfo = vi.fn();
  const logError = vi.fn();
  let paint: () => void = () => {};
  let holdPaint = false;
  const page = createExperiencesPage({
    invoke: answer as never,
    invokeJson: answer as never,
    applyCloudState: (state) => (cloud = state as CloudState),
    store,
    cloudState: () => cloud,
    online: () => options.online ?? true,
    createExperience: (content, opts) => persistence.createExperience(content, opts),
    accountDataApplied: options.accountDataApplied ?? (() => Promise.resolve()),
    newContent: newExperienceContent,
    applyReplacedExperienceRecord: (record) => persistence.applyReplacedExperienceRecord(record),
    selectExperience: (id) => selectExperience(id, store),
    navigate,
    preload: vi.fn(),
    waitForPaint: () => (holdPaint ? new Promise<void>((resolve) => (paint = resolve)) : Promise.resolve()),
    randomId: () => NEW,
    now: () => Date.now(),
    logInfo,
    logError
  });
  return {
    store,
    persistence,
    page,
    calls,
    navigate,
    logInfo,
    logError,
    cloud: () => cloud,
    holdPaint: () => (holdPaint = true),
    paint: () => paint()
  };
}

describe('experiences page', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse('2026-03-11T14:30:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it('creates a new experience through the back end, selects it and opens the editor', async () => {
    const t = setup({
      answers: {
        create_experience: (args) => ({
          experience_id: args.experienceId,
          content: args.content,
          local: { content_modified_at: '2026-03-11T14:30:00Z' },
          sync: { content_hash: 'c1' }
        })
      }
    });
    await t.page.createNew();
    const create = t.calls.find((c) => c.command === 'create_experience')!;
    expect(create.args.experienceId).toBe(NEW);
    const content = create.args.content as Record<string, unknown>;
    expect(content).toMatchObject({
      name: 'Unnamed Experience',
      start_message: 'The Experience Has Begun',
      archived: false,
      initialized: false,
      label: null,
      edges: [],
      viewport: { x: 0, y: 0, zoom: 2 }
    });
    const [start, end] = content.nodes as { id: string; type: string; position: { x: number; y: number }; selectable?: boolean }[];
    expect(start).toMatchObject({ id: 'start', type: 'start', position: { x: 0, y: 0 }, selectable: false });
    expect(end.type).toBe('end_step');
    expect(end.id).toMatch(/^end_[0-9a-f-]{36}$/);
    expect(end.position).toEqual({ x: 0, y: 220 });
    expect(t.store.selectedExperienceId).toBe(NEW);
    expect(t.store.workflow_state?.experienceId).toBe(NEW);
    expect(t.navigate).toHaveBeenCalledWith('/workflow');
    expect(t.page.listed().map((e) => e.name)).toContain('Unnamed Experience');
  });

  it('a New clicked before the first load is applied waits for it, so the load does not drop the new experience', async () => {
    let applied: () => void = () => {};
    const loaded = new Promise<void>((r) => (applied = r));
    const created = (args: Record<string, unknown>) => ({
      experience_id: args.experienceId,
      content: args.content,
      local: {},
      sync: { content_hash: 'c1' }
    });
    const t = setup({ answers: { create_experience: created }, accountDataApplied: () => loaded });
    const clicked = t.page.createNew();
    // A second click while the first waits makes no second experience.
    void t.page.createNew();
    await Promise.resolve();
    expect(t.calls.some((c) => c.command === 'create_experience')).toBe(false);
    t.persistence.applyLoadedExperienceRecords({
      [LOCAL]: { experience_id: LOCAL, content: content('Vault'), local: {}, sync: { content_hash: 'h' } }
    });
    applied();
    await clicked;
    expect(t.calls.filter((c) => c.command === 'create_experience')).toHaveLength(1);
    expect(Object.keys(t.store.experiences).sort()).toEqual([LOCAL, NEW].sort());
    expect(t.store.selectedExperienceId).toBe(NEW);
    expect(t.persistence.storedSync(NEW)).toEqual({ content_hash: 'c1' });
    expect(t.navigate).toHaveBeenCalledWith('/workflow');
  });

  it('undoes a failed creation, logs it and stays on the page', async () => {
    const t = setup();
    t.store.selectedExperienceId = LOCAL;
    await t.page.createNew();
    expect(t.store.experiences[NEW]).toBeUndefined();
    expect(t.store.selectedExperienceId).toBe(LOCAL);
    expect(t.logError).toHaveBeenCalledWith('Failed to create new experience:', 'command create_experience not found');
    expect(t.navigate).not.toHaveBeenCalled();
    expect(t.page.state.opening).toBeNull();
  });

  it('opens a local experience by selecting it and going to the editor', async () => {
    const t = setup({ online: false });
    await t.page.open(LOCAL);
    expect(t.store.selectedExperienceId).toBe(LOCAL);
    expect(t.store.workflow_state).toMatchObject({ experienceId: LOCAL, nodes: [], edges: [] });
    expect(t.navigate).toHaveBeenCalledWith('/workflow');
    expect(t.calls).toEqual([]);
  });

  it('ignores opening a cloud-only experience while offline, and an entry that is gone', async () => {
    const t = setup({ online: false });
    await t.page.open(CLOUD);
    await t.page.open('nothing');
    expect(t.page.state.opening).toBeNull();
    expect(t.calls).toEqual([]);
    expect(t.navigate).not.toHaveBeenCalled();
  });

  it('downloads a cloud-only experience at its head revision, installs it and opens it', async () => {
    const record = { experience_id: CLOUD, content: content('Crypt'), local: {}, sync: { content_hash: 'h' } };
    const t = setup({ answers: { open_cloud_experience: () => record } });
    await t.page.open(CLOUD);
    expect(t.calls).toEqual([{ command: 'open_cloud_experience', args: { experienceId: CLOUD, expectedRevisionId: 'rev-9' } }]);
    expect(t.store.experiences[CLOUD]).toMatchObject({ name: 'Crypt' });
    expect(t.store.selectedExperienceId).toBe(CLOUD);
    expect(t.navigate).toHaveBeenCalledWith('/workflow');
    expect(t.logInfo.mock.calls.map((c) => c[1].stage)).toEqual(['received', 'installed']);
    expect(t.logInfo.mock.calls[0][1]).toMatchObject({ experience_id: CLOUD, elapsed_ms: 0 });
  });

  it("a cloud row opened before the first load is applied opens the store's copy the load brings, not a download", async () => {
    let applied: () => void = () => {};
    const loaded = new Promise<void>((r) => (applied = r));
    const t = setup({ answers: {}, accountDataApplied: () => loaded });
    const opening = t.page.open(CLOUD);
    await Promise.resolve();
    t.persistence.applyLoadedExperienceRecords({
      [CLOUD]: { experience_id: CLOUD, content: content('Crypt'), local: {}, sync: { content_hash: 'h' } }
    });
    applied();
    await opening;
    expect(t.calls).toEqual([]);
    expect(t.page.state.openingError).toBeNull();
    expect(t.store.selectedExperienceId).toBe(CLOUD);
    expect(t.navigate).toHaveBeenCalledWith('/workflow');
  });

  it.each([
    ['a cloud error', { code: 'experience_not_found', retryable: false }, 'Could not open Crypt. This experience is no longer available in cloud.'],
    ['a command the back end lacks', undefined, 'Could not open Crypt. Cloud could not complete the request.']
  ])('shows why opening failed after %s', async (_name, error, text) => {
    const t = setup({
      answers: error
        ? {
            open_cloud_experience: () => {
              throw error;
            }
          }
        : {}
    });
    await t.page.open(CLOUD);
    expect(t.page.state.opening).toBeNull();
    expect(t.page.state.openingError).toBe(text);
    expect(t.logError.mock.calls[0][0]).toBe('Failed to open experience:');
    expect(t.store.selectedExperienceId).toBeNull();
  });

  it('shows the opening screen until painted, takes one opening at a time, and drops it when the page is left', async () => {
    const t = setup();
    t.holdPaint();
    const opening = t.page.open(LOCAL);
    expect(t.page.state.opening).toEqual({ id: LOCAL, name: 'Vault' });
    await t.page.open(CLOUD);
    t.page.unmount();
    t.paint();
    await opening;
    expect(t.store.selectedExperienceId).toBeNull();
    expect(t.navigate).not.toHaveBeenCalled();
    expect(t.calls).toEqual([]);
  });

  it('warns when the catalog cannot be refreshed or saving cannot be retried, keeping the cloud state', async () => {
    const t = setup();
    const before = t.cloud();
    await t.page.refresh();
    expect(t.page.state.refreshWarning).toBe('Cloud experiences could not be refreshed.');
    await t.page.retry();
    expect(t.page.state.refreshWarning).toBe('Saving to cloud could not be retried.');
    expect(t.cloud()).toBe(before);
  });

  it('applies the state a refresh answers with and clears the warning', async () => {
    const fresh = cloudState();
    const t = setup({ answers: { refresh_experience_catalog: () => fresh } });
    t.page.state.refreshWarning = 'old';
    await t.page.refresh();
    expect(t.page.state.refreshWarning).toBeNull();
    expect(t.cloud()).toBe(fresh);
    expect(t.page.listed().map((e) => e.id)).toEqual([LOCAL]);
  });

  it('moves its clock every 30 seconds while mounted', () => {
    const t = setup();
    t.page.mount();
    const start = t.page.state.now;
    vi.advanceTimersByTime(CLOCK_PERIOD_MS - 1);
    expect(t.page.state.now).toBe(start);
    vi.advanceTimersByTime(1);
    expect(t.page.state.now).toBe(start + CLOCK_PERIOD_MS);
    t.page.unmount();
    vi.advanceTimersByTime(CLOCK_PERIOD_MS);
    expect(t.page.state.now).toBe(start + CLOCK_PERIOD_MS);
  });
});

describe('experiences page while the first account load does not apply', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // The real loader: the page waits on what it waits on in the window.
  function loader() {
    const answers: { resolve: (v: WindowLoad) => void; reject: (e: unknown) => void }[] = [];
    let cloud: number | null = null;
    const watch = createAccountDataLoader({
      windowLoad: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
      groupVersion: () => 0,
      cloudScopeGeneration: () => cloud,
      runtimeSync: async () => {},
      now: () => 0
    });
    return { watch, answers, setCloud: (g: number) => (cloud = g) };
  }

  const ends: [string, (l: ReturnType<typeof loader>) => Promise<unknown>][] = [
    ['superseded by another scope', async (l) => void l.watch('2:u2:l1')],
    [
      'answered for another cloud generation',
      async (l) => {
        l.setCloud(7);
        l.answers[0].resolve({ scope_generation: 4, experiences: {} });
      }
    ],
    ['failed', async (l) => l.answers[0].reject('storage_unavailable')],
    ['never answered', async () => vi.advanceTimersByTimeAsync(ACCOUNT_DATA_TIMEOUT_MS)]
  ];

  const clicks: [string, (t: ReturnType<typeof setup>) => Promise<void>, string, string][] = [
    ['open', (t) => t.page.open(LOCAL), 'Could not open Vault. Cloud could not complete the request.', 'Failed to open experience:'],
    ['New', (t) => t.page.createNew(), 'Could not open Unnamed Experience. Cloud could not complete the request.', 'Failed to create new experience:']
  ];

  for (const [what, end] of ends) {
    it.each(clicks)(`%s ends with the failure text when the load is ${what}, and a later click works`, async (_n, click, text, logged) => {
      const l = loader();
      void l.watch('1:u1:l1');
      const t = setup({
        accountDataApplied: whenAccountDataApplied,
        answers: {
          create_experience: (args) => ({ experience_id: args.experienceId, content: args.content, local: {}, sync: { content_hash: 'c1' } })
        }
      });
      const clicked = click(t);
      await vi.advanceTimersByTimeAsync(0);
      expect(t.navigate).not.toHaveBeenCalled();
      await end(l);
      await clicked;
      expect(t.page.state.opening).toBeNull();
      expect(t.page.state.openingError).toBe(text);
      expect(t.logError.mock.calls[0][0]).toBe(logged);
      expect(t.navigate).not.toHaveBeenCalled();
      // A load of the new scope that is still running is answered, so the later click can go on.
      if (l.answers.length > 1) l.answers[1].resolve({ scope_generation: 5, experiences: {} });
      const store = t.store.experiences[LOCAL];
      await vi.waitFor(async () => {
        t.store.experiences[LOCAL] = store;
        await t.page.open(LOCAL);
        expect(t.navigate).toHaveBeenCalledWith('/workflow');
      });
      expect(t.page.state.openingError).toBeNull();
    });
  }
});
