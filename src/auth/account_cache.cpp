/*
 * Keeps the saved account list in memory, loads it from disk on first read, and writes the file
 * before replacing the memory copy. Changes run under one update mutex: take hold_updates, read a
 * copy, alter it, write it back. Recording an authorisation block reverses the usual order and
 * changes memory first, so that a background coroutine can write the cached list again after a
 * failed write. Copies of a cache share one State, and with it the list, the locks, the epochs and
 * the failure table that limits repeated warnings.
 */
#include "auth/account_cache.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- local failures --------------------------------------------------------------------------

LocalFailures::LocalFailures() : table_(std::make_shared<Guarded<std::map<std::string, std::string, std::less<>>>>()) {}

bool LocalFailures::remember_local_failure(std::string_view operation, std::string_view error) {
  // A half-updated map entry is harmless here: at worst one warning too many or too few.
  auto table = table_->lock_ignoring_poison();
  auto it = table->find(operation);
  if (it != table->end()) {
    // The same text again changes nothing and returns false, which is what keeps
    // log_local_account_failure quiet. With errors A, A, B, A the results are true, false, true,
    // true, because only the latest text is kept.
    if (it->second == error) return false;
    it->second = std::string(error);
    return true;
  }
  table->emplace(std::string(operation), std::string(error));
  return true;
}

void LocalFailures::clear_local_failure(std::string_view operation) {
  auto table = table_->lock_ignoring_poison();
  auto it = table->find(operation);
  if (it != table->end()) table->erase(it);
}

void LocalFailures::log_local_account_failure(std::string_view operation, std::string_view error) {
  if (!remember_local_failure(operation, error)) return;
  Json fields = Json::object();
  fields["operation"] = std::string(operation);
  fields["error"] = std::string(error);
  fields["account_retained"] = true;
  diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.local_failure",
                         "Local account operation failed; saved account retained", fields);
}

std::optional<std::string> LocalFailures::last_failure(std::string_view operation) const {
  auto table = table_->lock_ignoring_poison();
  auto it = table->find(operation);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

std::string stable_write_error(std::string error) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (std::size_t at = error.find("/.tmp"); at != std::string::npos; at = error.find("/.tmp", at + 1)) {
    const std::size_t name = at + 5;
    std::size_t end = name;
    while (end < error.size() && end - name < 6 && is_name_char(error[end])) ++end;
    // Fewer than six letters or digits after ".tmp" is left as it stands; of a longer run only the
    // first six are blanked.
    if (end - name == 6) error.replace(name, 6, "??????");
  }
  return error;
}

// --- account cache ---------------------------------------------------------------------------

struct AccountCache::State {
  fs::path auth_dir;
  LocalFailures failures;
  // Not owned: the object passed to the constructor is used by every later read and write.
  storage::FileOps* files = nullptr;
  // No value means the list has not been loaded; an empty vector means it was loaded and holds no
  // accounts.
  mutable Guarded<std::optional<std::vector<StoredAccount>>> cache;
  std::atomic<bool> block_pending{false};
  // Serialises whole read-change-write sequences, while the lock inside `cache` covers a single
  // access. Where both are needed, this one is taken first.
  std::mutex updates;
  // Guarded by `epochs_mutex`; only ever read briefly, so a runtime thread may ask.
  mutable std::mutex epochs_mutex;
  // Users without an entry are at epoch 0; entries are added by end_account_epoch and are not
  // removed here.
  std::map<std::string, std::uint64_t, std::less<>> epochs;
};

AccountCache::AccountCache(fs::path auth_dir, LocalFailures failures, storage::FileOps& files)
    : state_(std::make_shared<State>()) {
  state_->auth_dir = std::move(auth_dir);
  state_->failures = std::move(failures);
  state_->files = &files;
}

const fs::path& AccountCache::auth_dir() const noexcept { return state_->auth_dir; }
fs::path AccountCache::accounts_file() const { return state_->auth_dir / kAccountsFileName; }
LocalFailures& AccountCache::local_failures() const noexcept { return state_->failures; }

std::expected<std::vector<StoredAccount>, std::string> AccountCache::read_account_cache() const {
  // Held through the file read and the parsing, so that callers arriving together on first use do
  // not each load the file.
  auto guard = state_->cache.lock();
  if (!guard) return std::unexpected(std::string(kAccountCacheUnavailable));
  auto& cached = **guard;
  if (cached) return *cached;
  const fs::path path = accounts_file();
  auto bytes = state_->files->read_file(path);
  if (!bytes) {
    // A missing file is a valid empty list and is cached as such. Other read errors leave the
    // cache unset, so the next call tries the file again.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      cached.emplace();
      return *cached;
    }
    return std::unexpected("read " + path.string() + ": " + bytes.error().message());
  }
  auto accounts = read_accounts_file_text(*bytes);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  cached = std::move(*accounts);
  return *cached;
}

