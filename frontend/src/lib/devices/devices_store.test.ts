import { describe, expect, it, vi } from 'vitest';
import { createDevicesPage, type DevicesDeps } from './devices_store.svelte';

function deps(answers: Record<string, unknown> = {}, confirm = false) {
  const calls: [string, unknown][] = [];
  const toasts: [string, string][] = [];
  const logged: string[] = [];
  const scope = { key: 'g1:user:loc' as string | null };
  const names = { value: {} as Record<string, string> };
  const live: Record<string, string> = { '0A1B2C3D': 'Old' };
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    const a = answers[command];
    if (a instanceof Error) throw a.message;
    if (typeof a === 'function') return a();
    return a as never;
  }) as DevicesDeps['invoke'];
  const d: DevicesDeps = {
    invoke,
    confirm: async () => confirm,
    toast: (kind, text) => toasts.push([kind, text]),
    logError: (message) => logged.push(message),
    // The runner's scope fence, as the settings runner keeps it.
    settings: {
      run: (async (command: string, args: Record<string, unknown> = {}, key = scope.key) => {
        if (key === null || key !== scope.key) throw new Error('stale_scope');
        const answer = await invoke(command as never, args as never);
        if (key !== scope.key) throw new Error('stale_scope');
        return answer;
      }) as never
    },
    scopeKey: () => scope.key,
    liveName: (id) => live[id] ?? null,
    setLiveName: (id, name) => (live[id] = name),
    tagNames: { get: () => names.value, set: (n) => (names.value = n) }
  };
  return { d, calls, toasts, logged, scope, names, live };
}

describe('device actions', () => {
  it.each([
    ['answered: the live record takes the name at once', { remember_warning: null }, null, 'Vault keypad'],
    ['refused: the live record keeps its name', new Error('Couldn\'t rename the device. Please try again.'), null, 'Old'],
    ['answered after the back end published a name: that name stays', { remember_warning: null }, 'Vault keypad 2', 'Vault keypad 2']
  ])('a rename %s', async (_case, answer, published, expected) => {
    const t = deps({
      set_device_name: () => {
        if (answer instanceof Error) throw answer.message;
        if (published) t.live['0A1B2C3D'] = published;
        return answer;
      }
    });
    await createDevicesPage(t.d).rename('0A1B2C3D', 'Old', '  Vault keypad ');
    expect(t.calls).toEqual([['set_device_name', { deviceId: '0A1B2C3D', newName: 'Vault keypad' }]]);
    expect(t.live['0A1B2C3D']).toBe(expected);
  });

  it('connects after "No" to the Auto Connect question, without remembering', async () => {
    const { d, calls } = deps({ connect_device: { remember_warning: null } }, false);
    await createDevicesPage(d).connect('0A1B2C3D');
    expect(calls).toEqual([['connect_device', { deviceId: '0A1B2C3D', autoConnect: false }]]);
  });

  it('shows a remember warning and the failure texts', async () => {
    const warn = deps({ connect_device: { remember_warning: 'Auto Connect could not be saved.' } }, true);
    await createDevicesPage(warn.d).connect('0A1B2C3D');
    expect(warn.toasts).toEqual([['warning', 'Auto Connect could not be saved.']]);

    const failing = deps({ set_device_name: new Error('boom'), set_shelly_device_display_name: new Error('stale_scope') });
    const page = createDevicesPage(failing.d);
    expect(await page.rename('0A1B2C3D', 'Old', '€€€€€€€€€')).toBe('That name is too long. Please shorten it.');
    expect(await page.rename('0A1B2C3D', 'Old', 'Old')).toBeNull();
    await page.rename('0A1B2C3D', 'Old', 'New');
    // The plug's rename goes through the settings runner; its failure is not the card's toast.
    await expect(page.renameShelly('AABBCCDDEEFF', 'Plug', '  Fog  ')).rejects.toBe('stale_scope');
    expect(failing.calls.map((c) => c[0])).toEqual(['set_device_name', 'set_shelly_device_display_name']);
    expect(failing.calls[1][1]).toEqual({ deviceId: 'AABBCCDDEEFF', name: 'Fog' });
    expect(failing.toasts).toEqual([['error', "Couldn't rename the device. Please try again."]]);
    expect(page.state.renaming).toEqual([]);
  });

  it('sends screen text cut to 35 letters and keeps it pending until the device reports it', async () => {
    const { d, calls } = deps();
    const page = createDevicesPage(d);
    await page.setScreenText('0A1B2C3D', 'Hello', 'Hello');
    expect(calls).toEqual([]);
    await page.setScreenText('0A1B2C3D', 'Hello', ` ${'x'.repeat(40)} `);
    expect(calls).toEqual([['set_device_default_screen_text', { deviceId: '0A1B2C3D', defaultScreenText: 'x'.repeat(35) }]]);
    expect(page.state.pendingText['0A1B2C3D']).toBe('x'.repeat(35));
    page.settlePending('0A1B2C3D', 'x'.repeat(35), undefined);
    expect(page.state.pendingText['0A1B2C3D']).toBeUndefined();
  });
});

