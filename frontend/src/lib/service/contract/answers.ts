// The records the back end answers the page's commands with, as it writes them. The command
// declaration (../commands.ts) names one of these for every answer; the readers in
// ./readers.ts and ../editor_payloads.ts check them. Feature modules take these types from
// here (most re-export them), so the service layer never reaches into a feature.

// --- sign-in ------------------------------------------------------------------------------------

export type AuthPhase = 'loading' | 'signed_out' | 'verification_required' | 'authenticated';
export type AuthMode = 'online' | 'offline';
export type UnlockMode = 'automatic' | 'password';

export interface AuthLocation {
  id: string;
  name?: string;
  alias?: string;
}

export interface AuthUser {
  user_id: string;
  email: string;
  first_name: string;
  last_name: string;
  email_verified?: boolean;
  user_type?: string;
  location: AuthLocation;
}

export interface SavedAccountSummary {
  reauthentication_reason: string | null;
  user_id: string;
  email: string;
  name: string;
  location: string;
  unlock_mode: UnlockMode;
  offline_valid_until: number;
}

export interface AuthSnapshot {
  revision: number;
  generation: number;
  transition_reason: string | null;
  phase: AuthPhase;
  accounts: SavedAccountSummary[];
  user: AuthUser | null;
  mode: AuthMode | null;
  offline_valid_until: number | null;
  reconnect_requires_password: boolean;
  // The signed-in account is not saved on this computer yet: the credential store does not answer.
  account_save_unanswered: boolean;
}

// --- account administration ---------------------------------------------------------------------

export type AccountRole = 'owner' | 'admin' | 'user';
export type AccountStatus = 'pending_verification' | 'active' | 'retired';

export interface ManagedAccount {
  id: string;
  email: string;
  first_name: string;
  last_name: string;
  role: AccountRole;
  status: AccountStatus;
  created_at: number | null;
}

export interface AccountsPage {
  accounts: ManagedAccount[];
  offset: number;
  limit: number;
}

// --- settings -----------------------------------------------------------------------------------

export interface Preferences {
  require_device: boolean;
  show_unavailable_devices_room_menu: boolean;
  selected_network: string | null;
  manual_networks: unknown[];
}

// `select_network`: chosen, or the network needs a password first.
export type SelectResult = { status: 'selected'; preferences: Preferences } | { status: 'password_required' };

// The part of `get_settings` the settings runner puts back into the store.
export interface SettingsSnapshot {
  scope_generation?: number;
  rooms?: Record<string, unknown>;
  rfid_tag_names?: Record<string, string>;
  preferences?: unknown;
  network_ready?: boolean;
  network_credentials?: unknown;
}

// A snapshot that arrives both as an event and as the answer of a read, ordered by revision.
export interface RevisionedSnapshot {
  revision: number;
}

// What `window_load` hands the page after sign-in.
export interface WindowLoad {
  scope_generation: number;
  experiences?: Record<string, ExperienceRecord>;
  rooms?: Record<string, unknown>;
  rfid_tag_names?: Record<string, string>;
  preferences?: Preferences;
  network_ready?: boolean;
  network_credentials?: unknown;
  remembered_devices?: RememberedDevices;
  experience_scan_notice?: unknown;
}

// One device this location remembers.
export interface OfflineDevice {
  device_id: string;
  display_name: string;
  device_type: string;
}

// The remembered devices of the signed-in location (`autoconnect-updated` and `window_load`).
export interface RememberedDevices {
  scope_generation: number;
  snapshot_version: number;
  devices: Record<string, OfflineDevice>;
}

// --- rooms --------------------------------------------------------------------------------------

export interface RoomAssignmentState {
  room_id: string;
  desired_device_id: string | null;
  desired_device_label: string | null;
  live_device_id: string | null;
  live_owner_controller_id: string | null;
  live_room_id: string | null;
  live_state_source: 'rpc' | 'mdns_bootstrap' | 'none';
  status: 'unassigned' | 'assigned_live' | 'awaiting_device' | 'in_use_conflict';
}

// --- devices ------------------------------------------------------------------------------------

// `connect_device` and `set_device_name`: a warning to show, if any.
export interface RememberWarning {
  remember_warning: string | null;
}

export interface TouchSensorState {
  sensor_id: string;
  topology_version: number;
  sample_id: number;
  points: { filtered: number; touched: boolean }[];
  calibrations: { released: number; touched: number; thresholds: { touch: number; release: number } }[];
}

export type TouchCalibration = TouchSensorState['calibrations'][number];

// --- runs ---------------------------------------------------------------------------------------

export interface WorkflowRuntime {
  experienceId: string;
  runId: string;
  state: string;
  sourceDeviceId: string | null;
  timerSnapshot?: unknown;
}

export interface RepeatEdgeValidation {
  edgeId: string;
  valid: boolean;
  reasons: string[];
}

