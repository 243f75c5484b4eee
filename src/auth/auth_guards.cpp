// The maintenance pass and the guards of requests made with the account's bearer token.
#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/exit_hooks.hpp"
#include "app/scope_services.hpp"
#include "auth/auth_manager.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/service_diagnostics.hpp"
#include "diagnostics/stale_scope.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::auth {

// --- maintenance ----------------------------------------------------------------------------

namespace {

HttpRequest health_request() {
  HttpRequest health;
  health.method = "GET";
  health.path = "/health/live";
  health.timeout = std::chrono::seconds(5);
  health.skip_success_body = true;
  return health;
}

}  // namespace

Task<SnapshotResult> AuthManager::run_maintenance_pass(Application& app) {
  auto operation = co_await operation_lock_.lock();
  co_await persist_account(app);
  // Offline work goes on only while the held grant is within its validity end.
  auto expired = co_await end_expired_offline_authorization(app);
  if (expired) co_return std::move(*expired);
  {
    auto guard = co_await state_lock_.lock();
    const bool waiting = state_.backoff.next_online_attempt && *state_.backoff.next_online_attempt > clock_->steady_now();
    if (!state_.user || !state_.authenticated || waiting) co_return snapshot_with_log(app, state_);
  }
  auto answer = co_await client_->send(health_request());
  if (!answer) {
    Json status = Json::object();
    status["reachable"] = false;
    status["healthy"] = false;
    diagnostics::record_service_reachability("api_health", status);
    auto failure = AccountRequestError::from_transport(std::move(answer.error()));
    auto fallen = co_await offline_fallback(app, "health_check", failure);
    if (!fallen) co_return fallen;
  } else {
    const unsigned s = answer->status;
    const bool healthy = s >= 200 && s <= 299;
    Json status = Json::object();
    status["reachable"] = true;
    status["healthy"] = healthy;
    status["http_status"] = s;
    diagnostics::record_service_reachability("api_health", status);
    if (!healthy) {
      auto failure = read_api_error(*answer, clock_->system_now());
      auto fallen = co_await offline_fallback(app, "health_check", failure);
      if (!fallen) co_return fallen;
    } else {
      failures().clear_local_failure("health_check");
      bool offline = false;
      {
        auto guard = co_await state_lock_.lock();
        offline = state_.user && state_.mode == AuthMode::offline;
      }
      if (offline) {
        auto refreshed = co_await refresh_session(app);
        co_return refreshed;
      }
    }
  }
  auto guard = co_await state_lock_.lock();
  co_return snapshot_with_log(app, state_);
}

