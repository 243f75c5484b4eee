// What a revision changed against a base revision: property changes of the experience, cards
// for steps and connections, moved steps and summary items, with the labels and display values
// the operator reads. Pure; values from the cloud are only ever shown as text.
import type { ChangeSummary, RevisionMetadata } from './history';
import { CANVAS_FIELDS, IGNORED_DATA_FIELDS } from './history';
import type { InputKind } from '../workflow/inputLabels';
import type { RevisionRecord } from '$lib/service/contract/answers';
export type { RevisionRecord } from '$lib/service/contract/answers';

export interface DisplayValue {
  text: string;
  title?: string;
  detail?: string;
}

export interface TextChange {
  id: string;
  label: string;
  before: string;
  after: string;
  richText: boolean;
}

export interface PropertyChange {
  id: string;
  label: string;
  before: DisplayValue | null;
  after: DisplayValue | null;
  textChange?: TextChange;
}

export interface ChangeCard {
  id: string;
  kind: 'added' | 'removed' | 'changed';
  title: string;
  typeLabel?: string;
  previousTitle?: string | null;
  properties: PropertyChange[];
}

export interface Comparison {
  creation: boolean;
  summaryOnly: boolean;
  summaryNote: string | null;
  experience: PropertyChange[];
  steps: ChangeCard[];
  connections: ChangeCard[];
  layout: { id: string; title: string }[];
  summaryItems: string[];
}

export interface CompareContext {
  rfidTagNames?: Record<string, string>;
  stepTypeLabel?: (type: string) => string;
  normalize?: (content: Record<string, unknown>) => Record<string, unknown>;
  // The editor's names: display fonts, camera object classes, device inputs.
  fontLabel?: (fontId: string) => string | null | undefined;
  objectClassName?: (classId: number) => string | null | undefined;
  // `kind` is the sensor map the input is reported in; `device` the step's own device.
  inputLabel?: (inputId: string, kind: InputKind, device: string | null) => string | null | undefined;
  // The data a new step of a type starts with; an added or removed step lists only what differs.
  stepDefaults?: (type: string) => Record<string, unknown> | null | undefined;
}

type Dict = Record<string, unknown>;
const isObject = (v: unknown): v is Dict => v !== null && typeof v === 'object' && !Array.isArray(v);

export const SUMMARY_NOTE = 'The earlier version is unavailable, so before-and-after values cannot be shown.';

const EMPTY_CONTENT: Dict = {
  name: '',
  start_message: '',
  initialized: false,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes: [],
  edges: [],
  label: null
};

