// One reader per payload the devices page takes from the back end: the device-list events,
// the remembered-device snapshot, the lifecycle notice and the answers of the device commands.
// Each checks the shape the back end writes and gives typed values, so a field that changes on
// either side shows up in the payload tests instead of on a card.
import type { TouchSensorState, TouchCalibration } from '$lib/service/contract/answers';
export type { TouchSensorState, TouchCalibration } from '$lib/service/contract/answers';

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const count = (v: unknown): number | null => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : null);
const int = (v: unknown): number | null => (Number.isSafeInteger(v) ? (v as number) : null);
const bool = (v: unknown): boolean => v === true;

export type BatteryStatus = 'Unknown' | 'NoBattery' | { Battery: { percent: number } };

export interface NetworkStatus {
  wifi_state: string;
  wifi_radio: string;
  ethernet: string;
}

export interface ReportedWifi {
  state: string | null;
  ssid: string | null;
  address: string | null;
  rssi_dbm: number | null;
}

export interface DeviceCapabilities {
  rfid_readers: number | null;
  switches: number | null;
  touch_sensors: number | null;
  camera: boolean | null;
  camera_inference_backend: string | null;
  audio_outputs: number | null;
}

// One reading of a sensor: the sample, or why there is none.
export type SensorReading<T> = { ready: { generation: number; value: T } } | { unavailable: string };

export interface SensorSnapshot {
  revision: number;
  rfid: Record<string, SensorReading<string | null>>;
  switches: Record<string, SensorReading<boolean>>;
  touch: Record<string, SensorReading<boolean[]>>;
}

export interface DeviceSensors {
  snapshot: SensorSnapshot;
  fresh: boolean;
}

// A type alias, not an interface, so that an entry is also a plain record for the generic rules.
export type DeviceEntry = {
  display_name: string;
  device_id: string;
  battery_status: BatteryStatus;
  camera_availability: string;
  orientation: string;
  default_screen_text: string;
  connection_state: string;
  controller: string | null;
  running_experience: string | null;
  running_experience_owner: string | null;
  usage_version: number;
  usage_state_known: boolean;
  uncertain_lock: boolean;
  room_display_owner: string | null;
  room_display_room_id: string | null;
  device_type: string;
  protocol_version: number | null;
  protocol_update_required: boolean;
  capabilities: DeviceCapabilities | null;
  wifi_signal: { dbm: number } | null;
  network_status: NetworkStatus | null;
  reported_wifi: ReportedWifi | null;
  addr: string | null;
  port: number;
  sensors: DeviceSensors;
};

export type BluetoothDevice = {
  id: string;
  display_name: string;
  kind: string;
  device_type: string;
  wifi_state: string | null;
  network_status: NetworkStatus | null;
  provisioning: boolean;
  provisioning_cooldown: boolean;
  ssid: string | null;
  ssid_preview: string | null;
  ssid_truncated: boolean;
};

export interface DevicesSnapshot {
  snapshotVersion: number;
  devices: Record<string, DeviceEntry>;
}

export function readBattery(v: unknown): BatteryStatus {
  if (v === 'NoBattery') return 'NoBattery';
  if (isObject(v) && isObject(v.Battery)) {
    const percent = count(v.Battery.percent);
    if (percent !== null) return { Battery: { percent } };
  }
  return 'Unknown';
}

// The percentage of a battery device, null when none is known.
export function batteryPercent(v: unknown): number | null {
  const b = readBattery(v);
  return typeof b === 'object' ? b.Battery.percent : null;
}

export function readNetworkStatus(v: unknown): NetworkStatus | null {
  if (!isObject(v)) return null;
  const wifi_state = text(v.wifi_state);
  const wifi_radio = text(v.wifi_radio);
  const ethernet = text(v.ethernet);
  if (wifi_state === null || wifi_radio === null || ethernet === null) return null;
  return { wifi_state, wifi_radio, ethernet };
}

function readReportedWifi(v: unknown): ReportedWifi | null {
  if (!isObject(v)) return null;
  return { state: text(v.state), ssid: text(v.ssid), address: text(v.address), rssi_dbm: int(v.rssi_dbm) };
}

