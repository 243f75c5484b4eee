import { describe, expect, it } from 'vitest';
import {
  CHECKING_CREDENTIAL,
  credentialChecking,
  credentialWarning,
  STORE_NOT_ANSWERING_WARNING,
  fitUtf8,
  limitInsertion,
  limitValue,
  networkErrorText,
  networkOptions,
  readPreferences,
  scanStatusText,
  utf8Length,
  withDisplayFlags,
  withNetworkChoice
} from './preferences_rules';
import { backendPayloads } from '../service/backend_fixture';
import { initialPreferences } from '../service/state.svelte';

const written = await backendPayloads();

describe('the SSID byte limit', () => {
  const euro = '\u20ac'; // three bytes
  it.each([
    ['a'.repeat(40), 32, 'a'.repeat(32)],
    ['a'.repeat(31) + euro, 32, 'a'.repeat(31)],
    [euro.repeat(11), 32, euro.repeat(10)],
    ['😀x', 3, ''],
    ['😀x', 4, '😀'],
    ['any', 0, '']
  ])('fits %j into %i bytes', (text, room, expected) => {
    expect(fitUtf8(text, room)).toBe(expected);
    expect(utf8Length(fitUtf8(text, room))).toBeLessThanOrEqual(Math.max(room, 0));
  });

  it('counts the room without the selected part', () => {
    const value = 'a'.repeat(30) + 'bb';
    expect(limitInsertion(value, 30, 32, 'cccc')).toBe('cc');
    expect(limitInsertion('a'.repeat(32), 32, 32, 'x')).toBe('');
  });

  it('cuts a pasted value and keeps the caret inside it', () => {
    expect(limitValue('a'.repeat(40), 40)).toEqual({ value: 'a'.repeat(32), caret: 32 });
    expect(limitValue('a'.repeat(40), 5)).toEqual({ value: 'a'.repeat(32), caret: 5 });
    expect(limitValue(' spaced ', 3)).toEqual({ value: ' spaced ', caret: 3 });
  });
});

describe('texts', () => {
  it.each([
    ['network_already_exists', 'That manual network has already been added.'],
    ['network_credential_unavailable', 'The credential for that network is unavailable.'],
    ['network_credential_store_no_answer', 'The credential store did not answer. Nothing was changed.'],
    ['network_not_found', 'That manual network no longer exists.'],
    ['network_password_too_long', 'Network passwords cannot exceed 64 bytes.'],
    ['network_ssid_required', 'Enter a network SSID.'],
    ['network_ssid_too_long', 'Network SSIDs cannot exceed 32 bytes.'],
    ['stale_scope', 'Failed to update network preferences.']
  ])('%s', (code, text) => {
    expect(networkErrorText(code)).toBe(text);
    expect(networkErrorText(new Error(code))).toBe(text);
  });

  it('shows a scan issue only when it matters', () => {
    expect(scanStatusText(null, true)).toBe('');
    expect(scanStatusText({ issue: 'radio_off' }, true)).toBe('Wi-Fi is turned off. Turn it on to discover networks.');
    expect(scanStatusText({ issue: 'failed', networks: ['A'] }, false)).toBe('');
    expect(scanStatusText({ issue: 'unsupported' }, false)).toContain('unavailable on this platform');
    expect(scanStatusText({ issue: 'permission_denied' }, true)).toBe(
      'Wi-Fi access was denied. Check that this user may use NetworkManager.'
    );
  });

  // Missing only once the console knows; nothing while it still reads; the store named while
  // it does not answer.
  it.each([
    [null, false, 'known', ''],
    ['A', true, 'known', ''],
    ['A', true, 'store_not_answering', ''],
    ['A', false, 'known', 'Credential unavailable. Remove and add this manual network again.'],
    ['B', false, 'known', 'Credential unavailable. Add this network manually to restore provisioning.'],
    ['A', false, 'looking_up', ''],
    ['A', false, 'store_not_answering', STORE_NOT_ANSWERING_WARNING],
    ['B', false, 'store_not_answering', STORE_NOT_ANSWERING_WARNING]
  ] as const)('warns about selection %s, ready %s, %s', (selected, ready, status, text) => {
    expect(credentialWarning(selected, ready, ['A'], status)).toBe(text);
  });
  it.each([
    ['A', false, 'looking_up', CHECKING_CREDENTIAL],
    ['A', true, 'looking_up', ''],
    [null, false, 'looking_up', ''],
    ['A', false, 'known', ''],
    ['A', false, 'store_not_answering', '']
  ] as const)('says the credential is being checked for %s, ready %s, %s', (selected, ready, status, text) => {
    expect(credentialChecking(selected, ready, status)).toBe(text);
  });
  it('names the credential store when it does not answer', () => {
    expect(STORE_NOT_ANSWERING_WARNING).toMatch(/^The credential store does not answer\./);
    expect(STORE_NOT_ANSWERING_WARNING).not.toMatch(/Remove and add/);
  });
});

describe('the picker', () => {
  it('joins manual, scanned and selected networks once, marking nearby, stale and connected', () => {
    const options = networkOptions(['b', 'A'], { networks: ['c', 'b'], stale_networks: ['c'] }, 'Z', 'b', 'en');
    expect(options.map((o) => o.ssid)).toEqual(['A', 'b', 'c', 'Z']);
    expect(options.find((o) => o.ssid === 'c')).toMatchObject({ nearby: true, stale: true });
    expect(options.find((o) => o.ssid === 'b')).toMatchObject({ nearby: true, stale: false, connected: true });
    expect(options.find((o) => o.ssid === 'Z')).toMatchObject({ nearby: false, connected: false });
  });
});

describe('a command answer in the store', () => {
  it('reads the record as the back end wrote it', () => {
    expect(readPreferences(written.preferences)).toEqual({
      require_device: false,
      show_unavailable_devices_room_menu: true,
      selected_network: 'Venue',
      manual_networks: ['Office', 'Venue']
    });
    expect(readPreferences(null)).toEqual(initialPreferences());
    expect(readPreferences({ selected_network: 3, manual_networks: ['A', 4], require_device: 'no' })).toEqual({
      ...initialPreferences(),
      manual_networks: ['A']
    });
  });

  // A toggle made while a network change waits: each answer brings back only its own members.
  it('takes only the members its command changed', () => {
    const toggled = { ...initialPreferences(), require_device: false };
    const networkAnswer = { ...initialPreferences(), selected_network: 'Venue', manual_networks: ['Venue'] };
    const afterNetwork = withNetworkChoice(toggled, networkAnswer);
    expect(afterNetwork).toEqual({ ...toggled, selected_network: 'Venue', manual_networks: ['Venue'] });

    const displayAnswer = { ...initialPreferences(), show_unavailable_devices_room_menu: false };
    expect(withDisplayFlags(afterNetwork, displayAnswer)).toEqual({
      require_device: true,
      show_unavailable_devices_room_menu: false,
      selected_network: 'Venue',
      manual_networks: ['Venue']
    });
  });
});
