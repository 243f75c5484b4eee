// The records of the account administration commands, as the back end answers them.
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

// The signed-in operator as the page needs them.
export interface SignedInOperator {
  user_id: string;
  user_type: string;
}
