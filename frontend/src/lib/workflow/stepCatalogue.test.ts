import { describe, expect, it } from 'vitest';
import { PALETTE_TYPES, StepCatalogue } from './stepCatalogue';

describe('StepCatalogue', () => {
  it('offers the groups and kinds in palette order', () => {
    expect(StepCatalogue.palette().map((g) => [g.group, g.entries.map((e) => e.label)])).toEqual([
      ['Media And Storytelling', ['Story Screen', 'Video Playback', 'Audio Playback', 'Clue / Hint Display', 'Face Tracking Video']],
      ['Sensors and Triggers', ['RFID Reader', 'Touch Sensor', 'Switch Sensor', 'Camera Object Sensor']],
      ['Flow And Game Logic', ['Timer', 'Join Steps', 'Ending Point']],
      ['Device Control/Automation', ['Prop Activation']],
      ['Interactive Puzzles', ['Code Entry Puzzle']]
    ]);
    expect(PALETTE_TYPES).toEqual([
      'story_screen', 'video_playback', 'audio_playback', 'clue_hint_display', 'face_tracking_video', 'rfid_reader',
      'touch_sensor', 'switch_sensor', 'camera_object_sensor', 'timer', 'join_steps', 'end_step', 'prop_activation', 'tablet_puzzle'
    ]);
  });

  it.each([
    ['story', { type: 'story_screen', label: 'Story Screen' }],
    ['video', { type: 'video_playback', label: 'Video Playback' }],
    ['audio', { type: 'audio_playback', label: 'Audio Playback' }],
    ['hint', { type: 'clue_hint_display', label: 'Clue / Hint Display' }],
    ['tracking', { type: 'face_tracking_video', label: 'Face Tracking Video' }],
    ['object_sensor_puzzle', { type: 'rfid_reader', label: 'RFID Reader' }],
    ['switch', { type: 'switch_sensor', label: 'Switch Sensor' }],
    ['join', { type: 'join_steps', label: 'Join Steps' }],
    ['end', { type: 'end_step', label: 'Ending Point' }],
    ['shelly_plug', { type: 'prop_activation', label: 'Prop Activation' }],
    ['keypad_puzzle', { type: 'tablet_puzzle', label: 'Code Entry Puzzle' }],
    ['start', { type: 'start', label: 'Starting Point' }],
    ['camera_sensor', { type: 'camera_sensor', label: 'Camera Sensor' }],
    ['Story', null],
    ['toString', null],
    [null, null]
  ])('resolves %j', (type, expected) => {
    expect(StepCatalogue.resolve(type)).toEqual(expected);
  });

  it('labels an unknown kind "Step"', () => {
    expect(StepCatalogue.label('laser_grid')).toBe('Step');
  });
});
