import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { invoke } from './bridge';
import { createAccountDataLoader, type WindowLoad } from './authenticated_data.svelte';
import { app_store } from './state.svelte';
import { createExperience, resetExperiencePersistence, updateExperience, type ExperienceContent } from '../workflow/experience_persistence.svelte';

vi.mock('./bridge', async (original) => ({ ...(await original<typeof import('./bridge')>()), invoke: vi.fn() }));

const CREATED_EARLY = '11111111-1111-4111-8111-111111111111';
const CREATED_LATE = '22222222-2222-4222-8222-222222222222';
const STORED = '33333333-3333-4333-8333-333333333333';

const content = (name: string): ExperienceContent => ({
  name,
  start_message: 'Begin',
  initialized: false,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes: [{ id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {} }],
  edges: [],
  label: null
});
const record = (id: string, c: ExperienceContent, hash: string) => ({
  format_version: 1,
  experience_id: id,
  content: c,
  local: { content_modified_at: hash },
  sync: { content_hash: hash }
});

beforeEach(() => {
  vi.useFakeTimers();
  resetExperiencePersistence();
  app_store.experiences = {};
  app_store.experienceMetadata = {};
});
afterEach(() => vi.useRealTimers());

it('a first load answering after its waiters were let go keeps what was created and edited meanwhile, and saves it', async () => {
  let heldCreation: () => void = () => {};
  vi.mocked(invoke).mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    const id = args?.experienceId as string;
    if (command === 'create_experience') {
      if (id === CREATED_LATE) await new Promise<void>((resolve) => (heldCreation = resolve));
      return record(id, args!.content as ExperienceContent, `created-${id}`);
    }
    if (command === 'save_experience') return { experience_id: id, local: {}, sync: { content_hash: `saved-${id}` } };
    return null;
  });
  let answer: (load: WindowLoad) => void = () => {};
  const watch = createAccountDataLoader({
    windowLoad: () => new Promise((resolve) => (answer = resolve)),
    groupVersion: () => 0,
    cloudScopeGeneration: () => null,
    runtimeSync: async () => {},
    now: () => 0
  });
  const loaded = watch('1:u1:l1');
  await vi.advanceTimersByTimeAsync(30_000);

  // After the release: one creation answered and then renamed, one renamed while still in flight.
  const early = await createExperience(content('Vault'), { experienceId: CREATED_EARLY, select: false });
  await updateExperience(CREATED_EARLY, { ...content('Vault'), name: 'Vault II' });
  const late = createExperience(content('Cellar'), { experienceId: CREATED_LATE, select: false });
  await updateExperience(CREATED_LATE, { ...content('Cellar'), name: 'Cellar II' });

  // The store was listed after the first creation had reached it.
  answer({
    scope_generation: 4,
    experiences: { [CREATED_EARLY]: early, [STORED]: record(STORED, content('Attic'), 'stored') }
  });
  await loaded;
  heldCreation();
  await late;

  const names = () => Object.fromEntries(Object.entries(app_store.experiences).map(([id, c]) => [id, (c as ExperienceContent).name]));
  expect(names()).toEqual({ [CREATED_EARLY]: 'Vault II', [CREATED_LATE]: 'Cellar II', [STORED]: 'Attic' });

  await vi.advanceTimersByTimeAsync(300_000);
  const saves = vi.mocked(invoke).mock.calls.filter(([command]) => command === 'save_experience').map(([, args]) => args);
  expect(saves).toEqual(
    expect.arrayContaining([
      expect.objectContaining({ experienceId: CREATED_EARLY, expectedContentHash: `created-${CREATED_EARLY}`, patch: { name: 'Vault II' } }),
      expect.objectContaining({ experienceId: CREATED_LATE, expectedContentHash: `created-${CREATED_LATE}`, patch: { name: 'Cellar II' } })
    ])
  );
  expect(saves).toHaveLength(2);
  expect(names()).toEqual({ [CREATED_EARLY]: 'Vault II', [CREATED_LATE]: 'Cellar II', [STORED]: 'Attic' });
});
