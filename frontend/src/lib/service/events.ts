// Every event the back end sends to the page: its payload's type, and the check of each field
// of the payload (the back end names its events once, in src/app/page_events.hpp). `listen`
// takes only these names; a delivery this table does not know is reported, and the window
// tests fail on it. `fitsShape` is the one check of a payload before any handler sees it: a
// handler takes its event's type as it stands and reads nothing again.
import type { ExperienceLocalStatus } from '$lib/service/editor_payloads';
import type { AuthSnapshot, CloudState, RememberedDevices, RoomAssignmentState } from './contract/answers';
import {
  bluetoothDeviceFields,
  deviceLifecycleFields,
  isDeviceEntry,
  type BluetoothDevice,
  type DeviceLifecycleNotice,
  type DevicesSnapshot
} from './contract/devices';
import { authSnapshotFields, cloudStateFields, rememberedDevicesFields, roomAssignmentFields } from './contract/records';
import {
  byIdOf,
  isBool,
  isCount,
  isId,
  isNumber,
  isObject,
  isText,
  listOf,
  nullable,
  oneOf,
  recordOf,
  type FieldChecks,
  type Guard
} from './guards';

export type { DeviceLifecycleNotice } from './contract/devices';

export interface RunIdentity {
  experienceId: string;
  runId: string;
}

export type RememberedDevicesUpdate = RememberedDevices;

export interface ExperienceRecordReplaced {
  experience_id: string;
  content_hash: string;
  scope_generation: number;
}

export interface WifiScanUpdate {
  revision: number;
  scanning: boolean;
  networks: string[];
  stale_networks: string[];
  issue: string | null;
}

export interface CameraStreamSignal {
  deviceId: string;
  sessionId: string;
}

// What a camera's object rules see now, for the editor's panel that asked for it.
export interface RuleFeedbackEvent {
  consumerId: string;
  deviceId: string;
  rulesVersion: number;
  ruleSatisfaction: boolean[];
  detectedClassIds: number[];
}

// A plug a start's or a stop's switching pass still waits on.
export interface WaitedPlug {
  deviceId: string;
  name: string;
}

export interface PlugsWaiting extends RunIdentity {
  phase: 'start' | 'stop';
  // Empty once the pass has ended.
  plugs: WaitedPlug[];
}

// A notice that stays until the operator closes it; a later one with the same key replaces it.
export interface PersistentNotice {
  key: string;
  text: string;
}

export interface PropPowerConfirmed extends RunIdentity {
  nodeId: string;
  deviceId: string;
  on: boolean;
}

export interface RepeatCounterUpdate {
  edgeId: string;
  remainingCount: number | null;
}

export interface EventPayloads {
  'auth-state-changed': AuthSnapshot;
  'devices-updated': DevicesSnapshot;
  'bluetooth-devices-updated': Record<string, BluetoothDevice>;
  'ble-operation-busy-changed': boolean;
  'device-lifecycle-notify': DeviceLifecycleNotice;
  'bluetooth-adapter-state': { found: boolean };
  'autoconnect-updated': RememberedDevicesUpdate;
  'error-notify': string;
  'connect-notify': string;
  'experience-local-status': ExperienceLocalStatus;
  'experience-cloud-state': CloudState;
  'experience-record-replaced': ExperienceRecordReplaced;
  'room-assignment-state-updated': RoomAssignmentState[];
  'wifi-scan-update': WifiScanUpdate;
  'current-network-update': string | null;
  'network-credentials-updated': { scope_generation: number; revision: number };
  update_upload_percentage: RunIdentity & { percentage: number };
  'camera-object-rule-feedback': RuleFeedbackEvent;
  'camera-stream-offer': CameraStreamSignal & { offer: { sdp_type: string; sdp: string } };
  'camera-stream-ice-candidate': CameraStreamSignal & {
    candidate: { candidate: string; sdp_m_line_index: number; sdp_mid: string | null };
  };
  'camera-stream-state': CameraStreamSignal & { state: { status: string; reason: string | null } };
  'start-workflow': { experienceId: string; sourceDeviceId: string };
  'workflow-started': RunIdentity & { sourceDeviceId: string | null };
  'workflow-stopped': RunIdentity;
  'timer-state-changed': RunIdentity & { revision: number };
  'step-started': RunIdentity & { stepId: string };
  'step-finished': RunIdentity & { stepId: string };
  'repeat-fired': RunIdentity & { edgeId: string; remainingCount: number | null; counterUpdates: RepeatCounterUpdate[] };
  'repeat-counters-updated': RunIdentity & { counterUpdates: RepeatCounterUpdate[] };
  'shelly-plugs-waiting': PlugsWaiting;
  'persistent-notice': PersistentNotice;
  'prop-power-confirmed': PropPowerConfirmed;
}

export type EventName = keyof EventPayloads;

// What a payload is: one value with no fields of its own, a record, a list of records, or
// records by id; the names of the records' fields, and the check of the whole payload.
export type EventShape =
  | { kind: 'value'; check: Guard<unknown> }
  | { kind: 'record' | 'list' | 'by_id'; fields: readonly string[]; check: Guard<unknown> };

type Item<T> = T extends (infer I)[] ? I : T extends Record<string, infer V> ? V : never;
type Shapes = { [K in EventName]: EventShape & { check: Guard<EventPayloads[K]> } };

