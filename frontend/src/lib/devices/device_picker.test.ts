import { describe, expect, it } from 'vitest';
import { chosenName, normalizeDeviceId, pickerIndicator, pickerOptions, stepRequirement, type PickerConfig, type PickerDevice } from './device_picker';

const TAB = 'AAAA0001';
const TV = 'AAAA0002';
const SENSOR = 'AAAA0003';
const OLD = 'AAAA0004';

const tablet = (extra: PickerDevice = {}): PickerDevice => ({
  display_name: 'Lobby tablet',
  device_type: 'Tablet',
  connection_state: 'Connected',
  ...extra
});

function config(extra: Partial<PickerConfig> = {}): PickerConfig {
  return {
    selectedDevice: null,
    deviceDisplayName: null,
    allowNoDevice: false,
    requirementKey: null,
    currentControllerId: 'Controller-me',
    onlyConnectedSelectable: false,
    treatAnyRunningExperienceAsInUse: false,
    inUseDevices: [],
    devices: {},
    offlineDevices: {},
    ownRunExperienceIds: [],
    ...extra
  };
}

const labels = (c: PickerConfig) => pickerOptions(c).map((o) => `${o.label}${o.disabled ? ' [x]' : ''}`);

// The room display configuration of the Configure Room popup.
const roomDisplay = (extra: Partial<PickerConfig> = {}) =>
  config({
    allowNoDevice: true,
    requirementKey: 'screen-display',
    onlyConnectedSelectable: true,
    treatAnyRunningExperienceAsInUse: true,
    ...extra
  });

describe('normalizeDeviceId', () => {
  it.each([
    [' aaaa0001 ', 'AAAA0001'],
    ['aabbccddeeff', 'AABBCCDDEEFF'],
    ['0123456789abcdef', '0123456789ABCDEF'],
    ['AAAA001', null],
    ['AAAA000100', null],
    ['GGGG0001', null],
    ['', null],
    [null, null]
  ])('%j becomes %j', (input, expected) => {
    expect(normalizeDeviceId(input)).toBe(expected);
  });
});

