import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyAuthSnapshot, auth_store, scopeKey, type AuthSnapshot } from '../auth/auth.svelte';
import { createAccountDataLoader, whenAccountDataApplied, type WindowLoad } from './authenticated_data.svelte';
import { applyCloudState, resetCloudState } from './cloud_state.svelte';
import { answerConfirmDialog, cancelConfirmDialog, confirmDialog, confirmState } from '../shell/dialogs.svelte';
import { DEFAULT_FONT_ID, FONTS, fontFamilyCss, getFont, normalizeFontId } from '../shell/fonts';
import { helpContextFor, helpPagePaths, lookupHelpPage } from '../shell/help/help_contexts';
import { HELP_STORAGE_KEY, help_store, parseHelpRecord, setHelpGeometry, setHelpOpen } from '../shell/help/help_store.svelte';
import { placeHoverHelp } from '../shell/hover_help.svelte';
import { isBrowserKey } from '../shell/input_policy';
import { StepCatalogue } from '../workflow/stepCatalogue';
import { queued_frontend_records, reset_frontend_logger_for_tests } from './logger';
import { rememberedDevices } from './remembered_devices';
import {
  onAutoconnectUpdated,
  onDeviceLifecycleNotify,
  onExperienceRecordReplaced,
  onDevicesUpdated,
  onErrorNotify,
  onPersistentNotice,
  onRepeatEvent,
  onStepEvent,
  onWorkflowStarted,
  onWorkflowStopped,
  readRemainingCount
} from './shell_events.svelte';
import { app_store } from './state.svelte';
import { newExperienceContent } from '../workflow/experience_persistence.svelte';
import type { DeviceEntry } from '../devices/device_payloads';
import { normalizeTheme, THEMES } from '../shell/theme';
import { toasts, dismissToast } from '../shell/toast_store.svelte';
import { frameStats } from './runtime_inspection';

const user = (user_id: string, location: string) => ({ user_id, email: `${user_id}@x`, first_name: 'A', last_name: 'B', location: { id: location } });
const authenticated = (revision: number, generation = 1, u = user('u1', 'l1')): AuthSnapshot => ({
  revision,
  generation,
  transition_reason: null,
  phase: 'authenticated',
  accounts: [],
  user: u,
  mode: 'online',
  offline_valid_until: 1,
  reconnect_requires_password: false,
  account_save_unanswered: false
});

function resetStores() {
  Object.assign(auth_store, {
    revision: -1,
    generation: 0,
    transition_reason: null,
    initialization_error: null,
    phase: 'loading',
    accounts: [],
    user: null,
    mode: null,
    offline_valid_until: null,
    reconnect_requires_password: false
  });
  app_store.lastDevicesSnapshotVersion = 0;
  app_store.devices = {};
  app_store.workflowRuntimes = [];
  app_store.executingNodeIdsByExperience = {};
  app_store.repeatRemainingByExperience = {};
  app_store.rooms = {};
  app_store.experiences = {};
  app_store.workflow_state = null;
  app_store.selectedExperienceId = null;
  toasts.splice(0).forEach((t) => dismissToast(t.id));
  rememberedDevices.reset();
  resetCloudState();
  reset_frontend_logger_for_tests();
}

