// The data the editor writes into nodes: defaults of new nodes, the fixed shape it brings every
// node's data into, and the value limits it keeps (the back end reads shapes only).
import { canonicalStepType } from './stepCatalogue';
import { IMAGE_EXTENSIONS, VIDEO_EXTENSIONS } from '$lib/service/file_dialog';

export type NodeData = Record<string, unknown>;

export const LIMITS = {
  volumePercent: { min: 1, max: 200 },
  focus: { min: 0, max: 20 },
  minimumConfidence: { min: 0.4, max: 1 },
  codeMaxLength: 8,
  touchPoints: 6,
  classId: { min: 0, max: 79 },
  tolerancePx: { min: 0, max: 640 }
} as const;

export const DEFAULT_FONT_ID = 'source_sans_3';
export const PUZZLE_FONT_IDS = [
  'cinzel_decorative',
  'creepster',
  'dm_sans',
  'grenze_gotisch',
  'im_fell_english',
  'jetbrains_mono',
  'libre_baskerville',
  'major_mono_display',
  'orbitron',
  'pirata_one',
  'rubik_glitch',
  'source_sans_3',
  'source_serif_4',
  'space_mono',
  'unifraktur_cook',
  'unifraktur_maguntia'
] as const;

export const DEFAULT_KEYPAD_CODE = 'A1B2';

export const RELATIONS = ['left_of', 'right_of', 'above', 'below'] as const;
export const BOX_TOLERANCES = ['completely_inside', 'mostly_inside', 'partly_inside', 'touching'] as const;


const nameGroup = (): NodeData => ({ node_name: 'Unnamed' });
const deviceGroup = (): NodeData => ({ ...nameGroup(), device: null, device_display_name: null });
const backgroundGroup = (): NodeData => ({
  background: null,
  background_hash: null,
  background_kind: null,
  scale_background: true
});
const storyData = (): NodeData => ({
  ...deviceGroup(),
  story_html: '',
  image_files: [],
  continue_button_text: 'Continue',
  show_continue_button: false,
  background_color: '#000',
  ...backgroundGroup(),
  is_scroll: false,
  duration: 5
});

const DEFAULTS: Record<string, () => NodeData> = {
  start: () => ({}),
  end_step: () => ({}),
  join_steps: () => ({ mode: 'all' }),
  story_screen: storyData,
  clue_hint_display: () => ({ ...storyData(), referenced_node_ids: [] }),
  video_playback: () => ({ ...deviceGroup(), video: null }),
  audio_playback: () => ({ ...deviceGroup(), audio: null, volume_percent: 100, loop: false }),
  face_tracking_video: () => ({
    ...deviceGroup(),
    video: null,
    tracking_device: null,
    tracking_device_display_name: null,
    animation_speed: 5,
    animation_reverse: false,
    use_front_camera: true
  }),
  rfid_reader: () => ({
    ...deviceGroup(),
    rfid_bindings: [],
    completion_mode: 'matching_tag_detection',
    fire_on_change_only: false
  }),
  touch_sensor: () => ({
    ...deviceGroup(),
    completion_mode: 'on_touch',
    touch_sensor_id: null,
    enabled_touch_points: new Array(LIMITS.touchPoints).fill(false),
    fire_on_change_only: false
  }),
  switch_sensor: () => ({
    ...deviceGroup(),
    switch_id: null,
    completion_mode: 'when_activated',
    fire_on_change_only: false
  }),
  camera_object_sensor: () => ({
    ...deviceGroup(),
    focus: 10,
    set_device_focus: false,
    minimum_confidence: 0.5,
    rules: []
  }),
  timer: () => ({ ...nameGroup(), duration: 5 }),
  prop_activation: () => ({
    ...deviceGroup(),
    mode: 'power_on',
    duration: null,
    repeat: false,
    repeat_count: 3,
    repeat_delay: 10
  }),
  tablet_puzzle: () => ({ ...deviceGroup(), code: DEFAULT_KEYPAD_CODE, ...backgroundGroup(), font_id: DEFAULT_FONT_ID })
};

