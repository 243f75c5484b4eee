import { describe, expect, it } from 'vitest';
import { commandAnswers, moduleCommandAnswers } from '../backend_fixture';
import { readExperienceRecord, readSaveAnswer } from '../editor_payloads';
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
      'get_workflow_runtime_statuses',
      () => readWorkflowRuntimes([{ ...moduleAnswers.get_workflow_runtime_statuses[0], sourceDeviceId: 5 }]),
      /"sourceDeviceId" is not a string/
    ],
    ['get_room_assignment_state', () => readRoomAssignmentStates([{ ...room, status: 'lost' }]), /unknown status "lost"/],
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
