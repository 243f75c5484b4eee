import { describe, expect, it } from 'vitest';
import { createMediaPresence, mediaPathsOf } from './media_presence.svelte';

describe('media presence', () => {
  it('collects the video, audio and background paths of the steps once each', () => {
    const nodes = [
      { id: 'a', data: { video: '/m/intro.mp4' } },
      { id: 'b', data: { audio: '/m/rain.mp3', background: '/m/intro.mp4' } },
      { id: 'c', data: { video: null, audio: '  ', background: 7 } },
      { id: 'start' },
      null
    ];
    expect(mediaPathsOf(nodes)).toEqual(['/m/intro.mp4', '/m/rain.mp3']);
  });

  it("keeps the back end's text for a missing file, and forgets it once the file is found", async () => {
    const here = new Set(['/m/rain.mp3']);
    const invoke = async (_: string, args?: Record<string, unknown>) => {
      const path = String(args?.path);
      if (!here.has(path)) throw `File not found: ${path}`;
      return '10_5.mp3';
    };
    const presence = createMediaPresence();
    await presence.checkAll(invoke as never, [{ data: { audio: '/m/rain.mp3' } }, { data: { video: '/m/gone.mp4' } }]);
    expect(presence.missingText('/m/rain.mp3')).toBeNull();
    expect(presence.missingText('/m/gone.mp4')).toBe('File not found: /m/gone.mp4');
    here.add('/m/gone.mp4');
    await presence.check(invoke as never, '/m/gone.mp4');
    expect(presence.missingText('/m/gone.mp4')).toBeNull();
    expect(presence.missingText(null)).toBeNull();
  });

  it('an older answer for a path does not overwrite a newer one', async () => {
    let release: () => void = () => {};
    let first = true;
    const invoke = (_: string, args?: Record<string, unknown>) => {
      if (first) {
        first = false;
        return new Promise((_, reject) => (release = () => reject(`File not found: ${String(args?.path)}`)));
      }
      return Promise.resolve('1_1.mp4');
    };
    const presence = createMediaPresence();
    const slow = presence.check(invoke as never, '/m/v.mp4');
    await presence.check(invoke as never, '/m/v.mp4');
    release();
    await slow;
    expect(presence.missingText('/m/v.mp4')).toBeNull();
  });
});