Task<bool> AuthManager::cloud_reachable() {
  auto answer = co_await client_->send(health_request());
  Json status = Json::object();
  status["reachable"] = answer.has_value();
  status["healthy"] = answer && answer->status >= 200 && answer->status <= 299;
  if (answer) status["http_status"] = answer->status;
  diagnostics::record_service_reachability("api_health", status);
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

Task<void> AuthManager::start_maintenance(Application& app) {
  co_await app.state<app::MaintenanceService>().start_maintenance(app);
}

Task<void> AuthManager::stop_maintenance(Application& app) {
  co_await app.state<app::MaintenanceService>().stop_maintenance(app);
}

Task<bool> AuthManager::wake_maintenance(Application& app) {
  auto& maintenance = app.state<app::MaintenanceService>();
  const SteadyTime now = clock_->steady_now();
  {
    app::LifecycleWakeInstant& last = maintenance.last_wake();
    std::lock_guard lock(last.mutex);
    if (last.instant && (now <= *last.instant || now - *last.instant < std::chrono::seconds(2))) co_return false;
    last.instant = now;
  }
  const bool woke = co_await maintenance.offer_wake(app);
  co_return woke;
}

// --- request contexts -----------------------------------------------------------------------

Task<std::expected<OnlineRequestContext, AccountCommandError>> AuthManager::online_request_context(
    Application& app) {
  auto guard = co_await state_lock_.lock();
  if (!state_.user || !state_.authenticated) co_return std::unexpected(AccountCommandError::make("login_required"));
  if (state_.mode == AuthMode::offline || !state_.access_token)
    co_return std::unexpected(AccountCommandError::make("online_required"));
  auto scope = app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
  if (!scope) co_return std::unexpected(AccountCommandError::local(scope.error()));
  if (scope->user_id != state_.user->user_id || scope->location_id != state_.user->location.id)
    co_return std::unexpected(AccountCommandError::session_expired());
  OnlineRequestContext context;
  context.user_id = state_.user->user_id;
  context.location_id = state_.user->location.id;
  context.access_token = *state_.access_token;
  context.generation = state_.generation;
  context.credential_revision = state_.credential_revision;
  context.scope_generation = scope->generation;
  co_return context;
}

Task<bool> AuthManager::is_current_session(const OnlineRequestContext& context) {
  auto guard = co_await state_lock_.lock();
  co_return state_.generation == context.generation && state_.user && state_.user->user_id == context.user_id &&
      state_.user->location.id == context.location_id;
}

std::expected<void, std::string> ensure_context_scope(const OnlineRequestContext& context,
                                                      const storage::StorageScope& scope) {
  if (context.user_id == scope.user_id && context.location_id == scope.location_id &&
      context.scope_generation == scope.generation)
    return {};
  return std::unexpected(std::string(diagnostics::kStaleScope));
}

bool context_scope_is_current(Application& app, const OnlineRequestContext& context) {
  return app.state<storage::StorageManager>().is_current_scope(context.user_id, context.location_id,
                                                               context.scope_generation);
}

Task<AccountCommandError> AuthManager::guard_stale_failure(AccountRequestError failure, Application& app,
                                                           const OnlineRequestContext& context, HeldOperation held) {
  auto operation = co_await hold_operation(held);
  std::uint64_t generation = 0, credential_revision = 0;
  {
    auto guard = co_await state_lock_.lock();
    generation = state_.generation;
    credential_revision = state_.credential_revision;
  }
  const bool current_session = co_await is_current_session(context);
  if (generation != context.generation || credential_revision != context.credential_revision || !current_session) {
    if (diagnostics::enabled(diagnostics::Level::info, kAuthLogTarget)) {
      Json fields = Json::object();
      fields["request_generation"] = context.generation;
      fields["request_credential_revision"] = context.credential_revision;
      fields["generation"] = generation;
      fields["credential_revision"] = credential_revision;
      fields["account_retained"] = true;
      diagnostics::log_event(diagnostics::Level::info, kAuthLogTarget, "account.stale_response",
                             "Ignored authentication failure from an obsolete request", fields);
    }
    co_return AccountCommandError::make(std::string(diagnostics::kStaleScope));
  }
  const bool session_failure = failure.kind != AccountRequestError::Kind::Rejected || failure.status == 401 ||
                               failure.status == 403 || failure.status == 429;
  if (!session_failure) co_return AccountCommandError::from(std::move(failure));
  auto fallen = co_await offline_fallback(app, "authenticated_request", failure);
  if (!fallen) failures().log_local_account_failure("authenticated_request_recovery", fallen.error());
  bool signed_in = false;
  {
    auto guard = co_await state_lock_.lock();
    signed_in = state_.user.has_value();
  }
  AccountCommandError result = AccountCommandError::make(signed_in ? "online_required" : "session_expired");
  result.status = failure.http_status();
  if (failure.kind != AccountRequestError::Kind::Transport) result.retry_after = failure.retry_after;
  co_return result;
}

Task<std::expected<OnlineRequestContext, AccountCommandError>> AuthManager::handle_access_rejected(
    Application& app, const OnlineRequestContext& context, HeldOperation held) {
  auto operation = co_await hold_operation(held);
  const bool current_session = co_await is_current_session(context);
  if (!current_session || !context_scope_is_current(app, context))
    co_return std::unexpected(AccountCommandError::make(std::string(diagnostics::kStaleScope)));
  bool renewed = false;
  {
    auto guard = co_await state_lock_.lock();
    renewed = state_.credential_revision != context.credential_revision;
  }
  if (!renewed) {
    auto moved = co_await apply_transition(app, "cloud_access_rejected", false);
    if (!moved) co_return std::unexpected(AccountCommandError::local(std::move(moved.error())));
    auto refreshed = co_await refresh_session(app);
    if (!refreshed) co_return std::unexpected(AccountCommandError::local(std::move(refreshed.error())));
  }
  auto next = co_await online_request_context(app);
  co_return next;
}

Task<std::expected<HttpResponse, HttpError>> AuthManager::send_cloud_request(const CloudRequest& request,
                                                                             std::string token) {
  HttpRequest http;
  http.method = request.method;
  http.path = request.path;
  http.headers = request.headers;
  http.headers.emplace_back("Authorization", "Bearer " + token);
  scrub(token);
  http.timeout = request.timeout;
  if (request.body) http.body = dump_compact(*request.body);
  http.limits = request.limits;
  auto answer = co_await client_->send(std::move(http));
  co_return answer;
}

Task<std::expected<HttpResponse, AccountCommandError>> AuthManager::authenticated_request(Application& app,
                                                                                          OnlineRequestContext context,
                                                                                          CloudRequest request) {
  auto stale = [] { return std::unexpected(AccountCommandError::make(std::string(diagnostics::kStaleScope))); };
  if (!context_scope_is_current(app, context)) co_return stale();
  const bool current = co_await is_current_session(context);
  if (!current) co_return stale();

  auto first = co_await send_cloud_request(request, std::string(context.access_token.view()));
  if (!first) {
    AccountRequestError failure = AccountRequestError::from_transport(std::move(first.error()));
    auto guarded = co_await guard_stale_failure(std::move(failure), app, context);
    co_return std::unexpected(std::move(guarded));
  }
  {
    Json status = Json::object();
    status["reachable"] = true;
    status["healthy"] = !(first->status >= 500 && first->status <= 599);
    diagnostics::record_service_reachability("cloud_api", status);
  }
  const unsigned s = first->status;
  if (s == 403 || s == 429 || (s >= 500 && s <= 599)) {
    AccountRequestError failure = read_api_error(*first, clock_->system_now());
    auto guarded = co_await guard_stale_failure(std::move(failure), app, context);
    co_return std::unexpected(std::move(guarded));
  }
  if (s != 401) co_return std::move(*first);

  std::expected<OnlineRequestContext, AccountCommandError> renewed = std::unexpected(AccountCommandError{});
  {
    auto operation = co_await operation_lock_.lock();
    renewed = co_await handle_access_rejected(app, context, &operation);
  }
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  if (!context_scope_is_current(app, *renewed)) co_return stale();
  const bool still = co_await is_current_session(*renewed);
  if (!still) co_return stale();
  auto retry = co_await send_cloud_request(request, std::string(renewed->access_token.view()));
  if (!retry) {
    AccountRequestError failure = AccountRequestError::from_transport(std::move(retry.error()));
    auto guarded = co_await guard_stale_failure(std::move(failure), app, *renewed);
    co_return std::unexpected(std::move(guarded));
  }
  const unsigned r = retry->status;
  if (r == 401 || r == 403 || r == 429 || (r >= 500 && r <= 599)) {
    AccountRequestError failure = read_api_error(*retry, clock_->system_now());
    auto guarded = co_await guard_stale_failure(std::move(failure), app, *renewed);
    co_return std::unexpected(std::move(guarded));
  }
  co_return std::move(*retry);
}

}  // namespace corvane::auth
