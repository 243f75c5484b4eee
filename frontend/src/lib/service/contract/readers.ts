// Readers of record answers that no other module reads: each checks the record field by field
// and refuses a shape it does not know with a TypeError that names the command.
import type {
  AccountRole,
  AccountStatus,
  AccountsPage,
  CameraStreamStart,
  ChangeSummary,
  ExperienceRecord,
  HistoryPage,
  ManagedAccount,
  Preferences,
  RevisionMetadata,
  RevisionRecord,
  SelectResult,
  SignalEvent,
  TemplateCapture,
  VersionReview,
  VersionSummary,
  WindowLoad,
  WorkflowRuntime
} from './answers';

import { readRecordOf } from '../guards';
import { readExperienceRecord } from '../editor_payloads';
import { rememberedDevicesFields } from './records';

type Dict = Record<string, unknown>;

function fail(what: string, why: string): never {
  throw new TypeError(`${what}: ${why}`);
}

function dict(what: string, v: unknown): Dict {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Dict) : fail(what, 'not an object');
}

function text(what: string, o: Dict, key: string): string {
  return typeof o[key] === 'string' ? (o[key] as string) : fail(what, `"${key}" is not a string`);
}

function count(what: string, o: Dict, key: string): number {
  const v = o[key];
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : fail(what, `"${key}" is not a count`);
}

function oneOf<T extends string>(what: string, o: Dict, key: string, names: readonly T[]): T {
  const v = text(what, o, key);
  return (names as readonly string[]).includes(v) ? (v as T) : fail(what, `unknown ${key} "${v}"`);
}

const ROLES: readonly AccountRole[] = ['owner', 'admin', 'user'];
const STATUSES: readonly AccountStatus[] = ['pending_verification', 'active', 'retired'];

// `create_account`, and each account of `list_accounts`.
export function readManagedAccount(answer: unknown, what = 'create_account'): ManagedAccount {
  const o = dict(what, answer);
  const created = o.created_at;
  if (created !== null && (typeof created !== 'number' || !Number.isFinite(created))) fail(what, '"created_at" is not a time');
  return {
    id: text(what, o, 'id'),
    email: text(what, o, 'email'),
    first_name: text(what, o, 'first_name'),
    last_name: text(what, o, 'last_name'),
    role: oneOf(what, o, 'role', ROLES),
    status: oneOf(what, o, 'status', STATUSES),
    created_at: created
  };
}

// `list_accounts`.
export function readAccountsPage(answer: unknown): AccountsPage {
  const what = 'list_accounts';
  const o = dict(what, answer);
  if (!Array.isArray(o.accounts)) fail(what, '"accounts" is not a list');
  return {
    accounts: o.accounts.map((a) => readManagedAccount(a, what)),
    offset: count(what, o, 'offset'),
    limit: count(what, o, 'limit')
  };
}

function list(what: string, o: Dict, key: string): unknown[] {
  return Array.isArray(o[key]) ? (o[key] as unknown[]) : fail(what, `"${key}" is not a list`);
}

function textOrNull(what: string, o: Dict, key: string): string | null {
  return o[key] === null ? null : text(what, o, key);
}

function flag(what: string, o: Dict, key: string): boolean {
  return typeof o[key] === 'boolean' ? (o[key] as boolean) : fail(what, `"${key}" is not true or false`);
}

function member(what: string, o: Dict, key: string): Dict {
  return dict(`${what} "${key}"`, o[key]);
}

function texts(what: string, o: Dict, key: string): string[] {
  return list(what, o, key).map((v) => (typeof v === 'string' ? v : fail(what, `"${key}" holds a non-string`)));
}

