import { describe, expect, it } from 'vitest';
import { commandAnswers, moduleCommandAnswers } from '../backend_fixture';
import { readExperienceRecord, readSaveAnswer } from '../editor_payloads';
import { EVENT_SHAPES, fitsShape } from '../events';
import { readAuthSnapshot, readCloudState } from './records';
import type { AccountsPage, ExperienceRecord, LocalExperienceSummary, ManagedAccount } from './answers';
import {
  readAccountsPage,
  readCameraStreamStart,
  readHistoryPage,
  readManagedAccount,
  readRevisionRecord,
  readRoomAssignmentStates,
  readSelectResult,
  readSignalEvents,
  readTemplateCapture,
  readVersionReview,
  readWindowLoad,
  readWorkflowRuntimes
} from './readers';

// Each record answer, as the back end wrote it, through the one reader the page reads it with.
const answers = await commandAnswers();
// Those built in the modules above the core, written by those modules' tests.
const moduleAnswers = {
  ...(await moduleCommandAnswers('runs')),
  ...(await moduleCommandAnswers('rooms')),
  ...(await moduleCommandAnswers('sync')),
  ...(await moduleCommandAnswers('cameras')),
  ...(await moduleCommandAnswers('network'))
};

describe('the answer readers take what the back end answers', () => {
  it.each([
    ['create_experience', (a: unknown): ExperienceRecord => readExperienceRecord(a)],
    ['load_local_experience', (a: unknown): ExperienceRecord => readExperienceRecord(a, 'load_local_experience')],
    ['save_experience', (a: unknown): LocalExperienceSummary => readSaveAnswer(a)],
    ['create_account', (a: unknown): ManagedAccount => readManagedAccount(a)],
    ['list_accounts', (a: unknown): AccountsPage => readAccountsPage(a)],
    ['window_load', readWindowLoad]
  ])('%s', (command, read) => {
    const answer = answers[command];
    expect(answer, `${command} is missing from the fixture`).toBeDefined();
    // The reader hands on the record whole, as written.
    expect(read(answer)).toEqual(answer);
  });

  it.each([
    ['get_workflow_runtime_statuses', readWorkflowRuntimes],
    ['get_room_assignment_state', readRoomAssignmentStates],
    ['get_experience_history', readHistoryPage],
    ['get_experience_revision', readRevisionRecord],
    ['review_experience_versions', readVersionReview],
    ['start_device_camera_stream', readCameraStreamStart],
    ['poll_device_camera_stream_events', readSignalEvents],
    ['capture_device_camera_template', readTemplateCapture],
    ['select_network', readSelectResult],
    ['select_network_password_required', readSelectResult]
  ] as [string, (a: unknown) => unknown][])('%s, from its module', (command, read) => {
    const answer = moduleAnswers[command];
    expect(answer, `${command} is missing from the fixtures`).toBeDefined();
    expect(read(answer)).toEqual(answer);
  });

  it('reads the saved record under the hash the save answered', () => {
    const saved = readSaveAnswer(answers.save_experience);
    const loaded = readExperienceRecord(answers.load_local_experience, 'load_local_experience');
    expect(loaded.sync.content_hash).toBe(saved.sync.content_hash);
    expect(loaded.content.name).toBe('Vault II');
    expect(answers.save_experience_view).toBeNull();
  });

  it.each([
    ['an unknown role', { ...answers.create_account, role: 'guest' }, /unknown role "guest"/],
    ['a time as text', { ...answers.create_account, created_at: '2023-11-14' }, /created_at/],
    ['a missing email', { ...answers.create_account, email: undefined }, /"email" is not a string/]
  ])('refuses an account with %s', (_, account, error) => {
    expect(() => readManagedAccount(account)).toThrow(error);
    expect(() => readAccountsPage({ ...answers.list_accounts, accounts: [account] })).toThrow(error);
  });

  // A shape the back end does not write is refused with the command and the field named.
  const room = moduleAnswers.get_room_assignment_state[0];
  const revision = moduleAnswers.get_experience_history.revisions[0];
  const review = moduleAnswers.review_experience_versions;
  it.each([
    ['window_load', () => readWindowLoad({ ...answers.window_load, scope_generation: '1' }), /window_load: "scope_generation"/],
    ['window_load', () => readWindowLoad({ ...answers.window_load, rfid_tag_names: { '01': 7 } }), /"01" is not a string/],
    [
      'window_load',
      () => readWindowLoad({ ...answers.window_load, experiences: { e1: { ...answers.load_local_experience, sync: {} } } }),
      /window_load experience "e1" sync: "content_hash"/
    ],
    [
      'get_workflow_runtime_statuses',
      () => readWorkflowRuntimes([{ ...moduleAnswers.get_workflow_runtime_statuses[0], sourceDeviceId: 5 }]),
      /"sourceDeviceId" is not a string/
    ],
    ['get_room_assignment_state', () => readRoomAssignmentStates([{ ...room, status: 'lost' }]), /get_room_assignment_state: "status"/],
    [
      'get_experience_history',
      () => readHistoryPage({ revisions: [{ ...revision, editor: null }], next_cursor: null }),
      /"editor": not an object/
    ],
    ['get_experience_revision', () => readRevisionRecord({ metadata: revision }), /"content": not an object/],
    [
      'review_experience_versions',
      () => readVersionReview({ ...review, cloud: { ...review.cloud, node_count: -1 } }),
      /"node_count" is not a count/
    ],
    [
      'poll_device_camera_stream_events',
      () => readSignalEvents([{ ...moduleAnswers.poll_device_camera_stream_events[1], offer: null }]),
      /kind "offer" without its offer/
    ],
    [
      'capture_device_camera_template',
      () => readTemplateCapture({ ...moduleAnswers.capture_device_camera_template, template_width: 1.5 }),
      /"template_width" is not a count/
    ],
    ['select_network', () => readSelectResult({ status: 'selected' }), /select_network "preferences": not an object/]
  ])('%s refuses a wrong shape', (_, read, error) => {
    expect(read).toThrow(error);
  });
});

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const fixture = async (file: string): Promise<Record<string, unknown>> => {
  const { readFileSync } = await nodeModule('node:fs');
  const { fileURLToPath } = await nodeModule('node:url');
  return JSON.parse(readFileSync(fileURLToPath(new URL(`../../../../../${file}`, import.meta.url)), 'utf8'));
};

