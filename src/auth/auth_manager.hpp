#pragma once
// The console's sign-in: the state behind its lock, the snapshot the front end sees, the
// account-service requests, online establishment, refresh, offline fallback, grant
// validation, the maintenance pass, sign-out and the guards of authenticated requests.
//
// Locks, in this order: account_operation_lock (held for a whole account operation), then
// offline_unlock_lock (offline password checks), then the state lock (short sections only, never across a request or an event), then the storage
// scope lock. A routine that runs inside an account operation receives the held lock as a
// `HeldOperation` and never takes it again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/account_cache.hpp"
#include "auth/account_requests.hpp"
#include "auth/http_client.hpp"
#include "auth/offline_grant.hpp"
#include "auth/pending_revocations.hpp"
#include "auth/reconnect_session.hpp"
#include "auth/stored_account.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/secure_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::auth {

using app::Application;
using storage::SecretBytes;

enum class AuthMode : std::uint8_t { online, offline };
std::string_view to_string(AuthMode mode) noexcept;

struct AuthUser {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  bool email_verified = false;
  AccountRole user_type = AccountRole::user;
  AuthLocation location;

  static AuthUser from_claims(const OfflineGrantClaims& claims);
  Json to_json() const;
};

// Only touched under the state lock. Secret members zero their memory when released.
struct AuthState {
  std::optional<AuthUser> user;
  SecretBytes offline_grant;
  std::optional<SecretBytes> access_token;
  std::optional<SecretBytes> refresh_token;
  std::optional<SecretBytes> session_token;
  std::optional<ReconnectKey> reconnect_key;
  std::optional<SecretBytes> reconnect_password;
  std::uint64_t offline_valid_until = 0;
  AuthMode mode = AuthMode::offline;
  bool reconnect_requires_password = false;
  bool authenticated = false;
  bool grant_verified_online = false;
  bool grant_validation_pending = false;
  // A saving of this session has not landed within the notice bound: the page says so.
  bool account_save_unanswered = false;
  std::optional<std::string> transition_reason;
  ReconnectBackoff backoff;
  std::uint64_t generation = 0;
  std::uint64_t credential_revision = 0;
  std::uint64_t revision = 0;
  // Consecutive wrong offline passwords per user id; memory only, kept across sessions.
  std::unordered_map<std::string, std::uint32_t> offline_password_failures;

  // Drops the user and the whole session record (secrets wiped); counters stay.
  void clear_session();
};

// The snapshot: one JSON object with the fixed keys in their fixed order.
using AuthSnapshot = Json;
using SnapshotResult = std::expected<AuthSnapshot, std::string>;

struct OnlineRequestContext {
  std::string user_id;
  std::string location_id;
  SecretBytes access_token;
  std::uint64_t generation = 0;
  std::uint64_t credential_revision = 0;
  std::uint64_t scope_generation = 0;
};

// A persistence makes at most a few credential-store calls, each ending by the store's own
// timeout; one still running past this is warned about.
inline constexpr std::chrono::milliseconds kPersistenceBound{60000};
// Past this, a saving not landed yet is shown on the page until it lands or falls back.
inline constexpr std::chrono::milliseconds kPersistenceNoticeBound{1500};
// The orderly exit waits this long for the saves under way; one still at the credential store
// then lands in a private file without it (an account kept in the store keeps its earlier save).
inline constexpr std::chrono::milliseconds kExitSaveBound{500};
// A sign-in answers once its saving has landed, or after this with the "not saved yet" line.
inline constexpr std::chrono::milliseconds kPersistenceAnswerWait{300};

// The caller holds account_operation_lock: routines given one do not take it again.
using HeldOperation = const AsyncMutex::Guard*;

class AuthManager : public std::enable_shared_from_this<AuthManager> {
 public:
  // `AuthManager::new`: the auth folder of the data directory, the key table of the settings
  // and the account-service client. Errors stop start-up.
  static std::expected<std::shared_ptr<AuthManager>, std::string> create(Application& app);

  // The manager registered by set-up.
  static AuthManager& of(Application& app);

