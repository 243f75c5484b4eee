// Online establishment, refresh, offline fallback, grant validation, the end of local
// authorisation and account persistence.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "auth/auth_manager.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::auth {

namespace {

// Absence is kept distinct from an empty value, because refresh_session chooses its route by
// whether a token is present, not by its length.
std::optional<SecretBytes> to_secret(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return SecretBytes(*s);
}

// The email goes out under "username". refresh_session passes false for `stay_signed_in` when it
// signs in again with the password held in memory.
Json session_login_body(std::string_view email, std::string_view password, bool stay_signed_in) {
  Json body = Json::object();
  body["username"] = email;
  body["password"] = password;
  body["stay_signed_in"] = stay_signed_in;
  return body;
}

}  // namespace

// --- establishment --------------------------------------------------------------------------

Task<SnapshotResult> AuthManager::establish_online_session(Application& app, ApiLoginResponse response,
                                                           std::optional<ReconnectKey> reconnect_key) {
  // Started before any check, so queued cloud sign-outs go out even when this sign-in is then
  // refused; it is detached and delays nothing here.
  start_revocation_drain(app);
  // The user, the location and the unlock mode are all read from the grant's claims, so a response
  // without a grant cannot become a session.
  if (!response.offline_grant) co_return std::unexpected(std::string("offline_grant_missing"));
  auto verified = verify_offline_grant(keys_, *response.offline_grant, false);
  if (!verified) co_return std::unexpected(verified.error());
  const OfflineGrantClaims claims = std::move(*verified);
  AuthUser user = AuthUser::from_claims(claims);

  // A caller without a key of its own, as on a renewal, carries on the session's present one. It
  // has to be copied here because clear_session() below drops it.
  std::optional<ReconnectKey> kept;
  if (!reconnect_key) {
    auto guard = co_await state_lock_.lock();
    if (state_.user && state_.reconnect_key) kept = state_.reconnect_key;
  }
  // Only the password unlock mode keeps a key, and the caller's key is then the one used. In any
  // other mode both the caller's and the session's are dropped.
  if (claims.unlock_mode == UnlockMode::password) {
    if (reconnect_key) kept = std::move(reconnect_key);
  } else {
    kept.reset();
  }
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  reconnect_key.reset();

  bool had_user = false;
  std::string previous_user_id, previous_location_id;
  bool previous_authenticated = false;
  AuthMode previous_mode = AuthMode::offline;
  {
    // The old session is copied out under the lock, so the checks below and the choice of service
    // start at the end can run without it.
    auto guard = co_await state_lock_.lock();
    if (state_.user) {
      had_user = true;
      previous_user_id = state_.user->user_id;
      previous_location_id = state_.user->location.id;
      previous_authenticated = state_.authenticated;
      previous_mode = state_.mode;
    }
  }
  // A session may only be renewed for the same user at the same location. With user A signed in at
  // L1, a grant for A at L2 is refused just as one for user B is, and the state is still
  // untouched.
  if (had_user && (previous_user_id != claims.user_id || previous_location_id != claims.location.id))
    co_return std::unexpected(std::string("session_scope_changed"));
  // An authenticated session is never replaced by an unverified one. A user who was not yet
  // authenticated may come through here again, verified or not.
  if (had_user && previous_authenticated && !claims.email_verified)
    co_return std::unexpected(std::string("session_scope_changed"));
  // The flag in the plain response must agree with the one in the verified grant; a mismatch
  // rejects the whole answer.
  if (response.email_verified != claims.email_verified)
    co_return std::unexpected(std::string("authentication_response_invalid"));

  bool activated = false;
  // Steps that can fail come before the state changes, so an error here leaves the old session as
  // it was. The encrypted secrets and the account list are only tested for success;
  // persist_account does the actual saving later. An unverified account gets no scope and no
  // saving.
  if (claims.email_verified) {
    auto secrets = encrypt_reconnect_session(*response.offline_grant, to_secret(response.session_token), claims, kept);
    if (!secrets) co_return std::unexpected(secrets.error());
    auto list = cache_.read_account_cache();
    if (!list) co_return std::unexpected(list.error());
    auto owner = current_scope_owner(app);
    if (!owner) co_return std::unexpected(owner.error());
    // A scope already open is left open. `activated` remembers which case it was, since the
    // services are started for a new scope and only woken for an existing one.
    if (!*owner) {
      auto opened = activate_account_scope(app, user);
      if (!opened) co_return std::unexpected(opened.error());
      activated = true;
    }
  }

  {
    auto guard = co_await state_lock_.lock();
    // Read before clear_session() drops the user. Only a new session raises `generation`, while
    // each establishment raises `credential_revision`: from 4 and 7, a first sign-in gives 5 and
    // 8, and a renewal after it gives 5 and 9.
    const bool first = !state_.user;
    state_.clear_session();
    state_.user = user;
    state_.offline_grant = SecretBytes(*response.offline_grant);
    state_.access_token = SecretBytes(response.access_token);
    state_.refresh_token = to_secret(response.refresh_token);
    state_.session_token = to_secret(response.session_token);
    state_.reconnect_key = std::move(kept);
    // The response's own deadline wins; the grant's claim fills in when the response names none.
    state_.offline_valid_until = response.offline_valid_until.value_or(claims.offline_valid_until);
    state_.mode = AuthMode::online;
    state_.reconnect_requires_password = false;
    // With an unverified email the session is online but not authenticated: refresh_session then
    // only answers a snapshot, and persist_account returns at once.
    state_.authenticated = claims.email_verified;
    // This flag also marks secrets still to be saved: persist_account goes on only while it is
    // set, and run_persistence clears it once these same secrets are stored.
    state_.grant_verified_online = claims.email_verified;
    state_.grant_validation_pending = false;
    if (first) state_.generation += 1;
    state_.credential_revision += 1;
    record_transition(state_, "online_authenticated");
    state_.backoff = ReconnectBackoff{};
    failures().clear_local_failure("reconnect");
    log_clock_skew(failures(), *clock_, claims.issued_at);
  }

  // Called without the state lock, which persist_account takes itself, and before the snapshot is
  // built, so that the snapshot already says whether the account is saved.
  co_await persist_account(app);

  SnapshotResult snapshot;
  {
    // Built under the lock but emitted after it is released, because the state lock is not held
    // across an event.
    auto guard = co_await state_lock_.lock();
    snapshot = build_snapshot(state_);
    if (snapshot) log_state_change(app, *snapshot);
  }
  if (!snapshot) co_return snapshot;
  emit_auth_snapshot(app, *snapshot);

  if (claims.email_verified) {
    if (activated) {
      co_await app::start_authenticated_services(app);
    } else {
      // Both flags are true only when a user was already present in offline mode. A renewal while
      // online wakes the service with false for both.
      const bool was_offline = had_user && previous_mode == AuthMode::offline;
      co_await app.state<app::ExperienceSyncService>().wake(app, was_offline, was_offline);
    }
  }
  co_return snapshot;
}

