// What the devices page derives from the store: card kinds and order, names, labels, badges,
// the name and screen-text rules, the network block, the signal bars and the calibration reading.
import { batteryPercent, type BluetoothDevice, type DeviceEntry, type OfflineDevice } from './device_payloads';
import { refusedForStoreNoAnswer, type CredentialStatus } from '../service/network_readiness';

export type Dict<T = unknown> = Record<string, T>;
export type CardKind = 'live' | 'nearby' | 'remembered';
export type Tone = 'success' | 'warning' | 'info' | 'danger' | 'muted';

// A card's records as the bridge checked them. `key` is the normalised identifier, or the
// lower-cased raw one; `ble` is the BLE entry of the same device.
export type LiveCard = { kind: 'live'; key: string; entry: DeviceEntry; ble: BluetoothDevice | null; remembered: boolean };
export type NearbyCard = { kind: 'nearby'; key: string; entry: BluetoothDevice; ble: BluetoothDevice; remembered: boolean };
export type RememberedCard = { kind: 'remembered'; key: string; entry: OfflineDevice; ble: null; remembered: true };
export type Card = LiveCard | NearbyCard | RememberedCard;
export type CardRecord = Card['entry'];

export const RASPBERRY_PI = ['RaspberryPiZeroW', 'RaspberryPiZero2W', 'RaspberryPi5'];
export const BLE_CAPABLE = ['Tablet', 'Shelly Plug', 'UnsupportedRaspberryPi', ...RASPBERRY_PI];
export const SCREEN_DEVICES = ['Tablet', 'AndroidTV'];

const TYPE_LABELS: Dict<string> = {
  AndroidTV: 'Android TV',
  UnsupportedRaspberryPi: 'Unsupported Raspberry Pi',
  RaspberryPiZeroW: 'Raspberry Pi Zero W',
  RaspberryPiZero2W: 'Raspberry Pi Zero 2 W',
  RaspberryPi5: 'Raspberry Pi 5'
};

export function typeLabel(type: string): string {
  return TYPE_LABELS[type] ?? type;
}

export function normalizeId(raw: unknown): string | null {
  if (typeof raw !== 'string') return null;
  const t = raw.trim();
  return /^(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{12}|[0-9a-fA-F]{16})$/.test(t) ? t.toUpperCase() : null;
}