function numberOf(what: string, o: Dict, key: string): number {
  const v = o[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : fail(what, `"${key}" is not a number`);
}

// --- the page's first load ----------------------------------------------------------------------

// The preferences as the back end answers them (the first load, update_preferences and the
// network commands): four members, each read with its default when it is missing or of another
// type.
export function readPreferences(raw: unknown): Preferences {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  return {
    require_device: typeof r.require_device === 'boolean' ? r.require_device : true,
    show_unavailable_devices_room_menu:
      typeof r.show_unavailable_devices_room_menu === 'boolean' ? r.show_unavailable_devices_room_menu : true,
    selected_network: typeof r.selected_network === 'string' ? r.selected_network : null,
    manual_networks: Array.isArray(r.manual_networks) ? r.manual_networks.filter((n) => typeof n === 'string') : []
  };
}

// `window_load`: the envelope and the remembered devices; the network credentials and scan
// notice are checked by their own readers where the load applies them.
export function readWindowLoad(answer: unknown): WindowLoad {
  const what = 'window_load';
  const o = dict(what, answer);
  count(what, o, 'scope_generation');
  const experiences: Record<string, ExperienceRecord> = {};
  for (const [key, record] of Object.entries(member(what, o, 'experiences'))) {
    experiences[key] = readExperienceRecord(record, `${what} experience "${key}"`);
  }
  member(what, o, 'rooms');
  const names = member(what, o, 'rfid_tag_names');
  for (const uid of Object.keys(names)) text(`${what} "rfid_tag_names"`, names, uid);
  flag(what, o, 'network_ready');
  if (o.remembered_devices !== undefined) readRecordOf(`${what} "remembered_devices"`, rememberedDevicesFields, o.remembered_devices);
  return { ...(o as unknown as WindowLoad), experiences, preferences: readPreferences(member(what, o, 'preferences')) };
}

// --- runs ---------------------------------------------------------------------------------------

// `get_workflow_runtime_statuses`.
export function readWorkflowRuntimes(answer: unknown): WorkflowRuntime[] {
  const what = 'get_workflow_runtime_statuses';
  if (!Array.isArray(answer)) fail(what, 'not a list');
  return answer.map((entry) => {
    const o = dict(what, entry);
    text(what, o, 'experienceId');
    text(what, o, 'runId');
    text(what, o, 'state');
    textOrNull(what, o, 'sourceDeviceId');
    return o as unknown as WorkflowRuntime;
  });
}

// --- rooms ---------------------------------------------------------------------------------------

// Read with the same check as its event.
export { readRoomAssignmentStates } from './records';

// --- cloud history ------------------------------------------------------------------------------

function readNodeSummaries(what: string, o: Dict, key: string): void {
  for (const n of list(what, o, key)) {
    const node = dict(`${what} "${key}"`, n);
    text(what, node, 'id');
    textOrNull(what, node, 'type');
    text(what, node, 'display_label');
  }
}

function readChangeSummary(what: string, v: unknown): ChangeSummary {
  const o = dict(`${what} "change_summary"`, v);
  if (o.marker !== null) text(what, o, 'marker');
  texts(what, o, 'changed_fields');
  readNodeSummaries(what, o, 'added_nodes');
  readNodeSummaries(what, o, 'removed_nodes');
  for (const n of list(what, o, 'changed_nodes')) {
    const node = dict(`${what} "changed_nodes"`, n);
    text(what, node, 'id');
    texts(what, node, 'changed_fields');
    texts(what, node, 'changed_data_fields');
  }
  const edges = member(what, o, 'edges');
  count(what, edges, 'added_count');
  count(what, edges, 'removed_count');
  texts(what, edges, 'added_ids');
  texts(what, edges, 'removed_ids');
  flag(what, o, 'fallback');
  return o as unknown as ChangeSummary;
}

function readActor(what: string, o: Dict, key: string): void {
  const actor = member(what, o, key);
  textOrNull(what, actor, 'user_id');
  textOrNull(what, actor, 'display_name');
}

function readRevisionMetadata(what: string, v: unknown): RevisionMetadata {
  const o = dict(what, v);
  for (const key of ['revision_id', 'experience_id', 'lineage_id', 'source_device_id', 'kind', 'content_hash']) text(what, o, key);
  for (const key of ['client_edited_at', 'server_received_at', 'head_disposition']) text(what, o, key);
  textOrNull(what, o, 'parent_revision_id');
  textOrNull(what, o, 'source_revision_id');
  readActor(what, o, 'editor');
  readActor(what, o, 'uploaded_by');
  readChangeSummary(what, o.change_summary);
  flag(what, o, 'pinned');
  return o as unknown as RevisionMetadata;
}

// `get_experience_history`: one page, newest first.
export function readHistoryPage(answer: unknown): HistoryPage {
  const what = 'get_experience_history';
  const o = dict(what, answer);
  list(what, o, 'revisions').forEach((r) => readRevisionMetadata(what, r));
  textOrNull(what, o, 'next_cursor');
  return o as unknown as HistoryPage;
}

// `get_experience_revision`: one revision whole.
export function readRevisionRecord(answer: unknown): RevisionRecord {
  const what = 'get_experience_revision';
  const o = dict(what, answer);
  readRevisionMetadata(what, o.metadata);
  member(what, o, 'content');
  return o as unknown as RevisionRecord;
}

function readVersionSummary(what: string, v: unknown): VersionSummary {
  const o = dict(what, v);
  text(what, o, 'experience_id');
  textOrNull(what, o, 'revision_id');
  text(what, o, 'content_hash');
  text(what, o, 'name');
  count(what, o, 'node_count');
  count(what, o, 'edge_count');
  text(what, o, 'edited_at');
  textOrNull(what, o, 'editor_name');
  return o as unknown as VersionSummary;
}

// `review_experience_versions`: the local and the cloud side.
export function readVersionReview(answer: unknown): VersionReview {
  const what = 'review_experience_versions';
  const o = dict(what, answer);
  readVersionSummary(`${what} "local"`, o.local);
  readVersionSummary(`${what} "cloud"`, o.cloud);
  text(what, o, 'local_precondition_hash');
  return o as unknown as VersionReview;
}

// --- network ------------------------------------------------------------------------------------

// `select_network`: chosen, with the preferences it wrote, or a password is wanted first.
export function readSelectResult(answer: unknown): SelectResult {
  const what = 'select_network';
  const o = dict(what, answer);
  const status = oneOf(what, o, 'status', ['selected', 'password_required'] as const);
  if (status === 'password_required') return { status };
  return { status, preferences: readPreferences(member(what, o, 'preferences')) };
}

// --- cameras ------------------------------------------------------------------------------------

// `start_device_camera_stream`.
export function readCameraStreamStart(answer: unknown): CameraStreamStart {
  const what = 'start_device_camera_stream';
  const o = dict(what, answer);
  return {
    status: oneOf(what, o, 'status', ['started', 'already_active', 'rejected'] as const),
    reason: textOrNull(what, o, 'reason')
  };
}

function nullOr<T>(v: unknown, read: (d: Dict) => T, what: string): T | null {
  return v === null ? null : read(dict(what, v));
}

// `poll_device_camera_stream_events`: each event carries its kind's member, the others null.
export function readSignalEvents(answer: unknown): SignalEvent[] {
  const what = 'poll_device_camera_stream_events';
  if (!Array.isArray(answer)) fail(what, 'not a list');
  return answer.map((entry) => {
    const o = dict(what, entry);
    const kind = oneOf(what, o, 'kind', ['offer', 'ice_candidate', 'state'] as const);
    const offer = nullOr(o.offer, (d) => ({ sdp_type: text(what, d, 'sdp_type'), sdp: text(what, d, 'sdp') }), `${what} "offer"`);
    const candidate = nullOr(
      o.candidate,
      (d) => ({
        candidate: text(what, d, 'candidate'),
        sdp_m_line_index: count(what, d, 'sdp_m_line_index'),
        sdp_mid: textOrNull(what, d, 'sdp_mid')
      }),
      `${what} "candidate"`
    );
    const state = nullOr(o.state, (d) => ({ status: text(what, d, 'status'), reason: textOrNull(what, d, 'reason') }), `${what} "state"`);
    const carried = { offer, ice_candidate: candidate, state }[kind];
    if (carried === null) fail(what, `an event of kind "${kind}" without its ${kind === 'ice_candidate' ? 'candidate' : kind}`);
    return { kind, offer, candidate, state };
  });
}

// `capture_device_camera_template`.
export function readTemplateCapture(answer: unknown): TemplateCapture {
  const what = 'capture_device_camera_template';
  const o = dict(what, answer);
  const bounds = member(what, o, 'source_bounds');
  return {
    matcher_format: text(what, o, 'matcher_format'),
    matcher_data_base64: text(what, o, 'matcher_data_base64'),
    template_width: count(what, o, 'template_width'),
    template_height: count(what, o, 'template_height'),
    source_frame_width: count(what, o, 'source_frame_width'),
    source_frame_height: count(what, o, 'source_frame_height'),
    source_bounds: {
      x: numberOf(what, bounds, 'x'),
      y: numberOf(what, bounds, 'y'),
      width: numberOf(what, bounds, 'width'),
      height: numberOf(what, bounds, 'height')
    }
  };
}
