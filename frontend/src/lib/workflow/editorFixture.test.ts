// The node data the editor writes, per kind, checked in for the back end's reader test
// (tests/experience/editor_round_trip_test.cpp). Regenerate with UPDATE_EDITOR_FIXTURE=1.
import { describe, expect, it } from 'vitest';
import { defaultNodeData, normalizeNodeData, type NodeData } from './nodeData';
import { PALETTE_TYPES } from './stepCatalogue';

// Node's modules by name only: the front end's type set has no Node types.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { existsSync, mkdirSync, readFileSync, writeFileSync } = await nodeModule('node:fs');
const path = (await nodeModule('node:path')).default;
const { fileURLToPath } = await nodeModule('node:url');
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtureFile: string = path.resolve(here, '../../../../tests/experience/fixtures/editor_node_data.json');

const DEVICE = 'A1B2C3D4';
const background = { background: 'C:\\media\\stars.webm', background_hash: 'bg0123' };

// What a stored graph may hold before the editor normalises it: legacy members, values beyond
// the limits, names in lower case.
const FULL_EXAMPLES: Record<string, NodeData> = {
  start: { x: 1 },
  end_step: {},
  join_steps: { mode: 'any' },
  story_screen: {
    node_name: 'Intro', device: ' a1b2c3d4 ', device_display_name: 'Lobby screen',
    story_html: '<p>Welcome, <strong>agents</strong>.</p>', image_files: ['old.png'], continue_button_text: 'Go',
    show_continue_button: true, background_color: '#102030', ...background, scale_background: false,
    is_scroll: true, duration: 30
  },
  clue_hint_display: {
    node_name: 'Hint 1', device: DEVICE, story_html: '<p>Look up.</p>', continue_button_text: '',
    background: 'clue.PNG', duration: 0, referenced_node_ids: ['pad', 7, 'door']
  },
  video_playback: { node_name: 'Clip', device: DEVICE, video: 'intro.mp4', hash: 'v0123' },
  audio_playback: { node_name: 'Music', device: DEVICE, audio: 'theme.ogg', hash: 'a0123', volume_percent: 250, loop: true },
  face_tracking_video: {
    node_name: 'Eyes', device: DEVICE, video: 'eyes.mp4', hash: 't0123', tracking_device: '0011223344aa',
    tracking_device_display_name: 'Cam', animation_speed: 2.5, animation_reverse: true, use_front_camera: false
  },
  rfid_reader: {
    node_name: 'Tags', device: DEVICE, required_rfid_tags: ['04AB', 3], enabled_rfid_readers: [true, false, 'x'],
    completion_mode: 'non_matching_tag_detection', fire_on_change_only: true
  },
  touch_sensor: {
    node_name: 'Touch', device: DEVICE, completion_mode: 'on_release', touch_sensor_id: 'pad-1', touch_sensor_index: 1,
    enabled_touch_points: [true, false, true, 1, true, false, true, true], fire_on_change_only: true
  },
  switch_sensor: { node_name: 'Lever', device: DEVICE, switch_id: 'in-2', switch_index: 2, completion_mode: 'when_deactivated' },
  camera_object_sensor: {
    node_name: 'Cam', device: DEVICE, focus: '25', set_device_focus: true, minimum_confidence: 0.2,
    rules: [
      'legacy',
      { first_class_id: 0, second_class_id: 41, relation: 'left_of', tolerance_px: 150, not: true },
      { type: 'inside_box', class_id: 39, box: { x: 0.75, y: -0.5, width: 0.5, height: 2 }, tolerance: 'completely_inside' },
      { type: 'inside_box', class_id: 80, box: { x: 0, y: 0, width: 0, height: 1 } }
    ]
  },
  timer: { node_name: 'Wait', duration: 45 },
  prop_activation: { node_name: 'Fog', device: DEVICE, mode: 'power_off', duration: 20, repeat: true, repeat_count: 4, repeat_delay: 5 },
  tablet_puzzle: { node_name: 'Safe', device: DEVICE, code: 'ab-12 cd-345', ...background, font_id: 'orbitron' }
};

const KINDS = ['start', ...PALETTE_TYPES];

// The members the front end fills in before a run: the chosen devices and the media hashes.
function prepared(kind: string, data: NodeData): NodeData {
  const out = { ...data };
  if ('device' in out) out.device = DEVICE;
  if (kind === 'video_playback' || kind === 'audio_playback' || kind === 'face_tracking_video') out.hash = 'h0123';
  if (kind === 'face_tracking_video') out.tracking_device = '0011223344AA';
  return out;
}

function fixture() {
  return {
    kinds: KINDS.map((type) => ({
      type,
      default: defaultNodeData(type),
      prepared: prepared(type, defaultNodeData(type)),
      full: normalizeNodeData(type, FULL_EXAMPLES[type])
    }))
  };
}

describe('node data fixture for the back end', () => {
  it('has a full example for every kind the palette offers', () => {
    expect(Object.keys(FULL_EXAMPLES).sort()).toEqual([...KINDS].sort());
  });

  it('is up to date', () => {
    const text = `${JSON.stringify(fixture(), null, 2)}\n`;
    if (env.UPDATE_EDITOR_FIXTURE === '1') {
      mkdirSync(path.dirname(fixtureFile), { recursive: true });
      writeFileSync(fixtureFile, text);
    }
    expect(existsSync(fixtureFile), `${fixtureFile} is missing; run with UPDATE_EDITOR_FIXTURE=1`).toBe(true);
    expect(readFileSync(fixtureFile, 'utf8'), 'the fixture is out of date; run with UPDATE_EDITOR_FIXTURE=1').toBe(text);
  });
});
