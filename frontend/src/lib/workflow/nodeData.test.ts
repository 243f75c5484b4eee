import { describe, expect, it } from 'vitest';
import { defaultNodeData, normalizeBox, normalizeNodeData, normalizeRule, sameData } from './nodeData';
import { PALETTE_TYPES } from './stepCatalogue';

const pick = (data: Record<string, unknown>, key: string) => data[key];

describe('defaultNodeData', () => {
  it.each([
    ['start', {}],
    ['end_step', {}],
    ['join_steps', { mode: 'all' }],
    ['timer', { node_name: 'Unnamed', duration: 5 }],
    ['video_playback', { node_name: 'Unnamed', device: null, device_display_name: null, video: null }],
    [
      'audio_playback',
      { node_name: 'Unnamed', device: null, device_display_name: null, audio: null, volume_percent: 100, loop: false }
    ],
    [
      'prop_activation',
      {
        node_name: 'Unnamed',
        device: null,
        device_display_name: null,
        mode: 'power_on',
        duration: null,
        repeat: false,
        repeat_count: 3,
        repeat_delay: 10
      }
    ],
    [
      'tablet_puzzle',
      {
        node_name: 'Unnamed',
        device: null,
        device_display_name: null,
        code: 'A1B2',
        background: null,
        background_hash: null,
        background_kind: null,
        scale_background: true,
        font_id: 'source_sans_3'
      }
    ],
    ['camera_sensor', {}],
    ['no_such_kind', {}],
    ['constructor', {}]
  ])('%s', (kind, expected) => {
    expect(defaultNodeData(kind)).toStrictEqual(expected);
  });

  it('gives a story its full member set and a hint the references too', () => {
    const story = defaultNodeData('story_screen');
    expect(Object.keys(story)).toEqual([
      'node_name', 'device', 'device_display_name', 'story_html', 'image_files', 'continue_button_text',
      'show_continue_button', 'background_color', 'background', 'background_hash', 'background_kind',
      'scale_background', 'is_scroll', 'duration'
    ]);
    expect(story).toMatchObject({ story_html: '', continue_button_text: 'Continue', show_continue_button: false,
      background_color: '#000', is_scroll: false, duration: 5, image_files: [] });
    expect(defaultNodeData('clue_hint_display')).toStrictEqual({ ...story, referenced_node_ids: [] });
  });

  it('gives the sensors their modes and six touch points', () => {
    expect(defaultNodeData('touch_sensor')).toMatchObject({
      completion_mode: 'on_touch', touch_sensor_id: null, fire_on_change_only: false,
      enabled_touch_points: [false, false, false, false, false, false]
    });
    expect(defaultNodeData('rfid_reader')).toMatchObject({ rfid_bindings: [], completion_mode: 'matching_tag_detection' });
    expect(defaultNodeData('switch_sensor')).toMatchObject({ switch_id: null, completion_mode: 'when_activated' });
    expect(defaultNodeData('camera_object_sensor')).toMatchObject({ focus: 10, set_device_focus: false, minimum_confidence: 0.5, rules: [] });
    expect(defaultNodeData('face_tracking_video')).toMatchObject({ tracking_device: null, animation_speed: 5,
      animation_reverse: false, use_front_camera: true });
  });

  it('maps legacy names and returns a fresh object each call', () => {
    expect(defaultNodeData('keypad_puzzle')).toStrictEqual(defaultNodeData('tablet_puzzle'));
    const a = defaultNodeData('touch_sensor');
    (a.enabled_touch_points as boolean[])[0] = true;
    expect(defaultNodeData('touch_sensor').enabled_touch_points).toEqual(new Array(6).fill(false));
  });

  it('is already normalised; empty data normalises to it, bar the stored-without-duration rule', () => {
    for (const kind of [...PALETTE_TYPES, 'start']) {
      expect(normalizeNodeData(kind, defaultNodeData(kind)), kind).toStrictEqual(defaultNodeData(kind));
      const fromEmpty = normalizeNodeData(kind, {});
      if (kind === 'prop_activation') expect(fromEmpty).toStrictEqual({ ...defaultNodeData(kind), duration: 60 });
      else expect(fromEmpty, kind).toStrictEqual(defaultNodeData(kind));
    }
  });
});