const EXPERIENCE_LABELS: Record<string, string> = {
  name: 'Experience name',
  start_message: 'Start message',
  label: 'Label',
  archived: 'Archive status'
};
const STEP_LABELS: Record<string, string> = { node_name: 'Name', type: 'Step type', device: 'Device' };
const STORY: Record<string, string> = {
  story_html: 'Story text',
  continue_button_text: 'Continue button text',
  show_continue_button: 'Continue button',
  background_color: 'Background color',
  background: 'Background',
  background_kind: 'Background type',
  scale_background: 'Background display',
  is_scroll: 'Scrolling',
  duration: 'Duration'
};
const SENSOR = { completion_mode: 'Completion behavior', fire_on_change_only: 'Only react to changes' };
const TYPE_LABELS: Record<string, Record<string, string>> = {
  story_screen: STORY,
  clue_hint_display: { ...STORY, story_html: 'Hint text', referenced_node_ids: 'Referenced steps' },
  video_playback: { video: 'Video' },
  audio_playback: { audio: 'Audio', volume_percent: 'Volume', loop: 'Looping' },
  face_tracking_video: {
    video: 'Video',
    tracking_device: 'Tracking device',
    animation_speed: 'Animation speed',
    animation_reverse: 'Reverse animation',
    use_front_camera: 'Camera'
  },
  rfid_reader: {
    rfid_bindings: 'RFID assignments',
    required_rfid_tags: 'Required RFID tags',
    enabled_rfid_readers: 'Enabled RFID readers',
    ...SENSOR
  },
  touch_sensor: { enabled_touch_points: 'Enabled touch points', touch_sensor_id: 'Touch sensor', touch_sensor_index: 'Touch sensor', ...SENSOR },
  switch_sensor: { switch_id: 'Switch input', switch_index: 'Switch input', ...SENSOR },
  camera_sensor: {
    template_tags: 'Camera templates',
    primary_template_tag_id: 'Primary camera template',
    grayscale_threshold: 'Grayscale threshold',
    color_threshold: 'Color threshold',
    focus: 'Camera focus',
    set_device_focus: 'Apply focus to device',
    search_box: 'Search region'
  },
  camera_object_sensor: {
    focus: 'Camera focus',
    set_device_focus: 'Apply focus to device',
    minimum_confidence: 'Minimum confidence',
    rules: 'Camera rules'
  },
  timer: { duration: 'Duration' },
  join_steps: { mode: 'Join behavior' },
  prop_activation: {
    mode: 'Prop action',
    duration: 'Power-on timing',
    repeat: 'Repeat action',
    repeat_count: 'Repeat count',
    repeat_delay: 'Repeat delay'
  },
  tablet_puzzle: {
    code: 'Puzzle code',
    background: 'Background',
    background_kind: 'Background type',
    scale_background: 'Background display',
    font_id: 'Puzzle font'
  }
};
const CONNECTION_LABELS: Record<string, string> = {
  type: 'Connection type',
  sourceHandle: 'Source connection point',
  targetHandle: 'Target connection point',
  mode: 'Repeat behavior',
  repeat_count: 'Repeat count'
};
const VALUE_LABELS: Record<string, string> = {
  all: 'Wait for all branches',
  any: 'Continue after the first branch',
  power_on: 'Turn on',
  power_off: 'Turn off',
  matching_tag_detection: 'Matching tags detected',
  non_matching_tag_detection: 'Non-matching tags detected',
  on_touch: 'When touched',
  on_release: 'When released',
  when_activated: 'When activated',
  when_deactivated: 'When deactivated',
  until_experience_ends: 'Until the experience ends',
  number_of_times: 'A set number of times',
  front: 'Front camera',
  back: 'Back camera',
  image: 'Image',
  video: 'Video',
  color: 'Color',
  completely_inside: 'Completely inside',
  mostly_inside: 'Mostly inside',
  partly_inside: 'Partly inside',
  touching: 'Touching'
};

export function madeUpLabel(field: string): string {
  const spaced = field.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/_/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export const shortId = (id: string) => (id.length > 12 ? `${id.slice(0, 8)}…` : id);

const JSON_CUT = 8000;
function jsonDetail(value: unknown): string {
  let text: string;
  try {
    text = JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    text = String(value);
  }
  return text.length > JSON_CUT ? `${text.slice(0, JSON_CUT)}\n… ${text.length} characters total` : text;
}

const lastSegment = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;
const isAbsolutePath = (text: string) => text.startsWith('/') || /^[A-Za-z]:/.test(text);
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const isEmpty = (v: unknown) => v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);

function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => deepEqual(x, b[i]));
  if (isObject(a) && isObject(b)) {
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return deepEqual(ka, kb) && ka.every((k) => deepEqual(a[k], b[k]));
  }
  return false;
}

interface ValueScope {
  stepType: string | null;
  data: Dict;
  context: CompareContext;
  titles: Map<string, string>;
  connection: boolean;
}

const blank = (v: unknown): v is null | undefined | '' => v === undefined || v === null || (typeof v === 'string' && v.trim() === '');

function inputText(id: string, kind: InputKind, scope: ValueScope): string {
  const device = typeof scope.data.device === 'string' && scope.data.device ? scope.data.device : null;
  return scope.context.inputLabel?.(id, kind, device) || id;
}