export function isKnownKind(kind: string): boolean {
  return Object.prototype.hasOwnProperty.call(DEFAULTS, canonicalStepType(kind));
}

// A fresh object each call; an unknown kind gives an empty object.
export function defaultNodeData(kind: string): NodeData {
  return isKnownKind(kind) ? DEFAULTS[canonicalStepType(kind)]() : {};
}

// --- small value rules ---------------------------------------------------------------------------

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

const nonEmptyString = (v: unknown): v is string => typeof v === 'string' && v.length > 0;
const isEmpty = (v: unknown): boolean => v === undefined || v === null || v === false || v === 0 || v === '';
const orIfEmpty = (v: unknown, fallback: unknown) => (isEmpty(v) ? fallback : v);
const orIfNull = (v: unknown, fallback: unknown) => (v === undefined || v === null ? fallback : v);
const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

// A device identifier is 8, 12 or 16 hexadecimal digits; anything else is no device.
export function normalizeDeviceId(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const trimmed = v.trim();
  return /^(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{12}|[0-9a-fA-F]{16})$/.test(trimmed) ? trimmed.toUpperCase() : null;
}

// A finite number, or a string whose leading part reads as a decimal number.
function leadingNumber(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string') {
    const n = Number.parseFloat(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function normalizeKeypadCode(v: unknown): string {
  const text = nonEmptyString(v) ? v : DEFAULT_KEYPAD_CODE;
  return text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, LIMITS.codeMaxLength);
}

// The media kind a background file's extension names, or null.
export function backgroundKindOf(background: unknown): 'image' | 'video' | null {
  let name: unknown = background;
  if (isPlainObject(background)) name = background.name ?? background.path ?? background.file_name;
  if (typeof name !== 'string') return null;
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  if (dot < 0) return null;
  const ext = base.slice(dot + 1).toLowerCase();
  if (IMAGE_EXTENSIONS.includes(ext)) return 'image';
  if (VIDEO_EXTENSIONS.includes(ext)) return 'video';
  return null;
}

const isClassId = (v: unknown): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= LIMITS.classId.min && v <= LIMITS.classId.max;
const isTolerancePx = (v: unknown): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= LIMITS.tolerancePx.min && v <= LIMITS.tolerancePx.max;

export interface NormalizedBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function normalizeBox(v: unknown): NormalizedBox | null {
  if (!isPlainObject(v)) return null;
  const { x, y, width, height } = v;
  if (![x, y, width, height].every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  const nx = clamp(x as number, 0, 1);
  const ny = clamp(y as number, 0, 1);
  const nw = Math.min(clamp(width as number, 0, 1), 1 - nx);
  const nh = Math.min(clamp(height as number, 0, 1), 1 - ny);
  if (nw <= 0 || nh <= 0) return null;
  return { x: nx, y: ny, width: nw, height: nh };
}

export const newRelativePositionRule = (): NodeData => ({
  type: 'relative_position',
  first_class_id: null,
  not: false,
  relation: null,
  second_class_id: null,
  tolerance_px: LIMITS.tolerancePx.max
});

export const newInsideBoxRule = (): NodeData => ({
  type: 'inside_box',
  class_id: null,
  not: false,
  box: null,
  tolerance: 'mostly_inside'
});

export function normalizeRule(rule: unknown): NodeData {
  if (!isPlainObject(rule)) return newRelativePositionRule();
  if (rule.type === 'inside_box') {
    return {
      type: 'inside_box',
      class_id: isClassId(rule.class_id) ? rule.class_id : null,
      not: rule.not === true,
      box: normalizeBox(rule.box),
      tolerance: (BOX_TOLERANCES as readonly unknown[]).includes(rule.tolerance) ? rule.tolerance : 'mostly_inside'
    };
  }
  const tolerance = rule.tolerance_px;
  return {
    type: 'relative_position',
    first_class_id: isClassId(rule.first_class_id) ? rule.first_class_id : null,
    not: rule.not === true,
    relation: (RELATIONS as readonly unknown[]).includes(rule.relation) ? rule.relation : null,
    second_class_id: isClassId(rule.second_class_id) ? rule.second_class_id : null,
    tolerance_px:
      tolerance === undefined || tolerance === null ? LIMITS.tolerancePx.max : isTolerancePx(tolerance) ? tolerance : null
  };
}

export interface RfidBindingData {
  reader_id: string | null;
  required_tag: string | null;
  enabled: boolean;
}

function normalizeBinding(v: unknown): RfidBindingData {
  const b = isPlainObject(v) ? v : {};
  return {
    reader_id: nonEmptyString(b.reader_id) ? b.reader_id : null,
    required_tag: typeof b.required_tag === 'string' ? b.required_tag : null,
    enabled: b.enabled !== false
  };
}

// Bindings from the stored data, or from the legacy per-index lists when there are none.
function rfidBindingsOf(given: NodeData): RfidBindingData[] {
  if (Array.isArray(given.rfid_bindings)) return given.rfid_bindings.map(normalizeBinding);
  const tags = Array.isArray(given.required_rfid_tags) ? given.required_rfid_tags : [];
  const readers = Array.isArray(given.enabled_rfid_readers) ? given.enabled_rfid_readers : [];
  const count = Math.max(tags.length, readers.length);
  return Array.from({ length: count }, (_, i) => ({
    reader_id: null,
    required_tag: typeof tags[i] === 'string' ? (tags[i] as string) : null,
    enabled: typeof readers[i] === 'boolean' ? (readers[i] as boolean) : true
  }));
}

const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

// --- normalisation -------------------------------------------------------------------------------

// The fixed shape of a node's data; the input is left unchanged.
export function normalizeNodeData(kindName: string, data: unknown): NodeData {
  const kind = canonicalStepType(kindName);
  const given: NodeData = isPlainObject(data) ? clone(data) : {};
  const d: NodeData = { ...defaultNodeData(kind), ...given };
  const has = (key: string) => Object.prototype.hasOwnProperty.call(d, key);

  if (has('node_name')) d.node_name = nonEmptyString(d.node_name) ? d.node_name : 'Unnamed';
  if (has('device')) d.device = normalizeDeviceId(d.device);
  if (has('device_display_name')) d.device_display_name = nonEmptyString(d.device_display_name) ? d.device_display_name : null;

  if (kind === 'story_screen' || kind === 'clue_hint_display') {
    d.story_html = orIfEmpty(d.story_html, '');
    d.image_files = [];
    d.continue_button_text = orIfEmpty(d.continue_button_text, 'Continue');
    d.show_continue_button = d.show_continue_button === true;
    d.background_color = orIfEmpty(d.background_color, '#000');
    d.is_scroll = d.is_scroll === true;
    d.duration = orIfEmpty(d.duration, 5);
  }
  if (kind === 'story_screen' || kind === 'clue_hint_display' || kind === 'tablet_puzzle') {
    d.background = orIfNull(d.background, null);
    d.background_hash = orIfNull(d.background_hash, null);
    d.background_kind = orIfNull(d.background_kind, backgroundKindOf(d.background));
    d.scale_background = orIfNull(d.scale_background, true);
  }

  switch (kind) {
    case 'clue_hint_display':
      d.referenced_node_ids = Array.isArray(d.referenced_node_ids)
        ? d.referenced_node_ids.filter((id) => typeof id === 'string')
        : [];
      break;
    case 'video_playback':
      d.video = orIfEmpty(d.video, null);
      break;
    case 'audio_playback': {
      d.audio = orIfEmpty(d.audio, null);
      const v = d.volume_percent;
      d.volume_percent =
        typeof v === 'number' && Number.isFinite(v)
          ? clamp(Math.round(v), LIMITS.volumePercent.min, LIMITS.volumePercent.max)
          : 100;
      d.loop = d.loop === true;
      break;
    }
    case 'face_tracking_video':
      d.video = orIfEmpty(d.video, null);
      d.tracking_device = normalizeDeviceId(d.tracking_device);
      d.tracking_device_display_name = nonEmptyString(d.tracking_device_display_name)
        ? d.tracking_device_display_name
        : null;
      d.animation_speed = orIfNull(d.animation_speed, 5);
      d.animation_reverse = orIfNull(d.animation_reverse, false);
      d.use_front_camera = orIfNull(d.use_front_camera, true);
      break;
    case 'rfid_reader':
      d.rfid_bindings = rfidBindingsOf(given);
      delete d.required_rfid_tags;
      delete d.enabled_rfid_readers;
      d.completion_mode = d.completion_mode === 'non_matching_tag_detection' ? d.completion_mode : 'matching_tag_detection';
      d.fire_on_change_only = d.fire_on_change_only === true;
      break;
    case 'touch_sensor': {
      d.completion_mode = d.completion_mode === 'on_release' ? d.completion_mode : 'on_touch';
      d.touch_sensor_id = nonEmptyString(d.touch_sensor_id) ? d.touch_sensor_id : null;
      delete d.touch_sensor_index;
      const points = Array.isArray(d.enabled_touch_points) ? d.enabled_touch_points : [];
      d.enabled_touch_points = Array.from({ length: LIMITS.touchPoints }, (_, i) =>
        typeof points[i] === 'boolean' ? points[i] : false
      );
      d.fire_on_change_only = d.fire_on_change_only === true;
      break;
    }
    case 'switch_sensor':
      d.switch_id = nonEmptyString(d.switch_id) ? d.switch_id : null;
      delete d.switch_index;
      d.completion_mode = d.completion_mode === 'when_deactivated' ? d.completion_mode : 'when_activated';
      d.fire_on_change_only = d.fire_on_change_only === true;
      break;
    case 'camera_object_sensor': {
      const focus = leadingNumber(d.focus);
      d.focus = focus === null ? 10 : clamp(focus, LIMITS.focus.min, LIMITS.focus.max);
      const confidence = leadingNumber(d.minimum_confidence);
      d.minimum_confidence =
        confidence === null ? 0.5 : clamp(confidence, LIMITS.minimumConfidence.min, LIMITS.minimumConfidence.max);
      d.rules = Array.isArray(d.rules) ? d.rules.map(normalizeRule) : [];
      d.set_device_focus = d.set_device_focus === true;
      break;
    }
    case 'timer':
      d.duration = orIfEmpty(d.duration, 5);
      break;
    case 'join_steps':
      d.mode = d.mode === 'any' ? 'any' : 'all';
      break;
    case 'prop_activation':
      d.mode = d.mode === 'power_off' ? 'power_off' : 'power_on';
      // Absent from what was stored: the back end's own default of 60 seconds.
      if (!Object.prototype.hasOwnProperty.call(given, 'duration')) d.duration = 60;
      d.repeat = d.duration === null ? false : orIfNull(d.repeat, false);
      d.repeat_count = orIfNull(d.repeat_count, 3);
      d.repeat_delay = orIfNull(d.repeat_delay, 10);
      break;
    case 'tablet_puzzle':
      d.code = normalizeKeypadCode(d.code);
      d.font_id = (PUZZLE_FONT_IDS as readonly unknown[]).includes(d.font_id) ? d.font_id : DEFAULT_FONT_ID;
      break;
  }
  return d;
}

// Whether two normalised data values are the same, member order aside.
export function sameData(a: unknown, b: unknown): boolean {
  return canonicalJson(a) === canonicalJson(b);
}

function canonicalJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonicalJson).join(',')}]`;
  if (isPlainObject(v)) {
    return `{${Object.keys(v)
      .filter((k) => v[k] !== undefined)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson(v[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}