beforeEach(resetStores);
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('applyAuthSnapshot', () => {
  it('accepts only newer revisions, whatever arrives first', () => {
    expect(applyAuthSnapshot(authenticated(6))).toBe(true);
    expect(applyAuthSnapshot({ ...authenticated(5), phase: 'signed_out', user: null })).toBe(false);
    expect(auth_store.phase).toBe('authenticated');
    expect(applyAuthSnapshot(authenticated(6))).toBe(false);
    expect(scopeKey()).toBe('1:u1:l1');
  });

  it('sets the log context and clears the initialisation error', () => {
    auth_store.initialization_error = 'Saved accounts could not be loaded. Retry to access your accounts.';
    applyAuthSnapshot(authenticated(1));
    expect(auth_store.initialization_error).toBeNull();
    expect(auth_store.revision).toBe(1);
    onDevicesUpdated({ snapshotVersion: 0, devices: {} });
    expect(queued_frontend_records().at(-1)!.fields).toMatchObject({
      user_id: 'u1',
      location_id: 'l1',
      auth_phase: 'authenticated',
      auth_mode: 'online'
    });
  });

  it.each([
    ['another location', authenticated(2, 1, user('u1', 'l2')), true],
    ['another user', authenticated(2, 1, user('u2', 'l1')), true],
    ['another generation', authenticated(2, 2), true],
    ['signing out', { ...authenticated(2), phase: 'signed_out' as const, user: null }, true],
    ['the same scope', { ...authenticated(2), mode: 'offline' as const }, false]
  ])('%s empties the scope data first: %s', (_, next, cleared) => {
    applyAuthSnapshot(authenticated(1));
    app_store.rooms = { r1: { name: 'Room' } };
    app_store.experiences = { e1: newExperienceContent() };
    app_store.offline_devices = { d: { device_id: 'd', display_name: 'Door', device_type: 'RaspberryPi5' } };
    const before = app_store.workflowRuntimeVersion;
    applyAuthSnapshot(next);
    expect(Object.keys(app_store.rooms).length === 0).toBe(cleared);
    expect(Object.keys(app_store.experiences).length === 0).toBe(cleared);
    expect(Object.keys(app_store.offline_devices).length === 0).toBe(cleared);
    expect(app_store.workflowRuntimeVersion).toBe(cleared ? before + 1 : before);
  });

  it('gives a scope key only while authenticated with a user', () => {
    applyAuthSnapshot({ ...authenticated(1), phase: 'verification_required' });
    expect(scopeKey()).toBeNull();
  });
});

describe('devices-updated', () => {
  it.each([
    [[1], [1]],
    [[5, 5], [5]],
    [[3, 2, 4], [3, 4]],
    [[0], []]
  ])('versions %j apply %j', (versions, applied) => {
    const seen: number[] = [];
    for (const v of versions) {
      const before = app_store.lastDevicesSnapshotVersion;
      onDevicesUpdated({ snapshotVersion: v, devices: { [`D${v}`]: {} } } as never);
      if (app_store.lastDevicesSnapshotVersion !== before) seen.push(v);
    }
    expect(seen).toEqual(applied);
    const warnings = queued_frontend_records().filter((r) => r.text.startsWith('Ignoring stale devices-updated'));
    expect(warnings).toHaveLength(versions.length - applied.length);
  });

  it('warns with both versions', () => {
    onDevicesUpdated({ snapshotVersion: 4, devices: {} });
    onDevicesUpdated({ snapshotVersion: 4, devices: { X: {} } } as never);
    expect(queued_frontend_records().at(-1)!.text).toBe('Ignoring stale devices-updated snapshot. incoming=4, current=4');
    expect(app_store.devices).toEqual({});
  });
});