// --- refresh --------------------------------------------------------------------------------

void AuthManager::apply_failed_establishment_backoff(AuthState& state, Application&) {
  (void)next_backoff(state.backoff, std::nullopt, clock_->steady_now());
}

// Brings the session back online with one credential: the session token, else the refresh token,
// else the password in memory. A refused credential is not followed by the next one in the same
// call; the failure goes to offline_fallback.
Task<SnapshotResult> AuthManager::refresh_session(Application& app) {
  bool validate = false;
  {
    auto guard = co_await state_lock_.lock();
    // offline_fallback sets the pending flag, so the first refresh after a failure checks the
    // grant before it tries to sign in.
    validate = state_.user.has_value() && state_.grant_validation_pending;
  }
  if (validate) {
    auto validated = co_await validate_offline_grant(app);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
  }

  std::optional<SecretBytes> session_token, refresh_token, password;
  std::optional<ReconnectKey> key;
  std::string email;
  {
    auto guard = co_await state_lock_.lock();
    // The state is read afresh because the validation above may have ended the session. With no
    // user, no authentication or a password still owed, the present snapshot is answered and
    // nothing is sent.
    if (!state_.user || !state_.authenticated || state_.reconnect_requires_password) {
      co_return snapshot_with_log(app, state_);
    }
    // Copies are taken so that the request below runs without the state lock.
    session_token = state_.session_token;
    refresh_token = state_.refresh_token;
    password = state_.reconnect_password;
    key = state_.reconnect_key;
    email = state_.user->email;
  }

  // The starting error is only a placeholder: each branch below either overwrites it or returns.
  std::expected<ApiLoginResponse, AccountRequestError> answer = std::unexpected(AccountRequestError{});
  if (session_token) {
    Json body = Json::object();
    body["session_token"] = session_token->view();
    answer = co_await send_login_request("/session/refresh", std::move(body));
  } else if (refresh_token) {
    Json body = Json::object();
    body["refresh_token"] = refresh_token->view();
    answer = co_await send_login_request("/token/refresh", std::move(body));
  } else if (password) {
    // The key is derived on the blocking pool and before the request, so a failed derivation ends
    // the call without a login being sent. The new key takes the place of the one copied from the
    // state.
    auto derived = co_await derive_new_reconnect_key(app.runtime().blocking_pool(), std::string(password->view()));
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    key = std::move(*derived);
    Json body = session_login_body(email, password->view(), false);
    answer = co_await send_login_request("/login", std::move(body));
  } else {
    // There is nothing left to sign in with, so no request is sent and the transition asks for the
    // password.
    auto moved = co_await apply_transition(app, "cloud_login_required", true);
    co_return moved;
  }
  // These copies wipe their memory when released, so they are let go now instead of living through
  // the establishment.
  session_token.reset();
  refresh_token.reset();
  password.reset();

  if (!answer) {
    auto fallen = co_await offline_fallback(app, "reconnect", answer.error());
    co_return fallen;
  }
  auto established = co_await establish_online_session(app, std::move(*answer), std::move(key));
  if (established) co_return established;
  // Any establishment error ends here, local ones such as a failed encryption or account-list read
  // included, not only a bad answer. The backoff steps on without a retry time, since the service
  // gave none.
  failures().log_local_account_failure("reconnect_response", established.error());
  {
    auto guard = co_await state_lock_.lock();
    apply_failed_establishment_backoff(state_, app);
  }
  auto moved = co_await apply_transition(app, "reconnect_response_invalid", false);
  co_return moved;
}