describe('set network', () => {
  it('sends the BLE id with its source and shows the card toast only when rejected', async () => {
    const ok = deps({ connect_bluetooth_to_network: null });
    await createDevicesPage(ok.d).setNetwork('A1B2C3D4', 'Room tablet');
    expect(ok.calls).toEqual([['connect_bluetooth_to_network', { deviceId: 'A1B2C3D4', requestSource: 'device_button' }]]);
    expect(ok.toasts).toEqual([]);
    const failed = deps({ connect_bluetooth_to_network: new Error('No BLE adapter available') });
    const page = createDevicesPage(failed.d);
    await page.setNetwork('A1B2C3D4', 'Room tablet');
    expect(failed.toasts).toEqual([['error', "Failed to set network for device 'Room tablet'."]]);
    expect(page.state.settingNetwork).toEqual([]);
  });

  // The back end's notice comes ahead of its answer; the layout shows it, so the card adds none.
  it.each([
    ['a failed attempt the back end announced', true, []],
    ['a request refused before any attempt', false, [['error', "Failed to set network for device 'Room tablet'."]]]
  ])('after %s the failure is shown once', async (_, announced, cardToasts) => {
    const { d, toasts } = deps();
    const page = createDevicesPage({
      ...d,
      invoke: (async () => {
        if (announced) page.noteErrorNotice();
        throw 'Timed out waiting for the device';
      }) as DevicesDeps['invoke']
    });
    await page.setNetwork('A1B2C3D4', 'Room tablet');
    expect(toasts).toEqual(cardToasts);
  });

  // The refusals as the console words them.
  it.each([
    [
      'Unable to load the selected network preference: network_credential_store_no_answer',
      "The credential store did not answer. Nothing was sent to device 'Room tablet'."
    ],
    ['Unable to load the selected network preference: keyring locked', "Failed to set network for device 'Room tablet'."],
    ['network_credential_store_no_answer_later', "Failed to set network for device 'Room tablet'."]
  ])('refused with "%s" the card says "%s"', async (refusal, text) => {
    const { d, toasts } = deps({ connect_bluetooth_to_network: new Error(refusal) });
    await createDevicesPage(d).setNetwork('A1B2C3D4', 'Room tablet');
    expect(toasts).toEqual([['error', text]]);
  });

  it('a notice heard before the request does not silence its refusal', async () => {
    const { d, toasts } = deps({ connect_bluetooth_to_network: new Error('Select a network in Preferences before provisioning a device.') });
    const page = createDevicesPage(d);
    page.noteErrorNotice();
    await page.setNetwork('A1B2C3D4', 'Room tablet');
    expect(toasts).toEqual([['error', "Failed to set network for device 'Room tablet'."]]);
  });
});

describe('RFID tag names', () => {
  it('saves and removes a name through the runner and keeps the store in step', async () => {
    const { d, calls, names, toasts } = deps({ set_rfid_tag_name: null, remove_rfid_tag_name: null });
    const page = createDevicesPage(d);
    expect(await page.saveTagName('04A1B2C3', 'Gold key')).toBe(true);
    expect(names.value).toEqual({ '04A1B2C3': 'Gold key' });
    expect(await page.removeTagName('04A1B2C3')).toBe(true);
    expect(names.value).toEqual({});
    expect(calls).toEqual([
      ['set_rfid_tag_name', { uidHex: '04A1B2C3', name: 'Gold key' }],
      ['remove_rfid_tag_name', { uidHex: '04A1B2C3' }]
    ]);
    expect(toasts).toEqual([]);
  });

  it('reports a failure in the same scope and drops one after a scope change', async () => {
    const same = deps({ set_rfid_tag_name: new Error('storage_commit_uncertain: x'), remove_rfid_tag_name: new Error('busy') });
    const page = createDevicesPage(same.d);
    expect(await page.saveTagName('04', 'A')).toBe(false);
    expect(await page.removeTagName('04')).toBe(false);
    expect(same.toasts).toEqual([
      ['error', 'Failed to save the RFID tag name.'],
      ['error', 'Failed to remove the RFID tag name.']
    ]);
    expect(same.logged).toEqual(['Failed to save RFID tag name:', 'Failed to remove RFID tag name:']);

    // Signed out while the save ran: nothing shown, nothing stored.
    const moved = deps({ set_rfid_tag_name: () => (moved.scope.key = 'g2:user:loc') && null });
    expect(await createDevicesPage(moved.d).saveTagName('04', 'A')).toBe(false);
    expect(moved.names.value).toEqual({});
    expect(moved.toasts).toEqual([]);
    // Without a scope the runner refuses before the back end is asked.
    const none = deps();
    none.scope.key = null;
    expect(await createDevicesPage(none.d).saveTagName('04', 'A')).toBe(false);
    expect(none.calls).toEqual([]);
  });
});
