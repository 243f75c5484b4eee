// The device records the back end sends with its device events (`devices-updated`,
// `bluetooth-devices-updated`, `device-lifecycle-notify`), and the check of each field. The event
// table (../events.ts) checks every delivery with these before a handler sees it, so a field that
// changes on either side shows up in the payload tests instead of on a card.
import {
  byIdOf,
  isBool,
  isCount,
  isInteger,
  isText,
  listOf,
  nullable,
  recordOf,
  type FieldChecks,
  type Guard
} from '../guards';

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

const isNetworkStatus = recordOf<NetworkStatus>({ wifi_state: isText, wifi_radio: isText, ethernet: isText });
const readingOf = <T>(value: Guard<T>): Guard<SensorReading<T>> => {
  const ready = recordOf<{ ready: { generation: number; value: T } }>({
    ready: recordOf<{ generation: number; value: T }>({ generation: isCount, value })
  });
  const unavailable = recordOf<{ unavailable: string }>({ unavailable: isText });
  return (v): v is SensorReading<T> => ready(v) || unavailable(v);
};
const isBattery: Guard<BatteryStatus> = (v): v is BatteryStatus =>
  v === 'Unknown' || v === 'NoBattery' || recordOf<{ Battery: { percent: number } }>({ Battery: recordOf({ percent: isCount }) })(v);

export const isDeviceSensors = recordOf<DeviceSensors>({
  snapshot: recordOf<SensorSnapshot>({
    revision: isCount,
    rfid: byIdOf(readingOf(nullable(isText))),
    switches: byIdOf(readingOf(isBool)),
    touch: byIdOf(readingOf(listOf(isBool)))
  }),
  fresh: isBool
});

// One entry of `devices-updated`, as the back end writes every field (null where it has none).
export const isDeviceEntry = recordOf<DeviceEntry>({
  display_name: isText,
  device_id: isText,
  battery_status: isBattery,
  camera_availability: isText,
  orientation: isText,
  default_screen_text: isText,
  connection_state: isText,
  controller: nullable(isText),
  running_experience: nullable(isText),
  running_experience_owner: nullable(isText),
  usage_version: isCount,
  usage_state_known: isBool,
  uncertain_lock: isBool,
  room_display_owner: nullable(isText),
  room_display_room_id: nullable(isText),
  device_type: isText,
  protocol_version: nullable(isCount),
  protocol_update_required: isBool,
  capabilities: nullable(
    recordOf<DeviceCapabilities>({
      rfid_readers: nullable(isCount),
      switches: nullable(isCount),
      touch_sensors: nullable(isCount),
      camera: nullable(isBool),
      camera_inference_backend: nullable(isText),
      audio_outputs: nullable(isCount)
    })
  ),
  wifi_signal: nullable(recordOf<{ dbm: number }>({ dbm: isInteger })),
  network_status: nullable(isNetworkStatus),
  reported_wifi: nullable(
    recordOf<ReportedWifi>({
      state: nullable(isText),
      ssid: nullable(isText),
      address: nullable(isText),
      rssi_dbm: nullable(isInteger)
    })
  ),
  addr: nullable(isText),
  port: isCount,
  sensors: isDeviceSensors
});

// One entry of `bluetooth-devices-updated`, the nearby list keyed by identifier.
export const bluetoothDeviceFields: FieldChecks<BluetoothDevice> = {
  id: isText,
  display_name: isText,
  kind: isText,
  device_type: isText,
  wifi_state: nullable(isText),
  network_status: nullable(isNetworkStatus),
  provisioning: isBool,
  provisioning_cooldown: isBool,
  ssid: nullable(isText),
  ssid_preview: nullable(isText),
  ssid_truncated: isBool
};

// `device-lifecycle-notify`: a device connected, dropped or is being tried again.
export interface DeviceLifecycleNotice {
  kind: string;
  deviceId: string;
  displayName: string;
}

export const deviceLifecycleFields: FieldChecks<DeviceLifecycleNotice> = { kind: isText, deviceId: isText, displayName: isText };
