import { describe, expect, it } from 'vitest';
import { readReachable, watchCloudReach } from './cloud_reach';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('cloud reach', () => {
  it.each<[string, () => Promise<unknown>, boolean]>([
    ['answers', async () => true, false],
    ['cannot be reached', async () => false, true],
    ['the command fails: nothing is claimed', async () => Promise.reject('boom'), false],
    ['an answer of another shape: nothing is claimed', async () => ({ reachable: false }), false]
  ])('the cloud %s', async (_case, answer, unreachable) => {
    const seen: boolean[] = [];
    const stop = watchCloudReach({ invoke: answer, set: (u) => seen.push(u), setTimer: () => 1, clearTimer: () => {} });
    await tick();
    stop();
    expect(seen).toEqual([unreachable]);
  });

  it('asks again after each answer, and not after it is stopped', async () => {
    const answers = [false, true];
    const seen: boolean[] = [];
    const timers: (() => void)[] = [];
    let cleared = 0;
    const stop = watchCloudReach({
      invoke: async () => answers.shift() ?? true,
      set: (u) => seen.push(u),
      setTimer: (f) => timers.push(f),
      clearTimer: () => cleared++
    });
    await tick();
    timers.shift()!();
    await tick();
    expect(seen).toEqual([true, false]);
    stop();
    expect(cleared).toBe(1);
  });

  it('reads only a boolean', () => {
    expect([true, false, 'true', null, 0].map(readReachable)).toEqual([true, false, null, null, null]);
  });
});
