/*
 * Implements a group of AuthManager's sign-in operations and binds them, with some further manager
 * methods, to named asynchronous commands. A command body takes the shared manager out of the
 * application, awaits one method and turns its result into Json or an error text. The methods that
 * change the session hold operation_lock_ from start to end, so they run one after another, and
 * take state_lock_ inside it only for short reads and edits of state_. Key derivation and login
 * requests therefore run on copies, without the state lock. Password strings are overwritten as
 * soon as the request body or the derived key no longer needs them.
 */
#include "auth/auth_commands.hpp"

#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "foundation/text.hpp"
#include "auth/auth_manager.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"

namespace corvane::auth {

namespace {

void log_local_error(std::string_view event, std::string_view operation, std::string_view error) {
  // The lambda captures the three views by reference, so it must run before this function returns.
  diagnostics::log_lazy(diagnostics::Level::error, kAuthLogTarget, event, "Authentication failed locally", [&] {
    Json fields = Json::object();
    fields["operation"] = operation;
    fields["error"] = error;
    return fields;
  });
}

// Hands the result back unchanged, so it can wrap a co_return; a success writes nothing to the
// log.
SnapshotResult log_auth_result(std::string_view operation, SnapshotResult result) {
  if (!result) log_local_error("auth.log_auth_result", operation, result.error());
  return result;
}

// The body holds its own copy of the password. The caller has to overwrite both its own string
// and, after sending, the one in here with scrub_body_password.
Json login_body(std::string_view email, std::string_view password, bool stay_signed_in) {
  Json body = Json::object();
  body["username"] = email;
  body["password"] = password;
  body["stay_signed_in"] = stay_signed_in;
  return body;
}

// Overwrites the string inside the body through a reference; working on a copy would leave the
// sent password in memory. A missing or non-string member is left alone, and the type check has to
// come before get_ref.
void scrub_body_password(Json& body) {
  if (Json* p = find_member(body, "password"); p && p->is_string()) scrub(p->get_ref<std::string&>());
}

}  // namespace

std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// --- commands -------------------------------------------------------------------------------

Task<SnapshotResult> AuthManager::initialize(Application& app) {
  // The result is dropped: failing to show the window does not stop the initialization.
  if (app.has_shell()) (void)app.shell().show_main_window();
  start_revocation_drain(app);
  // A cheap first look, so that calls after the sweep do not queue for the operation lock. The
  // exchange further down makes the actual decision, as two calls can both get past this line.
  if (!orphans_swept_.load()) {
    // Secret files of no saved account: a removal whose deletion a crash or cut undid. Not
    // while a saving runs: its new file is not listed yet. The operation lock keeps new ones out.
    auto operation = co_await operation_lock_.lock();
    bool saving = false;
    {
      // Only the counter is read under the state lock; the guard is gone before the disk work
      // starts.
      auto guard = co_await state_lock_.lock();
      saving = persist_outstanding_ > 0;
    }
    // The order of the two tests matters. With persist_outstanding_ at 1, saving is true, the
    // exchange is skipped and the flag stays false, so a later initialize tries again. With it at
    // 0 the flag is set and the sweep runs once.
    if (!saving && !orphans_swept_.exchange(true)) {
      auto sweep = [cache = cache_] {
        // Held until the lambda returns, so that reading the list and removing files fall under
        // the same hold.
        auto updating = cache.hold_updates();
        auto list = cache.read_account_cache();
        // Unsure what is referred to: nothing is removed.
        if (list) (void)remove_unreferenced_secret_files(cache.auth_dir(), *list);
      };
      // Awaited while the operation lock is still held; letting go earlier would allow a new
      // saving to write a file the list does not name.
      co_await on_disk(std::move(sweep));
    }
  }
  auto guard = co_await state_lock_.lock();
  auto snapshot = snapshot_with_log(app, state_);
  // A snapshot failure is recorded here and also returned to the caller.
  if (!snapshot) failures().log_local_account_failure("account_initialization", snapshot.error());
  co_return snapshot;
}

// Signs in with credentials and ends in establish_online_session. Without stay_signed_in, a
// reconnect key derived from the password goes along; with it, the key stays empty.
Task<SnapshotResult> AuthManager::login(Application& app, std::string email, std::string password,
                                        bool stay_signed_in) {
  auto operation = co_await operation_lock_.lock();
  bool refused = false;
  {
    auto guard = co_await state_lock_.lock();
    // Only a user who is both present and authenticated blocks the login. One who is present but
    // not authenticated may sign in again.
    refused = state_.user && state_.authenticated;
  }
  if (refused) {
    scrub(password);
    log_local_error("auth.auth_login", "login.precondition", "switch_account_required");
    co_return std::unexpected(std::string("switch_account_required"));
  }
  std::optional<ReconnectKey> key;
  // Has to happen before the password is scrubbed below, since the key is computed from it. The
  // work goes to the blocking pool, away from the coroutine's own thread.
  if (!stay_signed_in) {
    auto derived = co_await derive_new_reconnect_key(app.runtime().blocking_pool(), password);
    if (!derived) {
      scrub(password);
      co_return std::unexpected(std::move(derived.error()));
    }
    key = std::move(*derived);
  }
  Json body = login_body(trim_unicode(email), password, stay_signed_in);
  scrub(password);
  auto answer = co_await send_login_request("/login", body);
  // Done before the answer is looked at, so success and failure both leave the body without the
  // password.
  scrub_body_password(body);
  if (!answer) {
    // Destroys the derived key at once; no session will be established that could use it.
    key.reset();
    co_return std::unexpected(request_failure_text("login.request", std::move(answer.error())));
  }
  auto established = co_await establish_online_session(app, std::move(*answer), std::move(key));
  co_return log_auth_result("login.establish_online_session", std::move(established));
}

// Takes one of two routes: without a password it refreshes the existing session, with one it logs
// the current user in again. An empty password counts as none, so *password is not empty on the
// second route.
Task<SnapshotResult> AuthManager::go_online(Application& app, std::optional<std::string> password) {
  auto operation = co_await operation_lock_.lock();
  if (password && password->empty()) password.reset();
  if (!password) {
    {
      auto guard = co_await state_lock_.lock();
      // Puts the backoff back to its default value, so this request does not start with what
      // earlier attempts left there.
      state_.backoff = ReconnectBackoff{};
    }
    auto refreshed = co_await refresh_session(app);
    if (!refreshed) co_return refreshed;
    // A refresh can succeed and still report that a password is needed; the caller then gets an
    // error instead of the snapshot.
    if ((*refreshed)["reconnect_requires_password"] == true) co_return std::unexpected(std::string("password_required"));
    co_return refreshed;
  }
  std::string email;
  UnlockMode mode = UnlockMode::automatic;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.user) {
      wipe(password);
      co_return std::unexpected(std::string("login_required"));
    }
    // Checked under the lock because the view points into state_. The claims tell which unlock
    // mode the saved account uses.
    auto claims = verify_offline_grant(keys_, state_.offline_grant.view(), true);
    if (!claims) {
      wipe(password);
      co_return std::unexpected(std::move(claims.error()));
    }
    email = state_.user->email;
    mode = claims->unlock_mode;
  }
  std::optional<ReconnectKey> key;
  // In password mode a new key is derived, just as login does without stay_signed_in. In automatic
  // mode the key stays empty.
  if (mode == UnlockMode::password) {
    auto derived = co_await derive_new_reconnect_key(app.runtime().blocking_pool(), *password);
    if (!derived) {
      wipe(password);
      co_return std::unexpected(std::move(derived.error()));
    }
    key = std::move(*derived);
  }
  // Translates the mode back into the login flag: automatic sends stay_signed_in as true, password
  // sends it as false.
  Json body = login_body(email, *password, mode == UnlockMode::automatic);
  wipe(password);
  auto answer = co_await send_login_request("/login", body);
  scrub_body_password(body);
  if (answer) {
    auto established = co_await establish_online_session(app, std::move(*answer), std::move(key));
    co_return established;
  }
  key.reset();
  // Kept before the fallback, because the text of the failed request is what the caller gets even
  // when the fallback succeeds. Only a fallback that fails itself replaces it with its own error.
  const std::string text = answer.error().text();
  auto fallen = co_await offline_fallback(app, "manual_reconnect", answer.error());
  if (!fallen) co_return fallen;
  co_return std::unexpected(text);
}