function ruleText(rule: unknown, position: number, context: CompareContext): string {
  if (!isObject(rule) || (rule.type !== undefined && rule.type !== 'inside_box' && rule.type !== 'relative_position'))
    return `Rule ${position}`;
  const className = (id: unknown) => (typeof id === 'number' && context.objectClassName?.(id)) || 'an object';
  const is = rule.not === true ? 'is not' : 'is';
  if (rule.type === 'inside_box') {
    const tolerance = typeof rule.tolerance === 'string' ? VALUE_LABELS[rule.tolerance] : undefined;
    return `${className(rule.class_id)} ${is} ${tolerance ? tolerance.toLowerCase() : 'inside the selected area'}`;
  }
  const relation = typeof rule.relation === 'string' && rule.relation ? rule.relation.replace(/_/g, ' ') : 'positioned relative to';
  const within = typeof rule.tolerance_px === 'number' ? ` within ${rule.tolerance_px} pixels` : '';
  return `${className(rule.first_class_id)} ${is} ${relation} ${className(rule.second_class_id)}${within}`;
}

function bindingText(binding: unknown, scope: ValueScope, tags: Record<string, string>): string {
  const b = isObject(binding) ? binding : {};
  const reader = typeof b.reader_id === 'string' && !blank(b.reader_id) ? inputText(b.reader_id, 'rfid', scope) : 'Reselect reader';
  const tag = typeof b.required_tag === 'string' && !blank(b.required_tag) ? tags[b.required_tag] || shortId(b.required_tag) : 'Not set';
  return `${reader}: ${tag}${b.enabled === false ? ' (disabled)' : ''}`;
}

