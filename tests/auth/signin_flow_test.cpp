// Sign-in, refresh, offline fallback and return, sign-out, against the simulated cloud service.
#include "auth/signin_support.hpp"

#include "auth/account_cache.hpp"
#include "foundation/json.hpp"

namespace corvane::auth::signin_test {
namespace {

// The answer is compared as text, so key order and the null fields are pinned along with the
// values. Both counters start at 0, and answering a snapshot is not a change of state, which is
// why no event may follow.
TEST_F(AuthSignIn, InitializeShowsTheWindowAndAnswersTheSignedOutSnapshot) {
  const int shown = shell.shown.load();
  Json s = call_json("auth_initialize");
  EXPECT_EQ(shell.shown.load(), shown + 1);
  EXPECT_EQ(dump_compact(s),
            R"({"revision":0,"generation":0,"transition_reason":null,"phase":"signed_out","accounts":[],"user":null,)"
            R"("mode":null,"offline_valid_until":null,"reconnect_requires_password":false,"account_save_unanswered":false})");
  EXPECT_TRUE(auth_events().empty());
}

TEST_F(AuthSignIn, LoginOpensTheScopeSavesTheAccountAndAnnouncesIt) {
  // The address goes in with spaces in front and a tab behind. The recorded request body further
  // down holds it trimmed, while the password keeps its inner space.
  Json s = login("  ada@example.com\t", "correct horse", true);
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["mode"], "online");
  // Opening the scope moves the generation from 0 to 1. A sign-out closes it and moves the number
  // on to 2.
  EXPECT_EQ(s["generation"], 1);
  EXPECT_EQ(s["user"]["user_id"], "user-1");
  EXPECT_EQ(s["user"]["location"]["id"], "loc-1");
  // The answer does not wait for the saving; the saving announces the saved account.
  Json saved = announced();
  EXPECT_EQ(saved["transition_reason"], "account_persisted");
  EXPECT_EQ(saved["user"], s["user"]);
  ASSERT_EQ(saved["accounts"].size(), 1u);
  EXPECT_EQ(saved["accounts"][0]["name"], "Ada Lovelace");
  EXPECT_EQ(saved["accounts"][0]["location"], "Main Hall");

  auto seen = peer.requests_to("/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"username":"ada@example.com","password":"correct horse","stay_signed_in":true})");
  // A login has no token to present yet, so the request must go out without an authorization
  // header.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);

  EXPECT_TRUE(scope_active());
  auto scope = app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>());
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->user_id, "user-1");
  EXPECT_EQ(scope->location_id, "loc-1");
  EXPECT_TRUE(std::filesystem::is_directory(scope->location_dir)) << scope->location_dir;
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "accounts.json"));
  EXPECT_EQ(store->account_entries(), 1u);

  auto events = auth_events();
  ASSERT_GE(events.size(), 2u);
  // The login event comes first and the event of the saving last, so the login answer is found one
  // place before the end. announced() has already seen the saving by now, so the position holds.
  EXPECT_EQ(events[events.size() - 2], s);
  auto st = state();
  // A fresh login does not count as an online check of the grant, although the credentials already
  // carry revision 1.
  EXPECT_FALSE(st.grant_verified_online);
  EXPECT_EQ(st.credential_revision, 1u);
  // The gate now admits scoped commands.
  EXPECT_EQ(call("get_running_experiences").kind, Kind::json);
}

TEST_F(AuthSignIn, APasswordAccountKeepsItsSessionSealedUnderTheDerivedKey) {
  Json s = login("ada@example.com", "correct horse", false);
  ASSERT_EQ(s["phase"], "authenticated");
  // With the maintenance loop stopped, no background round can refresh the session, so the salt
  // and the store entries compared below change through the explicit refresh alone.
  run_task(*runtime, manager().stop_maintenance(*app));
  EXPECT_EQ(announced()["accounts"][0]["unlock_mode"], "password");
  EXPECT_EQ(peer.requests_to("/login")[0].json()["stay_signed_in"], false);
  // Finds the stored secret by the key prefix of the user, since the rest of the entry name
  // changes when the session is stored anew. The store's mutex is held while its entries are
  // walked. Null comes back when nothing matches, and the is_object check then stops the test.
  auto secret_of = [&]() -> Json {
    std::lock_guard lock(store->mutex);
    for (const auto& [entry, text] : store->entries)
      if (entry.rfind("user-1:", 0) == 0) return *parse_json(text);
    return Json(nullptr);
  };
  Json secrets = secret_of();
  ASSERT_TRUE(secrets.is_object());
  // Without stay-signed-in the plain token field stays null and the session is kept in
  // password_session instead.
  EXPECT_TRUE(secrets["session_token"].is_null());
  EXPECT_TRUE(secrets["password_session"].is_object());
  ASSERT_TRUE(state().reconnect_key.has_value());
  // The salt stands for the derived key: if it is the same after the refresh, the key was kept,
  // and the refresh could seal the new session although no password was passed.
  const auto salt = state().reconnect_key->salt;
  // A refresh keeps the key and stores the new session sealed again, under a new entry.
  (void)call_json("auth_go_online", R"({"password":null})");
  EXPECT_EQ(state().reconnect_key->salt, salt);
  // Still one entry, so the newly sealed session took the place of the old one and was not added
  // beside it.
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_TRUE(secret_of()["password_session"].is_object());
}

