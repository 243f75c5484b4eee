// Every command the page sends, declared once: its arguments, its answer, and whether the back end
// answers with the bytes of a JSON document (read those with `invokeJson`). `invoke` takes only
// these names, and wants the arguments whenever a command has a key that must be sent. The back
// end's table is src/app/command_table.cpp; commands.test.ts holds the two together: names,
// argument keys, the keys that may be left out, and binary answers.
import type {
  AccountRole,
  AccountsPage,
  AuthSnapshot,
  CameraStreamStart,
  CloudState,
  ExperienceRecord,
  HistoryPage,
  LocalExperienceSummary,
  Preferences,
  RememberWarning,
  RepeatEdgeValidation,
  RevisionRecord,
  RevisionedSnapshot,
  RoomAssignmentState,
  SelectResult,
  SettingsSnapshot,
  SignalEvent,
  TemplateCapture,
  TouchCalibration,
  TouchSensorState,
  VersionReview,
  WindowLoad,
  WorkflowRuntime,
  ManagedAccount
} from './contract/answers';

// One command: its argument keys and those of them that may be left out (the run-time copy of
// `A`'s keys), and whether it answers bytes. `A` and `R` live in the type alone.
export interface Command<A, R, Binary extends boolean = boolean> {
  readonly keys: readonly string[];
  readonly optional: readonly string[];
  readonly binary: Binary;
  readonly types?: (args: A) => R;
}

type Args = Record<string, unknown>;
type NoArgs = Record<never, never>;
// Each list must name every key of the arguments and no other, 'optional' for a key `A` lets be
// absent and `true` for the others; the compiler holds the two together.
type Keys<A> = { [K in Extract<keyof A, string>]-?: NoArgs extends Pick<A, K> ? 'optional' : true };
const optionalOf = (keys: Record<string, true | 'optional'>) => Object.keys(keys).filter((k) => keys[k] === 'optional');
const json = <A extends Args, R>(keys: Keys<A>): Command<A, R, false> => ({
  keys: Object.keys(keys),
  optional: optionalOf(keys),
  binary: false
});
const bytes = <A extends Args, R>(keys: Keys<A>): Command<A, R, true> => ({
  keys: Object.keys(keys),
  optional: optionalOf(keys),
  binary: true
});

type Id = string;
type Graph = { nodes: unknown[]; edges: unknown[] };
type Review = {
  experienceId: Id;
  reviewedCloudRevisionId: string;
  reviewedCloudContentHash: string;
  reviewedLocalContentHash: string;
  reviewedLocalPreconditionHash: string;
};
type Viewport = { x: number; y: number; zoom: number };
// The raw bytes of a file the shell reads for the page.
type FileBytes = Uint8Array | number[];
type Stream = { deviceId: Id; sessionId: Id };
type Rules = { rules: unknown; minimumConfidence: number; rulesVersion: number };