describe('normalizeNodeData', () => {
  it.each([
    // kind, given, member, expected
    ['story_screen', {}, 'continue_button_text', 'Continue'],
    ['story_screen', { continue_button_text: '' }, 'continue_button_text', 'Continue'],
    ['story_screen', { show_continue_button: 'true' }, 'show_continue_button', false],
    ['story_screen', { show_continue_button: true }, 'show_continue_button', true],
    ['story_screen', { duration: 0 }, 'duration', 5],
    ['story_screen', { duration: 12 }, 'duration', 12],
    ['story_screen', { background_color: '' }, 'background_color', '#000'],
    ['story_screen', { image_files: ['a.png'] }, 'image_files', []],
    ['story_screen', { background: 'intro.MP4' }, 'background_kind', 'video'],
    ['story_screen', { background: 'C:\\media\\wall.JpeG' }, 'background_kind', 'image'],
    ['story_screen', { background: 'notes.txt' }, 'background_kind', null],
    ['story_screen', { background: 'intro.mp4', background_kind: 'image' }, 'background_kind', 'image'],
    ['story_screen', { scale_background: null }, 'scale_background', true],
    ['story_screen', { scale_background: false }, 'scale_background', false],
    ['tablet_puzzle', { background: { name: 'loop.webm' } }, 'background_kind', 'video'],
    ['clue_hint_display', { referenced_node_ids: ['a', 1, null, 'b'] }, 'referenced_node_ids', ['a', 'b']],
    ['clue_hint_display', { referenced_node_ids: 'a' }, 'referenced_node_ids', []],
    ['audio_playback', { volume_percent: 250 }, 'volume_percent', 200],
    ['audio_playback', { volume_percent: 0.4 }, 'volume_percent', 1],
    ['audio_playback', { volume_percent: 80.6 }, 'volume_percent', 81],
    ['audio_playback', { volume_percent: '80' }, 'volume_percent', 100],
    ['audio_playback', { volume_percent: Number.NaN }, 'volume_percent', 100],
    ['audio_playback', { loop: 'yes' }, 'loop', false],
    ['video_playback', { video: '' }, 'video', null],
    ['tablet_puzzle', { code: 'ab-12 cd' }, 'code', 'AB12CD'],
    ['tablet_puzzle', { code: 'abcdefghij' }, 'code', 'ABCDEFGH'],
    ['tablet_puzzle', {}, 'code', 'A1B2'],
    ['tablet_puzzle', { code: '' }, 'code', 'A1B2'],
    ['tablet_puzzle', { code: '!!' }, 'code', ''],
    ['tablet_puzzle', { code: 1234 }, 'code', 'A1B2'],
    ['tablet_puzzle', { font_id: 'orbitron' }, 'font_id', 'orbitron'],
    ['tablet_puzzle', { font_id: 'comic_sans' }, 'font_id', 'source_sans_3'],
    ['timer', { device: ' a1b2c3d4 ' }, 'device', 'A1B2C3D4'],
    ['video_playback', { device: ' a1b2c3d4 ' }, 'device', 'A1B2C3D4'],
    ['video_playback', { device: '0011223344aa' }, 'device', '0011223344AA'],
    ['video_playback', { device: '0011223344aabbcc' }, 'device', '0011223344AABBCC'],
    ['video_playback', { device: 'Lobby screen' }, 'device', null],
    ['video_playback', { device: 'a1b2c3d' }, 'device', null],
    ['video_playback', { device: 12345678 }, 'device', null],
    ['video_playback', { node_name: '' }, 'node_name', 'Unnamed'],
    ['video_playback', { node_name: 'Intro' }, 'node_name', 'Intro'],
    ['video_playback', { device_display_name: '' }, 'device_display_name', null],
    ['face_tracking_video', { tracking_device: 'ffeeddcc' }, 'tracking_device', 'FFEEDDCC'],
    ['face_tracking_video', { animation_speed: null }, 'animation_speed', 5],
    ['face_tracking_video', { use_front_camera: false }, 'use_front_camera', false],
    ['touch_sensor', { enabled_touch_points: [true] }, 'enabled_touch_points', [true, false, false, false, false, false]],
    ['touch_sensor', { enabled_touch_points: new Array(8).fill(true) }, 'enabled_touch_points', new Array(6).fill(true)],
    ['touch_sensor', { enabled_touch_points: [1, 'x', true] }, 'enabled_touch_points', [false, false, true, false, false, false]],
    ['touch_sensor', { completion_mode: 'on_release' }, 'completion_mode', 'on_release'],
    ['touch_sensor', { completion_mode: 'hover' }, 'completion_mode', 'on_touch'],
    ['touch_sensor', { touch_sensor_index: 2 }, 'touch_sensor_index', undefined],
    ['switch_sensor', { completion_mode: 'when_deactivated' }, 'completion_mode', 'when_deactivated'],
    ['switch_sensor', { switch_id: '', switch_index: 1 }, 'switch_id', null],
    ['switch_sensor', { fire_on_change_only: 1 }, 'fire_on_change_only', false],
    ['rfid_reader', { completion_mode: 'non_matching_tag_detection' }, 'completion_mode', 'non_matching_tag_detection'],
    ['rfid_reader', { completion_mode: 'any' }, 'completion_mode', 'matching_tag_detection'],
    ['camera_object_sensor', { minimum_confidence: 0.2 }, 'minimum_confidence', 0.4],
    ['camera_object_sensor', { minimum_confidence: '0.75' }, 'minimum_confidence', 0.75],
    ['camera_object_sensor', { minimum_confidence: 3 }, 'minimum_confidence', 1],
    ['camera_object_sensor', { minimum_confidence: 'high' }, 'minimum_confidence', 0.5],
    ['camera_object_sensor', { minimum_confidence: null }, 'minimum_confidence', 0.5],
    ['camera_object_sensor', { focus: 25 }, 'focus', 20],
    ['camera_object_sensor', { focus: -1 }, 'focus', 0],
    ['camera_object_sensor', { focus: '12.5mm' }, 'focus', 12.5],
    ['camera_object_sensor', { focus: Number.POSITIVE_INFINITY }, 'focus', 10],
    ['camera_object_sensor', { rules: 'none' }, 'rules', []],
    ['camera_object_sensor', { set_device_focus: 'true' }, 'set_device_focus', false],
    ['timer', { duration: 0 }, 'duration', 5],
    ['timer', { duration: 90 }, 'duration', 90],
    ['join_steps', { mode: 'any' }, 'mode', 'any'],
    ['join_steps', { mode: 'first' }, 'mode', 'all'],
    ['join', { mode: 'any' }, 'mode', 'any'],
    ['prop_activation', {}, 'duration', 60],
    ['prop_activation', { duration: null, repeat: true }, 'repeat', false],
    ['prop_activation', { duration: null }, 'duration', null],
    ['prop_activation', { duration: 0 }, 'duration', 0],
    ['prop_activation', { duration: 30, repeat: true }, 'repeat', true],
    ['prop_activation', { mode: 'toggle' }, 'mode', 'power_on'],
    ['prop_activation', { mode: 'power_off' }, 'mode', 'power_off'],
    ['prop_activation', { repeat_count: null, repeat_delay: null }, 'repeat_count', 3],
    ['prop_activation', { repeat_delay: null }, 'repeat_delay', 10]
  ])('%s %j gives %s', (kind, given, member, expected) => {
    expect(pick(normalizeNodeData(kind, given), member)).toStrictEqual(expected);
  });

  it('converts the legacy RFID lists into bindings and removes them', () => {
    const data = normalizeNodeData('rfid_reader', {
      device: 'A1B2C3D4',
      required_rfid_tags: ['04AB', 7, 'FF01'],
      enabled_rfid_readers: [false, 'yes']
    });
    expect(data.rfid_bindings).toStrictEqual([
      { reader_id: null, required_tag: '04AB', enabled: false },
      { reader_id: null, required_tag: null, enabled: true },
      { reader_id: null, required_tag: 'FF01', enabled: true }
    ]);
    expect('required_rfid_tags' in data || 'enabled_rfid_readers' in data).toBe(false);
  });

  it('keeps stored bindings in the written form and ignores the legacy lists then', () => {
    const data = normalizeNodeData('object_sensor_puzzle', {
      rfid_bindings: [{ reader_id: '', required_tag: 5, enabled: null }, { reader_id: 'r2', required_tag: 'T', enabled: false }, 'x'],
      required_rfid_tags: ['ignored']
    });
    expect(data.rfid_bindings).toStrictEqual([
      { reader_id: null, required_tag: null, enabled: true },
      { reader_id: 'r2', required_tag: 'T', enabled: false },
      { reader_id: null, required_tag: null, enabled: true }
    ]);
    expect(data.required_rfid_tags).toBeUndefined();
  });

  it('keeps members it does not know, leaves the input alone and treats non-objects as empty', () => {
    const given = { legacy_member: { a: 1 }, duration: 0 };
    const before = JSON.stringify(given);
    expect(normalizeNodeData('timer', given)).toStrictEqual({ node_name: 'Unnamed', duration: 5, legacy_member: { a: 1 } });
    expect(JSON.stringify(given)).toBe(before);
    expect(normalizeNodeData('timer', null)).toStrictEqual(defaultNodeData('timer'));
    expect(normalizeNodeData('timer', [1, 2])).toStrictEqual(defaultNodeData('timer'));
    expect(normalizeNodeData('camera_sensor', { x: 1 })).toStrictEqual({ x: 1 });
  });

  it('is idempotent', () => {
    const once = normalizeNodeData('camera_object_sensor', {
      focus: '7', rules: [{ type: 'inside_box', class_id: 3, box: { x: 0.8, y: 0.1, width: 0.5, height: 0.2 } }, 'x']
    });
    expect(normalizeNodeData('camera_object_sensor', once)).toStrictEqual(once);
    expect(sameData(once, { ...once })).toBe(true);
  });
});

