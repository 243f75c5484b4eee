import { describe, expect, it } from 'vitest';
import { chooseFile, createFolderMemory, folderOf } from './file_dialog';

describe('the open dialog', () => {
  it.each([
    ['/home/op/media/intro.mp4', '/home/op/media'],
    ['/intro.mp4', '/'],
    ['/home/op/media/', '/home/op'],
    ['intro.mp4', null]
  ])('the folder of %j is %j', (path, folder) => expect(folderOf(path)).toBe(folder));

  it('starts where the last file of the same kind was picked, and names no folder before one was', async () => {
    const asked: Record<string, unknown>[] = [];
    const answers: unknown[] = ['/srv/films/a.mp4', null, '/srv/sounds/rain.mp3', '/srv/films/b.mp4'];
    const invoke = async <T,>(_: string, args?: Record<string, unknown>) => {
      asked.push((args as { options: Record<string, unknown> }).options);
      return answers.shift() as T;
    };
    const memory = createFolderMemory();
    expect(await chooseFile(invoke, { kind: 'video' }, memory)).toBe('/srv/films/a.mp4');
    // Cancelled: the folder stays.
    expect(await chooseFile(invoke, { kind: 'video' }, memory)).toBeNull();
    await chooseFile(invoke, { kind: 'audio' }, memory);
    await chooseFile(invoke, { kind: 'video' }, memory);
    expect(asked.map((o) => o.defaultPath ?? null)).toEqual([null, '/srv/films', null, '/srv/films']);
    expect(memory.folderFor('audio')).toBe('/srv/sounds');
  });
});
