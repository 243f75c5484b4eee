// The options of the shared device picker, computed from the live and remembered devices.

export interface PickerDevice {
  device_id?: string;
  display_name?: string;
  device_type?: string;
  connection_state?: string;
  running_experience?: string | null;
  running_experience_owner?: string | null;
  room_display_owner?: string | null;
  capabilities?: { audio_outputs?: number | null } | null;
}

export interface PickerConfig {
  selectedDevice: string | null;
  deviceDisplayName: string | null;
  allowNoDevice: boolean;
  requirementKey: string | null;
  currentControllerId: string | null;
  onlyConnectedSelectable: boolean;
  treatAnyRunningExperienceAsInUse: boolean;
  inUseDevices: string[];
  devices: Record<string, PickerDevice>;
  offlineDevices: Record<string, PickerDevice>;
  // Experiences this console is running.
  ownRunExperienceIds: string[];
}

export interface PickerOption {
  value: string | null;
  label: string;
  disabled: boolean;
}

export type PickerIndicator = 'success' | 'warning' | 'info' | 'danger' | 'none';

const PI_TYPES = ['RaspberryPiZeroW', 'RaspberryPiZero2W', 'RaspberryPi5'];
// The device types each requirement accepts; "audio-output" also asks a connected Raspberry Pi
// for a USB audio output.
const REQUIREMENTS: Record<string, string[]> = {
  'screen-display': ['Tablet', 'AndroidTV'],
  tablet: ['Tablet'],
  'audio-output': ['Tablet', 'AndroidTV', ...PI_TYPES],
  'shelly-plug': ['Shelly Plug'],
  'sensor-box': PI_TYPES
};
const DISPLAY_TYPES = ['Tablet', 'AndroidTV'];

// The requirement of each step kind's device, as the run's start checks it.
const STEP_REQUIREMENTS: Record<string, string> = {
  story_screen: 'screen-display',
  clue_hint_display: 'screen-display',
  video_playback: 'screen-display',
  face_tracking_video: 'screen-display',
  tablet_puzzle: 'tablet',
  audio_playback: 'audio-output',
  prop_activation: 'shelly-plug',
  rfid_reader: 'sensor-box',
  touch_sensor: 'sensor-box',
  switch_sensor: 'sensor-box',
  camera_object_sensor: 'sensor-box'
};

export function stepRequirement(stepType: string, key: 'device' | 'tracking_device' = 'device'): string | null {
  if (key === 'tracking_device') return 'tablet';
  return STEP_REQUIREMENTS[stepType] ?? null;
}

// Trimmed; 8, 12 or 16 hexadecimal digits, upper-cased; anything else is none.
export function normalizeDeviceId(value: string | null | undefined): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  if (!/^[0-9a-fA-F]+$/.test(trimmed) || ![8, 12, 16].includes(trimmed.length)) return null;
  return trimmed.toUpperCase();
}

function passesType(config: PickerConfig, device: PickerDevice): boolean {
  const allowed = config.requirementKey ? REQUIREMENTS[config.requirementKey] : undefined;
  return !allowed || allowed.includes(device.device_type ?? '');
}

// A connected Raspberry Pi that reports no audio output cannot play a step's sound.
function lacksAudio(config: PickerConfig, device: PickerDevice): boolean {
  if (config.requirementKey !== 'audio-output' || device.connection_state !== 'Connected') return false;
  if (!PI_TYPES.includes(device.device_type ?? '')) return false;
  return !(typeof device.capabilities?.audio_outputs === 'number' && device.capabilities.audio_outputs > 0);
}

function ownRun(config: PickerConfig, device: PickerDevice): boolean {
  if (!device.running_experience) return false;
  if (device.running_experience_owner) return device.running_experience_owner === config.currentControllerId;
  return config.ownRunExperienceIds.includes(device.running_experience);
}