describe('run events', () => {
  it.each([
    [null, null],
    [3, 3],
    [2.9, 2],
    ['7', 7],
    [-1, undefined],
    ['x', undefined],
    [undefined, undefined]
  ])('remaining count %j reads as %j', (value, expected) => {
    expect(readRemainingCount(value)).toBe(expected);
  });

  it('follows one run from start to stop and ignores another run', () => {
    app_store.selectedExperienceId = 'e1';
    app_store.workflow_state = {
      nodes: [],
      edges: [
        { id: 'rep1', type: 'repeat', data: { mode: 'number_of_times', repeat_count: 3 } },
        { id: 'rep2', sourceHandle: 'repeat', data: { mode: 'until_experience_ends' } },
        { id: 'plain', source: 'a', target: 'b' }
      ],
      loading: true
    };
    onWorkflowStarted({ experienceId: 'e1', runId: 'run-1', sourceDeviceId: null });
    expect(app_store.workflowRuntimes).toEqual([{ experienceId: 'e1', runId: 'run-1', state: 'running', sourceDeviceId: null }]);
    expect(app_store.repeatRemainingByExperience.e1).toEqual({ rep1: 3, rep2: null });
    expect(app_store.workflow_state.loading).toBe(false);

    onStepEvent('step-started', { experienceId: 'e1', runId: 'run-1', stepId: 'story_1' });
    onStepEvent('step-started', { experienceId: 'e1', runId: 'run-0', stepId: 'other' });
    expect([...app_store.executingNodeIdsByExperience.e1]).toEqual(['story_1']);
    expect(queued_frontend_records().at(-1)!.text).toBe('Ignoring stale step-started event. experience_id=e1, incoming_run_id=run-0');

    onRepeatEvent('repeat-fired', { experienceId: 'e1', runId: 'run-1', edgeId: 'rep1', counterUpdates: [{ edgeId: 'rep1', remainingCount: 2.7 }, { edgeId: '', remainingCount: 1 }, { edgeId: 'rep2', remainingCount: -1 }] });
    expect(app_store.repeatRemainingByExperience.e1).toEqual({ rep1: 2, rep2: null });

    onStepEvent('step-finished', { experienceId: 'e1', runId: 'run-1', stepId: 'story_1' });
    expect([...app_store.executingNodeIdsByExperience.e1]).toEqual([]);

    onWorkflowStopped({ experienceId: 'e1', runId: 'run-0' });
    expect(app_store.workflowRuntimes).toHaveLength(1);
    expect(queued_frontend_records().at(-1)!.text).toBe('Ignoring stale workflow-stopped event. experience_id=e1, incoming_run_id=run-0');
    onWorkflowStopped({ experienceId: 'e1', runId: 'run-1' });
    expect(app_store.workflowRuntimes).toEqual([]);
    expect(app_store.executingNodeIdsByExperience.e1).toBeUndefined();
    expect(app_store.repeatRemainingByExperience.e1).toBeUndefined();
  });

  it('toasts a start from a room tablet', () => {
    app_store.devices = { D1: { display_name: 'Lobby tablet' } as DeviceEntry };
    app_store.experiences = { e2: { ...newExperienceContent(), name: 'Vault' } };
    onWorkflowStarted({ experienceId: 'e2', runId: 'r', sourceDeviceId: 'D1' });
    expect(toasts[0]).toMatchObject({ type: 'success', message: 'Lobby tablet started Vault.' });
  });

  it('cancels a pending jump confirmation of the stopped experience', async () => {
    onWorkflowStarted({ experienceId: 'e1', runId: 'run-1', sourceDeviceId: null });
    const answer = confirmDialog('Jump', '↪', false, 'Jump to the step?', { kind: 'jump-to-step', experienceId: 'e1' });
    onWorkflowStopped({ experienceId: 'e1', runId: 'run-0' });
    expect(confirmState.resolve).not.toBeNull();
    onWorkflowStopped({ experienceId: 'e1', runId: 'run-1' });
    await expect(answer).resolves.toBe(false);
    expect(confirmState.message).toBe('');
  });
});

describe('confirmation dialog', () => {
  it('answers, and cancels only a matching context', async () => {
    const first = confirmDialog('Stop', '■', false, 'Stop the run?', { kind: 'stop', experienceId: 'e1' });
    cancelConfirmDialog({ kind: 'stop', experienceId: 'e2' });
    cancelConfirmDialog({ kind: 'other' });
    expect(confirmState.message).toBe('Stop the run?');
    const second = confirmDialog('Start', '▶', true, 'Start?');
    await expect(first).resolves.toBe(false);
    answerConfirmDialog(true);
    await expect(second).resolves.toBe(true);
    const third = confirmDialog('Stop', '■', false, 'Again?', { kind: 'stop', experienceId: 'e1' });
    cancelConfirmDialog({ kind: 'stop' });
    await expect(third).resolves.toBe(false);
  });
});