function display(field: string, value: unknown, scope: ValueScope): DisplayValue {
  const tags = scope.context.rfidTagNames ?? {};
  if (field === 'duration' && scope.stepType === 'prop_activation' && value === null) return { text: 'Until experience end' };
  if (field === 'search_box' && value === undefined) return { text: 'Full camera image' };
  if (value === undefined || value === null || value === '') return { text: 'Not set' };
  if ((field === 'device' || field === 'tracking_device') && typeof value === 'string') {
    const name = scope.data[field === 'device' ? 'device_display_name' : 'tracking_device_display_name'];
    return { text: (typeof name === 'string' && name.trim()) || shortId(value), title: value };
  }
  if (field === 'template_tags' && Array.isArray(value)) {
    return {
      text: plural(value.length, 'camera pattern', 'camera patterns'),
      detail: value.map((t, i) => (isObject(t) && typeof t.name === 'string' && t.name ? t.name : `Pattern ${i + 1}`)).join('\n')
    };
  }
  if (field === 'font_id' && typeof value === 'string') return { text: scope.context.fontLabel?.(value) || value };
  if (field === 'primary_template_tag_id' && typeof value === 'string') {
    const templates = Array.isArray(scope.data.template_tags) ? scope.data.template_tags : [];
    const named = templates.find((t) => isObject(t) && t.id === value && typeof t.name === 'string' && t.name) as Dict | undefined;
    return { text: named ? String(named.name) : shortId(value), title: value };
  }
  if (field === 'rules' && Array.isArray(value))
    return {
      text: plural(value.length, 'camera rule', 'camera rules'),
      detail: value.map((rule, i) => ruleText(rule, i + 1, scope.context)).join('\n')
    };
  if (field === 'search_box' && isObject(value) && ['x', 'y', 'width', 'height'].every((k) => typeof value[k] === 'number')) {
    const pct = (n: unknown) => `${Math.round((n as number) * 100)}%`;
    return {
      text: 'Custom search area',
      detail: `Left ${pct(value.x)}\nTop ${pct(value.y)}\nWidth ${pct(value.width)}\nHeight ${pct(value.height)}`
    };
  }
  if (field === 'type' && typeof value === 'string') {
    if (scope.connection) return { text: value === 'repeat' ? 'Repeat connection' : madeUpLabel(value) };
    const label = scope.context.stepTypeLabel?.(value);
    return { text: label && label !== 'Step' ? label : madeUpLabel(value) };
  }
  if (field === 'rfid_bindings' && Array.isArray(value))
    return { text: value.length ? value.map((b) => bindingText(b, scope, tags)).join('; ') : 'None' };
  if ((field === 'switch_id' || field === 'touch_sensor_id') && typeof value === 'string')
    return { text: inputText(value, field === 'switch_id' ? 'switches' : 'touch', scope), title: value };
  if (field === 'required_rfid_tags' && Array.isArray(value)) {
    const names = value.map((id) => (typeof id === 'string' ? tags[id] || shortId(id) : String(id)));
    return {
      text: names.length ? names.join(', ') : 'None',
      detail: value.map((id, i) => `${names[i]}: ${String(id)}`).join('\n')
    };
  }
  if ((field === 'enabled_rfid_readers' || field === 'enabled_touch_points') && Array.isArray(value)) {
    const word = field === 'enabled_rfid_readers' ? 'Reader' : 'Point';
    const on = value.map((v, i) => (v ? `${word} ${i + 1}` : null)).filter(Boolean);
    return { text: on.length ? on.join(', ') : 'None' };
  }
  if (field === 'referenced_node_ids' && Array.isArray(value)) {
    const titles = value.map((id) => scope.titles.get(String(id)) ?? `Step ${shortId(String(id))}`);
    return { text: titles.length ? titles.join(', ') : 'None' };
  }
  if ((field === 'background' || field === 'video' || field === 'audio') && typeof value === 'string') return { text: lastSegment(value), title: value };
  if ((field === 'duration' || field === 'repeat_delay') && typeof value === 'number') {
    const seconds = `${value.toLocaleString()} ${value === 1 ? 'second' : 'seconds'}`;
    return { text: field === 'duration' && scope.stepType === 'prop_activation' ? `Duration (${seconds})` : seconds };
  }
  if ((field === 'touch_sensor_index' || field === 'switch_index') && typeof value === 'number')
    return { text: `${field === 'switch_index' ? 'Switch' : 'Touch sensor'} ${value + 1}` };
  if (field === 'volume_percent' && typeof value === 'number') return { text: `${value}%` };
  if ((field === 'minimum_confidence' || field === 'grayscale_threshold' || field === 'color_threshold') && typeof value === 'number')
    return { text: `${Math.round(value * 100)}%` };
  if (field === 'use_front_camera' && typeof value === 'boolean') return { text: value ? 'Front camera' : 'Back camera' };
  if (field === 'focus' && typeof value === 'number') return { text: value.toFixed(1) };
  if (field === 'scale_background' && typeof value === 'boolean') return { text: value ? 'Scale' : 'Center' };
  if (typeof value === 'boolean') return { text: value ? 'Yes' : 'No' };
  if (typeof value === 'number') return { text: value.toLocaleString() };
  if (typeof value === 'string') {
    const text = isAbsolutePath(value) ? lastSegment(value) : value;
    return { text: VALUE_LABELS[text] ?? text };
  }
  if (Array.isArray(value)) return { text: plural(value.length, 'item', 'items'), detail: jsonDetail(value) };
  if (isObject(value)) return { text: `${Object.keys(value).length} settings`, detail: jsonDetail(value) };
  return { text: String(value) };
}

const rawText = (v: unknown) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

function property(id: string, field: string, label: string, before: unknown, after: unknown, scope: ValueScope, inventory: boolean): PropertyChange {
  const change: PropertyChange = {
    id,
    label,
    before: inventory || before === undefined ? null : display(field, before, scope),
    after: after === undefined ? null : display(field, after, scope)
  };
  const a = rawText(before);
  const b = rawText(after);
  if (field === 'story_html' || a.includes('\n') || b.includes('\n') || a.length > 160 || b.length > 160)
    change.textChange = { id, label, before: inventory ? '' : a, after: b, richText: field === 'story_html' };
  return change;
}