function readCapabilities(v: unknown): DeviceCapabilities | null {
  if (!isObject(v)) return null;
  return {
    rfid_readers: count(v.rfid_readers),
    switches: count(v.switches),
    touch_sensors: count(v.touch_sensors),
    camera: typeof v.camera === 'boolean' ? v.camera : null,
    camera_inference_backend: text(v.camera_inference_backend),
    audio_outputs: count(v.audio_outputs)
  };
}

function readReadings<T>(v: unknown, value: (raw: unknown) => T | undefined): Record<string, SensorReading<T>> {
  const out: Record<string, SensorReading<T>> = {};
  if (!isObject(v)) return out;
  for (const [id, raw] of Object.entries(v)) {
    if (!isObject(raw)) continue;
    if (isObject(raw.ready)) {
      const generation = count(raw.ready.generation);
      const sample = value(raw.ready.value);
      if (generation !== null && sample !== undefined) out[id] = { ready: { generation, value: sample } };
    } else if (typeof raw.unavailable === 'string') {
      out[id] = { unavailable: raw.unavailable };
    }
  }
  return out;
}

export function readSensors(v: unknown): DeviceSensors {
  const sensors = isObject(v) ? v : {};
  const s = isObject(sensors.snapshot) ? sensors.snapshot : {};
  return {
    snapshot: {
      revision: count(s.revision) ?? 0,
      rfid: readReadings(s.rfid, (x) => (x === null || typeof x === 'string' ? x : undefined)),
      switches: readReadings(s.switches, (x) => (typeof x === 'boolean' ? x : undefined)),
      touch: readReadings(s.touch, (x) =>
        Array.isArray(x) && x.length === 6 && x.every((p) => typeof p === 'boolean') ? (x as boolean[]) : undefined
      )
    },
    fresh: bool(sensors.fresh)
  };
}

// The tag the first RFID reader (by id) reads while the sensor view is live; null otherwise.
export function detectedRfidTag(v: unknown): string | null {
  const sensors = readSensors(v);
  if (!sensors.fresh) return null;
  const first = Object.keys(sensors.snapshot.rfid).sort()[0];
  const reading = first === undefined ? undefined : sensors.snapshot.rfid[first];
  return reading && 'ready' in reading ? reading.ready.value : null;
}

export function readDeviceEntry(v: unknown, key = ''): DeviceEntry | null {
  if (!isObject(v)) return null;
  const device_id = text(v.device_id) ?? key;
  if (device_id === '') return null;
  const signal = isObject(v.wifi_signal) ? int(v.wifi_signal.dbm) : null;
  return {
    display_name: text(v.display_name) ?? '',
    device_id,
    battery_status: readBattery(v.battery_status),
    camera_availability: text(v.camera_availability) ?? 'None',
    orientation: text(v.orientation) ?? 'default',
    default_screen_text: text(v.default_screen_text) ?? 'No Screen Selected',
    connection_state: text(v.connection_state) ?? 'Disconnected',
    controller: text(v.controller),
    running_experience: text(v.running_experience),
    running_experience_owner: text(v.running_experience_owner),
    usage_version: count(v.usage_version) ?? 0,
    usage_state_known: bool(v.usage_state_known),
    uncertain_lock: bool(v.uncertain_lock),
    room_display_owner: text(v.room_display_owner),
    room_display_room_id: text(v.room_display_room_id),
    device_type: text(v.device_type) ?? 'Unknown',
    protocol_version: count(v.protocol_version),
    protocol_update_required: bool(v.protocol_update_required),
    capabilities: readCapabilities(v.capabilities),
    wifi_signal: signal === null ? null : { dbm: signal },
    network_status: readNetworkStatus(v.network_status),
    reported_wifi: readReportedWifi(v.reported_wifi),
    addr: text(v.addr),
    port: count(v.port) ?? 0,
    sensors: readSensors(v.sensors)
  };
}

// `devices-updated`; null when it carries no usable snapshot version.
export function readDevicesSnapshot(v: unknown): DevicesSnapshot | null {
  if (!isObject(v)) return null;
  const snapshotVersion = count(v.snapshotVersion);
  if (snapshotVersion === null) return null;
  const devices: Record<string, DeviceEntry> = {};
  if (isObject(v.devices))
    for (const [key, raw] of Object.entries(v.devices)) {
      const entry = readDeviceEntry(raw, key);
      if (entry) devices[key] = entry;
    }
  return { snapshotVersion, devices };
}