TEST_F(AuthSignIn, RefusedCredentialsLeaveEverythingSignedOut) {
  std::string error = call_error("auth_login", R"({"email":"ada@example.com","password":"wrong","staySignedIn":true})");
  // A refusal by the service reaches the caller as status and code joined by a colon, which keeps
  // it apart from the transport failures tested next.
  EXPECT_EQ(error, "401:invalid_credentials");
  EXPECT_FALSE(state().user.has_value());
  EXPECT_FALSE(scope_active());
  EXPECT_TRUE(auth_events().empty());
  EXPECT_EQ(call_error("get_running_experiences"), "authentication_required");
}

TEST_F(AuthSignIn, UnreachableServiceFailsTheLoginAsTransport) {
  peer.script("/login", CloudReply::close_connection());
  std::string error = call_error("auth_login", R"({"email":"ada@example.com","password":"x","staySignedIn":true})");
  // A prefix test: rfind with position 0 can match at the start only. The text after the colon
  // describes the transport error and is left open.
  EXPECT_EQ(error.rfind("authentication_service_unavailable: ", 0), 0u) << error;
  EXPECT_FALSE(state().user.has_value());
}

TEST_F(AuthSignIn, MalformedLoginAnswerIsATransportFailure) {
  // The body breaks off after a key, so it is not valid JSON. Status 200 does not help: the answer
  // is treated like an unreachable service.
  peer.script("/login", CloudReply::raw(200, R"({"access_token":"a","email_verified":)"));
  std::string error = call_error("auth_login", R"({"email":"ada@example.com","password":"x","staySignedIn":true})");
  EXPECT_EQ(error.rfind("authentication_service_unavailable: ", 0), 0u) << error;
  // This body parses but brings no offline grant, so the login fails with a code of its own and
  // not as a transport failure.
  peer.script("/login", CloudReply::raw(200, R"({"access_token":"a","email_verified":true})"));
  error = call_error("auth_login", R"({"email":"ada@example.com","password":"x","staySignedIn":true})");
  EXPECT_EQ(error, "offline_grant_missing");
}

TEST_F(AuthSignIn, SecondLoginWhileSignedInIsRefused) {
  login_quiet();
  EXPECT_EQ(call_error("auth_login", R"({"email":"ada@example.com","password":"correct horse","staySignedIn":true})"),
            "switch_account_required");
  // The count stays at the one request of the first login, so the second is refused before
  // anything is sent.
  EXPECT_EQ(peer.requests_to("/login").size(), 1u);
}