  const std::filesystem::path& auth_dir() const noexcept { return auth_dir_; }
  HttpClient& client() noexcept { return *client_; }
  const OfflineGrantKeys& keys() const noexcept { return keys_; }
  AccountCache& accounts() noexcept { return cache_; }
  LocalFailures& failures() noexcept { return cache_.local_failures(); }
  PendingRevocations& revocations() noexcept { return revocations_; }
  const AsyncMutex& account_operation_lock() const noexcept { return operation_lock_; }
  const AsyncMutex& state_lock() const noexcept { return state_lock_; }
  // Held while a password is checked offline and through the delay after a wrong one.
  const AsyncMutex& offline_unlock_lock() const noexcept { return offline_unlock_lock_; }

  // --- snapshot and publication ---------------------------------------------------------
  SnapshotResult build_snapshot(const AuthState& state) const;
  SnapshotResult snapshot_with_log(Application& app, const AuthState& state) const;
  void log_state_change(Application& app, const AuthSnapshot& snapshot) const;
  void emit_auth_snapshot(Application& app, const AuthSnapshot& snapshot) const;
  static void record_transition(AuthState& state, std::string_view reason);
  Task<SnapshotResult> apply_transition(Application& app, std::string reason, bool requires_password);
  // Reads the state under the state lock (tests and diagnostics).
  Task<AuthState> state_copy();
  // Changes the state under the state lock (tests).
  template <class F>
  Task<void> with_state(F f) {
    auto guard = co_await state_lock_.lock();
    f(state_);
  }

  // --- requests -------------------------------------------------------------------------
  Task<std::expected<HttpResponse, AccountRequestError>> post_json(std::string path, std::optional<std::string> token,
                                                                   Json body);
  Task<std::expected<ApiLoginResponse, AccountRequestError>> send_login_request(std::string path, Json body);
  Task<std::expected<ApiOfflineGrantResponse, AccountRequestError>> send_grant_request(Json body);
  Task<std::expected<void, AccountRequestError>> post_authorized(std::string path, std::optional<std::string> token,
                                                                 Json body);
  // The raw answer of any status, or the client's error. `skip_success_body`: a 2xx body is
  // dropped unread.
  Task<std::expected<HttpResponse, HttpError>> send_authorized(std::string method, std::string path,
                                                               HeaderList headers, std::string token,
                                                               std::chrono::milliseconds timeout,
                                                               std::optional<Json> body,
                                                               bool skip_success_body = false);
  void report_request_failure(std::string_view operation, const AccountRequestError& failure);

  // --- sessions -------------------------------------------------------------------------
  Task<SnapshotResult> establish_online_session(Application& app, ApiLoginResponse response,
                                                std::optional<ReconnectKey> reconnect_key);
  Task<SnapshotResult> refresh_session(Application& app);
  Task<SnapshotResult> offline_fallback(Application& app, std::string operation, const AccountRequestError& failure);
  Task<std::expected<void, std::string>> validate_offline_grant(Application& app);
  Task<SnapshotResult> end_local_authorization(Application& app, std::string reason);
  // Hands the signed-in account's saving to the persistence queue and waits for it up to the
  // notice bound: the credential store may take a whole call timeout or never answer, and then
  // the state says it is not saved yet. Runs one at a time in the order asked; one completed
  // after the wait announces the new state itself.
  Task<void> persist_account(Application& app);
  // For the orderly exit: whether a saving or a removal's deletion is under way (any thread),
  // and a wait for them to end, bounded by `bound` (a save still running then is logged).
  bool saves_outstanding() const noexcept { return persist_outstanding_.load() > 0; }
  Task<void> settle_saves_for_exit(std::chrono::milliseconds bound);
  void set_persistence_answer_wait(std::chrono::milliseconds wait) noexcept { persist_answer_wait_ = wait; }
  // Waits until every persistence asked for so far, and every credential deletion of a
  // removal, has ended (tests, diagnostics).
  Task<void> persistence_settled();
  // Past this from when it was asked, a persistence still running is warned about.
  void set_persistence_bound(std::chrono::milliseconds bound) noexcept { persist_bound_ = bound; }
  void set_persistence_notice_bound(std::chrono::milliseconds bound) noexcept { persist_notice_bound_ = bound; }
  // How long the orderly exit waits for the saves under way (kExitSaveBound).
  void set_exit_save_bound(std::chrono::milliseconds bound) noexcept { exit_save_bound_ = bound; }
  std::chrono::milliseconds exit_save_bound() const noexcept { return exit_save_bound_; }
  // The signed-in user's (or any saved) account forgotten: scope closed, entry and secrets
  // removed, the cloud session ended or queued. Runs under the caller's operation lock.
  Task<SnapshotResult> remove_saved_account(Application& app, std::string user_id);
  // Reopens a saved account offline from its stored secrets and grant, opens its scope, then
  // tries to bring it online. Runs under the caller's operation lock.
  Task<SnapshotResult> select_saved_account(Application& app, std::string user_id,
                                            std::optional<std::string> password);
  // An authenticated offline session whose grant has passed its `offline_valid_until` by the
  // local clock: local authorisation ends ("offline_authorization_expired"). None when the
  // session may go on. Runs under the caller's operation lock.
  Task<std::optional<SnapshotResult>> end_expired_offline_authorization(Application& app);
  // Sends the queued cloud sign-outs; detached.
  void start_revocation_drain(Application& app);
  void schedule_authorization_block_persistence(Application& app);