// In the back end's table order.
export const COMMANDS = {
  get_controller_data_dir: json<NoArgs, string>({}),
  get_controller_id: json<NoArgs, string>({}),
  record_frontend_log: json<{ record: unknown }, null>({ record: true }),
  get_settings: bytes<NoArgs, SettingsSnapshot>({}),
  update_preferences: json<{ requireDevice: boolean; showUnavailableDevicesRoomMenu: boolean }, Preferences>({
    requireDevice: true,
    showUnavailableDevicesRoomMenu: true
  }),
  auth_go_online: json<{ password?: string | null }, AuthSnapshot>({ password: 'optional' }),
  auth_initialize: json<NoArgs, AuthSnapshot>({}),
  auth_login: json<{ email: string; password: string; staySignedIn: boolean }, AuthSnapshot>({
    email: true,
    password: true,
    staySignedIn: true
  }),
  auth_logout: json<NoArgs, AuthSnapshot>({}),
  auth_poll: json<NoArgs, AuthSnapshot>({}),
  auth_cloud_reachable: json<NoArgs, boolean>({}),
  auth_request_password_recovery: json<{ email: string }, AuthSnapshot>({ email: true }),
  auth_resend_verification: json<NoArgs, AuthSnapshot>({}),
  auth_retry_verification: json<NoArgs, AuthSnapshot>({}),
  auth_remove_account: json<{ userId: Id }, AuthSnapshot>({ userId: true }),
  auth_select_account: json<{ userId: Id; password?: string | null }, AuthSnapshot>({ userId: true, password: 'optional' }),
  auth_switch_account: json<NoArgs, AuthSnapshot>({}),
  validate_repeat_connection: json<Graph & { connection: unknown }, { valid: boolean; reason: string | null }>({
    nodes: true,
    edges: true,
    connection: true
  }),
  validate_repeat_edges: json<Graph, { edges: RepeatEdgeValidation[] }>({ nodes: true, edges: true }),
  ensure_all_raspberry_pis_connected: json<NoArgs, null>({}),
  ensure_raspberry_pi_connected: json<{ deviceId: Id }, null>({ deviceId: true }),
  get_running_experiences: json<NoArgs, string[]>({}),
  get_workflow_runtime_statuses: json<NoArgs, WorkflowRuntime[]>({}),
  jump_to_step: json<{ stepId: Id; expectedRunId: Id; expectedExperienceId: Id }, null>({
    stepId: true,
    expectedRunId: true,
    expectedExperienceId: true
  }),
  lock_experience_devices: json<Graph & { experienceId: Id; sourceDeviceId?: Id | null }, string>({
    experienceId: true,
    sourceDeviceId: 'optional',
    nodes: true,
    edges: true
  }),
  start_workflow: json<Graph & { experienceId: Id; runId: Id }, null>({ nodes: true, edges: true, experienceId: true, runId: true }),
  stop_workflow: json<{ expectedRunId: Id; expectedExperienceId: Id }, boolean>({ expectedRunId: true, expectedExperienceId: true }),
  unlock_experience_devices: json<{ experienceId: Id; runId: Id }, null>({ experienceId: true, runId: true }),
  add_room: json<{ uuid: Id; room: unknown }, null>({ uuid: true, room: true }),
  clear_room_device_map: json<NoArgs, null>({}),
  delete_room: json<{ uuid: Id }, null>({ uuid: true }),
  get_device_by_room: json<{ roomId: Id }, string | null>({ roomId: true }),
  get_room_assignment_state: json<NoArgs, RoomAssignmentState[]>({}),
  get_room_by_device: json<{ deviceId: Id }, string | null>({ deviceId: true }),
  has_device: json<{ deviceId: Id }, boolean>({ deviceId: true }),
  has_room: json<{ roomId: Id }, boolean>({ roomId: true }),
  link_room_device: json<{ roomId: Id; deviceId: Id }, null>({ roomId: true, deviceId: true }),
  remove_by_device: json<{ deviceId: Id }, string | null>({ deviceId: true }),
  remove_by_room: json<{ roomId: Id }, string | null>({ roomId: true }),
  room_device_map_size: json<NoArgs, number>({}),
  save_room_order: json<{ orderedIds: Id[] }, null>({ orderedIds: true }),
  update_room: json<{ uuid: Id; room: unknown }, null>({ uuid: true, room: true }),
  connect_device: json<{ deviceId: Id; autoConnect: boolean }, RememberWarning>({ deviceId: true, autoConnect: true }),
  forget_device: json<{ deviceId: Id }, null>({ deviceId: true }),
  get_device_touch_sensor_state: json<{ deviceId: Id }, TouchSensorState>({ deviceId: true }),
  get_hash: json<{ path: string }, string>({ path: true }),
  identify_device: json<{ deviceId: Id }, null>({ deviceId: true }),
  is_file_present: json<{ experienceId: Id; runId: Id; path: string; deviceId: Id }, boolean>({
    experienceId: true,
    runId: true,
    path: true,
    deviceId: true
  }),
  remove_rfid_tag_name: json<{ uidHex: string }, null>({ uidHex: true }),
  set_device_default_screen_text: json<{ deviceId: Id; defaultScreenText: string }, null>({ deviceId: true, defaultScreenText: true }),
  set_device_name: json<{ deviceId: Id; newName: string }, RememberWarning>({ deviceId: true, newName: true }),
  set_device_orientation: json<{ deviceId: Id; orientation: string }, null>({ deviceId: true, orientation: true }),
  set_device_touch_sensor_point_calibration: json<{
    deviceId: Id;
    sensorId: Id;
    pointIndex: number;
    kind: string;
    reading: number;
    expectedTopologyVersion: number;
  }, TouchCalibration>({ deviceId: true, sensorId: true, pointIndex: true, kind: true, reading: true, expectedTopologyVersion: true }),
  set_rfid_tag_name: json<{ uidHex: string; name: string }, null>({ uidHex: true, name: true }),
  set_shelly_device_display_name: json<{ deviceId: Id; name: string }, null>({ deviceId: true, name: true }),
  upload_file: json<{ path: string; deviceId: Id; experienceId: Id; runId: Id }, null>({
    path: true,
    deviceId: true,
    experienceId: true,
    runId: true
  }),
  add_manual_network: json<{ ssid: string; password: string }, Preferences>({ ssid: true, password: true }),
  connect_bluetooth_to_network: json<{ deviceId: Id; requestSource?: string | null }, null>({ deviceId: true, requestSource: 'optional' }),
  get_available_networks: json<NoArgs, string[]>({}),
  get_current_network: json<NoArgs, string | null>({}),
  get_wifi_scan_snapshot: json<NoArgs, RevisionedSnapshot>({}),
  remove_manual_network: json<{ ssid: string }, Preferences>({ ssid: true }),
  select_network: json<{ ssid: string }, SelectResult>({ ssid: true }),
  select_network_with_password: json<{ ssid: string; password: string }, Preferences>({ ssid: true, password: true }),
  add_device_camera_stream_ice_candidate: json<Stream & { candidate: unknown }, boolean>({ deviceId: true, sessionId: true, candidate: true }),
  capture_device_camera_template: json<Stream & { selection: unknown }, TemplateCapture>({
    deviceId: true,
    sessionId: true,
    selection: true
  }),
  get_media_preview_url: json<{ path: string }, string>({ path: true }),
  poll_device_camera_stream_events: json<Stream, SignalEvent[]>({ deviceId: true, sessionId: true }),
  set_device_camera_focus: json<{ deviceId: Id; focus: number }, null>({ deviceId: true, focus: true }),
  set_device_camera_inference_backend: json<{ deviceId: Id; backend: string }, null>({ deviceId: true, backend: true }),
  start_camera_object_rule_feedback: json<Rules & { deviceId: Id; nodeId: Id }, string>({
    deviceId: true,
    nodeId: true,
    rules: true,
    minimumConfidence: true,
    rulesVersion: true
  }),
  start_device_camera_stream: json<Stream, CameraStreamStart>({ deviceId: true, sessionId: true }),
  stop_camera_object_rule_feedback: json<{ consumerId: Id }, boolean>({ consumerId: true }),
  stop_device_camera_stream: json<Stream, boolean>({ deviceId: true, sessionId: true }),
  submit_device_camera_stream_answer: json<Stream & { answer: unknown }, boolean>({ deviceId: true, sessionId: true, answer: true }),
  update_camera_object_rule_feedback: json<Rules & { consumerId: Id }, null>({
    consumerId: true,
    rules: true,
    minimumConfidence: true,
    rulesVersion: true
  }),
  create_experience: json<{ experienceId: Id; content: unknown }, ExperienceRecord>({ experienceId: true, content: true }),
  save_experience: json<
    { experienceId: Id; expectedContentHash: string; patch: unknown; reason: string; initialized: boolean; viewport: Viewport },
    LocalExperienceSummary
  >({ experienceId: true, expectedContentHash: true, patch: true, reason: true, initialized: true, viewport: true }),
  save_experience_view: json<{ experienceId: Id; initialized: boolean; viewport: Viewport }, null>({
    experienceId: true,
    initialized: true,
    viewport: true
  }),
  window_load: bytes<NoArgs, WindowLoad>({}),
  continue_with_local_experience: json<Review, LocalExperienceSummary>({
    experienceId: true,
    reviewedCloudRevisionId: true,
    reviewedCloudContentHash: true,
    reviewedLocalContentHash: true,
    reviewedLocalPreconditionHash: true
  }),
  get_experience_history: json<{ experienceId: Id; cursor?: string | null; lineageId?: string | null }, HistoryPage>({
    experienceId: true,
    cursor: 'optional',
    lineageId: 'optional'
  }),
  get_experience_revision: bytes<{ experienceId: Id; revisionId: Id }, RevisionRecord>({ experienceId: true, revisionId: true }),
  load_local_experience: bytes<
    { experienceId: Id; expectedContentHash: string; scopeGeneration: number },
    ExperienceRecord
  >({ experienceId: true, expectedContentHash: true, scopeGeneration: true }),
  open_cloud_experience: bytes<{ experienceId: Id; expectedRevisionId: Id }, ExperienceRecord>({ experienceId: true, expectedRevisionId: true }),
  refresh_experience_catalog: json<NoArgs, CloudState>({}),
  restore_experience_revision: bytes<
    { experienceId: Id; sourceRevisionId: Id; reviewedCloudRevisionId: string; reviewedLocalPreconditionHash: string },
    ExperienceRecord
  >({ experienceId: true, sourceRevisionId: true, reviewedCloudRevisionId: true, reviewedLocalPreconditionHash: true }),
  retry_experience_sync: json<NoArgs, CloudState>({}),
  review_experience_versions: json<{ experienceId: Id }, VersionReview>({ experienceId: true }),
  use_cloud_experience: bytes<Review, ExperienceRecord>({
    experienceId: true,
    reviewedCloudRevisionId: true,
    reviewedCloudContentHash: true,
    reviewedLocalContentHash: true,
    reviewedLocalPreconditionHash: true
  }),
  change_account_role: json<{ accountId: Id; role: AccountRole }, null>({ accountId: true, role: true }),
  change_own_password: json<{ currentPassword: string; newPassword: string }, AuthSnapshot>({ currentPassword: true, newPassword: true }),
  create_account: json<{ email: string; firstName: string; lastName: string; password: string }, ManagedAccount>({
    email: true,
    firstName: true,
    lastName: true,
    password: true
  }),
  list_accounts: json<{ offset: number; limit: number }, AccountsPage>({ offset: true, limit: true }),
  resend_account_verification: json<{ accountId: Id }, null>({ accountId: true }),
  retire_account: json<{ accountId: Id }, null>({ accountId: true }),
  set_account_password: json<{ accountId: Id; password: string }, null>({ accountId: true, password: true }),

  // The shell's own plugins ("plugin:<name>|<command>"), answered by the window, not the table.
  'plugin:fs|read_file': json<{ path: string }, FileBytes>({ path: true }),
  'plugin:dialog|open': json<{ options: unknown }, string | string[] | null>({ options: true }),
  'plugin:opener|open_url': json<{ url: string }, null>({ url: true })
} as const;

