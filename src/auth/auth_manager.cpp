#include "auth/auth_manager.hpp"

#include <algorithm>
#include <utility>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "app/scope_services.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/record_reader.hpp"
#include "app/page_events.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::auth {

namespace {


Json member_or_null(const Json& object, std::string_view key) {
  const Json* m = object.is_object() ? find_member(object, key) : nullptr;
  return m ? *m : Json(nullptr);
}

// Request bodies carry passwords and tokens: their texts are zeroed before release.
void scrub_strings(Json& value) {
  if (value.is_string()) {
    scrub(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) scrub_strings(item);
  }
}

}  // namespace

std::string_view to_string(AuthMode mode) noexcept { return mode == AuthMode::online ? "online" : "offline"; }

AuthUser AuthUser::from_claims(const OfflineGrantClaims& claims) {
  return AuthUser{claims.user_id,    claims.email,     claims.first_name, claims.last_name,
                  claims.email_verified, claims.user_type, claims.location};
}

Json AuthUser::to_json() const {
  Json out = Json::object();
  out["user_id"] = user_id;
  out["email"] = email;
  out["first_name"] = first_name;
  out["last_name"] = last_name;
  out["email_verified"] = email_verified;
  out["user_type"] = std::string(to_string(user_type));
  Json location_json = Json::object();
  location_json["id"] = location.id;
  location_json["name"] = location.name;
  location_json["alias"] = location.alias;
  out["location"] = std::move(location_json);
  return out;
}

void AuthState::clear_session() {
  user.reset();
  offline_grant.clear();
  access_token.reset();
  refresh_token.reset();
  session_token.reset();
  reconnect_key.reset();
  reconnect_password.reset();
  offline_valid_until = 0;
  mode = AuthMode::offline;
  reconnect_requires_password = false;
  authenticated = false;
  grant_verified_online = false;
  grant_validation_pending = false;
  account_save_unanswered = false;
}

// --- construction ---------------------------------------------------------------------------

AuthManager::AuthManager(Private, std::filesystem::path auth_dir, std::shared_ptr<HttpClient> client,
                         OfflineGrantKeys keys, Clock& clock)
    : auth_dir_(auth_dir), client_(std::move(client)), keys_(std::move(keys)), clock_(&clock), cache_(auth_dir),
      revocations_(auth_dir) {}

std::expected<std::shared_ptr<AuthManager>, std::string> AuthManager::create(Application& app) {
  auto data_dir = storage::resolve_app_data_dir(app::scope_storage_host(app));
  if (!data_dir) return std::unexpected(data_dir.error());
  auto keys = offline_grant_keys_from_settings(app.settings());
  if (!keys) return std::unexpected(keys.error());
  HttpClientSettings settings;
  settings.base_url = app.settings().cloud_base_url;
  settings.ca_pem = app.settings().cloud_ca_pem;
  settings.user_agent = "tamberlo/0.1.0";
  settings.timeout = std::chrono::seconds(12);
  auto client =
      HttpClient::create(std::move(settings), app.clock(), app.runtime().executor(), &app.runtime().blocking_pool());
  if (!client) return std::unexpected(client.error());
  auto manager =
      std::make_shared<AuthManager>(Private{}, *data_dir / "auth", std::move(*client), std::move(*keys), app.clock());
  manager->bus_ = &app.runtime().bus_pool();
  manager->disk_ = &app.runtime().blocking_pool();
  manager->revocations_.use_pools(app.runtime().blocking_pool(), app.runtime().bus_pool());
  return manager;
}

AuthManager& AuthManager::of(Application& app) { return *app.state<std::shared_ptr<AuthManager>>(); }

Task<std::optional<AsyncMutex::Guard>> AuthManager::hold_operation(HeldOperation held) {
  if (held && held->owns_lock()) co_return std::nullopt;
  auto guard = co_await operation_lock_.lock();
  co_return std::optional<AsyncMutex::Guard>(std::move(guard));
}

Task<AuthState> AuthManager::state_copy() {
  auto guard = co_await state_lock_.lock();
  AuthState copy = state_;
  co_return copy;
}

// --- snapshot -------------------------------------------------------------------------------