describe('picker options', () => {
  it('lists live then remembered devices with their state notes', () => {
    const c = config({
      devices: {
        [TAB]: tablet(),
        [TV]: { display_name: 'Hall TV', device_type: 'AndroidTV', connection_state: 'Reconnecting' },
        [SENSOR]: { display_name: 'Door', device_type: 'Sensor', connection_state: 'Disconnected' }
      },
      offlineDevices: { [TAB]: tablet(), [OLD]: { display_name: 'Old tablet', device_type: 'Tablet' } }
    });
    expect(labels(c)).toEqual(['Lobby tablet', 'Hall TV (reconnecting)', 'Door (disconnected)', 'Old tablet (offline)']);
  });

  it('the screen-display requirement admits tablets and TVs only, remembered ones too', () => {
    const c = config({
      requirementKey: 'screen-display',
      devices: { [TAB]: tablet(), [SENSOR]: { display_name: 'Door', device_type: 'Sensor', connection_state: 'Connected' } },
      offlineDevices: { [OLD]: { display_name: 'Old sensor', device_type: 'Sensor' } }
    });
    expect(labels(c)).toEqual(['Lobby tablet']);
  });

  // The demo venue: two tablets, a TV, a plug, a box with audio and one without, one offline.
  const venue: Record<string, PickerDevice> = {
    AAAA0011: tablet({ display_name: 'Keypad tablet' }),
    AAAA0012: { display_name: 'Hall TV', device_type: 'AndroidTV', connection_state: 'Connected' },
    A0B1C2D3E4F5: { display_name: 'Shelly Plug A0B1C2D3E4F5', device_type: 'Shelly Plug', connection_state: 'Connected' },
    AAAA0013: { display_name: 'RFID box', device_type: 'RaspberryPi5', connection_state: 'Connected', capabilities: { audio_outputs: 0 } },
    AAAA0014: { display_name: 'Sound box', device_type: 'RaspberryPiZero2W', connection_state: 'Connected', capabilities: { audio_outputs: 1 } },
    AAAA0015: { display_name: 'Cellar box', device_type: 'RaspberryPiZeroW', connection_state: 'Disconnected' }
  };
  it.each<[string, string, string[]]>([
    ['story_screen', 'device', ['Keypad tablet', 'Hall TV']],
    ['video_playback', 'device', ['Keypad tablet', 'Hall TV']],
    ['tablet_puzzle', 'device', ['Keypad tablet']],
    ['face_tracking_video', 'tracking_device', ['Keypad tablet']],
    ['prop_activation', 'device', ['Shelly Plug A0B1C2D3E4F5']],
    ['audio_playback', 'device', ['Keypad tablet', 'Hall TV', 'RFID box (no USB audio output) [x]', 'Sound box', 'Cellar box (disconnected)']],
    ['rfid_reader', 'device', ['RFID box', 'Sound box', 'Cellar box (disconnected)']],
    ['camera_object_sensor', 'device', ['RFID box', 'Sound box', 'Cellar box (disconnected)']],
    ['timer', 'device', ['Keypad tablet', 'Hall TV', 'Shelly Plug A0B1C2D3E4F5', 'RFID box', 'Sound box', 'Cellar box (disconnected)']]
  ])("a %s step's %s list offers what its kind can drive", (kind, key, expected) => {
    const requirementKey = stepRequirement(kind, key as 'device' | 'tracking_device');
    expect(labels(config({ requirementKey, devices: venue }))).toEqual(expected);
  });

  it.each<[string, string, string]>([
    ['a plug step holding a tablet', 'prop_activation', 'Keypad tablet (incompatible) [x]'],
    ['a keypad on a TV', 'tablet_puzzle', 'Hall TV (incompatible) [x]'],
    ['a story on a box', 'story_screen', 'RFID box (incompatible) [x]'],
    ['a sound on a box without audio output', 'audio_playback', 'RFID box (no USB audio output) [x]']
  ])('%s shows it marked, and lists it once', (_case, kind, entry) => {
    const selectedDevice = Object.entries(venue).find(([, d]) => entry.startsWith(`${d.display_name} `))![0];
    const shown = labels(config({ requirementKey: stepRequirement(kind), selectedDevice, devices: venue }));
    expect(shown[0]).toBe(entry);
    expect(shown.filter((l) => l.startsWith(entry.split(' (')[0] + ' ') || l === entry.split(' (')[0])).toHaveLength(1);
  });

  it('only connected devices are offered when asked, and no remembered ones', () => {
    const c = roomDisplay({
      devices: { [TAB]: tablet(), [TV]: { display_name: 'Hall TV', device_type: 'AndroidTV', connection_state: 'Disconnected' } },
      offlineDevices: { [OLD]: { display_name: 'Old tablet', device_type: 'Tablet' } }
    });
    expect(labels(c)).toEqual(['No device', 'Lobby tablet']);
  });

  it.each([
    ['nothing at all', config(), ['No devices available [x]']],
    ['only "No device"', roomDisplay(), ['No device', 'No devices available [x]']],
    ['only unfit devices', roomDisplay({ devices: { [SENSOR]: { device_type: 'Sensor', connection_state: 'Connected' } } }),
      ['No device', 'No devices available [x]']]
  ])('with %s it says no devices are available', (_case, c, expected) => {
    expect(labels(c)).toEqual(expected);
  });

  it.each<[string, PickerDevice, Partial<PickerConfig>, boolean]>([
    ['listed by another room', tablet(), { inUseDevices: [TAB] }, true],
    ["running another console's experience", tablet({ running_experience: 'e1', running_experience_owner: 'Controller-x' }), {}, true],
    ["running this console's experience by owner", tablet({ running_experience: 'e1', running_experience_owner: 'Controller-me' }), {}, false],
    ["running this console's experience by its own run", tablet({ running_experience: 'e1' }), { ownRunExperienceIds: ['e1'] }, false],
    ['running an experience no run of ours has', tablet({ running_experience: 'e1' }), {}, true],
    ['running our experience while any run counts', tablet({ running_experience: 'e1', running_experience_owner: 'Controller-me' }),
      { treatAnyRunningExperienceAsInUse: true }, true],
    ["another controller's room display", tablet({ room_display_owner: 'Controller-x' }), {}, true],
    ['our own room display', tablet({ room_display_owner: 'Controller-me' }), {}, false],
    ['a room display while our id is unknown', tablet({ room_display_owner: 'Controller-me' }), { currentControllerId: null }, true],
    ['a sensor running an experience', { display_name: 'Lobby tablet', device_type: 'Sensor', connection_state: 'Connected', running_experience: 'e1' }, {}, false]
  ])('a device %s is in use: %s', (_case, device, extra, busy) => {
    const [option] = pickerOptions(config({ devices: { [TAB]: device }, ...extra }));
    expect(option).toEqual({ value: TAB, label: busy ? 'Lobby tablet (in use)' : 'Lobby tablet', disabled: busy });
  });

  it('a remembered device in use is marked and disabled', () => {
    const c = config({ inUseDevices: [OLD], offlineDevices: { [OLD]: { display_name: 'Old tablet', device_type: 'Tablet' } } });
    expect(labels(c)).toEqual(['Old tablet (offline) (in use) [x]']);
  });

  it.each<[string, Partial<PickerConfig>, string[]]>([
    ['a connected selection needs no extra entry', { selectedDevice: TAB, devices: { [TAB]: tablet() } }, ['No device', 'Lobby tablet']],
    ['a disconnected selection is awaited under its live name',
      { selectedDevice: TAB, deviceDisplayName: 'Stored', devices: { [TAB]: tablet({ connection_state: 'Disconnected' }) } },
      ['No device', 'Lobby tablet (awaiting device) [x]']],
    ['a remembered selection is awaited under its remembered name',
      { selectedDevice: TAB, offlineDevices: { [TAB]: { display_name: 'Old name', device_type: 'Tablet' } } },
      ['No device', 'Old name (awaiting device) [x]']],
    ['an unknown selection is awaited under the given name', { selectedDevice: TAB, deviceDisplayName: 'Stored' },
      ['No device', 'Stored (awaiting device) [x]']],
    ['an unknown unnamed selection is awaited under its id', { selectedDevice: ' aaaa0001 ' },
      ['No device', 'AAAA0001 (awaiting device) [x]']],
    ['a known selection of the wrong type is incompatible',
      { selectedDevice: SENSOR, devices: { [SENSOR]: { display_name: 'Door', device_type: 'Sensor', connection_state: 'Connected' } } },
      ['No device', 'Door (incompatible) [x]']],
    ['an invalid selection is no selection', { selectedDevice: 'not-an-id' }, ['No device', 'No devices available [x]']]
  ])('room display: %s', (_case, extra, expected) => {
    expect(labels(roomDisplay(extra))).toEqual(expected);
  });

  it('without only-connected, a selection in neither list is unavailable and a remembered one is offline', () => {
    expect(labels(config({ selectedDevice: TAB, deviceDisplayName: 'Stored' }))).toEqual(['Stored (unavailable) [x]']);
    const remembered = config({ selectedDevice: TAB, offlineDevices: { [TAB]: tablet() } });
    expect(labels(remembered)).toEqual(['Lobby tablet (offline)']);
  });

  it('keeps the order: no device, the selection, live, remembered', () => {
    const c = config({
      allowNoDevice: true,
      requirementKey: 'screen-display',
      selectedDevice: SENSOR,
      devices: { [SENSOR]: { display_name: 'Door', device_type: 'Sensor', connection_state: 'Connected' }, [TAB]: tablet() },
      offlineDevices: { [OLD]: { display_name: 'Old tablet', device_type: 'Tablet' } }
    });
    expect(pickerOptions(c).map((o) => o.value)).toEqual([null, SENSOR, TAB, OLD]);
  });
});