// --- offline fallback -----------------------------------------------------------------------

Task<SnapshotResult> AuthManager::offline_fallback(Application& app, std::string operation,
                                                   const AccountRequestError& failure) {
  report_request_failure(operation, failure);
  {
    auto guard = co_await state_lock_.lock();
    // The move is logged only when the session really was online; further failures while offline
    // leave just the request report above.
    if (state_.user && state_.mode == AuthMode::online) {
      Json fields = Json::object();
      fields["operation"] = operation;
      fields["generation"] = state_.generation;
      fields["credential_revision"] = state_.credential_revision;
      fields["previous_mode"] = "online";
      fields["new_mode"] = "offline";
      fields["account_retained"] = true;
      diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.offline_fallback",
                             "Cloud authentication failed; continuing with local authorization", fields);
    }
  }
  // Only a 401 asks for the password again, and not when it comes from the health check. A 401 on
  // "reconnect" does so; a 503 or a transport failure does not.
  const bool requires_password = failure.is_rejected(401) && operation != "health_check";
  {
    auto guard = co_await state_lock_.lock();
    std::optional<std::uint64_t> retry_after;
    // A transport failure carries no answer, so only the other kinds can supply a retry time to
    // the backoff.
    if (failure.kind != AccountRequestError::Kind::Transport) retry_after = failure.retry_after;
    (void)next_backoff(state_.backoff, retry_after, clock_->steady_now());
    // Makes the next refresh_session validate the grant before it sends a credential.
    if (state_.user) state_.grant_validation_pending = true;
  }
  auto moved = co_await apply_transition(app, operation, requires_password);
  if (!moved) co_return moved;
  // Refused credentials may mean that offline use was revoked too, so the grant is checked at
  // once. That can end the session, which is why the answer below is built from the state as it
  // then stands, not from `moved`.
  if (requires_password) {
    auto validated = co_await validate_offline_grant(app);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
  }
  auto guard = co_await state_lock_.lock();
  co_return snapshot_with_log(app, state_);
}

// --- grant validation -----------------------------------------------------------------------

