// The devices page's state and actions: the identify throttle, which dialog is open for which
// device, pending screen text and orientation, and the device commands with their toasts.
import { createIdentifyThrottle } from './identify_throttle';
import { checkDeviceName, cutScreenText, renameFailureText, setNetworkFailureText, trimUnicode } from './device_rules';
import { readRememberWarning } from './device_payloads';
import type { CommandArgs, Invoke } from '$lib/service/commands';
import type { SettingsCall } from '$lib/service/settings_persistence';

export interface DevicesDeps {
  invoke: Invoke;
  confirm(title: string, symbol: string, green: boolean, message: string): Promise<boolean>;
  toast(kind: 'error' | 'warning' | 'success', text: string): void;
  logError(message: string, ...details: unknown[]): void;
  // The settings runner, through which the tag and plug names are saved.
  settings: { run: SettingsCall };
  scopeKey(): string | null;
  // The live record's name now, and the name a confirmed rename gives it.
  liveName(deviceId: string): string | null;
  setLiveName(deviceId: string, name: string): void;
  // The store's copy of the tag names.
  tagNames: { get(): Record<string, string>; set(names: Record<string, string>): void };
}

export type DialogKind = 'none' | 'rfid' | 'touch' | 'preview';

const FAILURE_TEXT: Record<string, string> = {
  connect_device: 'Could not start the device connection. Please try again.',
  forget_device: 'Could not forget the device. Please try again.'
};

