// One reader per payload the devices page takes from the back end: the device-list events,
// the lifecycle notice and the answers of the device commands.
// The events' records and their checks are the service layer's (service/contract/devices.ts);
// the answers' readers give typed values.

import type { TouchSensorState, TouchCalibration } from '$lib/service/contract/answers';
export type { TouchSensorState, TouchCalibration } from '$lib/service/contract/answers';
import type { DeviceSensors, BatteryStatus } from '$lib/service/contract/devices';
export type {
  BatteryStatus,
  NetworkStatus,
  ReportedWifi,
  DeviceCapabilities,
  SensorReading,
  SensorSnapshot,
  DeviceSensors,
  DeviceEntry,
  BluetoothDevice,
  DevicesSnapshot,
  DeviceLifecycleNotice
} from '$lib/service/contract/devices';
export { isDeviceSensors, isDeviceEntry, bluetoothDeviceFields, deviceLifecycleFields } from '$lib/service/contract/devices';
import { isObject } from '../service/guards';

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const count = (v: unknown): number | null => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : null);
const int = (v: unknown): number | null => (Number.isSafeInteger(v) ? (v as number) : null);
const bool = (v: unknown): boolean => v === true;

// The percentage of a battery device, null when none is known.
export function batteryPercent(battery: BatteryStatus): number | null {
  return typeof battery === 'object' ? battery.Battery.percent : null;
}

// The tag the first RFID reader (by id) reads while the sensor view is live; null otherwise.
export function detectedRfidTag(sensors: DeviceSensors): string | null {
  if (!sensors.fresh) return null;
  const first = Object.keys(sensors.snapshot.rfid).sort()[0];
  const reading = first === undefined ? undefined : sensors.snapshot.rfid[first];
  return reading && 'ready' in reading ? reading.ready.value : null;
}

export type { OfflineDevice } from '$lib/service/contract/answers';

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