describe('a record that comes as an event and as an answer has one check', () => {
  it('reads the sign-in snapshots the back end wrote, and refuses what the event refuses', async () => {
    const snapshots = await fixture('tests/auth/fixtures/auth_page_payloads.json');
    for (const snapshot of Object.values(snapshots)) expect(readAuthSnapshot(snapshot, 'auth_login')).toEqual(snapshot);
    const signedIn = snapshots.signed_in as Record<string, unknown>;
    const refused: [unknown, RegExp][] = [
      [{ ...signedIn, revision: 7.5 }, /auth_login: "revision"/],
      [{ ...signedIn, account_save_unanswered: undefined }, /"account_save_unanswered"/],
      [{ ...signedIn, phase: 'unknown' }, /"phase"/],
      ['text', /auth_login: not an object/]
    ];
    for (const [snapshot, error] of refused) {
      expect(() => readAuthSnapshot(snapshot, 'auth_login')).toThrow(error);
      expect(fitsShape('auth-state-changed', snapshot)).toBe(false);
    }
  });

  it('reads the room states of the event and of the command alike', async () => {
    const event = (await fixture('tests/rooms/fixtures/page_event_payloads.json'))['room-assignment-state-updated'];
    const answer = moduleAnswers.get_room_assignment_state;
    for (const rooms of [event, answer]) {
      expect(readRoomAssignmentStates(rooms)).toEqual(rooms);
      expect(fitsShape('room-assignment-state-updated', rooms)).toBe(true);
    }
    const wrong = [{ ...answer[0], live_room_id: 3 }];
    expect(() => readRoomAssignmentStates(wrong)).toThrow(/"live_room_id"/);
    expect(EVENT_SHAPES['room-assignment-state-updated'].check(wrong)).toBe(false);
  });

  it('reads the cloud state the event carries, as a cloud command answers it', async () => {
    const state = (await fixture('tests/rooms/fixtures/page_event_payloads.json'))['experience-cloud-state'] as Record<string, unknown>;
    expect(readCloudState(state, 'refresh_experience_catalog')).toEqual(state);
    const [fact] = state.facts as Record<string, unknown>[];
    const wrong: [unknown, RegExp][] = [
      [{ ...state, facts: [{ ...fact, pending_revision_count: -1 }] }, /refresh_experience_catalog: "facts"/],
      [{ ...state, catalog_refreshing: undefined }, /"catalog_refreshing"/]
    ];
    for (const [answer, error] of wrong) {
      expect(() => readCloudState(answer, 'refresh_experience_catalog')).toThrow(error);
      expect(fitsShape('experience-cloud-state', answer)).toBe(false);
    }
  });

  it('reads the remembered devices of the first load as the event carries them', async () => {
    const event = (await fixture('tests/devices/fixtures/device_page_payloads.json'))['autoconnect-updated'] as Record<string, unknown>;
    expect(readWindowLoad({ ...answers.window_load, remembered_devices: event }).remembered_devices).toEqual(event);
    const wrong = { ...event, devices: { X: { device_id: 'X' } } };
    expect(() => readWindowLoad({ ...answers.window_load, remembered_devices: wrong })).toThrow(/window_load "remembered_devices": "devices"/);
    expect(fitsShape('autoconnect-updated', wrong)).toBe(false);
  });
});
