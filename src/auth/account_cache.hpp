#pragma once
// The saved-account list ("accounts.json" in the auth folder) with its in-memory copy, the
// local-failure records shared by every account operation, and the retry of a recorded
// authorisation block. One AccountCache per AuthManager; copies share everything.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/stored_account.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/guarded.hpp"
#include "foundation/runtime.hpp"
#include "storage/file_ops.hpp"

namespace corvane::auth {

inline constexpr std::string_view kAuthLogTarget = "tamberlo_lib::auth";
inline constexpr std::string_view kAccountCacheUnavailable = "account_cache_unavailable";
inline constexpr std::string_view kAccountsFileName = "accounts.json";

// Last failure text per operation label, behind a plain lock. Copies share the table.
class LocalFailures {
 public:
  LocalFailures();
  // True when `error` differs from the label's last text (or none was recorded); keeps it.
  bool remember_local_failure(std::string_view operation, std::string_view error);
  // Forgets the label, so that its next failure is reported again.
  void clear_local_failure(std::string_view operation);
  // Warns `account.local_failure` once per new text of the label.
  void log_local_account_failure(std::string_view operation, std::string_view error);
  // The label's last text, if any.
  std::optional<std::string> last_failure(std::string_view operation) const;

 private:
  std::shared_ptr<Guarded<std::map<std::string, std::string, std::less<>>>> table_;
};

// What the retry of an authorisation block needs from its owner: the AuthManager's
// operation lock, taken for each attempt.
using OperationLockAcquirer = std::function<Task<AsyncMutex::Guard>()>;

class AccountCache {
 public:
  // `auth_dir`: the folder "auth" of the data directory. `files` is for tests that make the
  // file system fail; it must outlive every copy.
  explicit AccountCache(std::filesystem::path auth_dir, LocalFailures failures = {},
                        storage::FileOps& files = storage::real_file_ops());

  const std::filesystem::path& auth_dir() const noexcept;
  std::filesystem::path accounts_file() const;
  // Shared by every copy of the cache.
  LocalFailures& local_failures() const noexcept;

  // A copy of the list; the file is read on first use only. Errors: kAccountCacheUnavailable,
  // the read failure's text, the JSON reader's text (then nothing is cached).
  std::expected<std::vector<StoredAccount>, std::string> read_account_cache() const;
  // Writes the file atomically (private file), then replaces the cached list.
  std::expected<void, std::string> write_account_cache(const std::vector<StoredAccount>& accounts) const;
  // Sets the user's `reauthentication_reason` in memory first, then writes the list. Ends
  // the user's account epoch: a saving begun before does not write the account back.
  std::expected<void, std::string> store_authorization_block(std::string_view user_id,
                                                             std::string_view reason) const;

  // Held across every read-change-write of the list, so that no writer puts back a copy it
  // read before another's write. Not taken by the calls above except store_authorization_block,
  // which takes it itself.
  std::unique_lock<std::mutex> hold_updates() const;
  // A number that changes whenever the user's account is ended or forgotten (a block, a
  // removal): a saving that started under another number must not write the account.
  std::uint64_t account_epoch(std::string_view user_id) const;
  // Starts a new epoch for the user; the caller holds hold_updates().
  void end_account_epoch(std::string_view user_id) const;

  // Starts the retry task unless one is pending: it waits 15 s, takes the operation lock,
  // writes the cached list back, and on failure doubles the wait up to 300 s. The retry
  // logs under "persist_authorization_block".
  void schedule_authorization_block_persistence(const Executor& executor, Clock& clock,
                                                OperationLockAcquirer acquire_operation_lock) const;
  bool authorization_block_pending() const noexcept;

  // Marks the list's lock unusable (as an aborted operation would); for tests.
  void poison_for_test() const;

  struct State;

 private:
  friend Task<void> persist_authorization_block(AccountCache, Clock&, OperationLockAcquirer);
  std::shared_ptr<State> state_;
};

// A private-file write error with the temporary file's random name blanked out (".tmp??????"),
// so that a repeated failure reads the same and is warned about once.
std::string stable_write_error(std::string error);

// The retry task itself (exposed for tests); clears the pending flag when it succeeds.
Task<void> persist_authorization_block(AccountCache cache, Clock& clock, OperationLockAcquirer acquire_operation_lock);

}  // namespace corvane::auth
