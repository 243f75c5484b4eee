import { describe, expect, it, vi } from 'vitest';
import { buildCards, calibrationReading, cardName, checkDeviceName, cutScreenText, quantile, setNetworkButton, shellyName, signalBars } from './device_rules';
import { bluetoothDeviceFields, isDeviceEntry, type BluetoothDevice, type DeviceEntry } from './device_payloads';
import { createIdentifyThrottle } from './identify_throttle';
import { CHANGED_SENSOR, capturePoint, type TouchState } from './touch_calibration';
import { devicePagePayloads } from '../service/backend_fixture';
import { recordOf } from '../service/guards';

// Whole records as the back end writes them, each test changing only what it is about.
const written = await devicePagePayloads();
const writtenTablet: unknown = written['devices-updated'].devices['7AB1E7A5C0FFEE01'];
const writtenNearby: unknown = written['bluetooth-devices-updated']['1122334455667788'];
const writtenPlug: unknown = written['bluetooth-devices-updated']['112233445566'];
const isBluetoothDevice = recordOf<BluetoothDevice>(bluetoothDeviceFields);
if (!isDeviceEntry(writtenTablet) || !isBluetoothDevice(writtenNearby) || !isBluetoothDevice(writtenPlug))
  throw new Error('the fixture does not hold the records these tests build on');

const live = (id: string, name: string, state = 'Disconnected', type = 'Tablet'): DeviceEntry => ({
  ...writtenTablet,
  device_id: id,
  display_name: name,
  device_type: type,
  connection_state: state
});
const nearby = (id: string, name: string, plug = false): BluetoothDevice => ({
  ...(plug ? writtenPlug : writtenNearby),
  id,
  display_name: name
});

describe('card order', () => {
  it('lists live devices (connected first), then nearby ones, then remembered ones, each device once', () => {
    const devices = {
      '0000000B': live('0000000B', 'Lobby 10'),
      '0000000A': live('0000000A', 'lobby 9'),
      '0000000C': live('0000000C', 'Zed', 'Connected')
    };
    const bluetooth = {
      '0000000a': nearby('0000000a', 'dup'),
      AABBCCDDEEFF: nearby('AABBCCDDEEFF', 'ShellyPlugUSG4-aabbccddeeff', true),
      '0000000D': nearby('0000000D', 'Attic')
    };
    const offline = {
      '0000000C': { device_id: '0000000C', display_name: 'Zed', device_type: 'Tablet' },
      '0000000E': { device_id: '0000000E', display_name: 'Cellar', device_type: 'Tablet' },
      '0000000D': { device_id: '0000000D', display_name: 'Attic', device_type: 'Tablet' }
    };
    const cards = buildCards(devices, bluetooth, offline);
    expect(cards.map((c) => [c.kind, c.key])).toEqual([
      ['live', '0000000C'],
      ['live', '0000000A'], // "lobby 9" before "Lobby 10": numeric, case ignored
      ['live', '0000000B'],
      ['nearby', '0000000D'],
      ['nearby', 'AABBCCDDEEFF'],
      ['remembered', '0000000E']
    ]);
    expect(cards[0].remembered).toBe(true);
    expect(cards[1].ble?.display_name).toBe('dup');
    expect(cardName(cards[4])).toBe('Shelly Plug AABBCCDDEEFF');
  });
});