export function deviceKey(raw: unknown): string {
  return normalizeId(raw) ?? String(raw ?? '').toLowerCase();
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function byNameThenId(a: Card, b: Card): number {
  return collator.compare(cardName(a), cardName(b)) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
}

// The identifier the record carries: a BLE entry's `id`, a device's `device_id`.
export function rawId(entry: CardRecord): string {
  return 'id' in entry ? entry.id : entry.device_id;
}

// Live entries (Connected first), then nearby ones not live, then remembered ones neither.
export function buildCards(
  devices: Record<string, DeviceEntry>,
  bluetooth: Record<string, BluetoothDevice>,
  offline: Record<string, OfflineDevice>
): Card[] {
  const ble = new Map<string, BluetoothDevice>();
  for (const e of Object.values(bluetooth)) ble.set(deviceKey(e.id), e);
  const rememberedKeys = new Set(Object.values(offline).map((e) => deviceKey(e.device_id)));
  const live: LiveCard[] = [];
  const liveKeys = new Set<string>();
  for (const e of Object.values(devices)) {
    const key = deviceKey(e.device_id);
    liveKeys.add(key);
    live.push({ kind: 'live', key, entry: e, ble: ble.get(key) ?? null, remembered: rememberedKeys.has(key) });
  }
  live.sort((a, b) => {
    const ca = a.entry.connection_state === 'Connected' ? 0 : 1;
    const cb = b.entry.connection_state === 'Connected' ? 0 : 1;
    return ca - cb || byNameThenId(a, b);
  });
  const nearby: NearbyCard[] = [];
  for (const [key, e] of ble)
    if (!liveKeys.has(key)) nearby.push({ kind: 'nearby', key, entry: e, ble: e, remembered: rememberedKeys.has(key) });
  nearby.sort(byNameThenId);
  const remembered: RememberedCard[] = [];
  for (const e of Object.values(offline)) {
    const key = deviceKey(e.device_id);
    if (!liveKeys.has(key) && !ble.has(key)) remembered.push({ kind: 'remembered', key, entry: e, ble: null, remembered: true });
  }
  remembered.sort(byNameThenId);
  return [...live, ...nearby, ...remembered];
}

const GENERIC_SHELLY = /^(?:ShellyPlugUSG4|ShellyPStripG4)-[0-9a-fA-F]{12}$/;

// A plug's generic or empty name shows as "Shelly Plug" and its MAC.
export function shellyName(name: unknown, id: unknown): string {
  const text = typeof name === 'string' ? name : '';
  if (text === '' || text === 'Shelly Plug' || GENERIC_SHELLY.test(text)) {
    const mac = normalizeId(id);
    return mac && mac.length === 12 ? `Shelly Plug ${mac}` : 'Shelly Plug';
  }
  return text.trim();
}

export function isShelly(card: Card): boolean {
  return card.entry.device_type === 'Shelly Plug' || (card.kind === 'nearby' && card.entry.kind === 'shelly_plug');
}

export function cardName(card: Card): string {
  const name = card.entry.display_name;
  return isShelly(card) ? shellyName(name, rawId(card.entry)) : name;
}

export function badge(card: Card): { text: string; tone: Tone } {
  if (card.kind === 'nearby') return { text: 'Nearby', tone: 'info' };
  if (card.kind === 'remembered') return { text: 'Remembered', tone: 'muted' };
  switch (card.entry.connection_state) {
    case 'Connected':
      return { text: 'Connected', tone: 'success' };
    case 'Connecting':
      return { text: 'Connecting', tone: 'warning' };
    case 'Reconnecting':
      return { text: 'Reconnecting', tone: 'info' };
    default:
      return { text: 'On Network', tone: 'info' };
  }
}

export function edgeTone(card: Card): Tone {
  if (card.kind === 'nearby') return 'info';
  if (card.kind === 'remembered') return 'muted';
  const s = card.entry.connection_state;
  return s === 'Connected' ? 'success' : s === 'Connecting' || s === 'Reconnecting' ? 'warning' : 'info';
}

const utf8 = new TextEncoder();
const WHITE = /^[\s\u0085\u180e\u200b]+|[\s\u0085\u180e\u200b]+$/gu;

export function trimUnicode(text: string): string {
  return text.replace(WHITE, '');
}

// The device-name rule; the message or the trimmed name.
export function checkDeviceName(text: string): { ok: true; name: string } | { ok: false; message: string } {
  const name = trimUnicode(text);
  if (name === '') return { ok: false, message: 'Enter a device name.' };
  if (name.includes('\0')) return { ok: false, message: 'That name contains an unsupported character.' };
  if (utf8.encode(name).length > 24) return { ok: false, message: 'That name is too long. Please shorten it.' };
  return { ok: true, name };
}

export function cutScreenText(text: string): string {
  return Array.from(trimUnicode(text)).slice(0, 35).join('');
}

export const RENAME_ERRORS = [
  'Enter a device name.',
  'That name contains an unsupported character.',
  'That name is too long. Please shorten it.'
];

export function renameFailureText(error: unknown): string {
  const text = typeof error === 'string' ? error : '';
  return RENAME_ERRORS.includes(text) ? text : "Couldn't rename the device. Please try again.";
}

// A Set Network request the console refused before any attempt (an attempt's failure is its
// own notice): the credential store that did not answer is named, anything else is generic.
export function setNetworkFailureText(error: unknown, displayName: string): string {
  return refusedForStoreNoAnswer(error)
    ? `The credential store did not answer. Nothing was sent to device '${displayName}'.`
    : `Failed to set network for device '${displayName}'.`;
}

export interface SignalBars {
  bars: 1 | 2 | 3 | 4;
  label: 'Excellent' | 'Good' | 'Fair' | 'Weak';
  tone: Tone;
}

export function signalBars(dbm: number): SignalBars {
  if (dbm > -50) return { bars: 4, label: 'Excellent', tone: 'success' };
  if (dbm >= -60) return { bars: 3, label: 'Good', tone: 'success' };
  if (dbm >= -70) return { bars: 2, label: 'Fair', tone: 'warning' };
  return { bars: 1, label: 'Weak', tone: 'danger' };
}

// The q-quantile by linear interpolation at q × (count − 1).
export function quantile(samples: number[], q: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const pos = q * (sorted.length - 1);
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

export function calibrationReading(samples: number[], kind: 'released' | 'touched'): number {
  if (samples.length === 0) throw new Error('Calibration did not collect any samples.');
  return kind === 'released' ? Math.floor(quantile(samples, 0.1)) : Math.ceil(quantile(samples, 0.9));
}

const MAINS_POWERED = [...RASPBERRY_PI, 'UnsupportedRaspberryPi', 'Shelly Plug', 'AndroidTV'];

// Only a live entry reports its battery; the other cards show what their type tells.
export function powerLine(card: Card): string | null {
  const battery = card.kind === 'live' ? card.entry.battery_status : 'Unknown';
  if (battery === 'NoBattery' || MAINS_POWERED.includes(card.entry.device_type)) return 'Plugged In';
  const percent = batteryPercent(battery);
  return percent === null ? null : `Battery: ${percent}%`;
}

export interface NetworkBlock {
  transport: 'ethernet' | 'wifi' | null;
  label: string | null; // shown after the transport's icon
  detail: string | null;
  wifi: string | null; // the "Wi-Fi: " line
  ssid: string | null; // the "SSID: " or "Fallback Wi-Fi: " line
  wired: boolean;
  wifiState: string; // as the Set Network rule reads it; empty when unknown
}

const SHELLY_WIFI: Dict<string> = {
  disconnected: 'Not Connected',
  connecting: 'Connecting',
  connected: 'Acquiring Address',
  'got ip': 'Connected'
};

// The network block of a card: the transport with its label and detail line, the Wi-Fi state
// line and the SSID line. The live entry's network status comes before the BLE entry's.
export function networkBlock(card: Card): NetworkBlock {
  const type = card.entry.device_type;
  const live = card.kind === 'live' ? card.entry : null;
  const ble = card.ble;
  const status = live?.network_status ?? ble?.network_status ?? null;
  const wifiState = status?.wifi_state ?? ble?.wifi_state ?? '';
  const radio = status?.wifi_radio ?? 'unknown';
  const ethernet = status?.ethernet ?? 'unavailable';
  const wired = ethernet === 'ready';
  const wifiConnected = !wired && wifiState === 'Connected' && radio !== 'disabled';
  const acquiring = ethernet === 'acquiring_address';
  const transport =
    wired || (acquiring && !wifiConnected)
      ? 'ethernet'
      : wifiConnected || ['Tablet', 'Shelly Plug', 'AndroidTV'].includes(type)
        ? 'wifi'
        : null;
  const label =
    transport === 'ethernet' ? (wired ? 'Wired' : 'Ethernet acquiring address') : transport === 'wifi' ? 'Wi-Fi' : null;
  const detail = wired
    ? radio === 'disabled'
      ? 'Wi-Fi disabled while Ethernet is connected'
      : radio === 'enabled'
        ? 'Wi-Fi is still enabled'
        : 'Wi-Fi radio state unknown'
    : acquiring && wifiConnected
      ? 'Ethernet acquiring address'
      : radio === 'disabled'
        ? 'Wi-Fi disabled'
        : null;
  let wifi: string | null = null;
  let ssid: string | null = null;
  if (isShelly(card)) {
    const reported = live?.reported_wifi ?? null;
    const state = reported?.state ?? null;
    if (state !== null && live?.connection_state === 'Connected') wifi = `Wi-Fi: ${SHELLY_WIFI[state] ?? state}`;
    if (reported?.ssid) ssid = reported.ssid;
  } else {
    if (!wired && wifiState !== '' && wifiState !== 'Connected')
      wifi = `Wi-Fi: ${wifiState === 'NotConnected' ? 'Not Connected' : wifiState}`;
    const shown = ble?.ssid_preview ?? ble?.ssid ?? null;
    if (shown) ssid = `${shown}${ble?.ssid_truncated ? '...' : ''}`;
  }
  return {
    transport,
    label,
    detail,
    wifi,
    ssid: ssid === null ? null : `${wired ? 'Fallback Wi-Fi' : 'SSID'}: ${ssid}`,
    wired,
    wifiState
  };
}

export interface SetNetworkInput {
  ble: BluetoothDevice | null; // the device's BLE entry
  busy: boolean; // a BLE operation runs somewhere
  requesting: boolean; // this card's request runs
  selectedNetwork: string | null;
  networkReady: boolean;
  // How far networkReady is known; a false one means missing only when "known".
  networkStatus?: CredentialStatus;
  shelly: boolean;
  wired: boolean;
  wifiState: string;
}

const NEEDS_CREDENTIALS = ['NotConnected', 'Failed', 'WrongPassword'];

// Label, availability and tooltip of the Set Network button.
export function setNetworkButton(i: SetNetworkInput): { label: string; enabled: boolean; tooltip: string | null } {
  const ble = i.ble;
  const provisioning = ble?.provisioning ?? false;
  const cooling = ble?.provisioning_cooldown ?? false;
  const label =
    i.requesting || provisioning
      ? 'Setting...'
      : cooling
        ? 'Please wait…'
        : i.busy
          ? 'Busy...'
          : i.wired
            ? 'Configure fallback Wi-Fi'
            : 'Set Network';
  const tooltip = cooling
    ? 'Please wait… Network settings sent. You can try again shortly.'
    : !i.selectedNetwork
      ? 'Select a network. Select a network in Preferences before provisioning.'
      : !i.networkReady
        ? i.networkStatus === 'store_not_answering'
          ? 'Credential store not answering. The credential of the selected network cannot be read until the credential store answers.'
          : i.networkStatus === 'looking_up'
            ? 'Checking network credentials. The credential of the selected network is being read.'
            : 'Network credentials unavailable. Credential unavailable for the selected network.'
        : null;
  const ssid = ble?.ssid ?? null;
  const wanted =
    (i.shelly && !i.wired) ||
    ssid === null ||
    ssid !== i.selectedNetwork ||
    (!i.wired && i.wifiState !== 'Connecting' && NEEDS_CREDENTIALS.includes(ble?.wifi_state ?? ''));
  const enabled =
    ble !== null && !i.busy && !i.requesting && !provisioning && !cooling && !!i.selectedNetwork && i.networkReady && wanted;
  return { label, enabled, tooltip };
}