const labelFor = (field: string, stepType: string | null) =>
  (stepType ? TYPE_LABELS[stepType]?.[field] : undefined) ?? STEP_LABELS[field] ?? madeUpLabel(field);

function stepFields(node: Dict, newData: Dict | null, oldData: Dict | null): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(node)) if (!CANVAS_FIELDS.has(k)) out.set(k, v);
  const data = isObject(node.data) ? node.data : {};
  for (const [k, v] of Object.entries(data)) {
    if (IGNORED_DATA_FIELDS.has(k)) continue;
    if (k === 'scale_background') {
      const newBackground = newData && !isEmpty(newData.background);
      if (!newBackground) continue;
      if (oldData && isEmpty(oldData.background) && data === oldData) continue;
    }
    out.set(`data.${k}`, v);
  }
  return out;
}

function index(list: unknown): Map<string, Dict> | null {
  if (!Array.isArray(list)) return null;
  const out = new Map<string, Dict>();
  for (const item of list) {
    if (!isObject(item) || typeof item.id !== 'string' || item.id === '' || out.has(item.id)) return null;
    out.set(item.id, item);
  }
  return out;
}

function stepTitle(node: Dict | undefined, id: string, context: CompareContext): string {
  const data = node && isObject(node.data) ? node.data : {};
  for (const key of ['node_name', 'label', 'name', 'title']) {
    const v = data[key];
    if (typeof v === 'string' && v.trim()) return v.trim();
  }
  const type = node && typeof node.type === 'string' ? node.type : null;
  const label = type ? context.stepTypeLabel?.(type) : undefined;
  if (label && label !== 'Step') return label;
  return `Step ${shortId(id)}`;
}

function summaryOnly(revision: RevisionRecord): Comparison {
  const s: ChangeSummary | null | undefined = revision.metadata.change_summary;
  const steps: ChangeCard[] = [];
  const layout: { id: string; title: string }[] = [];
  const connections: ChangeCard[] = [];
  for (const n of s?.added_nodes ?? []) steps.push({ id: n.id, kind: 'added', title: n.display_label || `Step ${shortId(n.id)}`, properties: [] });
  for (const n of s?.removed_nodes ?? []) steps.push({ id: n.id, kind: 'removed', title: n.display_label || `Step ${shortId(n.id)}`, properties: [] });
  for (const n of s?.changed_nodes ?? []) {
    if ((n.changed_fields ?? []).includes('position')) layout.push({ id: n.id, title: `Step ${shortId(n.id)}` });
    const labels = [
      ...(n.changed_fields ?? []).filter((f) => !CANVAS_FIELDS.has(f)).map((f) => labelFor(f, null)),
      ...(n.changed_data_fields ?? []).filter((f) => !IGNORED_DATA_FIELDS.has(f)).map((f) => labelFor(f, null))
    ];
    if (labels.length)
      steps.push({ id: n.id, kind: 'changed', title: `Step ${shortId(n.id)}`, properties: labels.map((label, i) => ({ id: `${n.id}:${i}`, label, before: null, after: null })) });
  }
  const experience = (s?.changed_fields ?? [])
    .filter((f) => f !== 'viewport' && f !== 'initialized')
    .map((f) => ({ id: `experience:${f}`, label: EXPERIENCE_LABELS[f] ?? madeUpLabel(f), before: null, after: null }));
  const added = s?.edges?.added_count ?? 0;
  const removed = s?.edges?.removed_count ?? 0;
  if (added > 0) connections.push({ id: 'edges:added', kind: 'added', title: plural(added, 'connection', 'connections'), previousTitle: null, properties: [] });
  if (removed > 0) connections.push({ id: 'edges:removed', kind: 'removed', title: plural(removed, 'connection', 'connections'), previousTitle: null, properties: [] });
  return {
    creation: !revision.metadata.parent_revision_id,
    summaryOnly: true,
    summaryNote: SUMMARY_NOTE,
    experience,
    steps,
    connections,
    layout,
    summaryItems: s?.fallback ? ['Additional experience content changed'] : []
  };
}