  // --- scope ----------------------------------------------------------------------------
  std::expected<void, std::string> activate_account_scope(Application& app, const AuthUser& user);
  // none: no active scope; else (user id, location id), or an error text.
  std::expected<std::optional<std::pair<std::string, std::string>>, std::string> current_scope_owner(
      Application& app);

  // --- maintenance ----------------------------------------------------------------------
  Task<SnapshotResult> run_maintenance_pass(Application& app);
  Task<void> start_maintenance(Application& app);
  Task<void> stop_maintenance(Application& app);
  Task<bool> wake_maintenance(Application& app);
  // Whether the account service answers its health check now; for the sign-in page, which has
  // no session whose mode would say so.
  Task<bool> cloud_reachable();

  // --- guards of authenticated requests -------------------------------------------------
  Task<std::expected<OnlineRequestContext, AccountCommandError>> online_request_context(Application& app);
  Task<bool> is_current_session(const OnlineRequestContext& context);
  Task<AccountCommandError> guard_stale_failure(AccountRequestError failure, Application& app,
                                                const OnlineRequestContext& context, HeldOperation held = nullptr);
  Task<std::expected<OnlineRequestContext, AccountCommandError>> handle_access_rejected(
      Application& app, const OnlineRequestContext& context, HeldOperation held = nullptr);
  struct CloudRequest {
    std::string method = "GET";
    std::string path;
    HeaderList headers;
    std::optional<Json> body;
    std::chrono::milliseconds timeout{60000};
    // The client's own bounds when unset.
    BodyLimits limits;
  };
  // One send of a cloud request with the bearer token and the request's body bounds.
  Task<std::expected<HttpResponse, HttpError>> send_cloud_request(const CloudRequest& request, std::string token);
  Task<std::expected<HttpResponse, AccountCommandError>> authenticated_request(Application& app,
                                                                               OnlineRequestContext context,
                                                                               CloudRequest request);

  // --- the sign-in commands -------------------------------------------------------------
  Task<SnapshotResult> initialize(Application& app);
  Task<SnapshotResult> login(Application& app, std::string email, std::string password, bool stay_signed_in);
  Task<SnapshotResult> go_online(Application& app, std::optional<std::string> password);
  Task<SnapshotResult> retry_verification(Application& app);
  Task<std::expected<void, std::string>> resend_verification();
  Task<std::expected<void, std::string>> request_password_recovery(std::string email);
  Task<SnapshotResult> logout(Application& app);
  // The saved-account commands: each takes the operation lock for its whole run.
  Task<SnapshotResult> select_account(Application& app, std::string user_id, std::optional<std::string> password);
  Task<SnapshotResult> switch_account(Application& app);
  Task<SnapshotResult> remove_account(Application& app, std::string user_id);