SnapshotResult AuthManager::build_snapshot(const AuthState& state) const {
  auto list = cache_.read_account_cache();
  if (!list) return std::unexpected(list.error());
  Json accounts = Json::array();
  for (const StoredAccount& a : *list) {
    Json entry = Json::object();
    entry["reauthentication_reason"] = optional_json(a.reauthentication_reason);
    entry["user_id"] = a.user_id;
    entry["email"] = a.email;
    entry["name"] = account_display_name(a.first_name, a.last_name);
    entry["location"] = a.location.name;
    entry["unlock_mode"] = std::string(to_string(a.unlock_mode));
    entry["offline_valid_until"] = a.offline_valid_until;
    accounts.push_back(std::move(entry));
  }
  Json s = Json::object();
  s["revision"] = state.revision;
  s["generation"] = state.generation;
  s["transition_reason"] = optional_json(state.transition_reason);
  if (!state.user) {
    s["phase"] = "signed_out";
    s["accounts"] = std::move(accounts);
    s["user"] = nullptr;
    s["mode"] = nullptr;
    s["offline_valid_until"] = nullptr;
    s["reconnect_requires_password"] = false;
    s["account_save_unanswered"] = false;
  } else {
    s["phase"] = state.authenticated ? "authenticated" : "verification_required";
    s["accounts"] = std::move(accounts);
    s["user"] = state.user->to_json();
    s["mode"] = std::string(to_string(state.mode));
    s["offline_valid_until"] = state.offline_valid_until;
    s["reconnect_requires_password"] = state.reconnect_requires_password;
    s["account_save_unanswered"] = state.account_save_unanswered;
  }
  return s;
}

SnapshotResult AuthManager::snapshot_with_log(Application& app, const AuthState& state) const {
  auto snapshot = build_snapshot(state);
  if (snapshot) log_state_change(app, *snapshot);
  return snapshot;
}

void AuthManager::log_state_change(Application& app, const AuthSnapshot& snapshot) const {
  Json previous;
  Json current = Json::object();
  bool changed = false;
  {
    auto guard = diagnostics::diagnostics_runtime_state().lock();
    if (!guard) return;
    previous = (*guard)->process_context;
    const Json& user = snapshot["user"];
    current["controller_id"] = member_or_null(previous, "controller_id");
    current["user_id"] = user.is_object() ? user["user_id"] : Json(nullptr);
    current["location_id"] = user.is_object() ? user["location"]["id"] : Json(nullptr);
    current["auth_phase"] = snapshot["phase"];
    current["auth_mode"] = snapshot["mode"];
    current["reconnect_requires_password"] = snapshot["reconnect_requires_password"];
    current["generation"] = snapshot["generation"];
    changed = diagnostics::set_global_diagnostic_context(**guard, current);
  }
  if (!changed) return;
  if (diagnostics::enabled(diagnostics::Level::info, kAuthLogTarget)) {
    Json fields = Json::object();
    fields["previous"] = previous;
    fields["current"] = current;
    fields["reason"] = snapshot["transition_reason"];
    fields["revision"] = snapshot["revision"];
    fields["generation"] = snapshot["generation"];
    fields["saved_account_count"] = snapshot["accounts"].size();
    diagnostics::log_event(diagnostics::Level::info, kAuthLogTarget, "account.state_changed",
                           "Account session state changed", fields);
  }
  if (auto* snapshots = app.try_state<app::DiagnosticSnapshotService>())
    snapshots->log_snapshot(app, "account_state_changed");
}

void AuthManager::emit_auth_snapshot(Application& app, const AuthSnapshot& snapshot) const {
  log_state_change(app, snapshot);
  auto sent = app.emit(page_events::kAuthStateChanged, dump_compact(snapshot));
  if (!sent)
    diagnostics::log_lazy(diagnostics::Level::warn, kAuthLogTarget, "auth.emit_auth_snapshot",
                          "Failed to emit authentication state", [&] {
                            return Json{{"error", sent.error()}};
                          });
}

void AuthManager::record_transition(AuthState& state, std::string_view reason) {
  state.revision += 1;
  state.transition_reason = std::string(reason);
}