export function compareRevisions(
  revision: RevisionRecord,
  base: RevisionRecord | null,
  context: CompareContext = {},
  options: { creation?: boolean } = {}
): Comparison {
  const normalize = context.normalize ?? ((c: Dict) => c);
  const creation = options.creation ?? !revision.metadata?.parent_revision_id;
  if (!creation && !base) return summaryOnly(revision);
  const next = normalize(isObject(revision.content) ? revision.content : {});
  const old = creation ? EMPTY_CONTENT : normalize(isObject(base?.content) ? (base?.content as Dict) : {});
  const out: Comparison = { creation, summaryOnly: false, summaryNote: null, experience: [], steps: [], connections: [], layout: [], summaryItems: [] };
  const newNodes = index(next.nodes);
  const oldNodes = index(old.nodes);
  const titles = new Map<string, string>();
  for (const [id, n] of oldNodes ?? []) titles.set(id, stepTitle(n, id, context));
  for (const [id, n] of newNodes ?? []) titles.set(id, stepTitle(n, id, context));
  const scopeFor = (node: Dict | undefined): ValueScope => ({
    stepType: node && typeof node.type === 'string' ? node.type : null,
    data: node && isObject(node.data) ? node.data : {},
    context,
    titles,
    connection: false
  });

  const topFields = [...new Set([...Object.keys(next), ...Object.keys(old)])].filter(
    (f) => !['initialized', 'viewport', 'nodes', 'edges'].includes(f)
  );
  for (const f of topFields.sort()) {
    if (deepEqual(next[f], old[f])) continue;
    const change = property(`experience:${f}`, f, EXPERIENCE_LABELS[f] ?? madeUpLabel(f), old[f], next[f], scopeFor(undefined), creation);
    if (creation && change.after?.text === 'Not set') continue;
    out.experience.push(change);
  }

  if (!newNodes || !oldNodes) out.summaryItems.push('Step content changed');
  else {
    for (const id of [...new Set([...newNodes.keys(), ...oldNodes.keys()])].sort()) {
      const n = newNodes.get(id);
      const o = oldNodes.get(id);
      const node = (n ?? o) as Dict;
      const type = typeof node.type === 'string' ? node.type : null;
      const typeLabel = type ? (context.stepTypeLabel?.(type) ?? madeUpLabel(type)) : 'Step';
      const title = titles.get(id) ?? `Step ${shortId(id)}`;
      const nData = n && isObject(n.data) ? n.data : null;
      const oData = o && isObject(o.data) ? o.data : null;
      if (!o || !n) {
        const fields = stepFields(node, nData ?? oData, null);
        const defaults = (type && context.stepDefaults?.(type)) || {};
        const properties = [...fields.entries()]
          .filter(([k, v]) => !isEmpty(v) && k !== 'type' && k !== 'data.node_name')
          .filter(([k, v]) => !(k.startsWith('data.') && k.slice(5) in defaults && deepEqual(defaults[k.slice(5)], v)))
          .map(([k, v]) => property(`${id}:${k}`, k.replace(/^data\./, ''), labelFor(k.replace(/^data\./, ''), type), undefined, v, scopeFor(node), true));
        out.steps.push({ id, kind: n ? 'added' : 'removed', title, typeLabel, properties });
        continue;
      }
      const nf = stepFields(n, nData, oData);
      const of = stepFields(o, nData, oData);
      const properties: PropertyChange[] = [];
      for (const k of [...new Set([...nf.keys(), ...of.keys()])].sort()) {
        if (deepEqual(nf.get(k), of.get(k))) continue;
        const field = k.replace(/^data\./, '');
        properties.push(property(`${id}:${k}`, field, labelFor(field, type), of.get(k), nf.get(k), scopeFor(n), false));
      }
      if (properties.length) out.steps.push({ id, kind: 'changed', title, typeLabel, properties });
      if (!deepEqual(n.position, o.position)) out.layout.push({ id, title });
    }
  }

  const newEdges = index(next.edges);
  const oldEdges = index(old.edges);
  if (!newEdges || !oldEdges) out.summaryItems.push('Connection content changed');
  else {
    const edgeTitle = (e: Dict) =>
      `${titles.get(String(e.source)) ?? stepTitle(undefined, 'unknown', context)} → ${titles.get(String(e.target)) ?? stepTitle(undefined, 'unknown', context)}`;
    const edgeFields = (e: Dict) => {
      const m = new Map<string, unknown>();
      for (const k of Object.keys(CONNECTION_LABELS)) if (e[k] !== undefined) m.set(k, e[k]);
      if (isObject(e.data)) for (const [k, v] of Object.entries(e.data)) if (k in CONNECTION_LABELS && !m.has(k)) m.set(k, v);
      return m;
    };
    const scope: ValueScope = { stepType: null, data: {}, context, titles, connection: true };
    for (const id of [...new Set([...newEdges.keys(), ...oldEdges.keys()])].sort()) {
      const n = newEdges.get(id);
      const o = oldEdges.get(id);
      const edge = (n ?? o) as Dict;
      if (!n || !o) {
        const properties = [...edgeFields(edge)].filter(([, v]) => !isEmpty(v)).map(([k, v]) => property(`${id}:${k}`, k, CONNECTION_LABELS[k], undefined, v, scope, true));
        out.connections.push({ id, kind: n ? 'added' : 'removed', title: edgeTitle(edge), previousTitle: null, properties });
        continue;
      }
      const nf = edgeFields(n);
      const of = edgeFields(o);
      const properties: PropertyChange[] = [];
      for (const k of [...new Set([...nf.keys(), ...of.keys()])].sort())
        if (!deepEqual(nf.get(k), of.get(k))) properties.push(property(`${id}:${k}`, k, CONNECTION_LABELS[k], of.get(k), nf.get(k), scope, false));
      const title = edgeTitle(n);
      const previous = edgeTitle(o);
      if (properties.length || title !== previous)
        out.connections.push({ id, kind: 'changed', title, previousTitle: title !== previous ? previous : null, properties });
    }
  }
  return out;
}

