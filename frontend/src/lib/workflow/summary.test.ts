import { describe, expect, it } from 'vitest';
import { summaryOf } from './summary';
import { defaultNodeData } from './nodeData';

describe('step card summary', () => {
  it.each([
    ['timer', { duration: 1 }, '1 second'],
    ['timer', { duration: 90 }, '90 seconds'],
    ['join_steps', { mode: 'any' }, 'After the first branch'],
    ['join_steps', { mode: 'all' }, 'After all branches'],
    ['tablet_puzzle', { ...defaultNodeData('tablet_puzzle'), code: 'AB12' }, 'Code AB12 · No device'],
    ['audio_playback', { ...defaultNodeData('audio_playback'), device: 'A1B2C3D4', loop: true }, '100%, looping · A1B2C3D4'],
    ['prop_activation', { ...defaultNodeData('prop_activation'), duration: 30 }, 'On for 30 seconds · No device'],
    ['prop_activation', defaultNodeData('prop_activation'), 'Turn on · No device'],
    ['prop_activation', { ...defaultNodeData('prop_activation'), mode: 'power_off' }, 'Turn off · No device'],
    ['camera_object_sensor', { ...defaultNodeData('camera_object_sensor'), device_display_name: 'Door cam', rules: [{}] }, '1 rule · Door cam'],
    ['video_playback', defaultNodeData('video_playback'), 'No device'],
    ['end_step', {}, '']
  ])('%s %j', (type, data, expected) => {
    expect(summaryOf(type, data)).toBe(expected);
  });

  it("names the device by its live name first, then the stored one, then the id", () => {
    const data = { ...defaultNodeData('video_playback'), device: 'A1B2C3D4', device_display_name: 'Vault tablet' };
    const live = (name: string | null) => (id: string) => (id === 'A1B2C3D4' ? name : null);
    expect(summaryOf('video_playback', data, live('Vault screen'))).toBe('Vault screen');
    expect(summaryOf('video_playback', data, live(null))).toBe('Vault tablet');
    expect(summaryOf('video_playback', { ...data, device_display_name: null }, live(null))).toBe('A1B2C3D4');
  });
});