  struct Private;
  AuthManager(Private, std::filesystem::path auth_dir, std::shared_ptr<HttpClient> client, OfflineGrantKeys keys,
              Clock& clock);
  Clock& clock() const noexcept { return *clock_; }

 private:
  Task<std::optional<AsyncMutex::Guard>> hold_operation(HeldOperation held);
  // Runs `fn` on the bus pool (inline when the manager has none): the credential store is a
  // bus call and the secrets are files.
  template <class F>
  Task<std::invoke_result_t<F&>> off_runtime(F fn) const {
    if (!bus_) co_return fn();
    co_return co_await corvane::off_runtime(*bus_, std::move(fn));
  }
  // Runs `fn` on the disk pool (inline without one): the account list's reads and fsync'd writes.
  template <class F>
  Task<std::invoke_result_t<F&>> on_disk(F fn) const {
    if (!disk_) co_return fn();
    co_return co_await corvane::off_runtime(*disk_, std::move(fn));
  }
  void apply_failed_establishment_backoff(AuthState& state, Application& app);
  struct PersistRequest {
    std::uint64_t serial = 0;
    std::string user_id;
    SecretBytes grant;
    std::optional<SecretBytes> session_token;
    std::optional<ReconnectKey> key;
    // The account's epoch when asked: a block or removal since then ends this saving unwritten.
    std::uint64_t epoch = 0;
    // Cancelled once the saving has ended, written or not.
    CancellationSignal landed;
  };
  Task<void> run_persistence(std::weak_ptr<Application> app, PersistRequest request);
  // Queued persistences of `user_id` are dropped and the one running writes nothing (the
  // caller ends the account's epoch under the cache's update hold); nothing is waited for.
  Task<void> drop_persistence(std::string user_id);
  // A removed account's credential-store entry deleted in the background; a failure is logged.
  Task<void> erase_removed_credential(std::move_only_function<std::expected<void, std::string>()> erase);
  // The page's "not saved yet" line, shown or taken away, announced when it changes.
  Task<void> set_save_notice(std::weak_ptr<Application> app, std::uint64_t serial, bool shown);

  std::filesystem::path auth_dir_;
  std::shared_ptr<HttpClient> client_;
  OfflineGrantKeys keys_;
  Clock* clock_;
  BusPool* bus_ = nullptr;
  boost::asio::thread_pool* disk_ = nullptr;
  std::atomic<bool> orphans_swept_{false};
  AccountCache cache_;
  PendingRevocations revocations_;
  AsyncMutex operation_lock_;
  AsyncMutex offline_unlock_lock_;
  AsyncMutex state_lock_;
  AuthState state_;  // guarded by state_lock_
  // Held by one persistence at a time, in the order asked (the lock is fair).
  AsyncMutex persist_lock_;
  // The latest persistence asked for per user (a later one supersedes the queued ones before
  // it) and how many have not ended; guarded by state_lock_.
  struct PersistMark {
    std::uint64_t serial = 0;
    std::optional<SecretBytes> grant;
    std::optional<SecretBytes> session_token;
    // For the exit's own landing of a saving the store sits on.
    std::optional<ReconnectKey> key;
    std::uint64_t epoch = 0;
  };
  std::map<std::string, PersistMark, std::less<>> persist_latest_;
  std::uint64_t persist_serial_ = 0;
  // Also read without the lock by the exit.
  std::atomic<std::size_t> persist_outstanding_ = 0;
  std::chrono::milliseconds persist_bound_{kPersistenceBound};
  std::chrono::milliseconds persist_notice_bound_{kPersistenceNoticeBound};
  std::chrono::milliseconds exit_save_bound_{kExitSaveBound};
  std::chrono::milliseconds persist_answer_wait_{kPersistenceAnswerWait};
};

struct AuthManager::Private {};

std::expected<void, std::string> ensure_context_scope(const OnlineRequestContext& context,
                                                      const storage::StorageScope& scope);
bool context_scope_is_current(Application& app, const OnlineRequestContext& context);

// The set-up step: builds the manager, registers it and the maintenance slot that runs its
// pass. For SetupEnvironment::register_auth_manager.
std::expected<void, std::string> register_auth_manager(Application& app);

}  // namespace corvane::auth
