import { describe, expect, it, vi } from 'vitest';
import { newExperienceContent, type ExperienceContent } from './experience_persistence.svelte';
import { COPY_QUESTION, DELETE_QUESTION, committedName, createExperienceSidebar, type SidebarDeps } from './experience_sidebar.svelte';

const ID = 'e1';

function setup(over: Partial<SidebarDeps> = {}, answer = true) {
  const store = {
    experiences: { [ID]: { ...newExperienceContent(), name: 'Vault', start_message: 'Go', nodes: [], edges: [] } } as Record<string, ExperienceContent>,
    selectedExperienceId: ID as string | null,
    workflow_state: { nodes: [], edges: [] } as unknown
  };
  const deps: SidebarDeps = {
    store,
    update: vi.fn(async () => {}),
    create: vi.fn(async () => ({})),
    copyContent: vi.fn(() => ({ ...newExperienceContent(), name: 'Vault - copy', nodes: [], edges: [] })),
    newContent: () => ({ ...newExperienceContent(), nodes: [], edges: [] }),
    confirm: vi.fn(async () => answer),
    notifyError: vi.fn(),
    logError: vi.fn(),
    randomId: () => 'e2',
    ...over
  };
  return { store, deps, sidebar: createExperienceSidebar(deps) };
}

describe('experience panel', () => {
  it('renames and sets the start message through a scheduled save', () => {
    const t = setup();
    t.sidebar.setName(ID, 'Crypt');
    t.sidebar.setStartMessage(ID, 'Begin');
    expect(t.deps.update).toHaveBeenNthCalledWith(1, ID, expect.objectContaining({ name: 'Crypt', start_message: 'Go' }));
    expect(t.deps.update).toHaveBeenNthCalledWith(2, ID, expect.objectContaining({ start_message: 'Begin' }));
    // No reason: the persistence layer schedules it.
    expect((t.deps.update as ReturnType<typeof vi.fn>).mock.calls[0]).toHaveLength(2);
  });

  it.each([
    ['  Crypt  ', 'Crypt'],
    ['   ', 'Unnamed Experience'],
    ['x'.repeat(120), 'x'.repeat(100)]
  ])('a committed name %j is kept as %j', (typed, kept) => expect(committedName(typed)).toBe(kept));

  it('copies after the question, as a new experience that becomes the editor\'s', async () => {
    const t = setup();
    await expect(t.sidebar.copy(ID)).resolves.toBe('e2');
    expect(t.deps.confirm).toHaveBeenCalledWith('Copy Experience', COPY_QUESTION);
    expect(t.deps.create).toHaveBeenCalledWith(expect.objectContaining({ name: 'Vault - copy', archived: false }), { experienceId: 'e2', select: true });
  });

  it('New experience creates one at once and makes it the editor\'s; a failure says so', async () => {
    const t = setup();
    await expect(t.sidebar.createNew()).resolves.toBe('e2');
    expect(t.deps.confirm).not.toHaveBeenCalled();
    expect(t.deps.create).toHaveBeenCalledWith(expect.objectContaining({ name: 'Unnamed Experience' }), { experienceId: 'e2', select: true });
    const failing = setup({ create: vi.fn(async () => Promise.reject('disk_full')) });
    await expect(failing.sidebar.createNew()).resolves.toBeNull();
    expect(failing.deps.notifyError).toHaveBeenCalledWith('The experience could not be created.');
  });

  it('deletes by archiving after the question, then clears the selection', async () => {
    const t = setup();
    await expect(t.sidebar.remove(ID)).resolves.toBe(true);
    expect(t.deps.confirm).toHaveBeenCalledWith('Delete Experience', DELETE_QUESTION);
    expect(t.deps.update).toHaveBeenCalledWith(ID, expect.objectContaining({ archived: true }), 'archive');
    expect(t.store.selectedExperienceId).toBeNull();
    expect(t.store.workflow_state).toBeNull();
  });

  it('a refused archive keeps the editor on the experience and says so', async () => {
    const t = setup({ update: vi.fn(async () => Promise.reject('local_version_changed')) });
    await expect(t.sidebar.remove(ID)).resolves.toBe(false);
    expect(t.store.selectedExperienceId).toBe(ID);
    expect(t.deps.notifyError).toHaveBeenCalledWith('The experience could not be deleted.');
  });

  it('a declined question changes nothing', async () => {
    const t = setup({}, false);
    await t.sidebar.copy(ID);
    await t.sidebar.remove(ID);
    expect(t.deps.create).not.toHaveBeenCalled();
    expect(t.deps.update).not.toHaveBeenCalled();
  });

  it('restores only an archived experience, with the reason "restore"', async () => {
    const t = setup();
    await expect(t.sidebar.restore(ID)).resolves.toBe(false);
    const archived = { ...newExperienceContent(), name: 'Vault', archived: true };
    t.store.experiences[ID] = archived;
    await expect(t.sidebar.restore(ID)).resolves.toBe(true);
    expect(t.deps.update).toHaveBeenCalledWith(ID, { ...archived, archived: false }, 'restore');
  });
});