Task<SnapshotResult> AuthManager::apply_transition(Application& app, std::string reason, bool requires_password) {
  auto guard = co_await state_lock_.lock();
  bool publish = false;
  if (state_.user && state_.authenticated) {
    if (state_.mode == AuthMode::online) {
      publish = true;
    } else if (requires_password) {
      publish = !state_.reconnect_requires_password;
    }
    if (publish) state_.grant_validation_pending = true;
    state_.mode = AuthMode::offline;
    state_.access_token.reset();
    if (requires_password) state_.reconnect_requires_password = true;
    if (publish) record_transition(state_, reason);
  }
  auto snapshot = build_snapshot(state_);
  if (!snapshot) co_return snapshot;
  log_state_change(app, *snapshot);
  guard.unlock();
  if (publish) emit_auth_snapshot(app, *snapshot);
  // Staying offline reuses the held grant: not past its validity end.
  auto ended = co_await end_expired_offline_authorization(app);
  if (ended) co_return std::move(*ended);
  co_return snapshot;
}

// --- requests -------------------------------------------------------------------------------

namespace {

// A JSON POST; the body's texts and the token are wiped once copied into the request.
HttpRequest json_post(std::string path, std::optional<std::string>& token, Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = dump_compact(body);
  scrub_strings(body);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  wipe(token);
  return request;
}

}  // namespace

Task<std::expected<HttpResponse, AccountRequestError>> AuthManager::post_json(std::string path,
                                                                              std::optional<std::string> token,
                                                                              Json body) {
  HttpRequest request = json_post(std::move(path), token, body);
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(AccountRequestError::from_transport(std::move(answer.error())));
  co_return std::move(*answer);
}

namespace {

template <class T>
std::expected<T, AccountRequestError> decode_answer(const HttpResponse& response, SystemTime now) {
  if (response.status < 200 || response.status > 299) return std::unexpected(read_api_error(response, now));
  auto decoded = read_json_text<T>(response.body);
  if (!decoded) {
    diagnostics::HttpFailure f;
    f.decode = true;
    return std::unexpected(AccountRequestError::from_transport(
        HttpError{"error decoding response body: " + decoded.error(), {decoded.error()}, f}));
  }
  return std::move(*decoded);
}

}  // namespace