TEST_F(AuthSignIn, GoingOnlineRefreshesWithTheSessionTokenKeepingTheScope) {
  Json first = login_quiet();
  auto before = state();
  peer.clear_requests();
  // A null password means that the held session token is used for the refresh.
  Json s = call_json("auth_go_online", R"({"password":null})");
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["mode"], "online");
  // The scope is not reopened, so the generation stays while the revision grows. The credential
  // revision goes up by one, and this is what lets the failure guard recognise contexts taken
  // before the refresh.
  EXPECT_EQ(s["generation"], first["generation"]);
  EXPECT_GT(s["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
  auto after = state();
  EXPECT_EQ(after.credential_revision, before.credential_revision + 1);
  EXPECT_EQ(peer.requests_to("/session/refresh").size(), 1u);
  EXPECT_TRUE(peer.requests_to("/token/refresh").empty());
  EXPECT_NE(after.access_token->view(), before.access_token->view());
  EXPECT_TRUE(scope_active());
}

TEST_F(AuthSignIn, UnreachableHealthCheckGoesOfflineThenBackOnlineAfterTheBackoff) {
  login_quiet();
  peer.set_default("/health/live", CloudReply::close_connection());
  Json s = call_json("auth_poll");
  EXPECT_EQ(s["mode"], "offline");
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["transition_reason"], "health_check");
  EXPECT_FALSE(s["reconnect_requires_password"].get<bool>());
  auto st = state();
  EXPECT_EQ(st.backoff.online_failure_count, 1u);
  // The first failure sets a wait of 15 seconds. The simulated clock moves only through advance,
  // so the due time can be compared exactly.
  EXPECT_EQ(*st.backoff.next_online_attempt, clock->steady_now() + std::chrono::seconds(15));
  // Going offline drops the access token but leaves the scope open, so the user stays signed in
  // locally.
  EXPECT_FALSE(st.access_token.has_value());
  EXPECT_TRUE(scope_active());

  // Before the next attempt is due nothing is sent.
  peer.clear_requests();
  // 14 of the 15 seconds pass, so the poll comes one second early. The later advance by 1 lands
  // exactly on the due time, and that already counts as due.
  clock->advance(std::chrono::seconds(14));
  (void)call_json("auth_poll");
  EXPECT_TRUE(peer.requests().empty());

  // Once due and healthy: the grant is validated first, then the session refreshed.
  peer.clear_default("/health/live");
  clock->advance(std::chrono::seconds(1));
  s = call_json("auth_poll");
  EXPECT_EQ(s["mode"], "online");
  EXPECT_EQ(peer.requests_to("/offline-grant/validate").size(), 1u);
  EXPECT_EQ(peer.requests_to("/session/refresh").size(), 1u);
  st = state();
  EXPECT_EQ(st.backoff.online_failure_count, 0u);
  EXPECT_FALSE(st.backoff.next_online_attempt.has_value());
}

TEST_F(AuthSignIn, ServiceUnavailableWithRetryAfterPushesTheNextAttempt) {
  login_quiet();
  peer.script("/health/live", CloudReply::error(503, "maintenance", "600"));
  Json s = call_json("auth_poll");
  EXPECT_EQ(s["mode"], "offline");
  // The service's own delay replaces the first backoff step: the next attempt is due after 600
  // seconds, not 15.
  EXPECT_EQ(*state().backoff.next_online_attempt, clock->steady_now() + std::chrono::seconds(600));
}

TEST_F(AuthSignIn, RefusedRefreshAsksForThePasswordAndPasswordBringsItBack) {
  login_quiet();
  peer.set_default("/health/live", CloudReply::close_connection());
  (void)call_json("auth_poll");
  peer.clear_default("/health/live");
  peer.script("/session/refresh", CloudReply::error(401, "invalid_session"));
  // An empty password counts as none given, so the session token is tried first. Its refusal with
  // 401 turns into the request for a password.
  EXPECT_EQ(call_error("auth_go_online", R"({"password":""})"), "password_required");
  auto st = state();
  EXPECT_TRUE(st.reconnect_requires_password);
  // The refusal sets the flag and leaves the session offline. It does not sign the user out.
  EXPECT_EQ(st.mode, AuthMode::offline);
  Json s = call_json("auth_go_online", R"({"password":"correct horse"})");
  EXPECT_EQ(s["mode"], "online");
  EXPECT_FALSE(s["reconnect_requires_password"].get<bool>());
  auto last_login = peer.requests_to("/login").back();
  // Reconnecting with a password is a new login request, not a refresh, so the choice to stay
  // signed in has to be sent along again.
  EXPECT_EQ(last_login.json()["stay_signed_in"], true);
}

TEST_F(AuthSignIn, SignOutForgetsTheAccountClosesTheScopeAndEndsTheCloudSession) {
  login_quiet();
  // Copied into a string before the sign-out, because the comparison with the logout request comes
  // after the state has given up the token.
  const auto session_token = std::string(state().session_token->view());
  Json s = call_json("auth_logout");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["transition_reason"], "explicit_account_removal");
  EXPECT_EQ(s["generation"], 2);
  EXPECT_TRUE(s["accounts"].empty());
  EXPECT_FALSE(scope_active());
  EXPECT_EQ(store->account_entries(), 0u);
  auto logout = peer.requests_to("/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].json()["session_token"], session_token);
  EXPECT_EQ(auth_events().back(), s);
  EXPECT_EQ(call_error("get_running_experiences"), "authentication_required");
  // A second sign-out answers the signed-out state and changes nothing.
  Json again = call_json("auth_logout");
  // An unchanged revision shows that the repeated call did not touch the state.
  EXPECT_EQ(again["revision"], s["revision"]);
}

