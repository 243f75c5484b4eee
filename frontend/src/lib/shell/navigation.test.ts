import { describe, expect, it } from 'vitest';
import { isCurrent, navigation } from './navigation';

describe('navigation', () => {
  const current = (path: string) => navigation.filter((i) => isCurrent(i, path)).map((i) => i.label);
  it.each([
    ['/rooms', ['Home']],
    ['/rooms/', ['Home']],
    ['/experiences', ['Experiences']],
    ['/workflow', ['Experiences']],
    ['/devices', ['Devices']],
    ['/preferences', ['Preferences']],
    ['/accounts', ['Accounts']],
    ['/', []],
    ['/roomsx', []]
  ])('%s marks %j current', (path, labels) => {
    expect(current(path)).toEqual(labels);
  });
});