describe('name rules', () => {
  it.each([
    ['  Lobby  ', { ok: true, name: 'Lobby' }],
    ['   ', { ok: false, message: 'Enter a device name.' }],
    ['a\0b', { ok: false, message: 'That name contains an unsupported character.' }],
    ['x'.repeat(24), { ok: true, name: 'x'.repeat(24) }],
    ['x'.repeat(25), { ok: false, message: 'That name is too long. Please shorten it.' }],
    ['€'.repeat(9), { ok: false, message: 'That name is too long. Please shorten it.' }]
  ])('%j', (input, expected) => expect(checkDeviceName(input)).toEqual(expected));

  it.each([
    ['ShellyPlugUSG4-aabbccddeeff', 'AABBCCDDEEFF', 'Shelly Plug AABBCCDDEEFF'],
    ['ShellyPStripG4-AABBCCDDEEFF', 'aabbccddeeff', 'Shelly Plug AABBCCDDEEFF'],
    ['Shelly Plug', '0A1B2C3D', 'Shelly Plug'],
    ['', 'AABBCCDDEEFF', 'Shelly Plug AABBCCDDEEFF'],
    ['  Fog machine ', 'AABBCCDDEEFF', 'Fog machine']
  ])('a plug named %j shows its generic name only when it has no own one', (name, id, shown) =>
    expect(shellyName(name, id)).toBe(shown)
  );

  it('cuts screen text to 35 letters after trimming', () => {
    expect(cutScreenText('   ')).toBe('');
    expect(cutScreenText('x'.repeat(40))).toBe('x'.repeat(35));
    expect(cutScreenText('ä'.repeat(36))).toBe('ä'.repeat(35));
  });

  it('grades the signal', () => {
    expect([-49, -50, -60, -61, -70, -71].map((d) => signalBars(d).bars)).toEqual([4, 3, 3, 2, 2, 1]);
  });
});

describe('identify throttle', () => {
  it('sends one identify per device within 5 s and frees it only after both the call and the timer', async () => {
    let releaseTimer = () => {};
    let releaseCall = () => {};
    const changes: string[][] = [];
    const throttle = createIdentifyThrottle(
      (ids) => changes.push([...ids]),
      () => {},
      () => new Promise<void>((r) => (releaseTimer = r))
    );
    const call = vi.fn(() => new Promise<void>((r) => (releaseCall = r)));
    expect(throttle.press('A', call)).toBe(true);
    expect(throttle.press('A', call)).toBe(false);
    expect(call).toHaveBeenCalledTimes(1);
    releaseCall();
    await Promise.resolve();
    await Promise.resolve();
    expect(throttle.busy('A')).toBe(true);
    releaseTimer();
    await new Promise((r) => setTimeout(r, 0));
    expect(throttle.busy('A')).toBe(false);
    expect(changes).toEqual([['A'], []]);
  });

  it('reports a failed identify and still frees the device', async () => {
    const failures: unknown[] = [];
    const throttle = createIdentifyThrottle(() => {}, (e) => failures.push(e), () => Promise.resolve());
    throttle.press('B', () => Promise.reject('boom'));
    await new Promise((r) => setTimeout(r, 0));
    expect(failures).toEqual(['boom']);
    expect(throttle.busy('B')).toBe(false);
  });
});

describe('calibration quantiles', () => {
  it('interpolates at q × (n − 1); released rounds down the 0.1 quantile, touched rounds up the 0.9 one', () => {
    const samples = [10, 1, 9, 2, 8, 3, 7, 4, 6, 5];
    expect(quantile(samples, 0.1)).toBeCloseTo(1.9);
    expect(quantile(samples, 0.9)).toBeCloseTo(9.1);
    expect(calibrationReading(samples, 'released')).toBe(1);
    expect(calibrationReading(samples, 'touched')).toBe(10);
    expect(calibrationReading([500], 'touched')).toBe(500);
    expect(() => calibrationReading([], 'released')).toThrow('Calibration did not collect any samples.');
  });

  const state = (sample: number, filtered: number, topology = 1): TouchState => ({
    sensor_id: 't0',
    topology_version: topology,
    sample_id: sample,
    points: Array.from({ length: 6 }, () => ({ filtered, touched: false })),
    calibrations: Array.from({ length: 6 }, () => ({ released: 0, touched: 0, thresholds: { touch: 0, release: 0 } }))
  });
  const deps = (states: TouchState[]) => {
    let i = 0;
    let clock = 0;
    return {
      read: async () => states[Math.min(i++, states.length - 1)],
      sleep: async (ms: number) => void (clock += ms),
      now: () => clock,
      current: () => true,
      progress: () => {}
    };
  };

  it('collects ten distinct samples of the point', async () => {
    const reads = [state(0, 0), ...Array.from({ length: 12 }, (_, k) => state(Math.floor(k / 1.2), 600 + k))];
    const got = await capturePoint(2, 'released', deps(reads));
    expect(got.sensorId).toBe('t0');
    expect(got.topologyVersion).toBe(1);
    expect(got.reading).toBeGreaterThanOrEqual(600);
  });

  it('fails when the topology changes and times out without enough samples', async () => {
    await expect(capturePoint(0, 'touched', deps([state(0, 1), state(1, 1), state(2, 1, 2)]))).rejects.toThrow(CHANGED_SENSOR);
    await expect(capturePoint(0, 'touched', deps([state(0, 1)]))).rejects.toThrow(
      'Timed out while collecting touch sensor readings.'
    );
  });
});