// Each check names every field of its record's type, and the compiler holds each to its field.
const value = <T>(check: Guard<T>) => ({ kind: 'value' as const, check });
const record = <T>(fields: FieldChecks<T>) => ({ kind: 'record' as const, fields: Object.keys(fields), check: recordOf(fields) });
const list = <T>(fields: FieldChecks<T>) => ({
  kind: 'list' as const,
  fields: Object.keys(fields),
  check: listOf(recordOf(fields))
});
const byId = <T>(fields: FieldChecks<T>) => ({
  kind: 'by_id' as const,
  fields: Object.keys(fields),
  check: byIdOf(recordOf(fields))
});

const run: FieldChecks<RunIdentity> = { experienceId: isId, runId: isId };
const stream: FieldChecks<CameraStreamSignal> = { deviceId: isText, sessionId: isText };

const isWaitedPlug = recordOf<WaitedPlug>({ deviceId: isId, name: isText });
const isCounterUpdate = recordOf<RepeatCounterUpdate>({ edgeId: isText, remainingCount: nullable(isNumber) });

export const EVENT_SHAPES: Shapes = {
  'auth-state-changed': record<AuthSnapshot>(authSnapshotFields),
  'devices-updated': record<DevicesSnapshot>({ snapshotVersion: isCount, devices: byIdOf(isDeviceEntry) }),
  'bluetooth-devices-updated': byId<Item<EventPayloads['bluetooth-devices-updated']>>(bluetoothDeviceFields),
  'ble-operation-busy-changed': value(isBool),
  'device-lifecycle-notify': record<DeviceLifecycleNotice>(deviceLifecycleFields),
  'bluetooth-adapter-state': record<EventPayloads['bluetooth-adapter-state']>({ found: isBool }),
  'autoconnect-updated': record<RememberedDevicesUpdate>(rememberedDevicesFields),
  'error-notify': value(isText),
  'connect-notify': value(isText),
  'experience-local-status': record<ExperienceLocalStatus>({
    experience_id: isId,
    state: oneOf('saved', 'checkpoint_waiting', 'quarantined'),
    pending_revision_count: isCount,
    quarantined_count: isCount,
    backup_pending: isBool
  }),
  'experience-cloud-state': record<CloudState>(cloudStateFields),
  'experience-record-replaced': record<ExperienceRecordReplaced>({
    experience_id: isId,
    content_hash: isText,
    scope_generation: isNumber
  }),
  'room-assignment-state-updated': list<RoomAssignmentState>(roomAssignmentFields),
  'wifi-scan-update': record<WifiScanUpdate>({
    revision: isCount,
    scanning: isBool,
    networks: listOf(isText),
    stale_networks: listOf(isText),
    issue: nullable(isText)
  }),
  'current-network-update': value(nullable(isText)),
  'network-credentials-updated': record<EventPayloads['network-credentials-updated']>({
    scope_generation: isNumber,
    revision: isNumber
  }),
  update_upload_percentage: record<EventPayloads['update_upload_percentage']>({ ...run, percentage: isNumber }),
  'camera-object-rule-feedback': record<RuleFeedbackEvent>({
    consumerId: isText,
    deviceId: isText,
    rulesVersion: isCount,
    ruleSatisfaction: listOf(isBool),
    detectedClassIds: listOf(isCount)
  }),
  'camera-stream-offer': record<EventPayloads['camera-stream-offer']>({
    ...stream,
    offer: recordOf({ sdp_type: isText, sdp: isText })
  }),
  'camera-stream-ice-candidate': record<EventPayloads['camera-stream-ice-candidate']>({
    ...stream,
    candidate: recordOf({ candidate: isText, sdp_m_line_index: isCount, sdp_mid: nullable(isText) })
  }),
  'camera-stream-state': record<EventPayloads['camera-stream-state']>({
    ...stream,
    state: recordOf({ status: isText, reason: nullable(isText) })
  }),
  'start-workflow': record<EventPayloads['start-workflow']>({ experienceId: isText, sourceDeviceId: isId }),
  'workflow-started': record<EventPayloads['workflow-started']>({ ...run, sourceDeviceId: nullable(isId) }),
  'workflow-stopped': record<RunIdentity>(run),
  'timer-state-changed': record<EventPayloads['timer-state-changed']>({ ...run, revision: isNumber }),
  'step-started': record<EventPayloads['step-started']>({ ...run, stepId: isId }),
  'step-finished': record<EventPayloads['step-finished']>({ ...run, stepId: isId }),
  'repeat-fired': record<EventPayloads['repeat-fired']>({
    ...run,
    edgeId: isId,
    remainingCount: nullable(isNumber),
    counterUpdates: listOf(isCounterUpdate)
  }),
  'repeat-counters-updated': record<EventPayloads['repeat-counters-updated']>({
    ...run,
    counterUpdates: listOf(isCounterUpdate)
  }),
  'shelly-plugs-waiting': record<PlugsWaiting>({ ...run, phase: oneOf('start', 'stop'), plugs: listOf(isWaitedPlug) }),
  'persistent-notice': record<PersistentNotice>({ key: isId, text: isId }),
  'prop-power-confirmed': record<PropPowerConfirmed>({ ...run, nodeId: isId, deviceId: isId, on: isBool })
};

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
        : isObject(payload)
          ? Object.values(payload)
          : [];
  const unknown = new Set<string>();
  for (const r of records) {
    if (!isObject(r)) continue;
    for (const field of Object.keys(r)) if (!shape.fields.includes(field)) unknown.add(`${name}.${field}`);
  }
  return [...unknown];
}

// Whether a delivery has its event's shape: every field of the payload's records has its type.
// The bridge hands on only the payloads that do, so each handler takes its event's type as it is.
export function fitsShape<K extends EventName>(name: K, payload: unknown): payload is EventPayloads[K] {
  return EVENT_SHAPES[name].check(payload);
}
