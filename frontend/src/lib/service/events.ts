// Every event the back end sends to the page: its payload's type, and the fields the payload
// may carry (the back end names its events once, in src/app/page_events.hpp). `listen`
// takes only these names; a delivery this table does not know is reported, and the window
// tests fail on it. `fitsShape` is the one check of a payload before any handler sees it.
import type { AuthSnapshot } from '$lib/auth/auth_types';
import type { BluetoothDevice, DevicesSnapshot } from '$lib/devices/device_payloads';
import type { RuleFeedbackEvent } from '$lib/camera/camera_editor';
import type { RoomAssignmentState } from '$lib/rooms/rooms_page.svelte';
import type { ExperienceLocalStatus } from '$lib/service/editor_payloads';

export interface RunIdentity {
  experienceId: string;
  runId: string;
}

export interface RememberedDevicesUpdate {
  scope_generation: number;
  snapshot_version: number;
  devices: Record<string, unknown>;
}

export interface ExperienceCloudStateUpdate {
  scope_generation: number | null;
  service: string;
  catalog: unknown[];
  catalog_etag: string | null;
  catalog_fetched_at: string | null;
  catalog_refreshing: boolean;
  facts: unknown[];
  first_catalog_reconciled: boolean;
  last_error: unknown;
}

export interface ExperienceRecordReplaced {
  experience_id: string;
  content_hash: string;
  scope_generation: number;
}

export interface WifiScanUpdate {
  revision: number;
  scanning: boolean;
  networks: unknown[];
  stale_networks: unknown[];
  issue: unknown;
}

export interface DeviceLifecycleNotice {
  kind: string;
  deviceId: string;
  displayName: string | null;
}

export interface CameraStreamSignal {
  deviceId: string;
  sessionId: string;
}

export interface EventPayloads {
  'auth-state-changed': AuthSnapshot;
  'devices-updated': DevicesSnapshot;
  'bluetooth-devices-updated': Record<string, BluetoothDevice>;
  'ble-operation-busy-changed': boolean;
  'device-lifecycle-notify': DeviceLifecycleNotice;
  'bluetooth-adapter-state': { found: boolean | null };
  'autoconnect-updated': RememberedDevicesUpdate;
  'error-notify': string;
  'connect-notify': string;
  'experience-local-status': ExperienceLocalStatus;
  'experience-cloud-state': ExperienceCloudStateUpdate;
  'experience-record-replaced': ExperienceRecordReplaced;
  'room-assignment-state-updated': RoomAssignmentState[];
  'wifi-scan-update': WifiScanUpdate;
  'current-network-update': string | null;
  'network-credentials-updated': { scope_generation: number; revision: number };
  update_upload_percentage: RunIdentity & { percentage: number };
  'camera-object-rule-feedback': RuleFeedbackEvent;
  'camera-stream-offer': CameraStreamSignal & { offer: unknown };
  'camera-stream-ice-candidate': CameraStreamSignal & { candidate: unknown };
  'camera-stream-state': CameraStreamSignal & { state: unknown };
  'start-workflow': { experienceId: string; sourceDeviceId: string };
  'workflow-started': RunIdentity & { sourceDeviceId: string | null };
  'workflow-stopped': RunIdentity;
  'timer-state-changed': RunIdentity & { revision: number };
  'step-started': RunIdentity & { stepId: string };
  'step-finished': RunIdentity & { stepId: string };
  'repeat-fired': RunIdentity & { edgeId: string; remainingCount: number | null; counterUpdates: unknown[] };
  'repeat-counters-updated': RunIdentity & { counterUpdates: unknown[] };
}

export type EventName = keyof EventPayloads;

// What a value must be for a handler to take it: `true` takes any value, 'id' a non-empty text,
// a '?' allows null as well.
export type Check = true | 'id' | 'id?' | 'text' | 'text?' | 'number' | 'boolean' | 'list';

// What a payload is: one value with no fields of its own, a record, a list of records, or
// records by id; and what its checked fields must be.
export type EventShape =
  | { kind: 'value'; check: Check }
  | { kind: 'record' | 'list' | 'by_id'; fields: readonly string[]; checks: Readonly<Record<string, Check>> };

type Fields<T> = Record<Extract<keyof T, string>, Check>;
const value = (check: Check = true): EventShape => ({ kind: 'value', check });
// Each list must name every field of the type and no other; the compiler holds the two together.
const shape = (kind: 'record' | 'list' | 'by_id', fields: Record<string, Check>): EventShape => ({
  kind,
  fields: Object.keys(fields),
  checks: Object.fromEntries(Object.entries(fields).filter(([, check]) => check !== true))
});
const record = <T>(fields: Fields<T>): EventShape => shape('record', fields);
const list = <T>(fields: Fields<T>): EventShape => shape('list', fields);
const byId = <T>(fields: Fields<T>): EventShape => shape('by_id', fields);

type Item<T> = T extends (infer I)[] ? I : T extends Record<string, infer V> ? V : never;
type Shapes = { [K in EventName]: EventShape };

const run = { experienceId: 'id', runId: 'id' } as const;
const stream = { deviceId: true, sessionId: true } as const;