// --- cameras ------------------------------------------------------------------------------------

export interface CameraStreamStart {
  status: 'started' | 'already_active' | 'rejected';
  reason: string | null;
}

// Every event carries all three members; the one its kind names is set, the others null.
export interface SignalEvent {
  kind: 'offer' | 'ice_candidate' | 'state';
  offer: { sdp_type: string; sdp: string } | null;
  candidate: { candidate: string; sdp_m_line_index: number; sdp_mid: string | null } | null;
  state: { status: string; reason: string | null } | null;
}

export interface TemplateCapture {
  matcher_format: string;
  matcher_data_base64: string;
  template_width: number;
  template_height: number;
  source_frame_width: number;
  source_frame_height: number;
  source_bounds: { x: number; y: number; width: number; height: number };
}

// --- experiences --------------------------------------------------------------------------------

export interface SyncMetadata {
  content_hash: string;
  [key: string]: unknown;
}

export interface ExperienceViewport {
  x: number;
  y: number;
  zoom: number;
}

// An experience's content as the store keeps it and the editor shows and saves it. A type, not
// an interface, so it passes where a plain record is taken.
export type ExperienceContent = {
  name: string;
  start_message: string;
  initialized: boolean;
  archived: boolean;
  viewport: ExperienceViewport;
  nodes: unknown[];
  edges: unknown[];
  label: string | null;
};

// A whole local record as stored: `create_experience`, `load_local_experience`, each entry of
// `window_load`'s experiences and the cloud commands that replace the local record.
export interface ExperienceRecord {
  format_version?: number;
  experience_id: string;
  content: ExperienceContent;
  local: Record<string, unknown>;
  sync: SyncMetadata;
}

// The answer of `save_experience` and of keeping the local version in a review.
export interface LocalExperienceSummary {
  experience_id: string;
  local: Record<string, unknown>;
  sync: SyncMetadata;
}

export interface CloudError {
  code?: string;
  status?: number | null;
  retryable?: boolean;
  retry_after?: number | null;
  [key: string]: unknown;
}

export interface CloudActor {
  user_id: string | null;
  display_name: string | null;
}

export interface CatalogHead {
  experience_id: string;
  current_revision_id: string;
  current_content_hash: string;
  name: string;
  archived: boolean;
  schema_version: number;
  modified_at: string;
  modified_by: CloudActor;
  advanced_by: Record<string, unknown>;
}

export interface CloudFact {
  experience_id: string;
  local_only: boolean;
  cloud_only: boolean;
  content_differs_from_cloud: boolean;
  local_content_not_checkpointed: boolean;
  pending_revision_count: number;
  cloud_update_available: boolean;
  divergent: boolean;
  latest_local_backed_up_but_not_current: boolean;
  last_backed_up_at: string | null;
  uploading: boolean;
  error: CloudError | null;
}

// `experience-cloud-state`, and the answer of the cloud commands.
export interface CloudState {
  scope_generation: number | null;
  service: string;
  catalog: CatalogHead[];
  catalog_etag: string | null;
  catalog_fetched_at: string | null;
  catalog_refreshing: boolean;
  facts: CloudFact[];
  first_catalog_reconciled: boolean;
  last_error: CloudError | null;
}

export interface Actor {
  user_id?: string | null;
  display_name?: string | null;
}

export interface NodeSummary {
  id: string;
  type: string | null;
  display_label: string;
}

export interface ChangedNodeSummary {
  id: string;
  changed_fields: string[];
  changed_data_fields: string[];
}

export interface ChangeSummary {
  marker: string | null;
  changed_fields: string[];
  added_nodes: NodeSummary[];
  removed_nodes: NodeSummary[];
  changed_nodes: ChangedNodeSummary[];
  edges: { added_count: number; removed_count: number; added_ids: string[]; removed_ids: string[] };
  fallback: boolean;
}

export interface RevisionMetadata {
  experience_id: string;
  revision_id: string;
  kind: string;
  schema_version: number;
  head_disposition: 'advanced' | 'backup_only' | string;
  lineage_id: string;
  parent_revision_id: string | null;
  source_revision_id: string | null;
  source_device_id: string;
  content_hash: string;
  editor?: Actor | null;
  uploaded_by?: Actor | null;
  client_edited_at: string;
  server_received_at: string;
  change_summary?: ChangeSummary | null;
  pinned: boolean;
}

export interface HistoryPage {
  revisions: RevisionMetadata[];
  next_cursor: string | null;
}

export interface RevisionRecord {
  metadata: RevisionMetadata;
  content: Record<string, unknown>;
}

export interface VersionSummary {
  experience_id: string;
  revision_id: string | null;
  content_hash: string;
  name: string;
  node_count: number;
  edge_count: number;
  edited_at: string;
  editor_name: string | null;
}

export interface VersionReview {
  local: VersionSummary;
  cloud: VersionSummary;
  local_precondition_hash: string;
}