TEST_F(AuthSignIn, SignOutWhileTheServiceIsDownQueuesTheRevocation) {
  login_quiet();
  // The failure is set as the default, so it lasts until it is cleared. The local sign-out must
  // complete regardless, with the revocation kept in a file.
  peer.set_default("/logout", CloudReply::error(503, "down"));
  Json s = call_json("auth_logout");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"));
  peer.clear_default("/logout");
  (void)call_json("auth_initialize");
  // Two requests: the failed one from the sign-out and the repeat started by auth_initialize. The
  // repeat may still be running when that call returns, hence the waiting. The file goes once the
  // service has accepted the revocation.
  EXPECT_TRUE(eventually([&] { return peer.requests_to("/logout").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"); }));
}

TEST_F(AuthSignIn, UnverifiedAddressWaitsForVerificationThenSignsIn) {
  peer.update_account("user-1", [](CloudAccount& a) { a.email_verified = false; });
  Json s = login();
  EXPECT_EQ(s["phase"], "verification_required");
  EXPECT_FALSE(scope_active());
  // Until the address is verified no scope is opened and no account is saved. Both follow after
  // the successful retry below.
  EXPECT_TRUE(s["accounts"].empty());
  EXPECT_EQ(call("auth_resend_verification").body, "null");
  // The clock has not moved since the first resend, so asking again at once is refused with 429.
  EXPECT_EQ(call_error("auth_resend_verification").rfind("429:", 0), 0u);
  EXPECT_EQ(call_json("auth_retry_verification")["phase"], "verification_required");
  peer.update_account("user-1", [](CloudAccount& a) { a.email_verified = true; });
  s = call_json("auth_retry_verification");
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_TRUE(scope_active());
  EXPECT_EQ(announced()["accounts"].size(), 1u);
}

TEST_F(AuthSignIn, RetryWithOnlyARefreshTokenRenewsTokensQuietlyWhileUnverified) {
  peer.update_account("user-1", [](CloudAccount& a) {
    a.email_verified = false;
    // With no session token issued, the refresh token is the one credential left to renew with, so
    // the retry has to take that path.
    a.issue_session_token = false;
  });
  Json s = login("ada@example.com", "correct horse", false);
  ASSERT_EQ(s["phase"], "verification_required");
  ASSERT_FALSE(state().session_token.has_value());
  const auto old_refresh = std::string(state().refresh_token->view());
  const auto events = auth_events().size();
  Json r = call_json("auth_retry_verification");
  EXPECT_EQ(r["transition_reason"], "verification_pending");
  // The revision grows by one for the renewed tokens, yet the event count stays the same:
  // listeners are not told while the phase has not changed.
  EXPECT_EQ(r["revision"], s["revision"].get<std::uint64_t>() + 1);
  EXPECT_EQ(auth_events().size(), events);
  EXPECT_NE(std::string(state().refresh_token->view()), old_refresh);
  EXPECT_TRUE(peer.requests_to("/offline-grant/validate").empty());
  // Verified now: the held grant is validated and the sign-in completes.
  peer.update_account("user-1", [](CloudAccount& a) { a.email_verified = true; });
  r = call_json("auth_retry_verification");
  EXPECT_EQ(r["phase"], "authenticated");
  EXPECT_EQ(peer.requests_to("/offline-grant/validate").size(), 1u);
  EXPECT_TRUE(scope_active());
}

TEST_F(AuthSignIn, PasswordRecoveryTrimsTheAddressAndNeedsNoSignIn) {
  EXPECT_EQ(call("auth_request_password_recovery", R"({"email":" ada@example.com "})").body, "null");
  EXPECT_EQ(peer.requests_to("/password-recovery").back().body, R"({"email":"ada@example.com"})");
  // With nobody signed in, both commands give the same refusal, even when a password is passed.
  EXPECT_EQ(call_error("auth_retry_verification"), "login_required");
  EXPECT_EQ(call_error("auth_go_online", R"({"password":"pw"})"), "login_required");
}

}  // namespace
}  // namespace corvane::auth::signin_test
