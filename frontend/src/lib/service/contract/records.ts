// The records that reach the page both as an event and as a command's answer. Each has one
// field check here: the event table checks the event with it, and the answer's reader reads the
// answer with it, so the two cannot drift apart.
import {
  isBool,
  isCount,
  isInteger,
  isText,
  listOf,
  nullable,
  oneOf,
  readRecordOf,
  recordOf,
  type FieldChecks
} from '../guards';
import type { AuthSnapshot, AuthUser, RoomAssignmentState, SavedAccountSummary } from './answers';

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