// Renews the session with the first credential found: the session token, else the refresh token,
// else it reports online_login_required. A failed request ends the call; the next credential is
// not tried.
Task<SnapshotResult> AuthManager::retry_verification(Application& app) {
  auto operation = co_await operation_lock_.lock();
  std::optional<SecretBytes> session_token, refresh_token;
  std::string grant;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.user) co_return std::unexpected(std::string("login_required"));
    // Copies, so that the state lock is free during the requests. The grant is a plain string and
    // is scrubbed on the paths below.
    session_token = state_.session_token;
    refresh_token = state_.refresh_token;
    grant = std::string(state_.offline_grant.view());
  }
  // A placeholder that is not read: the first two branches assign a real answer and the third
  // returns.
  std::expected<ApiLoginResponse, AccountRequestError> answer = std::unexpected(AccountRequestError{});
  if (session_token) {
    Json body = Json::object();
    body["session_token"] = session_token->view();
    answer = co_await send_login_request("/session/refresh", body);
    if (!answer) {
      scrub(grant);
      co_return std::unexpected(answer.error().text());
    }
  } else if (refresh_token) {
    Json body = Json::object();
    body["refresh_token"] = refresh_token->view();
    answer = co_await send_login_request("/token/refresh", body);
    if (!answer) {
      scrub(grant);
      co_return std::unexpected(answer.error().text());
    }
    // The email is still unverified, so no session is established. The new tokens are stored and
    // the current snapshot is returned.
    if (!answer->email_verified) {
      scrub(grant);
      auto guard = co_await state_lock_.lock();
      // Looked up again because the state lock was free during the request and the user may be
      // gone by now.
      if (state_.user) {
        state_.access_token = SecretBytes(answer->access_token);
        // Cleared first, so an answer without a refresh token leaves none behind instead of
        // keeping the old one.
        state_.refresh_token.reset();
        if (answer->refresh_token) state_.refresh_token = SecretBytes(*answer->refresh_token);
        state_.credential_revision += 1;
        record_transition(state_, "verification_pending");
      }
      co_return snapshot_with_log(app, state_);
    }
    // The token answer is completed with a freshly validated grant and its end time before it goes
    // to establish_online_session.
    Json validate = Json::object();
    validate["offline_grant"] = grant;
    scrub(grant);
    auto validated = co_await send_grant_request(validate);
    if (!validated) co_return std::unexpected(validated.error().text());
    answer->offline_grant = validated->offline_grant;
    answer->offline_valid_until = validated->offline_valid_until;
  } else {
    scrub(grant);
    co_return std::unexpected(std::string("online_login_required"));
  }
  scrub(grant);
  // No password is at hand on this path, so there is no reconnect key to pass.
  auto established = co_await establish_online_session(app, std::move(*answer), std::nullopt);
  co_return established;
}