type Commands = typeof COMMANDS;
export type CommandName = keyof Commands;
export type JsonBytesCommand = { [C in CommandName]: Commands[C]['binary'] extends true ? C : never }[CommandName];
export type CommandArgs<C extends CommandName> = Commands[C] extends Command<infer A extends Args, infer _R> ? A : never;
// What the command answers: the document of a bytes command is read by `invokeJson`.
export type CommandAnswer<C extends CommandName> = Commands[C] extends Command<infer _A, infer R> ? R : never;

// What `invoke` hands back: the raw bytes of a bytes command, else its answer.
export type InvokeAnswer<C extends CommandName> = Commands[C]['binary'] extends true ? Uint8Array : CommandAnswer<C>;
// The arguments after the name: required when the command has a key that must be sent.
export type ArgsOf<C extends CommandName> = NoArgs extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];
export type Invoke = <C extends CommandName>(command: C, ...args: ArgsOf<C>) => Promise<InvokeAnswer<C>>;
export type InvokeJson = <C extends JsonBytesCommand>(command: C, ...args: ArgsOf<C>) => Promise<CommandAnswer<C>>;

export const PLUGIN_PREFIX = 'plugin:';

// The commands whose answer is the UTF-8 text of one JSON document.
export const JSON_BYTES_COMMANDS = (Object.keys(COMMANDS) as CommandName[]).filter(
  (name): name is JsonBytesCommand => COMMANDS[name].binary
);