export const EVENT_SHAPES: Shapes = {
  'auth-state-changed': record<EventPayloads['auth-state-changed']>({
    revision: true,
    generation: true,
    transition_reason: true,
    phase: true,
    accounts: true,
    user: true,
    mode: true,
    offline_valid_until: true,
    reconnect_requires_password: true,
    account_save_unanswered: true
  }),
  'devices-updated': record<EventPayloads['devices-updated']>({ snapshotVersion: true, devices: true }),
  'bluetooth-devices-updated': byId<Item<EventPayloads['bluetooth-devices-updated']>>({
    id: true,
    display_name: true,
    kind: true,
    device_type: true,
    wifi_state: true,
    network_status: true,
    provisioning: true,
    provisioning_cooldown: true,
    ssid: true,
    ssid_preview: true,
    ssid_truncated: true
  }),
  'ble-operation-busy-changed': value('boolean'),
  'device-lifecycle-notify': record<DeviceLifecycleNotice>({ kind: true, deviceId: true, displayName: true }),
  'bluetooth-adapter-state': record<EventPayloads['bluetooth-adapter-state']>({ found: true }),
  'autoconnect-updated': record<RememberedDevicesUpdate>({ scope_generation: true, snapshot_version: true, devices: true }),
  'error-notify': value('text'),
  'connect-notify': value('text'),
  'experience-local-status': record<ExperienceLocalStatus>({
    experience_id: true,
    state: true,
    pending_revision_count: true,
    quarantined_count: true,
    backup_pending: true
  }),
  'experience-cloud-state': record<ExperienceCloudStateUpdate>({
    scope_generation: true,
    service: true,
    catalog: true,
    catalog_etag: true,
    catalog_fetched_at: true,
    catalog_refreshing: true,
    facts: true,
    first_catalog_reconciled: true,
    last_error: true
  }),
  'experience-record-replaced': record<ExperienceRecordReplaced>({
    experience_id: 'id',
    content_hash: 'text',
    scope_generation: 'number'
  }),
  'room-assignment-state-updated': list<RoomAssignmentState>({
    room_id: true,
    desired_device_id: true,
    desired_device_label: true,
    live_device_id: true,
    live_owner_controller_id: true,
    live_room_id: true,
    live_state_source: true,
    status: true
  }),
  'wifi-scan-update': record<WifiScanUpdate>({
    revision: true,
    scanning: true,
    networks: true,
    stale_networks: true,
    issue: true
  }),
  'current-network-update': value('text?'),
  'network-credentials-updated': record<EventPayloads['network-credentials-updated']>({
    scope_generation: 'number',
    revision: 'number'
  }),
  update_upload_percentage: record<EventPayloads['update_upload_percentage']>({ ...run, percentage: 'number' }),
  'camera-object-rule-feedback': record<RuleFeedbackEvent>({
    consumerId: true,
    deviceId: true,
    rulesVersion: true,
    ruleSatisfaction: true,
    detectedClassIds: true
  }),
  'camera-stream-offer': record<EventPayloads['camera-stream-offer']>({ ...stream, offer: true }),
  'camera-stream-ice-candidate': record<EventPayloads['camera-stream-ice-candidate']>({ ...stream, candidate: true }),
  'camera-stream-state': record<EventPayloads['camera-stream-state']>({ ...stream, state: true }),
  'start-workflow': record<EventPayloads['start-workflow']>({ experienceId: 'text', sourceDeviceId: 'id' }),
  'workflow-started': record<EventPayloads['workflow-started']>({ ...run, sourceDeviceId: 'id?' }),
  'workflow-stopped': record<RunIdentity>(run),
  'timer-state-changed': record<EventPayloads['timer-state-changed']>({ ...run, revision: 'number' }),
  'step-started': record<EventPayloads['step-started']>({ ...run, stepId: 'id' }),
  'step-finished': record<EventPayloads['step-finished']>({ ...run, stepId: 'id' }),
  'repeat-fired': record<EventPayloads['repeat-fired']>({
    ...run,
    edgeId: 'id',
    remainingCount: true,
    counterUpdates: 'list'
  }),
  'repeat-counters-updated': record<EventPayloads['repeat-counters-updated']>({ ...run, counterUpdates: 'list' })
};

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// What of a delivery the table does not know: its name, or fields of its payload ("name.field");
// empty when all is known.
export function unknownParts(name: string, payload: unknown): string[] {
  if (!Object.hasOwn(EVENT_SHAPES, name)) return [name];
  const shape = EVENT_SHAPES[name as EventName];
  if (shape.kind === 'value') return [];
  const records: unknown[] =
    shape.kind === 'record'
      ? [payload]
      : shape.kind === 'list'
        ? Array.isArray(payload)
          ? payload
          : []
        : isRecord(payload)
          ? Object.values(payload)
          : [];
  const unknown = new Set<string>();
  for (const r of records) {
    if (!isRecord(r)) continue;
    for (const field of Object.keys(r)) if (!shape.fields.includes(field)) unknown.add(`${name}.${field}`);
  }
  return [...unknown];
}

function passes(check: Check, v: unknown): boolean {
  switch (check) {
    case true:
      return true;
    case 'id':
      return typeof v === 'string' && v.trim() !== '';
    case 'id?':
      return v === null || passes('id', v);
    case 'text':
      return typeof v === 'string';
    case 'text?':
      return v === null || typeof v === 'string';
    case 'number':
      return typeof v === 'number' && Number.isFinite(v);
    case 'boolean':
      return typeof v === 'boolean';
    case 'list':
      return Array.isArray(v);
  }
}

// Whether a delivery has its event's shape: a value that passes its check, or records whose
// checked fields pass theirs. The bridge hands on only the payloads that do, so each handler
// takes its event's type as it is.
export function fitsShape<K extends EventName>(name: K, payload: unknown): payload is EventPayloads[K] {
  const shape = EVENT_SHAPES[name];
  if (shape.kind === 'value') return passes(shape.check, payload);
  const fits = (r: unknown) => isRecord(r) && Object.entries(shape.checks).every(([field, check]) => passes(check, r[field]));
  if (shape.kind === 'record') return fits(payload);
  if (shape.kind === 'list') return Array.isArray(payload) && payload.every(fits);
  return isRecord(payload) && Object.values(payload).every(fits);
}
