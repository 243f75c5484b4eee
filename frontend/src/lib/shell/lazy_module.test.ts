import { describe, expect, it, vi } from 'vitest';
import { createLazyModule } from './lazy_module.svelte';
import { pageAt, pages } from './lazy_parts';

vi.mock('../service/logger', () => ({ create_logger: () => ({ debug() {}, info() {}, warn() {}, error() {} }) }));

describe('a lazily imported part', () => {
  it('is imported once, however often it is asked for', async () => {
    const importer = vi.fn(async () => ({ default: 'shell' }));
    const part = createLazyModule('the shell', importer);
    expect(part.value).toBeNull();
    const [a, b] = await Promise.all([part.load(), part.load()]);
    await part.load();
    expect([a, b, part.value, part.failed]).toEqual(['shell', 'shell', 'shell', false]);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('after a failed import shows the failure and imports again when asked', async () => {
    const importer = vi
      .fn<() => Promise<{ default: string }>>()
      .mockRejectedValueOnce(new Error('chunk missing'))
      .mockResolvedValueOnce({ default: 'page' });
    const part = createLazyModule('a page', importer);
    expect(await part.load()).toBeNull();
    expect([part.value, part.failed]).toEqual([null, true]);
    expect(await part.load()).toBe('page');
    expect([part.value, part.failed]).toEqual(['page', false]);
    expect(importer).toHaveBeenCalledTimes(2);
  });
});

describe('the page of a route', () => {
  it.each([
    ['/rooms', pages.rooms],
    ['/devices/', pages.devices],
    ['/accounts', pages.accounts],
    ['/workflow', null],
    ['/', null],
    ['/constructor', null],
    ['/rooms/x', null]
  ])('%s', (path, page) => {
    expect(pageAt(path)).toBe(page);
  });
});