// The title a full comparison gives a revision, or null.
export function comparisonTitle(c: Comparison): string | null {
  if (c.summaryOnly) return null;
  const parts: string[] = [];
  const count = (cards: ChangeCard[], kind: ChangeCard['kind']) => cards.filter((x) => x.kind === kind).length;
  for (const [cards, one, many] of [[c.steps, 'step', 'steps'], [c.connections, 'connection', 'connections']] as const)
    for (const [kind, word] of [['added', 'added'], ['removed', 'removed'], ['changed', 'updated']] as const) {
      const n = count(cards as ChangeCard[], kind);
      if (n > 0) parts.push(`${n} ${n === 1 ? one : many} ${word}`);
    }
  const names: Record<string, string> = {
    'experience:name': 'Experience renamed',
    'experience:start_message': 'Start message updated',
    'experience:label': 'Label updated',
    'experience:archived': 'Archive status changed'
  };
  for (const [id, text] of Object.entries(names)) if (c.experience.some((p) => p.id === id)) parts.push(text);
  if (parts.length) return parts.join(' · ');
  if (c.layout.length) return 'Layout changed';
  if (c.summaryItems.length) return 'Experience updated';
  return null;
}

export const hasChanges = (c: Comparison) =>
  c.experience.length + c.steps.length + c.connections.length + c.layout.length + c.summaryItems.length > 0;