std::expected<void, std::string> AccountCache::write_account_cache(const std::vector<StoredAccount>& accounts) const {
  const std::string text = accounts_file_text(accounts);
  // The file goes first: if this write fails, the cached list still holds what it held before the
  // call.
  auto written = storage::secure_storage::write_private_file(accounts_file(), text, *state_->files);
  if (!written) return std::unexpected(stable_write_error(std::move(written.error())));
  std::vector<StoredAccount> copy = accounts;
  auto guard = state_->cache.lock();
  // The file has already been written at this point, so this error does not mean that the disk is
  // unchanged.
  if (!guard) return std::unexpected(std::string(kAccountCacheUnavailable));
  **guard = std::move(copy);
  return {};
}

// The mutex is not recursive: a caller that still holds the returned lock must not call
// store_authorization_block, which takes it again.
std::unique_lock<std::mutex> AccountCache::hold_updates() const { return std::unique_lock(state_->updates); }

std::uint64_t AccountCache::account_epoch(std::string_view user_id) const {
  std::lock_guard lock(state_->epochs_mutex);
  auto it = state_->epochs.find(user_id);
  return it == state_->epochs.end() ? 0 : it->second;
}

void AccountCache::end_account_epoch(std::string_view user_id) const {
  std::lock_guard lock(state_->epochs_mutex);
  auto it = state_->epochs.find(user_id);
  if (it == state_->epochs.end()) {
    // Starts at 1 because an unknown user already reads as 0; the first ended epoch must differ
    // from that.
    state_->epochs.emplace(std::string(user_id), 1);
  } else {
    ++it->second;
  }
}

std::expected<void, std::string> AccountCache::store_authorization_block(std::string_view user_id,
                                                                         std::string_view reason) const {
  auto updating = hold_updates();
  // Comes before the read, so that a saving already under way is turned away even if the list
  // cannot be loaded. A user who is not in the list still gets a new epoch, and the list is then
  // written without a new reason.
  end_account_epoch(user_id);
  auto accounts = read_account_cache();
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto it = std::find_if(accounts->begin(), accounts->end(),
                         [&](const StoredAccount& a) { return a.user_id == user_id; });
  if (it != accounts->end()) it->reauthentication_reason = std::string(reason);
  {
    // The memory copy first, so that a failed write leaves the reason for the retry task.
    std::vector<StoredAccount> copy = *accounts;
    // The inner scope releases this lock before write_account_cache, which takes the same one.
    auto guard = state_->cache.lock();
    if (!guard) return std::unexpected(std::string(kAccountCacheUnavailable));
    **guard = std::move(copy);
  }
  return write_account_cache(*accounts);
}

void AccountCache::schedule_authorization_block_persistence(const Executor& executor, Clock& clock,
                                                            OperationLockAcquirer acquire_operation_lock) const {
  // `exchange` returns the old value, so of several simultaneous callers only the one that turned
  // false into true starts a task.
  if (state_->block_pending.exchange(true)) return;
  spawn_detached(executor, persist_authorization_block(*this, clock, std::move(acquire_operation_lock)));
}

bool AccountCache::authorization_block_pending() const noexcept { return state_->block_pending.load(); }

void AccountCache::poison_for_test() const { state_->cache.poison_for_test(); }

// `cache` is taken by value, so the coroutine keeps the shared State alive by itself. `clock` is a
// reference and must outlive the task.
Task<void> persist_authorization_block(AccountCache cache, Clock& clock, OperationLockAcquirer acquire_operation_lock) {
  static constexpr std::string_view kLabel = "persist_authorization_block";
  Duration delay = 15s;
  for (;;) {
    co_await clock.sleep_for(delay);
    AsyncMutex::Guard operation = co_await acquire_operation_lock();
    std::expected<void, std::string> outcome;
    {
      // Taken after the operation lock and released before the next suspension: a std::mutex must
      // be unlocked by the thread that locked it, and a coroutine may resume on another.
      auto updating = cache.hold_updates();
      // Reads the list anew on each attempt, so changes made since the block was recorded are
      // written too and not undone by an old copy.
      auto accounts = cache.read_account_cache();
      if (accounts) {
        outcome = cache.write_account_cache(*accounts);
      } else {
        outcome = std::unexpected(std::move(accounts.error()));
      }
    }
    if (outcome) {
      cache.state_->block_pending.store(false);
      cache.local_failures().clear_local_failure(kLabel);
      operation.unlock();
      co_return;
    }
    cache.local_failures().log_local_account_failure(kLabel, outcome.error());
    // The waits run 15, 30, 60, 120, 240 and then 300 s for every later attempt, since 480 is cut
    // to the limit.
    delay = std::min<Duration>(delay * 2, 300s);
    operation.unlock();
  }
}

}  // namespace corvane::auth
