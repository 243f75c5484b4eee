// The records of the account administration commands, as the back end answers them.
export type { AccountRole, AccountStatus, ManagedAccount, AccountsPage } from '$lib/service/contract/answers';

// The signed-in operator as the page needs them.
export interface SignedInOperator {
  user_id: string;
  user_type: string;
}