Task<std::expected<void, std::string>> AuthManager::validate_offline_grant(Application& app) {
  // Success here means only that the caller may go on, not that the grant was confirmed: refusals,
  // transport failures and bad grants also return it after stepping the backoff. The one error
  // passed on is that of ending the authorization. Callers must read the state again afterwards.
  std::string grant;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.user || !state_.authenticated) co_return std::expected<void, std::string>{};
    grant = std::string(state_.offline_grant.view());
  }
  Json body = Json::object();
  body["offline_grant"] = grant;
  scrub(grant);
  auto answer = co_await send_grant_request(std::move(body));
  if (!answer) {
    report_request_failure("grant_validation", answer.error());
    // Only a 401 with exactly this code ends local use. Any other failure keeps the session and
    // leaves the pending flag as it was, so a check still owed is tried again.
    if (answer.error().is_rejected(401) && answer.error().code == "offline_authorization_revoked") {
      auto ended = co_await end_local_authorization(app, "offline_authorization_revoked");
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      co_return std::expected<void, std::string>{};
    }
    auto guard = co_await state_lock_.lock();
    std::optional<std::uint64_t> retry_after;
    if (answer.error().kind != AccountRequestError::Kind::Transport) retry_after = answer.error().retry_after;
    (void)next_backoff(state_.backoff, retry_after, clock_->steady_now());
    co_return std::expected<void, std::string>{};
  }
  auto verified = verify_offline_grant(keys_, answer->offline_grant, true);
  // A replacement grant that does not verify is dropped, and the session goes on with the one it
  // has.
  if (!verified) {
    failures().log_local_account_failure("grant_validation", verified.error());
    auto guard = co_await state_lock_.lock();
    (void)next_backoff(state_.backoff, std::nullopt, clock_->steady_now());
    co_return std::expected<void, std::string>{};
  }
  auto guard = co_await state_lock_.lock();
  // The lock was free during the request, so the session may have changed. A grant for another
  // user or location must not land in it.
  if (state_.user && (state_.user->user_id != verified->user_id || state_.user->location.id != verified->location.id)) {
    failures().log_local_account_failure("grant_validation", "session_scope_changed");
    (void)next_backoff(state_.backoff, std::nullopt, clock_->steady_now());
    co_return std::expected<void, std::string>{};
  }
  // Only the user, the grant and its deadline are replaced; the tokens stay. Setting
  // `grant_verified_online` makes the new grant due for saving, which this routine does not do
  // itself.
  if (state_.user) {
    state_.user = AuthUser::from_claims(*verified);
    state_.offline_grant = SecretBytes(answer->offline_grant);
    state_.offline_valid_until = verified->offline_valid_until;
    state_.grant_verified_online = true;
    state_.grant_validation_pending = false;
  }
  record_transition(state_, "offline_authorization_validated");
  failures().clear_local_failure("grant_validation");
  log_clock_skew(failures(), *clock_, verified->issued_at);
  co_return std::expected<void, std::string>{};
}

// --- the end of local authorisation ---------------------------------------------------------

Task<SnapshotResult> AuthManager::end_local_authorization(Application& app, std::string reason) {
  // Copied first because clear_session() drops the user, while the log line and the block on disk
  // need the id.
  std::optional<std::string> user_id;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.user) user_id = state_.user->user_id;
  }
  if (diagnostics::enabled(diagnostics::Level::warn, kAuthLogTarget)) {
    Json fields = Json::object();
    fields["reason"] = reason;
    fields["user_id"] = optional_json(user_id);
    fields["account_retained"] = true;
    diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.authorization_ending",
                           "Ending local authorization; saved account retained", fields);
  }
  if (user_id) {
    // Queued savings are cancelled before the block is written, so none of them starts afterwards
    // and stores the account as usable again.
    co_await drop_persistence(*user_id);
    // The closure owns copies of what it uses because it runs on the disk pool; `reason` is needed
    // again below.
    auto block = [cache = cache_, id = *user_id, reason] { return cache.store_authorization_block(id, reason); };
    auto blocked = co_await on_disk(std::move(block));
    // A block that could not be written does not hold up the end of the session: it is logged,
    // handed to the scheduled attempt, and the steps below still run.
    if (!blocked) {
      failures().log_local_account_failure("persist_authorization_block", blocked.error());
      schedule_authorization_block_persistence(app);
    }
  }
  // Safe on the maintenance loop's own task and the sync worker's: neither awaits itself.
  co_await app::shutdown_authenticated_scope(app);
  SnapshotResult snapshot;
  {
    auto guard = co_await state_lock_.lock();
    state_.clear_session();
    // clear_session() keeps the counters, so the generation is raised here. An
    // OnlineRequestContext taken earlier then carries a number that no longer matches.
    state_.generation += 1;
    record_transition(state_, reason);
    snapshot = build_snapshot(state_);
    if (snapshot) log_state_change(app, *snapshot);
  }
  if (snapshot) emit_auth_snapshot(app, *snapshot);
  co_return snapshot;
}