describe('camera rules', () => {
  it.each([
    ['a string', 'x', { type: 'relative_position', first_class_id: null, not: false, relation: null, second_class_id: null, tolerance_px: 640 }],
    ['an untagged rule', { first_class_id: 0, second_class_id: 79, relation: 'above', not: true },
      { type: 'relative_position', first_class_id: 0, not: true, relation: 'above', second_class_id: 79, tolerance_px: 640 }],
    ['out-of-range classes', { type: 'relative_position', first_class_id: 80, second_class_id: 2.5, relation: 'near', tolerance_px: 641 },
      { type: 'relative_position', first_class_id: null, not: false, relation: null, second_class_id: null, tolerance_px: null }],
    ['a tolerance of 0', { type: 'relative_position', tolerance_px: 0 },
      { type: 'relative_position', first_class_id: null, not: false, relation: null, second_class_id: null, tolerance_px: 0 }],
    ['an unknown type', { type: 'circle', class_id: 3 },
      { type: 'relative_position', first_class_id: null, not: false, relation: null, second_class_id: null, tolerance_px: 640 }],
    ['an inside-box rule with class 80', { type: 'inside_box', class_id: 80, not: 'yes', tolerance: 'near' },
      { type: 'inside_box', class_id: null, not: false, box: null, tolerance: 'mostly_inside' }],
    ['an inside-box rule', { type: 'inside_box', class_id: 0, tolerance: 'touching', box: { x: 0.25, y: 0, width: 0.5, height: 1 } },
      { type: 'inside_box', class_id: 0, not: false, box: { x: 0.25, y: 0, width: 0.5, height: 1 }, tolerance: 'touching' }]
  ])('%s', (_, rule, expected) => {
    expect(normalizeRule(rule)).toStrictEqual(expected);
  });

  it.each([
    [{ x: 0.5, y: 0.5, width: 0.5, height: 0.5 }, { x: 0.5, y: 0.5, width: 0.5, height: 0.5 }],
    [{ x: 0.75, y: -1, width: 0.5, height: 2 }, { x: 0.75, y: 0, width: 0.25, height: 1 }],
    [{ x: 1, y: 0, width: 0.5, height: 1 }, null],
    [{ x: 0, y: 0, width: 0, height: 1 }, null],
    [{ x: 0, y: 0, width: 1, height: Number.NaN }, null],
    [{ x: 0, y: 0, width: 1 }, null],
    [[0, 0, 1, 1], null],
    [null, null]
  ])('box %j gives %j', (box, expected) => {
    expect(normalizeBox(box)).toStrictEqual(expected);
  });
});