export function createDevicesPage(deps: DevicesDeps) {
  const state = $state({
    identifying: [] as string[],
    dialog: 'none' as DialogKind,
    dialogDevice: null as string | null,
    renaming: [] as string[],
    pendingText: {} as Record<string, string>,
    pendingOrientation: {} as Record<string, string>,
    settingNetwork: [] as string[]
  });
  let errorNotices = 0;
  const throttle = createIdentifyThrottle(
    (ids) => (state.identifying = [...ids]),
    (error) => {
      deps.logError('Failed to identify device:', error);
      deps.toast('error', 'Could not identify the device. Please try again.');
    }
  );

  async function deviceAction<C extends 'connect_device' | 'forget_device' | 'set_device_name'>(command: C, args: CommandArgs<C>): Promise<boolean> {
    try {
      const warning = readRememberWarning(await deps.invoke(command, args));
      if (warning !== null) deps.toast('warning', warning);
      return true;
    } catch (error) {
      deps.logError(`Device action '${command}' failed:`, error);
      deps.toast('error', command === 'set_device_name' ? renameFailureText(error) : FAILURE_TEXT[command]);
      return false;
    }
  }

  async function withRename(id: string, work: () => Promise<unknown>) {
    if (state.renaming.includes(id)) return;
    state.renaming = [...state.renaming, id];
    try {
      await work();
    } finally {
      state.renaming = state.renaming.filter((x) => x !== id);
    }
  }

  return {
    state,
    async connect(deviceId: string) {
      const autoConnect = await deps.confirm(
        'Auto Connect',
        '🔌',
        true,
        'Would you like to autoconnect to this device in the future?'
      );
      return deviceAction('connect_device', { deviceId, autoConnect });
    },
    async forget(deviceId: string) {
      const yes = await deps.confirm(
        'Forget Device',
        '🗑️',
        false,
        'Are you sure you want to forget this device? Autoconnect will be disabled.'
      );
      if (yes) await deviceAction('forget_device', { deviceId });
    },
    identify(deviceId: string) {
      return throttle.press(deviceId, () => deps.invoke('identify_device', { deviceId }));
    },
    // The message to show under the field, or null when the rename was sent or nothing changed.
    async rename(deviceId: string, current: string, text: string): Promise<string | null> {
      const checked = checkDeviceName(text);
      if (!checked.ok) return checked.message;
      if (checked.name === current) return null;
      const before = deps.liveName(deviceId);
      await withRename(deviceId, async () => {
        const renamed = await deviceAction('set_device_name', { deviceId, newName: checked.name });
        // Every page shows the new name at once; a name the back end has published since
        // (the device's own answer) stays.
        if (renamed && deps.liveName(deviceId) === before) deps.setLiveName(deviceId, checked.name);
      });
      return null;
    },
    // A failure is not the card's to report: the runner re-reads the settings, and the
    // rejection reaches the log of unhandled failures.
    async renameShelly(deviceId: string, current: string, text: string) {
      const name = trimUnicode(text).slice(0, 24);
      if (name === '' || name === current) return;
      await withRename(deviceId, () => deps.settings.run('set_shelly_device_display_name', { deviceId, name }));
    },
    // Saves the detected tag's name; true when saved. A failure after a scope change is dropped.
    async saveTagName(uidHex: string, name: string): Promise<boolean> {
      const key = deps.scopeKey();
      try {
        await deps.settings.run('set_rfid_tag_name', { uidHex, name }, key);
        deps.tagNames.set({ ...deps.tagNames.get(), [uidHex]: name });
        return true;
      } catch (error) {
        if (key !== null && deps.scopeKey() === key) {
          deps.logError('Failed to save RFID tag name:', error);
          deps.toast('error', 'Failed to save the RFID tag name.');
        }
        return false;
      }
    },
    async removeTagName(uidHex: string): Promise<boolean> {
      const key = deps.scopeKey();
      try {
        await deps.settings.run('remove_rfid_tag_name', { uidHex }, key);
        const { [uidHex]: _removed, ...rest } = deps.tagNames.get();
        deps.tagNames.set(rest);
        return true;
      } catch (error) {
        if (key !== null && deps.scopeKey() === key) {
          deps.logError('Failed to remove RFID tag name:', error);
          deps.toast('error', 'Failed to remove the RFID tag name.');
        }
        return false;
      }
    },
    async setScreenText(deviceId: string, current: string, text: string) {
      const cut = cutScreenText(text);
      if (state.pendingText[deviceId] === undefined && cut === current) return;
      state.pendingText[deviceId] = cut;
      try {
        await deps.invoke('set_device_default_screen_text', { deviceId, defaultScreenText: cut });
      } catch (error) {
        deps.logError('Failed to update default screen text:', error);
        if (state.pendingText[deviceId] === cut) delete state.pendingText[deviceId];
      }
    },
    async setOrientation(deviceId: string, current: string, orientation: string) {
      if (state.pendingOrientation[deviceId] === undefined && orientation === current) return;
      state.pendingOrientation[deviceId] = orientation;
      try {
        await deps.invoke('set_device_orientation', { deviceId, orientation });
      } catch (error) {
        deps.logError('Failed to update device orientation:', error);
        if (state.pendingOrientation[deviceId] === orientation) delete state.pendingOrientation[deviceId];
      }
    },
    // A reported value that differs from the pending one ends the pending state.
    settlePending(deviceId: string, text: string | undefined, orientation: string | undefined) {
      if (state.pendingText[deviceId] !== undefined && text === state.pendingText[deviceId])
        delete state.pendingText[deviceId];
      if (state.pendingOrientation[deviceId] !== undefined && orientation === state.pendingOrientation[deviceId])
        delete state.pendingOrientation[deviceId];
    },
    // The back end's "error-notify" events, as the page hears them.
    noteErrorNotice() {
      errorNotices++;
    },
    // The back end announces the outcome of its own attempt (success and failure); only a request
    // it refused before any attempt, without a notice, gets the card's toast. The notice arrives
    // ahead of the answer.
    async setNetwork(bleId: string, displayName: string) {
      if (state.settingNetwork.includes(bleId)) return;
      state.settingNetwork = [...state.settingNetwork, bleId];
      const noticesBefore = errorNotices;
      try {
        await deps.invoke('connect_bluetooth_to_network', { deviceId: bleId, requestSource: 'device_button' });
      } catch (error) {
        deps.logError(`Failed to set network for device '${bleId}':`, error);
        if (errorNotices === noticesBefore) deps.toast('error', setNetworkFailureText(error, displayName));
      } finally {
        state.settingNetwork = state.settingNetwork.filter((x) => x !== bleId);
      }
    },
    open(kind: DialogKind, deviceId: string) {
      state.dialog = kind;
      state.dialogDevice = deviceId;
    },
    close() {
      state.dialog = 'none';
      state.dialogDevice = null;
    }
  };
}

export type DevicesPage = ReturnType<typeof createDevicesPage>;
