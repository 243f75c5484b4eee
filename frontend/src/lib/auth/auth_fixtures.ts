// Test support: a signed-out snapshot with nothing saved, changed where a test says.
import type { AuthSnapshot } from './auth_types';

export const signedOutSnapshot = (over: Partial<AuthSnapshot> = {}): AuthSnapshot => ({
  revision: 0,
  generation: 0,
  transition_reason: null,
  phase: 'signed_out',
  accounts: [],
  user: null,
  mode: null,
  offline_valid_until: null,
  reconnect_requires_password: false,
  account_save_unanswered: false,
  ...over
});