export function inUse(config: PickerConfig, id: string, device: PickerDevice, anyRun = config.treatAnyRunningExperienceAsInUse): boolean {
  if (!DISPLAY_TYPES.includes(device.device_type ?? '')) return config.inUseDevices.includes(id);
  if (config.inUseDevices.includes(id)) return true;
  if (device.running_experience && (anyRun || !ownRun(config, device))) return true;
  const owner = device.room_display_owner;
  return !!owner && (config.currentControllerId === null || owner !== config.currentControllerId);
}

export function pickerOptions(config: PickerConfig): PickerOption[] {
  const options: PickerOption[] = [];
  if (config.allowNoDevice) options.push({ value: null, label: 'No device', disabled: false });
  const selected = normalizeDeviceId(config.selectedDevice);
  let listed = 0;
  let noted: string | null = null;

  if (selected) {
    const live = config.devices[selected];
    const remembered = config.offlineDevices[selected];
    const known = live ?? remembered;
    const name = live?.display_name ?? remembered?.display_name ?? config.deviceDisplayName ?? selected;
    let note: string | null = null;
    if (known && !passesType(config, known)) note = 'incompatible';
    else if (live && lacksAudio(config, live)) note = 'no USB audio output';
    else if (config.onlyConnectedSelectable && live?.connection_state !== 'Connected') note = 'awaiting device';
    else if (!known) note = 'unavailable';
    if (note) {
      options.push({ value: selected, label: `${name} (${note})`, disabled: true });
      noted = selected;
      listed++;
    }
  }

  for (const [id, device] of Object.entries(config.devices)) {
    if (!passesType(config, device) || id === noted) continue;
    if (config.onlyConnectedSelectable && device.connection_state !== 'Connected') continue;
    let label = device.display_name ?? id;
    if (device.connection_state === 'Reconnecting') label += ' (reconnecting)';
    else if (device.connection_state === 'Disconnected') label += ' (disconnected)';
    const busy = inUse(config, id, device);
    if (busy) label += ' (in use)';
    const mute = lacksAudio(config, device);
    if (mute) label += ' (no USB audio output)';
    options.push({ value: id, label, disabled: busy || mute });
    listed++;
  }

  if (!config.onlyConnectedSelectable) {
    for (const [id, device] of Object.entries(config.offlineDevices)) {
      if (config.devices[id] || !passesType(config, device)) continue;
      const busy = inUse(config, id, device);
      options.push({ value: id, label: `${device.display_name ?? id} (offline)${busy ? ' (in use)' : ''}`, disabled: busy });
      listed++;
    }
  }

  if (listed === 0) options.push({ value: '__none__', label: 'No devices available', disabled: true });
  return options;
}

export function pickerIndicator(config: PickerConfig): PickerIndicator {
  const selected = normalizeDeviceId(config.selectedDevice);
  if (!selected) return 'none';
  const live = config.devices[selected];
  if (live) {
    // This console's own run is its own use, whatever the picker counts as in use.
    if (inUse(config, selected, live, false)) return 'warning';
    const mine =
      ownRun(config, live) || (!!live.room_display_owner && live.room_display_owner === config.currentControllerId);
    if (mine) return 'info';
    return live.connection_state === 'Connected' ? 'success' : 'warning';
  }
  return config.offlineDevices[selected] ? 'warning' : 'danger';
}

// A device's name now: the live display name, else the remembered one, else none.
export function knownDeviceName(
  devices: Record<string, PickerDevice>,
  offlineDevices: Record<string, PickerDevice>,
  id: string | null
): string | null {
  if (!id) return null;
  const name = devices[id]?.display_name || offlineDevices[id]?.display_name;
  return typeof name === 'string' && name !== '' ? name : null;
}

// The name a choice carries: the live or remembered display name, else none.
export function chosenName(config: PickerConfig, id: string | null): string | null {
  return knownDeviceName(config.devices, config.offlineDevices, id);
}
