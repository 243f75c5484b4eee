// The records that reach the page both as an event and as a command's answer. Each has one
// field check here: the event table checks the event with it, and the answer's reader reads the
// answer with it, so the two cannot drift apart.
import {
  byIdOf,
  isAnyObject,
  isBool,
  isCount,
  isInteger,
  isText,
  listOf,
  nullable,
  oneOf,
  readRecordOf,
  recordOf,
  type FieldChecks,
  type Guard
} from '../guards';
import type {
  AuthSnapshot,
  AuthUser,
  CatalogHead,
  CloudActor,
  CloudError,
  CloudFact,
  CloudState,
  OfflineDevice,
  RememberedDevices,
  RoomAssignmentState,
  SavedAccountSummary
} from './answers';

const isSavedAccount = recordOf<SavedAccountSummary>({
  reauthentication_reason: nullable(isText),
  user_id: isText,
  email: isText,
  name: isText,
  location: isText,
  unlock_mode: oneOf('automatic', 'password'),
  offline_valid_until: isCount
});

const isAuthUser = recordOf<AuthUser>({
  user_id: isText,
  email: isText,
  first_name: isText,
  last_name: isText,
  email_verified: isBool,
  user_type: isText,
  location: recordOf({ id: isText, name: isText, alias: isText })
});

// `auth-state-changed`, and the answer of every sign-in command.
export const authSnapshotFields: FieldChecks<AuthSnapshot> = {
  revision: isInteger,
  generation: isCount,
  transition_reason: nullable(isText),
  phase: oneOf('loading', 'signed_out', 'verification_required', 'authenticated'),
  accounts: listOf(isSavedAccount),
  user: nullable(isAuthUser),
  mode: nullable(oneOf('online', 'offline')),
  offline_valid_until: nullable(isCount),
  reconnect_requires_password: isBool,
  account_save_unanswered: isBool
};

export function readAuthSnapshot(answer: unknown, what: string): AuthSnapshot {
  return readRecordOf(what, authSnapshotFields, answer);
}

// Each room of `room-assignment-state-updated` and of `get_room_assignment_state`.
export const roomAssignmentFields: FieldChecks<RoomAssignmentState> = {
  room_id: isText,
  desired_device_id: nullable(isText),
  desired_device_label: nullable(isText),
  live_device_id: nullable(isText),
  live_owner_controller_id: nullable(isText),
  live_room_id: nullable(isText),
  live_state_source: oneOf('rpc', 'mdns_bootstrap', 'none'),
  status: oneOf('unassigned', 'assigned_live', 'awaiting_device', 'in_use_conflict')
};

// `get_room_assignment_state`: every room's state, in room order.
export function readRoomAssignmentStates(answer: unknown): RoomAssignmentState[] {
  const what = 'get_room_assignment_state';
  if (!Array.isArray(answer)) throw new TypeError(`${what}: not a list`);
  return answer.map((entry) => readRecordOf(what, roomAssignmentFields, entry));
}

const isCloudActor = recordOf<CloudActor>({ user_id: nullable(isText), display_name: nullable(isText) });

// A cloud error's fields are read by the messages that show it, each with its default.
const isCloudError = isAnyObject as Guard<CloudError>;

const isCatalogHead = recordOf<CatalogHead>({
  experience_id: isText,
  current_revision_id: isText,
  current_content_hash: isText,
  name: isText,
  archived: isBool,
  schema_version: isCount,
  modified_at: isText,
  modified_by: isCloudActor,
  advanced_by: isAnyObject
});

const isCloudFact = recordOf<CloudFact>({
  experience_id: isText,
  local_only: isBool,
  cloud_only: isBool,
  content_differs_from_cloud: isBool,
  local_content_not_checkpointed: isBool,
  pending_revision_count: isCount,
  cloud_update_available: isBool,
  divergent: isBool,
  latest_local_backed_up_but_not_current: isBool,
  last_backed_up_at: nullable(isText),
  uploading: isBool,
  error: nullable(isCloudError)
});

// `experience-cloud-state`, and the answer of `refresh_experience_catalog` and `retry_experience_sync`.
export const cloudStateFields: FieldChecks<CloudState> = {
  scope_generation: nullable(isCount),
  service: isText,
  catalog: listOf(isCatalogHead),
  catalog_etag: nullable(isText),
  catalog_fetched_at: nullable(isText),
  catalog_refreshing: isBool,
  facts: listOf(isCloudFact),
  first_catalog_reconciled: isBool,
  last_error: nullable(isCloudError)
};

export function readCloudState(answer: unknown, what: string): CloudState {
  return readRecordOf(what, cloudStateFields, answer);
}

const isOfflineDevice = recordOf<OfflineDevice>({ device_id: isText, display_name: isText, device_type: isText });

// `autoconnect-updated`, and the remembered devices of `window_load`.
export const rememberedDevicesFields: FieldChecks<RememberedDevices> = {
  scope_generation: isCount,
  snapshot_version: isCount,
  devices: byIdOf(isOfflineDevice)
};