Task<std::expected<ApiLoginResponse, AccountRequestError>> AuthManager::send_login_request(std::string path, Json body) {
  auto answer = co_await post_json(std::move(path), std::nullopt, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode_answer<ApiLoginResponse>(*answer, clock_->system_now());
  scrub(answer->body);
  co_return decoded;
}

Task<std::expected<ApiOfflineGrantResponse, AccountRequestError>> AuthManager::send_grant_request(Json body) {
  auto answer = co_await post_json("/offline-grant/validate", std::nullopt, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode_answer<ApiOfflineGrantResponse>(*answer, clock_->system_now());
  scrub(answer->body);
  co_return decoded;
}

Task<std::expected<void, AccountRequestError>> AuthManager::post_authorized(std::string path,
                                                                            std::optional<std::string> token,
                                                                            Json body) {
  HttpRequest request = json_post(std::move(path), token, body);
  request.skip_success_body = true;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(AccountRequestError::from_transport(std::move(answer.error())));
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(read_api_error(*answer, clock_->system_now()));
  co_return std::expected<void, AccountRequestError>{};
}

Task<std::expected<HttpResponse, HttpError>> AuthManager::send_authorized(std::string method, std::string path,
                                                                          HeaderList headers, std::string token,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::optional<Json> body,
                                                                          bool skip_success_body) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  scrub(token);
  request.timeout = timeout;
  request.skip_success_body = skip_success_body;
  if (body) request.body = dump_compact(*body);
  auto answer = co_await client_->send(std::move(request));
  co_return answer;
}

void AuthManager::report_request_failure(std::string_view operation, const AccountRequestError& failure) {
  const auto status = failure.http_status();
  const std::string signature = (status ? std::to_string(*status) : std::string("none")) + "|" + failure.text();
  if (failures().remember_local_failure(operation, signature)) log_request_failure(failure, operation);
}

// --- scope ----------------------------------------------------------------------------------

std::expected<void, std::string> AuthManager::activate_account_scope(Application& app, const AuthUser& user) {
  const std::string label = account_display_name(user.first_name, user.last_name);
  return app::activate_auth_scope(app, user.user_id, label, user.location.id);
}

std::expected<std::optional<std::pair<std::string, std::string>>, std::string> AuthManager::current_scope_owner(
    Application& app) {
  auto& storage = app.state<storage::StorageManager>();
  if (!storage.has_active_scope()) return std::optional<std::pair<std::string, std::string>>{};
  auto scope = storage.current_scope(app::scope_storage_host(app));
  if (!scope) {
    if (scope.error() == "authentication_required") return std::optional<std::pair<std::string, std::string>>{};
    return std::unexpected(scope.error());
  }
  return std::optional<std::pair<std::string, std::string>>(std::make_pair(scope->user_id, scope->location_id));
}

// --- revocations and the authorisation block ------------------------------------------------

namespace {

Task<LogoutOutcome> send_logout(std::shared_ptr<AuthManager> manager, RevocationKind kind, SecretBytes token) {
  Json body = logout_body(kind, token.view());
  auto sent = co_await manager->post_authorized("/logout", std::nullopt, std::move(body));
  if (sent) co_return LogoutOutcome(204);
  if (sent.error().kind == AccountRequestError::Kind::Transport) co_return LogoutOutcome{};
  co_return LogoutOutcome(static_cast<int>(sent.error().status));
}

Task<void> drain_revocations(std::shared_ptr<AuthManager> manager) {
  std::weak_ptr<AuthManager> weak = manager;
  RevocationSender sender = [weak](RevocationKind kind, SecretBytes token) -> Task<LogoutOutcome> {
    return send_logout(weak.lock(), kind, std::move(token));
  };
  co_await manager->revocations().drain_pending_revocations(std::move(sender));
}

Task<AsyncMutex::Guard> take_operation_lock(std::shared_ptr<AuthManager> manager) {
  auto guard = co_await manager->account_operation_lock().lock();
  co_return guard;
}

}  // namespace

void AuthManager::start_revocation_drain(Application& app) {
  app.runtime().spawn(drain_revocations(shared_from_this()));
}

void AuthManager::schedule_authorization_block_persistence(Application& app) {
  std::weak_ptr<AuthManager> weak = weak_from_this();
  OperationLockAcquirer acquire = [weak]() -> Task<AsyncMutex::Guard> { return take_operation_lock(weak.lock()); };
  cache_.schedule_authorization_block_persistence(app.runtime().executor(), app.clock(), std::move(acquire));
}

// --- registration ---------------------------------------------------------------------------

namespace {

Task<app::ScopeResult> maintenance_work(std::shared_ptr<AuthManager> manager, Application& app) {
  if (!manager) co_return app::ScopeResult{};
  auto pass = co_await manager->run_maintenance_pass(app);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  co_return app::ScopeResult{};
}

}  // namespace

namespace {

class AuthAccountSaves final : public app::AccountSavesService {
 public:
  explicit AuthAccountSaves(std::weak_ptr<AuthManager> manager) : manager_(std::move(manager)) {}
  bool saves_outstanding() const override {
    auto manager = manager_.lock();
    return manager && manager->saves_outstanding();
  }
  Task<void> settle_saves() override {
    if (auto manager = manager_.lock()) co_await manager->settle_saves_for_exit(manager->exit_save_bound());
  }

 private:
  std::weak_ptr<AuthManager> manager_;
};

}  // namespace

std::expected<void, std::string> register_auth_manager(Application& app) {
  auto manager = AuthManager::create(app);
  if (!manager) return std::unexpected(manager.error());
  std::weak_ptr<AuthManager> weak = *manager;
  app::MaintenanceWork work = [weak](Application& app) -> Task<app::ScopeResult> {
    return maintenance_work(weak.lock(), app);
  };
  app.manage(std::make_shared<std::shared_ptr<AuthManager>>(*manager));
  app.manage<app::MaintenanceService>(std::make_shared<app::MaintenanceSlot>(std::move(work)));
  app.manage<app::AccountSavesService>(std::make_shared<AuthAccountSaves>(weak));
  return {};
}

}  // namespace corvane::auth