describe('toasts', () => {
  it('groups device notices by kind and restarts the timer on a new item', () => {
    vi.useFakeTimers();
    onDeviceLifecycleNotify({ kind: 'connected', deviceId: 'A', displayName: 'Tablet A' });
    expect(toasts.map((t) => t.message)).toEqual(["Device 'Tablet A' connected."]);
    vi.advanceTimersByTime(2000);
    onDeviceLifecycleNotify({ kind: 'reconnected', deviceId: 'B', displayName: 'Tablet B' });
    onDeviceLifecycleNotify({ kind: 'connected', deviceId: 'B', displayName: 'Tablet B' });
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ type: 'success', message: '2 devices connected.', groupKey: 'device-connected', itemKeys: ['A', 'B'] });
    onDeviceLifecycleNotify({ kind: 'connectionFailed', deviceId: 'C', displayName: 'Box' });
    onDeviceLifecycleNotify({ kind: 'somethingElse', deviceId: 'C', displayName: 'Box' });
    expect(toasts.map((t) => t.message)).toEqual(["Could not connect to device 'Box'.", '2 devices connected.']);
    vi.advanceTimersByTime(2999);
    expect(toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(toasts).toHaveLength(0);
  });

  it('keeps a notice with a key until it is closed, one per key, the newer text in place of the older', () => {
    vi.useFakeTimers();
    const offFog = "Could not switch off 'Fog machine': it did not answer.";
    onPersistentNotice({ key: 'switch-off:AA', text: offFog });
    onErrorNotify('Device busy');
    const first = toasts[1].id;
    onPersistentNotice({ key: 'switch-off:BB', text: "Could not switch off 'Heater': it did not answer." });
    onPersistentNotice({ key: 'switch-off:AA', text: `${offFog} Again.` });
    vi.advanceTimersByTime(60000);
    expect(toasts.map((t) => [t.noticeKey, t.message])).toEqual([
      ['switch-off:AA', `${offFog} Again.`],
      ['switch-off:BB', "Could not switch off 'Heater': it did not answer."]
    ]);
    // The same notice with its new text, in front: the stack never shows the old one going.
    expect(toasts[0].id).toBe(first);
    dismissToast(toasts[0].id);
    expect(toasts.map((t) => t.noticeKey)).toEqual(['switch-off:BB']);
  });

  it('shows one ungrouped error per text', () => {
    onErrorNotify('Device busy');
    onErrorNotify('Device busy');
    onErrorNotify('Other');
    expect(toasts.map((t) => t.message)).toEqual(['Other', 'Device busy']);
    expect(toasts[0].id).toBeGreaterThan(toasts[1].id);
  });
});