describe('set network button', () => {
  // The nearby tablet with only the fields the button reads changed.
  const ble = (change: Partial<BluetoothDevice>): BluetoothDevice => ({
    ...nearby('A1B2C3D4', 'Lobby tablet'),
    ssid: null,
    wifi_state: null,
    provisioning: false,
    provisioning_cooldown: false,
    ...change
  });
  const base = {
    ble: ble({ ssid: 'Venue', wifi_state: 'Connected' }) as BluetoothDevice | null,
    busy: false,
    requesting: false,
    selectedNetwork: 'Venue' as string | null,
    networkReady: true,
    shelly: false,
    wired: false,
    wifiState: 'Connected'
  };
  it.each([
    ['on the selected network and connected', {}, 'Set Network', false],
    ['on the selected network with a wrong password', { ble: ble({ ssid: 'Venue', wifi_state: 'WrongPassword' }) }, 'Set Network', true],
    ['on another network', { ble: ble({ ssid: 'Other', wifi_state: 'Connected' }) }, 'Set Network', true],
    ['without a whole SSID', { ble: ble({ wifi_state: 'Connected' }) }, 'Set Network', true],
    ['wired Shelly plug on the network', { shelly: true, wired: true }, 'Configure fallback Wi-Fi', false],
    ['Shelly plug on Wi-Fi', { shelly: true }, 'Set Network', true],
    ['while busy', { busy: true, ble: ble({ ssid: 'Other' }) }, 'Busy...', false],
    ['while its request runs', { requesting: true, ble: ble({ ssid: 'Other' }) }, 'Setting...', false],
    ['while provisioning', { ble: ble({ ssid: 'Other', provisioning: true }) }, 'Setting...', false],
    ['while cooling down', { ble: ble({ ssid: 'Other', provisioning_cooldown: true }) }, 'Please wait…', false],
    ['without a selected network', { selectedNetwork: null, ble: ble({ ssid: 'Other' }) }, 'Set Network', false],
    ['without credentials', { networkReady: false, ble: ble({ ssid: 'Other' }) }, 'Set Network', false],
    ['while the credentials are looked up', { networkReady: false, networkStatus: 'looking_up' as const, ble: ble({ ssid: 'Other' }) }, 'Set Network', false],
    ['while the credential store does not answer', { networkReady: false, networkStatus: 'store_not_answering' as const, ble: ble({ ssid: 'Other' }) }, 'Set Network', false]
  ])('%s', (_name, change, label, enabled) => {
    const button = setNetworkButton({ ...base, ...change });
    expect(button.label).toBe(label);
    expect(button.enabled).toBe(enabled);
  });
  it('tells why it waits', () => {
    expect(setNetworkButton({ ...base, selectedNetwork: null }).tooltip).toContain('Select a network in Preferences');
    expect(setNetworkButton({ ...base, networkReady: false }).tooltip).toContain('Credential unavailable');
    const silent = setNetworkButton({ ...base, networkReady: false, networkStatus: 'store_not_answering' }).tooltip;
    expect(silent).toMatch(/^Credential store not answering\./);
    expect(silent).not.toMatch(/Credential unavailable/);
    const checking = setNetworkButton({ ...base, networkReady: false, networkStatus: 'looking_up' }).tooltip;
    expect(checking).toMatch(/^Checking network credentials\./);
    expect(setNetworkButton({ ...base, networkStatus: 'store_not_answering' }).tooltip).toBeNull();
  });
});