Task<std::expected<void, std::string>> AuthManager::resend_verification() {
  // The state lock is held across the request on purpose: the token stays the one sent.
  auto guard = co_await state_lock_.lock();
  if (!state_.user || !state_.access_token) co_return std::unexpected(std::string("online_login_required"));
  std::optional<std::string> token = std::string(state_.access_token->view());
  Json body = Json::object();
  auto sent = co_await post_authorized("/me/verification-email", std::move(token), std::move(body));
  if (!sent) co_return std::unexpected(sent.error().text());
  co_return std::expected<void, std::string>{};
}

// Needs neither a lock nor a token, so it also works when nobody is signed in.
Task<std::expected<void, std::string>> AuthManager::request_password_recovery(std::string email) {
  Json body = Json::object();
  body["email"] = trim_unicode(email);
  auto sent = co_await post_authorized("/password-recovery", std::nullopt, std::move(body));
  if (!sent) co_return std::unexpected(sent.error().text());
  co_return std::expected<void, std::string>{};
}

// Logging out removes the current user's saved account, not just the session. With no user it only
// returns the snapshot, so a repeated logout is not refused.
Task<SnapshotResult> AuthManager::logout(Application& app) {
  auto operation = co_await operation_lock_.lock();
  std::optional<std::string> user_id;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.user) user_id = state_.user->user_id;
  }
  if (user_id) {
    auto removed = co_await remove_saved_account(app, *user_id);
    co_return removed;
  }
  auto guard = co_await state_lock_.lock();
  co_return snapshot_with_log(app, state_);
}