// --- persistence ----------------------------------------------------------------------------

Task<void> AuthManager::persist_account(Application& app) {
  PersistRequest request;
  bool queued_behind = false;
  {
    auto guard = co_await state_lock_.lock();
    // Unverified sessions are not saved, nor are secrets already stored, for which run_persistence
    // has cleared the flag.
    if (!state_.user || !state_.authenticated || !state_.grant_verified_online) co_return;
    // The same secrets already on their way: the poll must not queue them again behind a
    // store that does not answer.
    auto latest = persist_latest_.find(state_.user->user_id);
    if (latest != persist_latest_.end() && latest->second.grant && *latest->second.grant == state_.offline_grant &&
        latest->second.session_token == state_.session_token)
      co_return;
    // The newest serial is the only valid one for its user. If saving 5 waits while 6 is asked
    // for, 5 finds 6 in the map when its turn comes and writes nothing.
    request.serial = ++persist_serial_;
    request.user_id = state_.user->user_id;
    request.grant = state_.offline_grant;
    request.session_token = state_.session_token;
    request.key = state_.reconnect_key;
    request.epoch = cache_.account_epoch(request.user_id);
    persist_latest_[request.user_id] =
        PersistMark{request.serial, request.grant, request.session_token, request.key, request.epoch};
    // Counted under the state lock and before the task starts, so persistence_settled cannot see
    // zero between the two. The count covers all accounts, so another user's saving also makes
    // this one queue.
    queued_behind = persist_outstanding_.fetch_add(1) > 0;
  }
  // These are copied now because the request is moved into the task.
  const CancellationSignal landed = request.landed;
  const std::uint64_t serial = request.serial;
  const std::string user_id = request.user_id;
  // The task gets a weak pointer, so a slow saving does not keep the application alive.
  app.runtime().spawn(run_persistence(app.weak_from_this(), std::move(request)));

  // An answer given after this means the account is on disk, or the state says it is not yet:
  // a quit or a power cut right after it then keeps the account, or the page said otherwise.
  // Behind a saving still running this one cannot land sooner: not waited for.
  if (!queued_behind) {
    using boost::asio::experimental::awaitable_operators::operator||;
    boost::asio::steady_timer answer_wait(co_await boost::asio::this_coro::executor, persist_answer_wait_);
    auto waited = co_await (landed.cancelled_unless_cancelled() ||
                            answer_wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Index 0 is the signal, which also comes when the saving failed. run_persistence has updated
    // and announced the state by then, so nothing is left to do.
    if (waited.index() == 0) co_return;
  }
  auto guard = co_await state_lock_.lock();
  // Checked again under the lock: between the timer and here the saving may have ended, the user
  // may have changed, or the notice may already be shown.
  if (landed.is_cancelled() || !state_.user || state_.user->user_id != user_id || state_.account_save_unanswered)
    co_return;
  auto latest = persist_latest_.find(user_id);
  // A later saving, or a drop, has taken over, and this one no longer speaks for the account.
  if (latest == persist_latest_.end() || latest->second.serial != serial) co_return;
  state_.account_save_unanswered = true;
  // Nothing is emitted here; establish_online_session builds and announces its snapshot right
  // after this returns.
  state_.revision += 1;
}

namespace {

// `waited_ms` reports the bound that ran out, not a measured time.
void warn_persistence_unfinished(const std::string& user_id, std::chrono::milliseconds bound) {
  diagnostics::log_lazy(diagnostics::Level::warn, kAuthLogTarget, "account.persistence_unfinished",
                        "Saved account not stored yet; the credential store has not answered", [&] {
                          Json fields = Json::object();
                          fields["operation"] = "account_persistence";
                          fields["user_id"] = user_id;
                          fields["waited_ms"] = bound.count();
                          fields["account_retained"] = true;
                          return fields;
                        });
}

}  // namespace

Task<void> AuthManager::set_save_notice(std::weak_ptr<Application> weak_app, std::uint64_t serial, bool shown) {
  // The error value stands for "nothing to announce".
  SnapshotResult snapshot = std::unexpected(std::string());
  {
    auto guard = co_await state_lock_.lock();
    // A notice already in the wanted state is not announced twice. The serial matters only for
    // showing; taking the notice away does not check it.
    if (!state_.user || state_.account_save_unanswered == shown) co_return;
    if (shown) {
      // Only while this saving is still the session's latest.
      auto latest = persist_latest_.find(state_.user->user_id);
      if (latest == persist_latest_.end() || latest->second.serial != serial) co_return;
    }
    state_.account_save_unanswered = shown;
    state_.revision += 1;
    snapshot = build_snapshot(state_);
  }
  if (!snapshot) co_return;
  if (auto app = weak_app.lock()) emit_auth_snapshot(*app, *snapshot);
}

Task<void> AuthManager::run_persistence(std::weak_ptr<Application> weak_app, PersistRequest request) {
  // Keeps the manager alive while this detached task is suspended.
  auto self = shared_from_this();
  auto executor = co_await boost::asio::this_coro::executor;
  // Warns once when this persistence has not ended within its bound from when it was asked;
  // the store's own call timeout then ends it. Sooner, the page is told it is not saved yet.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Both timers start before the task joins the queue, so time spent behind another account's
  // saving counts too. Each handler holds its own timer, which keeps the timer alive until it
  // fires or is cancelled.
  auto watch = std::make_shared<boost::asio::steady_timer>(executor, persist_bound_);
  watch->async_wait([watch, finished, user_id = request.user_id, bound = persist_bound_](boost::system::error_code ec) {
    if (!ec && !finished->load()) warn_persistence_unfinished(user_id, bound);
  });
  auto notice = std::make_shared<boost::asio::steady_timer>(executor, persist_notice_bound_);
  notice->async_wait([notice, finished, self, weak_app, serial = request.serial](boost::system::error_code ec) {
    if (ec || finished->load()) return;
    // A timer handler cannot await, so the notice runs as a task of its own.
    spawn_detached(notice->get_executor(), self->set_save_notice(weak_app, serial, true));
  });

  std::optional<std::expected<OfflineGrantClaims, std::string>> stored;
  {
    auto queue = co_await persist_lock_.lock();
    bool current = false;
    {
      // Tested only once its turn has come, because a newer request or a removal may have arrived
      // during the wait. The state lock is released again before the slow write.
      auto guard = co_await state_lock_.lock();
      auto latest = persist_latest_.find(request.user_id);
      current = latest != persist_latest_.end() && latest->second.serial == request.serial;
    }
    // A later persistence of the same account carries newer secrets; a removal wants none.
    if (current) {
      // The grant and the token are copied because they are compared with the session's after the
      // write; the key is not needed again and is moved.
      auto persist = [this, grant = request.grant, session_token = request.session_token,
                      key = std::move(request.key), epoch = request.epoch]() mutable {
        auto written = persist_account_records(cache_, keys_, grant.view(), std::move(session_token), key,
                                               storage::real_file_ops(), epoch);
        // Wiped as soon as the write returns, without waiting for the closure to be destroyed.
        grant.clear();
        key.reset();
        return written;
      };
      stored = co_await off_runtime(std::move(persist));
      // A refused bus call never reached the records' own logging; a repeated text is not logged twice.
      if (!*stored && (*stored).error() != kPersistenceSuperseded)
        failures().log_local_account_failure("account_persistence", stored->error());
    }
  }
  // Set before the state lock is awaited, so a timer firing from here on stays silent. A notice
  // task already started finds the entry erased below, or its line is cleared there.
  finished->store(true);
  notice->cancel();

  SnapshotResult snapshot = std::unexpected(std::string());
  {
    auto guard = co_await state_lock_.lock();
    auto latest = persist_latest_.find(request.user_id);
    const bool latest_of_account = latest != persist_latest_.end() && latest->second.serial == request.serial;
    // An entry with another serial belongs to a newer request or a drop and must stay.
    if (latest_of_account) persist_latest_.erase(latest);
    // Announced only to the session whose account this is: one signed out, revoked or removed
    // meanwhile hears nothing of it.
    const bool session_of_account = state_.user && state_.user->user_id == request.user_id;
    if (session_of_account && latest_of_account) state_.account_save_unanswered = false;
    if (stored && *stored && session_of_account) {
      // Still the session whose secrets were stored: nothing newer waits to be saved.
      if (state_.offline_grant == request.grant && state_.session_token == request.session_token)
        state_.grant_verified_online = false;
      record_transition(state_, "account_persisted");
      snapshot = build_snapshot(state_);
    } else if (session_of_account && latest_of_account) {
      // Failed or given up: the "not saved yet" line goes with it.
      state_.revision += 1;
      snapshot = build_snapshot(state_);
    }
  }
  // Announced before the sign-in waiting for it is let go, so the page hears of the saved account
  // before the sign-in's own answer and never after a state the sign-in answered later.
  if (snapshot)
    if (auto app = weak_app.lock()) emit_auth_snapshot(*app, *snapshot);
  request.landed.cancel();
  // Settled only once announced: whoever waits for the savings hears the page's last word too.
  --persist_outstanding_;
}

// Loops because a saving releases persist_lock_ before it updates the state and lowers the count.
// Each round queues behind the running one, lets go at once, and posts itself so that the saving's
// last steps can run.
Task<void> AuthManager::persistence_settled() {
  for (;;) {
    {
      auto guard = co_await state_lock_.lock();
      if (persist_outstanding_ == 0) co_return;
    }
    auto queue = co_await persist_lock_.lock();
    queue.unlock();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

Task<void> AuthManager::settle_saves_for_exit(std::chrono::milliseconds bound) {
  if (!saves_outstanding()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  // The settling runs on a task of its own, so that the bound below ends the wait however the
  // settling waits.
  CancellationSignal settled;
  // The lambda captures nothing and takes its values as parameters: a coroutine keeps its
  // parameters in its own frame, whereas captures would vanish with the temporary closure.
  spawn_detached(executor, [](std::shared_ptr<AuthManager> self, CancellationSignal settled) -> Task<void> {
    co_await self->persistence_settled();
    settled.cancel();
  }(shared_from_this(), settled));
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer limit(executor, bound);
  auto waited = co_await (settled.cancelled_unless_cancelled() ||
                          limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Index 0 means everything settled within the bound; otherwise the detached task goes on waiting
  // while the files are written below.
  if (waited.index() == 0) co_return;

  // The store sits on the savings: each one's latest secrets land in a private file now, without
  // the store. One whose account is kept in the store keeps its earlier save.
  std::vector<std::pair<std::string, PersistMark>> unlanded;
  {
    auto guard = co_await state_lock_.lock();
    for (const auto& [user_id, mark] : persist_latest_)
      if (mark.grant) unlanded.emplace_back(user_id, mark);
  }
  for (auto& [user_id, mark] : unlanded) {
    auto land = [this, grant = std::move(*mark.grant), session_token = std::move(mark.session_token),
                 key = std::move(mark.key), epoch = mark.epoch]() mutable {
      auto written = persist_account_records(cache_, keys_, grant.view(), std::move(session_token), key,
                                             storage::real_file_ops(), epoch, true);
      grant.clear();
      key.reset();
      return written;
    };
    // Uses the disk pool because a bus pool thread may still be stuck in the call that has not
    // answered.
    auto landed = co_await on_disk(std::move(land));
    // Skips only the log line; the account has been handled by then and the loop goes on to the
    // next.
    if (!diagnostics::enabled(diagnostics::Level::warn, kAuthLogTarget)) continue;
    Json fields = Json::object();
    fields["operation"] = "account_persistence";
    fields["user_id"] = user_id;
    fields["waited_ms"] = bound.count();
    fields["landed_in_file"] = landed.has_value();
    if (!landed) fields["error"] = landed.error();
    fields["account_retained"] = true;
    diagnostics::log_event(diagnostics::Level::warn, kAuthLogTarget, "account.persistence_unfinished_at_exit",
                           landed ? "Leaving with the credential store silent; the account is saved in its private file"
                                  : "Leaving with the credential store silent; the account keeps its earlier save",
                           fields);
  }
}

// Replaces the user's entry with a new serial and no secrets. Queued savings then find they are
// not the latest, the exit has nothing to write, and a later sign-in is not mistaken for a repeat,
// because an entry without a grant matches nothing.
Task<void> AuthManager::drop_persistence(std::string user_id) {
  auto guard = co_await state_lock_.lock();
  persist_latest_[user_id] = PersistMark{++persist_serial_, std::nullopt, std::nullopt};
  if (state_.user && state_.user->user_id == user_id) state_.account_save_unanswered = false;
}

}  // namespace corvane::auth
