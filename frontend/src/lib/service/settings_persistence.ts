// Every settings change runs here: fenced by the signed-in scope, numbered so that a slower
// reader can tell that a group changed while it waited, and re-read after a failure so the
// store goes back to what the back end holds.
import { invoke, invokeJson } from './bridge';
import { scopeKey } from '../auth/auth_state.svelte';
import { readRfidTagNames } from '../devices/device_payloads';
import { create_logger } from './logger';
import { applyNetworkReadiness, readNetworkReadiness } from './network_readiness';
import { app_store, type Preferences } from './state.svelte';
import { toastError } from '../shell/toast_store.svelte';
import type { ArgsOf, CommandArgs, CommandName, Invoke, InvokeAnswer } from './commands';
import type { SettingsSnapshot } from './contract/answers';
export type { SettingsSnapshot } from './contract/answers';

export type SettingsGroup = 'rooms' | 'preferences' | 'rfid';

const GROUPS: Record<string, SettingsGroup> = {
  add_room: 'rooms',
  update_room: 'rooms',
  delete_room: 'rooms',
  save_room_order: 'rooms',
  update_preferences: 'preferences',
  add_manual_network: 'preferences',
  remove_manual_network: 'preferences',
  select_network: 'preferences',
  select_network_with_password: 'preferences',
  set_rfid_tag_name: 'rfid',
  remove_rfid_tag_name: 'rfid'
};

export function settingsGroupOf(command: string): SettingsGroup | undefined {
  return GROUPS[command];
}

export interface SettingsRunnerDeps {
  scopeKey: () => string | null;
  invoke: Invoke;
  read: () => Promise<SettingsSnapshot>;
  apply: (settings: SettingsSnapshot) => void;
  recoveryFailed: (error: unknown) => void;
}

// A command sent through the runner, which holds it to the account scope it was asked in.
export type SettingsCall = <C extends CommandName>(
  command: C,
  args: CommandArgs<C>,
  capturedKey?: string | null
) => Promise<InvokeAnswer<C>>;

export interface SettingsRunner {
  run: SettingsCall;
  deleteRoom(roomId: string): Promise<void>;
  version(group: SettingsGroup | string): number;
}

export function createSettingsRunner(deps: SettingsRunnerDeps): SettingsRunner {
  let revision = 0;
  const groups = new Map<string, number>();

  async function recover(capturedKey: string, mine: number): Promise<void> {
    const current = () => deps.scopeKey() === capturedKey && revision === mine;
    if (!current()) return;
    try {
      const settings = await deps.read();
      if (current()) deps.apply(settings);
    } catch (error) {
      if (current()) deps.recoveryFailed(error);
    }
  }

  const runner: SettingsRunner = {
    async run<C extends CommandName>(command: C, args: CommandArgs<C>, capturedKey = deps.scopeKey()): Promise<InvokeAnswer<C>> {
      if (capturedKey === null || capturedKey !== deps.scopeKey()) throw new Error('stale_scope');
      const mine = ++revision;
      const group = settingsGroupOf(command);
      if (group) groups.set(group, mine);
      let result: InvokeAnswer<C>;
      try {
        result = await deps.invoke(command, ...([args] as ArgsOf<C>));
      } catch (error) {
        await recover(capturedKey, mine);
        throw error;
      }
      if (deps.scopeKey() !== capturedKey) throw new Error('stale_scope');
      return result;
    },

    async deleteRoom(roomId: string): Promise<void> {
      const key = deps.scopeKey();
      await runner.run('remove_by_room', { roomId }, key);
      await runner.run('delete_room', { uuid: roomId }, key);
    },

    version(group: string): number {
      return groups.get(group) ?? 0;
    }
  };
  return runner;
}

const log = create_logger('settings_persistence');

export function applySettingsSnapshot(settings: SettingsSnapshot): void {
  if (settings.rooms) app_store.rooms = settings.rooms;
  if (settings.rfid_tag_names) app_store.rfid_tag_names = readRfidTagNames(settings.rfid_tag_names);
  if (settings.preferences) app_store.preferences = settings.preferences as Preferences;
  applyNetworkReadiness(app_store, readNetworkReadiness(settings));
}

export const settings = createSettingsRunner({
  scopeKey,
  invoke: (command, ...args) => invoke(command, ...args),
  read: () => invokeJson('get_settings'),
  apply: applySettingsSnapshot,
  recoveryFailed: (error) => {
    log.error('Could not reload settings after a failed save:', error);
    toastError('Saved settings could not be verified. Switch accounts and try again.');
  }
});