// --- installation ---------------------------------------------------------------------------

namespace {

using Answer = std::expected<Json, std::string>;

// Returns an owning pointer, which keeps the manager alive while a command is suspended.
std::shared_ptr<AuthManager> manager_of(Application& app) { return app.state<std::shared_ptr<AuthManager>>(); }

Task<Answer> as_answer(Task<SnapshotResult> task) {
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

// Success has no value to report and becomes JSON null.
Task<Answer> void_answer(Task<std::expected<void, std::string>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return Json(nullptr);
}

// As in the other command bodies, the application is taken by shared pointer: the coroutine keeps
// it alive while the manager's method works with a plain reference.
Task<Answer> cmd_initialize(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->initialize(*app));
  co_return r;
}
Task<Answer> cmd_login(std::shared_ptr<Application> app, std::string email, std::string password, bool stay) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->login(*app, std::move(email), std::move(password), stay));
  co_return r;
}
Task<Answer> cmd_go_online(std::shared_ptr<Application> app, std::optional<std::string> password) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->go_online(*app, std::move(password)));
  co_return r;
}
Task<Answer> cmd_retry(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->retry_verification(*app));
  co_return r;
}
Task<Answer> cmd_resend(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await void_answer(m->resend_verification());
  co_return r;
}
Task<Answer> cmd_recovery(std::shared_ptr<Application> app, std::string email) {
  auto m = manager_of(*app);
  auto r = co_await void_answer(m->request_password_recovery(std::move(email)));
  co_return r;
}
Task<Answer> cmd_logout(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->logout(*app));
  co_return r;
}
// Account ids name secret entries and files and become URL path segments: refused unless
// they are plain identifiers.
constexpr std::string_view kInvalidUserId = "invalid_user_id";

Task<Answer> cmd_select(std::shared_ptr<Application> app, std::string user_id, std::optional<std::string> password) {
  if (!is_valid_account_id(user_id)) {
    // The manager does not get to see this password, so it has to be overwritten here.
    wipe(password);
    co_return std::unexpected(std::string(kInvalidUserId));
  }
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->select_account(*app, std::move(user_id), std::move(password)));
  co_return r;
}
Task<Answer> cmd_switch(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->switch_account(*app));
  co_return r;
}
Task<Answer> cmd_remove(std::shared_ptr<Application> app, std::string user_id) {
  if (!is_valid_account_id(user_id)) co_return std::unexpected(std::string(kInvalidUserId));
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->remove_account(*app, std::move(user_id)));
  co_return r;
}
Task<Answer> cmd_poll(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  auto r = co_await as_answer(m->run_maintenance_pass(*app));
  co_return r;
}

// The manager returns a plain bool with no error case, so neither adapter above fits.
Task<Answer> cmd_cloud_reachable(std::shared_ptr<Application> app) {
  auto m = manager_of(*app);
  const bool reachable = co_await m->cloud_reachable();
  co_return Json(reachable);
}

}  // namespace

// The template arguments must match the parameters after the application in type and order. For
// auth_login they are email, password and the stay flag; swapping the two strings would still
// compile.
void install_auth_commands(app::Application& app) {
  auto& commands = app.commands();
  commands.install_async("auth_initialize", app::async_command<>(&cmd_initialize));
  commands.install_async("auth_login", app::async_command<std::string, std::string, bool>(&cmd_login));
  commands.install_async("auth_go_online", app::async_command<std::optional<std::string>>(&cmd_go_online));
  commands.install_async("auth_retry_verification", app::async_command<>(&cmd_retry));
  commands.install_async("auth_resend_verification", app::async_command<>(&cmd_resend));
  commands.install_async("auth_request_password_recovery", app::async_command<std::string>(&cmd_recovery));
  commands.install_async("auth_logout", app::async_command<>(&cmd_logout));
  commands.install_async("auth_poll", app::async_command<>(&cmd_poll));
  commands.install_async("auth_cloud_reachable", app::async_command<>(&cmd_cloud_reachable));
  commands.install_async("auth_select_account",
                         app::async_command<std::string, std::optional<std::string>>(&cmd_select));
  commands.install_async("auth_switch_account", app::async_command<>(&cmd_switch));
  commands.install_async("auth_remove_account", app::async_command<std::string>(&cmd_remove));
}

}  // namespace corvane::auth
