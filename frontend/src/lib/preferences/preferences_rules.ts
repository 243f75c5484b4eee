// What the preferences page derives from the shared store: the picker's options, the scan
// status line, the credential warning, the error texts of the network commands, the 32-byte
// limit of the SSID field, and how a command's answer goes into the store.
import { readPreferences } from '../service/contract/readers';
import { STORE_NO_ANSWER, type CredentialStatus } from '../service/network_readiness';
import type { Preferences } from '../service/state.svelte';

// The preferences' one reader lives with the other answer readers.
export { readPreferences };

export const SSID_MAX_BYTES = 32;

export interface WifiScanView {
  networks?: string[];
  stale_networks?: string[];
  issue?: string | null;
}

export interface NetworkOption {
  ssid: string;
  nearby: boolean;
  stale: boolean;
  connected: boolean;
}

export function networkOptions(
  manual: string[],
  scan: WifiScanView | null,
  selected: string | null,
  current: string | null,
  locale?: string
): NetworkOption[] {
  const scanned = new Set(scan?.networks ?? []);
  const stale = new Set(scan?.stale_networks ?? []);
  const all = new Set<string>([...manual, ...scanned]);
  if (selected !== null) all.add(selected);
  return [...all]
    .sort((a, b) => a.localeCompare(b, locale))
    .map((ssid) => ({
      ssid,
      nearby: scanned.has(ssid),
      stale: scanned.has(ssid) && stale.has(ssid),
      connected: current !== null && ssid === current
    }));
}

const ISSUE_TEXT: Record<string, string> = {
  permission_denied: 'Wi-Fi access was denied. Check that this user may use NetworkManager.',
  radio_off: 'Wi-Fi is turned off. Turn it on to discover networks.',
  no_adapter: 'No Wi-Fi adapter is available. You can add a network manually.',
  failed: 'Wi-Fi discovery is unavailable. You can add a network manually.',
  unsupported: 'Automatic Wi-Fi discovery is unavailable on this platform. You can add a network manually.'
};

export function scanStatusText(scan: WifiScanView | null, optionsEmpty: boolean): string {
  const issue = scan?.issue;
  if (!scan || !issue) return '';
  if (issue !== 'unsupported' && !optionsEmpty) return '';
  return ISSUE_TEXT[issue] ?? ISSUE_TEXT.failed;
}

export const STORE_NOT_ANSWERING_WARNING =
  'The credential store does not answer. The credential of this network is read again once it answers.';

export const CHECKING_CREDENTIAL = 'Checking the saved credential of this network…';

// What the page says while the console still reads the selected network's credential.
export function credentialChecking(selected: string | null, ready: boolean, status: CredentialStatus): string {
  return selected !== null && !ready && status === 'looking_up' ? CHECKING_CREDENTIAL : '';
}

// Says the password is missing only once the console knows it; while it still reads the
// credential store it says nothing, and while the store does not answer it says so.
export function credentialWarning(
  selected: string | null,
  ready: boolean,
  manual: string[],
  status: CredentialStatus = 'known'
): string {
  if (selected === null || ready || status === 'looking_up') return '';
  if (status === 'store_not_answering') return STORE_NOT_ANSWERING_WARNING;
  return manual.includes(selected)
    ? 'Credential unavailable. Remove and add this manual network again.'
    : 'Credential unavailable. Add this network manually to restore provisioning.';
}

const ERROR_TEXT: Record<string, string> = {
  network_already_exists: 'That manual network has already been added.',
  network_credential_unavailable: 'The credential for that network is unavailable.',
  [STORE_NO_ANSWER]: 'The credential store did not answer. Nothing was changed.',
  network_not_found: 'That manual network no longer exists.',
  network_password_too_long: 'Network passwords cannot exceed 64 bytes.',
  network_ssid_required: 'Enter a network SSID.',
  network_ssid_too_long: 'Network SSIDs cannot exceed 32 bytes.'
};

export function networkErrorText(error: unknown): string {
  const code = error instanceof Error ? error.message : String(error);
  return ERROR_TEXT[code] ?? 'Failed to update network preferences.';
}

const encoder = new TextEncoder();
export const utf8Length = (text: string): number => encoder.encode(text).length;

// The longest prefix of at most `room` UTF-8 bytes that cuts no character.
export function fitUtf8(text: string, room: number): string {
  if (room <= 0) return '';
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const size = utf8Length(ch);
    if (bytes + size > room) break;
    bytes += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

// An insertion into `value` replacing [start, end): what may go in.
export function limitInsertion(value: string, start: number, end: number, inserted: string): string {
  const kept = value.slice(0, start) + value.slice(end);
  return fitUtf8(inserted, SSID_MAX_BYTES - utf8Length(kept));
}

// After a change: the text cut to the limit and where the caret goes.
export function limitValue(value: string, caret: number): { value: string; caret: number } {
  if (utf8Length(value) <= SSID_MAX_BYTES) return { value, caret };
  const cut = fitUtf8(value, SSID_MAX_BYTES);
  return { value: cut, caret: Math.min(caret, cut.length) };
}

// Each command changes its own members only: a display answer that arrives after a network
// change (or the reverse) must not put back what the other one replaced.
export function withDisplayFlags(current: Preferences, answer: unknown): Preferences {
  const read = readPreferences(answer);
  return {
    ...current,
    require_device: read.require_device,
    show_unavailable_devices_room_menu: read.show_unavailable_devices_room_menu
  };
}

export function withNetworkChoice(current: Preferences, answer: unknown): Preferences {
  const read = readPreferences(answer);
  return { ...current, selected_network: read.selected_network, manual_networks: read.manual_networks };
}