describe('picker indicator', () => {
  it.each<[string, Partial<PickerConfig>, string]>([
    ['no selection', {}, 'none'],
    ['connected', { devices: { [TAB]: tablet() } }, 'success'],
    ['live but disconnected', { devices: { [TAB]: tablet({ connection_state: 'Disconnected' }) } }, 'warning'],
    ['remembered only', { offlineDevices: { [TAB]: tablet() } }, 'warning'],
    ['in neither list', {}, 'danger'],
    ['in use by another room', { inUseDevices: [TAB], devices: { [TAB]: tablet() } }, 'warning'],
    ['displaying for another controller', { devices: { [TAB]: tablet({ room_display_owner: 'Controller-x' }) } }, 'warning'],
    ['displaying our room', { devices: { [TAB]: tablet({ room_display_owner: 'Controller-me' }) } }, 'info'],
    ['running our experience, even when any run counts as use',
      { treatAnyRunningExperienceAsInUse: true, devices: { [TAB]: tablet({ running_experience: 'e1', running_experience_owner: 'Controller-me' }) } },
      'info'],
    ["running another console's experience",
      { devices: { [TAB]: tablet({ running_experience: 'e1', running_experience_owner: 'Controller-x' }) } }, 'warning']
  ])('%s: %s', (name, extra, expected) => {
    const selectedDevice = name === 'no selection' ? null : TAB;
    expect(pickerIndicator(config({ selectedDevice, ...extra }))).toBe(expected);
  });
});

describe('chosen name', () => {
  it('takes the live name, else the remembered one, else none', () => {
    const c = config({ devices: { [TAB]: tablet() }, offlineDevices: { [TAB]: { display_name: 'Old' }, [OLD]: { display_name: 'Old tablet' } } });
    expect([chosenName(c, TAB), chosenName(c, OLD), chosenName(c, TV), chosenName(c, null)]).toEqual(['Lobby tablet', 'Old tablet', null, null]);
  });
});