describe('account data load', () => {
  const load = (over: Partial<WindowLoad> = {}): WindowLoad => ({
    scope_generation: 4,
    experiences: { e1: { experience_id: 'e1', content: newExperienceContent(), local: {}, sync: { content_hash: 'h' } } },
    rooms: { r1: { name: 'Room' } },
    rfid_tag_names: { '01': 'key' },
    preferences: { require_device: false, show_unavailable_devices_room_menu: true, selected_network: 'venue', manual_networks: [] },
    network_ready: true,
    remembered_devices: { scope_generation: 4, snapshot_version: 2, devices: { D: { device_id: 'D', display_name: 'D', device_type: 'Unknown' } } },
    ...over
  });

  function fixture() {
    const answers: ((v: WindowLoad) => void)[] = [];
    const versions: Record<string, number> = { rooms: 0, preferences: 0, rfid: 0 };
    const syncs: string[] = [];
    let cloud: number | null = null;
    const loader = createAccountDataLoader({
      windowLoad: () => new Promise((r) => answers.push(r)),
      groupVersion: (g) => versions[g],
      cloudScopeGeneration: () => cloud,
      runtimeSync: async (s) => void syncs.push(s),
      now: () => 0
    });
    return { loader, answers, versions, syncs, setCloud: (g: number | null) => (cloud = g) };
  }

  it('applies the load and keeps settings that changed while it ran', async () => {
    const f = fixture();
    const done = f.loader('1:u1:l1');
    f.versions.rooms = 3;
    f.answers[0](load());
    await done;
    expect(app_store.rooms).toEqual({});
    expect(app_store.rfid_tag_names).toEqual({ '01': 'key' });
    expect(app_store.preferences.selected_network).toBe('venue');
    expect(app_store.selected_network_ready).toBe(true);
    // Read as remembered devices: a missing name falls back to the id, the type to "Unknown".
    expect(app_store.offline_devices).toEqual({ D: { device_id: 'D', display_name: 'D', device_type: 'Unknown' } });
    expect(Object.keys(app_store.experiences)).toEqual(['e1']);
    expect(f.syncs).toEqual(['authenticated-scope']);
    expect(queued_frontend_records().at(-1)).toMatchObject({ event: 'frontend.account_data_loaded', fields: { scope_generation: 4, experience_count: 1 } });
  });

  it('drops a load answered after the scope changed, or of another cloud generation', async () => {
    const f = fixture();
    const first = f.loader('1:u1:l1');
    const second = f.loader('2:u2:l1');
    f.answers[0](load({ rooms: { stale: {} } }));
    await first;
    expect(app_store.rooms).toEqual({});
    f.setCloud(5);
    f.answers[1](load({ rooms: { other: {} } }));
    await second;
    expect(app_store.rooms).toEqual({});
    expect(f.syncs).toEqual([]);
  });

  it('lets its waiters go at 30 s and still fills the page with an answer after 31 s', async () => {
    vi.useFakeTimers();
    try {
      const f = fixture();
      const done = f.loader('1:u1:l1');
      const waiting = whenAccountDataApplied();
      const waited = waiting.then(
        () => 'applied',
        (e: Error) => e.message
      );
      await vi.advanceTimersByTimeAsync(30_000);
      expect(await waited).toBe('account data load timed out');
      await vi.advanceTimersByTimeAsync(1_000);
      f.answers[0](load({ rooms: { late: { name: 'Late' } } }));
      await done;
      expect(app_store.rooms).toEqual({ late: { name: 'Late' } });
      expect(Object.keys(app_store.experiences)).toEqual(['e1']);
      expect(f.syncs).toEqual(['authenticated-scope']);
      expect(toasts.map((t) => t.message)).not.toContain('Account data could not be loaded. Switch accounts and try again.');
      await expect(whenAccountDataApplied()).resolves.toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  it('does nothing for the same key or no key', async () => {
    const f = fixture();
    void f.loader('1:u1:l1');
    void f.loader('1:u1:l1');
    await f.loader(null);
    expect(f.answers).toHaveLength(1);
  });
});

describe('help', () => {
  it.each([
    ['{"version":1,"open":true,"x":10,"y":20,"width":420,"height":440}', { open: true, geometry: { x: 10, y: 20, width: 420, height: 440 } }],
    ['{"version":2,"open":true,"x":10,"y":20,"width":420,"height":440}', null],
    ['{"version":1,"open":true,"x":10,"y":20,"width":0,"height":440}', null],
    ['{"version":1,"open":"yes","x":10,"y":20,"width":1,"height":1}', null],
    ['{"version":1,"open":false,"x":null,"y":20,"width":1,"height":1}', null],
    ['not json', null],
    [null, null]
  ])('the stored record %s reads as %j', (text, expected) => {
    expect(parseHelpRecord(text)).toEqual(expected);
  });

  it('writes the record at once when opened and 160 ms after the last move', () => {
    vi.useFakeTimers();
    const storage = new Map<string, string>();
    vi.stubGlobal('localStorage', { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) });
    setHelpOpen(true);
    expect(storage.has(HELP_STORAGE_KEY)).toBe(false);
    setHelpGeometry({ x: 1, y: 2, width: 300, height: 200 });
    vi.advanceTimersByTime(100);
    setHelpGeometry({ x: 5, y: 2, width: 300, height: 200 });
    vi.advanceTimersByTime(159);
    expect(storage.has(HELP_STORAGE_KEY)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(JSON.parse(storage.get(HELP_STORAGE_KEY)!)).toEqual({ version: 1, open: true, x: 5, y: 2, width: 300, height: 200 });
    setHelpOpen(false);
    expect(JSON.parse(storage.get(HELP_STORAGE_KEY)!).open).toBe(false);
    expect(help_store.open).toBe(false);
  });

  it('has the 22 pages, each with a level-one heading', () => {
    const paths = helpPagePaths();
    expect(paths).toHaveLength(22);
    for (const p of paths) expect(lookupHelpPage(p)).toMatch(/^# \S/);
    expect(() => lookupHelpPage('help_contexts/none.md')).toThrow('Bundled help is unavailable: help_contexts/none.md');
  });

  it.each([
    ['/rooms', null, 'page:home'],
    ['/somewhere', null, 'page:home'],
    ['/devices', 'timer', 'page:devices'],
    ['/workflow', null, 'page:experience_editor'],
    ['/workflow', 'unknown_kind', 'page:experience_editor'],
    ['/workflow', 'timer', 'step:timer'],
    ['/workflow', 'join', 'step:join_steps']
  ])('%s with step %s shows %s', (path, step, key) => {
    const context = helpContextFor(path, step);
    expect(context.key).toBe(key);
    expect(() => lookupHelpPage(context.path)).not.toThrow();
  });

  it('has a page for every step kind of the catalogue, under the label the editor shows', () => {
    for (const entry of StepCatalogue.entries) {
      const context = helpContextFor('/workflow', entry.type);
      expect(context).toEqual({ key: `step:${entry.type}`, label: entry.label, path: `help_contexts/steps/${entry.type}.md` });
      expect(() => lookupHelpPage(context.path)).not.toThrow();
    }
  });
});

describe('hover help placement', () => {
  const view = { width: 1000, height: 640 };
  const size = { width: 240, height: 60 };
  it.each([
    [{ x: 500, y: 300 }, undefined, { left: 380, top: 228 }],
    [{ x: 5, y: 30 }, undefined, { left: 10, top: 42 }],
    [{ x: 995, y: 300 }, undefined, { left: 750, top: 228 }],
    [{ x: 500, y: 300 }, 'bottom' as const, { left: 380, top: 228 }],
    [{ x: 500, y: 20 }, 'bottom' as const, { left: 380, top: 10 }]
  ])('point %j (%s) goes to %j', (point, vertical, expected) => {
    expect(placeHoverHelp(point, size, view, vertical)).toEqual(expected);
  });
});

describe('themes and fonts', () => {
  it.each([
    ['navy', 'navy'],
    ['light', 'light'],
    ['dark-monochrome', 'dark-monochrome'],
    ['purple', 'dark-monochrome'],
    [null, 'dark-monochrome']
  ])('theme %j normalises to %s', (id, expected) => {
    expect(normalizeTheme(id)).toBe(expected);
  });

  it('lists the themes in menu order', () => {
    expect(THEMES.map((t) => t.label)).toEqual(['Dark Monochrome', 'Navy', 'Light']);
  });

  it('has 16 fonts whose label is the family name, with the default for unknown ids', () => {
    expect(FONTS).toHaveLength(16);
    expect(new Set(FONTS.map((f) => f.id)).size).toBe(16);
    for (const f of FONTS) expect(f.label).toBe(f.familyName);
    expect(normalizeFontId('nope')).toBe(DEFAULT_FONT_ID);
    expect(getFont('space_mono').wheel.weight).toBe(700);
    expect(fontFamilyCss('unifraktur_cook')).toBe('"UnifrakturCook", cursive');
    expect(fontFamilyCss({ ...getFont('creepster'), familyName: 'A "B"' })).toBe('"A \\"B\\"", fantasy');
  });
});

describe('desktop keys', () => {
  const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target: null, ...mods }) as unknown as KeyboardEvent;
  it.each([
    [key('F5'), true],
    [key('r', { ctrlKey: true }), true],
    [key('P', { ctrlKey: true }), true],
    [key('I', { ctrlKey: true, shiftKey: true }), true],
    [key('ArrowLeft', { altKey: true }), true],
    [key('Backspace'), true],
    [key('3', { ctrlKey: true }), true],
    [key('h', { ctrlKey: true }), true],
    [key('h', { ctrlKey: true, shiftKey: true }), false],
    [key('a', { ctrlKey: true }), false],
    [key('c', { ctrlKey: true }), false],
    [key('v', { ctrlKey: true }), false],
    [key('Enter'), false],
    [key('x'), false]
  ])('%j swallowed: %s', (event, swallowed) => {
    expect(isBrowserKey(event)).toBe(swallowed);
  });
});

describe('runtime inspection', () => {
  it('takes the median and the 95th percentile', () => {
    const intervals = Array.from({ length: 180 }, (_, i) => (i < 170 ? 16.6 : 33.3));
    expect(frameStats(intervals)).toEqual({ median: 16.6, p95: 33.3, refreshHz: 60.2 });
    expect(frameStats([])).toEqual({ median: 0, p95: 0, refreshHz: 0 });
  });
});

describe('remembered devices and replaced records', () => {
  it('applies autoconnect snapshots only while signed in, never an older one', () => {
    const device = (id: string) => ({ [id]: { device_id: id, display_name: `Box ${id}`, device_type: 'RaspberryPi5' } });
    onAutoconnectUpdated({ scope_generation: 1, snapshot_version: 3, devices: device('early') });
    applyAuthSnapshot(authenticated(1));
    rememberedDevices.initialize({ scope_generation: 1, snapshot_version: 2, devices: {} });
    onAutoconnectUpdated({ scope_generation: 1, snapshot_version: 3, devices: device('A') });
    onAutoconnectUpdated({ scope_generation: 1, snapshot_version: 3, devices: device('B') });
    onAutoconnectUpdated({ scope_generation: 2, snapshot_version: 9, devices: device('C') });
    expect(app_store.offline_devices).toEqual(device('A'));
  });

  it('loads a replaced record only in the scope and cloud generation it names', async () => {
    await onExperienceRecordReplaced({ scope_generation: 3, experience_id: 'e1', content_hash: 'h' });
    applyAuthSnapshot(authenticated(1));
    applyCloudState({ scope_generation: 4 });
    await onExperienceRecordReplaced({ scope_generation: 3, experience_id: 'e1', content_hash: 'h' });
    expect(queued_frontend_records()).toHaveLength(0);
    // The matching one asks the back end, which is not there in this test.
    await onExperienceRecordReplaced({ scope_generation: 4, experience_id: 'e1', content_hash: 'h' });
    expect(queued_frontend_records().at(-1)).toMatchObject({
      event: 'frontend.operation_failed',
      text: 'Failed to load replaced experience:'
    });
  });
});

describe('cloud state', () => {
  it('is reset with the scope', () => {
    applyAuthSnapshot(authenticated(1));
    applyCloudState({ scope_generation: 3 });
    applyAuthSnapshot({ ...authenticated(2), phase: 'signed_out', user: null });
    expect(scopeKey()).toBeNull();
  });
});

describe('runtime status synchronisation', () => {
  it('coalesces requests, keeps the latest label and lets run events win over an older answer', async () => {
    const { createRuntimeSync } = await import('./workflow_runtime_sync.svelte');
    const answers: ((v: unknown) => void)[] = [];
    const failures: ((e: unknown) => void)[] = [];
    const sync = createRuntimeSync(
      () =>
        new Promise((resolve, reject) => {
          answers.push(resolve as never);
          failures.push(reject);
        })
    );
    const running = [{ experienceId: 'e1', runId: 'r1', state: 'running', sourceDeviceId: null }];
    const first = sync('runtime-watchdog');
    sync('window-wake');
    sync('timer-state-changed');
    await new Promise((r) => setTimeout(r, 0));
    expect(answers).toHaveLength(1);
    onWorkflowStarted({ experienceId: 'e9', runId: 'r9', sourceDeviceId: null });
    // Requests during a call cause exactly one more call after it.
    sync('window-wake');
    sync('timer-state-changed');
    answers[0]([]);
    await new Promise((r) => setTimeout(r, 0));
    // The event came during the call: its runtime stays.
    expect(app_store.workflowRuntimes.map((r) => r.experienceId)).toEqual(['e9']);
    expect(answers).toHaveLength(2);
    failures[1]('authentication_required');
    await first;
    expect(queued_frontend_records().at(-1)!.text).toBe('Failed to sync workflow runtime status from timer-state-changed:');
    const next = sync('authenticated-scope');
    await new Promise((r) => setTimeout(r, 0));
    answers[2](running);
    await next;
    expect(app_store.workflowRuntimes).toEqual(running);
  });
});