export function readBluetoothDevice(v: unknown, key = ''): BluetoothDevice | null {
  if (!isObject(v)) return null;
  const id = text(v.id) ?? key;
  if (id === '') return null;
  return {
    id,
    display_name: text(v.display_name) ?? '',
    kind: text(v.kind) ?? '',
    device_type: text(v.device_type) ?? '',
    wifi_state: text(v.wifi_state),
    network_status: readNetworkStatus(v.network_status),
    provisioning: bool(v.provisioning),
    provisioning_cooldown: bool(v.provisioning_cooldown),
    ssid: text(v.ssid),
    ssid_preview: text(v.ssid_preview),
    ssid_truncated: bool(v.ssid_truncated)
  };
}

// `bluetooth-devices-updated`: the nearby list keyed by identifier.
export function readBluetoothDevices(v: unknown): Record<string, BluetoothDevice> {
  const out: Record<string, BluetoothDevice> = {};
  if (!isObject(v)) return out;
  for (const [key, raw] of Object.entries(v)) {
    const d = readBluetoothDevice(raw, key);
    if (d) out[key] = d;
  }
  return out;
}

// `bluetooth-adapter-state`: whether the console has an adapter to listen with; null when the
// payload says nothing readable.
export function readBluetoothAdapterState(v: unknown): boolean | null {
  return isObject(v) && typeof v.found === 'boolean' ? v.found : null;
}

export interface DeviceLifecycleNotice {
  kind: string;
  deviceId: string;
  displayName: string;
}

// `device-lifecycle-notify`; the name falls back to the identifier.
export function readDeviceLifecycle(v: unknown): DeviceLifecycleNotice | null {
  if (!isObject(v)) return null;
  const kind = text(v.kind);
  if (kind === null) return null;
  const deviceId = text(v.deviceId) ?? '';
  return { kind, deviceId, displayName: text(v.displayName) ?? deviceId };
}

export type OfflineDevice = { device_id: string; display_name: string; device_type: string };

// The devices of a remembered-device snapshot (`autoconnect-updated`, `window_load`).
export function readOfflineDevices(v: unknown): Record<string, OfflineDevice> {
  const out: Record<string, OfflineDevice> = {};
  if (!isObject(v)) return out;
  for (const [key, raw] of Object.entries(v)) {
    if (!isObject(raw)) continue;
    const device_id = text(raw.device_id) ?? key;
    out[key] = { device_id, display_name: text(raw.display_name) ?? device_id, device_type: text(raw.device_type) ?? 'Unknown' };
  }
  return out;
}

// The answer of `connect_device`, `forget_device` and `set_device_name`: a warning to show, if any.
export function readRememberWarning(v: unknown): string | null {
  return isObject(v) ? text(v.remember_warning) : null;
}

// The answer of `set_device_touch_sensor_point_calibration`: the point's new calibration.
export function readTouchCalibration(v: unknown): TouchCalibration | null {
  if (!isObject(v)) return null;
  const t = isObject(v.thresholds) ? v.thresholds : {};
  return {
    released: int(v.released) ?? 0,
    touched: int(v.touched) ?? 0,
    thresholds: { touch: int(t.touch) ?? 0, release: int(t.release) ?? 0 }
  };
}

// The answer of `get_device_touch_sensor_state`; null for a null answer.
export function readTouchSensorState(v: unknown): TouchSensorState | null {
  if (!isObject(v)) return null;
  const points = Array.isArray(v.points)
    ? v.points.filter(isObject).map((p) => ({ filtered: int(p.filtered) ?? 0, touched: bool(p.touched) }))
    : [];
  const calibrations = Array.isArray(v.calibrations)
    ? v.calibrations.map(readTouchCalibration).filter((c) => c !== null)
    : [];
  return {
    sensor_id: text(v.sensor_id) ?? '',
    topology_version: count(v.topology_version) ?? 0,
    sample_id: count(v.sample_id) ?? 0,
    points,
    calibrations
  };
}

// The RFID tag names of a `get_settings` snapshot.
export function readRfidTagNames(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isObject(v)) return out;
  for (const [uid, name] of Object.entries(v)) if (typeof name === 'string') out[uid] = name;
  return out;
}
