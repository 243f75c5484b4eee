// The devices page's readers against the payloads the back end wrote, checked in by its test
// (tests/devices/device_page_payloads_test.cpp writes tests/devices/fixtures/device_page_payloads.json).
import { describe, expect, it } from 'vitest';
import {
  batteryPercent,
  detectedRfidTag,
  readRememberWarning,
  readRfidTagNames,
  readTouchCalibration,
  readTouchSensorState
} from './device_payloads';
import { buildCards, networkBlock, powerLine, type Card } from './device_rules';
import { RememberedDeviceTracker } from '../service/remembered_devices';
import { devicePagePayloads } from '../service/backend_fixture';
import { fitsShape, type EventName, type EventPayloads } from '../service/events';

const payloads = (await devicePagePayloads()) as Record<string, unknown>;

// An event's payload as the bridge hands it on, or a failed test.
function checked<K extends EventName>(name: K): EventPayloads[K] {
  const payload = payloads[name];
  if (!fitsShape(name, payload)) throw new Error(`${name} does not pass its check`);
  return payload;
}

// The card the page builds for a device of the checked lists.
function cardOf(key: string): Card {
  const found = buildCards(checked('devices-updated').devices, checked('bluetooth-devices-updated'), {}).find((c) => c.key === key);
  if (!found) throw new Error(`no card for ${key}`);
  return found;
}

describe('the payloads the back end writes', () => {
  it('has one reader for every payload in the file', () => {
    expect(Object.keys(payloads).sort()).toEqual([
      'autoconnect-updated',
      'bluetooth-adapter-state',
      'bluetooth-devices-updated',
      'connect_device',
      'device-lifecycle-notify',
      'devices-updated',
      'get_device_touch_sensor_state',
      'get_settings',
      'set_device_touch_sensor_point_calibration'
    ]);
  });

  it('devices-updated: versions, battery, sensors, network and the plug state', () => {
    const snapshot = checked('devices-updated');
    expect(snapshot.snapshotVersion).toBe(12);
    const devices = snapshot.devices;
    expect(Object.keys(devices).sort()).toEqual(['0A1B2C3D', '7AB1E7A5C0FFEE01', 'AABBCCDDEEFF']);
    const tablet = devices['7AB1E7A5C0FFEE01'];
    expect(tablet).toMatchObject({ display_name: 'Vault tablet', connection_state: 'Connected', addr: '192.168.1.20', port: 8443 });
    expect(batteryPercent(tablet.battery_status)).toBe(76);
    expect(powerLine(cardOf('7AB1E7A5C0FFEE01'))).toBe('Battery: 76%');
    expect(tablet.wifi_signal).toEqual({ dbm: -58 });

    const box = devices['0A1B2C3D'];
    expect(powerLine(cardOf('0A1B2C3D'))).toBe('Plugged In');
    expect(box.capabilities).toMatchObject({ rfid_readers: 1, touch_sensors: 1, camera: false, audio_outputs: 2 });
    expect(box.sensors.fresh).toBe(true);
    expect(box.sensors.snapshot.switches).toEqual({ s1: { ready: { generation: 1, value: true } } });
    expect(box.sensors.snapshot.touch).toEqual({ t1: { unavailable: 'stalled' } });
    expect(detectedRfidTag(box.sensors)).toBe('04A1B2C3');
    expect(detectedRfidTag({ ...box.sensors, fresh: false })).toBeNull();
    expect(networkBlock(cardOf('0A1B2C3D'))).toMatchObject({
      transport: 'ethernet',
      label: 'Wired',
      detail: 'Wi-Fi disabled while Ethernet is connected',
      wifi: null
    });

    const plug = devices['AABBCCDDEEFF'];
    expect(plug.reported_wifi).toEqual({ state: 'got ip', ssid: 'Venue', address: '192.168.1.22', rssi_dbm: -64 });
    expect(networkBlock(cardOf('AABBCCDDEEFF'))).toMatchObject({ transport: 'wifi', wifi: 'Wi-Fi: Connected', ssid: 'SSID: Venue' });
  });

  it('bluetooth-devices-updated: the nearby entries with their Wi-Fi data', () => {
    const nearby = checked('bluetooth-devices-updated');
    expect(Object.keys(nearby).sort()).toEqual(['112233445566', '1122334455667788']);
    const tablet = nearby['1122334455667788'];
    expect(tablet).toMatchObject({ kind: 'tablet', wifi_state: 'WrongPassword', ssid: null, ssid_truncated: true });
    expect(networkBlock(cardOf('1122334455667788'))).toMatchObject({
      transport: 'wifi',
      wifi: 'Wi-Fi: WrongPassword',
      ssid: 'SSID: Venue-Guest-Net...'
    });
    expect(nearby['112233445566']).toMatchObject({ kind: 'shelly_plug', provisioning_cooldown: true, network_status: null });
  });

  it('bluetooth-adapter-state: found or not', () => {
    expect(checked('bluetooth-adapter-state')).toEqual({ found: false });
  });

  it('autoconnect-updated and the lifecycle notice', () => {
    const tracker = new RememberedDeviceTracker();
    tracker.initialize({ scope_generation: 3, snapshot_version: 1, devices: {} });
    const snapshot = tracker.receive(checked('autoconnect-updated'));
    expect(snapshot?.devices).toEqual({
      '0A1B2C3D': { device_id: '0A1B2C3D', display_name: 'Vault box', device_type: 'RaspberryPi5' }
    });
    expect(checked('device-lifecycle-notify')).toEqual({
      kind: 'reconnecting',
      deviceId: '0A1B2C3D',
      displayName: 'Vault box'
    });
  });

  it('answers: connect, settings, touch state and calibration', () => {
    expect(readRememberWarning(payloads.connect_device)).toBeNull();
    expect(readRememberWarning({ remember_warning: 'Auto Connect could not be saved.' })).toBe('Auto Connect could not be saved.');
    const settings = payloads.get_settings as Record<string, unknown>;
    expect(readRfidTagNames(settings.rfid_tag_names)).toEqual({ '04A1B2C3': 'Gold key', '04a1b2c3': '' });
    const touch = readTouchSensorState(payloads.get_device_touch_sensor_state);
    expect(touch).toMatchObject({ sensor_id: 'pad-1', topology_version: 4, sample_id: 91 });
    expect(touch?.points).toHaveLength(6);
    expect(touch?.points[2]).toEqual({ filtered: 602, touched: true });
    expect(touch?.calibrations[0]).toEqual({ released: 700, touched: 300, thresholds: { touch: 400, release: 600 } });
    expect(readTouchCalibration(payloads.set_device_touch_sensor_point_calibration)).toEqual({
      released: 702,
      touched: 298,
      thresholds: { touch: 398, release: 602 }
    });
    expect(readTouchSensorState(null)).toBeNull();
  });

  it('a card of each kind builds from the read lists', () => {
    const devices = checked('devices-updated').devices;
    const nearby = checked('bluetooth-devices-updated');
    const cards = buildCards(devices, nearby, {});
    expect(cards.map((c) => [c.kind, c.key])).toEqual([
      ['live', 'AABBCCDDEEFF'],
      ['live', '0A1B2C3D'],
      ['live', '7AB1E7A5C0FFEE01'],
      ['nearby', '1122334455667788'],
      ['nearby', '112233445566']
    ]);
  });
});
