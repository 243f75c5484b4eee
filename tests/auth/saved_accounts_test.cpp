// Saved accounts end to end against the simulated cloud service: selecting one offline,
// password unlocks, switching, removal with its queued sign-outs, and offline access that
// ends when the grant runs out by the local clock.
#include "auth/signin_support.hpp"

#include <future>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "auth/pending_revocations.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth::signin_test {
namespace {

using namespace std::chrono_literals;

// Fractions of a second are cut off, so 1,800,000,000.9 gives 1,800,000,000. A time before 1970
// would wrap to a huge number.
std::uint64_t unix_seconds(SystemTime t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The salt is random, so two calls with one password give different strings. The parameters in the
// prefix are written by hand and have to equal those argon2id_derive really uses; otherwise the
// text would describe another hash than the one it carries.
std::string phc_verifier(const std::string& password) {
  auto salt = random_bytes(kArgon2SaltBytes).value();
  auto hash = argon2id_derive(password, salt).value();
  return "$argon2id$v=19$m=65536,t=3,p=4$" + base64_encode(salt, Base64Alphabet::standard, Base64Padding::none) +
         "$" + base64_encode(hash.view(), Base64Alphabet::standard, Base64Padding::none);
}

std::string select_args(const std::string& user_id, std::optional<std::string> password) {
  Json args = Json::object();
  args["userId"] = user_id;
  // No password becomes a JSON null under a key that is still present, which keeps it apart from
  // an empty password.
  args["password"] = password ? Json(*password) : Json(nullptr);
  return dump_compact(args);
}

std::string user_args(const std::string& user_id) {
  Json args = Json::object();
  args["userId"] = user_id;
  return dump_compact(args);
}

CloudAccount bob() {
  CloudAccount b;
  b.user_id = "user-2";
  b.email = "bob@example.com";
  b.password = "battery staple";
  b.first_name = "Bob";
  b.last_name = "Babbage";
  b.location_id = "loc-2";
  b.location_name = "Cellar";
  return b;
}

class SavedAccounts : public AuthSignIn {
 protected:
  // Returns at once, so a test can move the manual clock while the command is still sleeping on
  // it. The promise is shared with the callback because that may run after this function has
  // returned.
  std::future<platform::CommandAnswer> call_async(std::string name, std::string args) {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    app::sign_in_gate(*app, platform::CommandCall{std::move(name), std::move(args)},
                      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    return future;
  }
  // A JSON string body comes back without its quotes; a body of another shape comes back raw, so a
  // failed comparison shows it.
  static std::string error_of(platform::CommandAnswer a) {
    EXPECT_EQ(a.kind, Kind::error) << a.body;
    auto parsed = parse_json(a.body);
    return (parsed && parsed->is_string()) ? parsed->get<std::string>() : a.body;
  }
  // Waits until the loop has ended. Tests call it after a sign-in or unlock so that no maintenance
  // round changes the state or sends requests between their checks.
  void stop_maintenance() { run_task(*runtime, manager().stop_maintenance(*app)); }
  bool maintenance_running() {
    // The cast is to a reference, so another kind of registered service throws std::bad_cast and
    // fails the test.
    return dynamic_cast<app::MaintenanceSlot&>(app->state<app::MaintenanceService>()).is_running();
  }
  std::optional<std::string> scope_user() {
    auto scope = app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>());
    if (!scope) return std::nullopt;
    return scope->user_id;
  }
  std::filesystem::path queue_file() { return data_dir() / "auth" / "pending_revocations.json"; }
  // The tokens keep their order in the queue. A missing, empty or unreadable queue gives an empty
  // list here, so tests that expect a queued sign-out compare with the exact tokens.
  std::vector<std::string> queued_tokens() {
    std::vector<std::string> out;
    auto read = read_pending_revocations(queue_file());
    if (read && *read)
      for (const auto& t : **read) out.emplace_back(t.view());
    return out;
  }
  // Grants of the account run out one hour after the manual clock's start.
  void short_validity(const std::string& user_id = "user-1") {
    // Fixed as an absolute time before the sign-in, since the grant is issued with it. A test that
    // then advances two hours stands at start + 7200 s, 3600 s past the end.
    const std::uint64_t until = unix_seconds(clock->system_now()) + 3600;
    peer.update_account(user_id, [until](CloudAccount& a) { a.offline_valid_until = until; });
  }
  // Waits (real time) until the first sleeper on the manual clock is due `after` from now.
  bool sleeper_due_in(Duration after) {
    // Compares for equality with the earliest deadline, so an unrelated sleeper that is due sooner
    // makes this fail instead of being taken for the expected one.
    return eventually([&] {
      auto next = clock->next_deadline();
      return next && *next == clock->steady_now() + after;
    });
  }
};

// --- selection ------------------------------------------------------------------------------

TEST_F(SavedAccounts, AnAutomaticAccountUnlocksOfflineAndThenGoesOnline) {
  login_quiet();
  // Copied now, because the switch below ends the session that holds it.
  const std::string session_token(state().session_token->view());
  Json switched = call_json("auth_switch_account");
  ASSERT_EQ(switched["phase"], "signed_out");
  ASSERT_EQ(switched["accounts"].size(), 1u);
  // The session token stays saved for a later unlock, so switching must not revoke it in the
  // cloud.
  EXPECT_TRUE(peer.requests_to("/logout").empty());

  // Both routes are cut before the selection, so the unlock can rest on nothing but the saved
  // grant.
  peer.set_default("/offline-grant/validate", CloudReply::close_connection());
  peer.set_default("/session/refresh", CloudReply::close_connection());
  // The number of events so far is also the index of the first event that the selection adds.
  const auto events = auth_events().size();
  Json s = call_json("auth_select_account", select_args("user-1", std::nullopt));
  stop_maintenance();
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["mode"], "offline");
  EXPECT_EQ(s["user"]["user_id"], "user-1");
  EXPECT_EQ(s["generation"], switched["generation"].get<std::uint64_t>() + 1);
  EXPECT_EQ(scope_user(), "user-1");
  // The unlock was announced before the command answered.
  auto all = auth_events();
  ASSERT_GT(all.size(), events);
  EXPECT_EQ(all[events]["transition_reason"], "offline_authenticated");
  EXPECT_EQ(all[events]["mode"], "offline");
  auto st = state();
  // The unlock is provisional: the grant was accepted locally, no access token exists, and the
  // check with the service is still owed.
  EXPECT_TRUE(st.grant_validation_pending);
  EXPECT_FALSE(st.access_token.has_value());
  EXPECT_FALSE(st.grant_verified_online);
  // The refresh tried the stored session token.
  ASSERT_EQ(peer.requests_to("/session/refresh").size(), 1u);
  EXPECT_EQ(peer.requests_to("/session/refresh")[0].json()["session_token"], session_token);
  // An offline session passes the sign-in gate for local commands.
  EXPECT_EQ(call("get_running_experiences").kind, Kind::json);

  // Once the service answers and the back-off has passed, the same session goes online.
  peer.clear_default("/offline-grant/validate");
  peer.clear_default("/session/refresh");
  // Moves the manual clock, so the back-off costs no real time.
  clock->advance(300s);
  Json online = call_json("auth_poll");
  EXPECT_EQ(online["mode"], "online");
  // Going online continues the same session. A new generation here would make it look like another
  // sign-in.
  EXPECT_EQ(online["generation"], s["generation"]);
  // One request failed during the unlock and one succeeded in the poll.
  EXPECT_EQ(peer.requests_to("/offline-grant/validate").size(), 2u);
  EXPECT_EQ(scope_user(), "user-1");
}

TEST_F(SavedAccounts, SelectionRefusalsLeaveTheStateAsItWas) {
  // Nothing has been saved yet, so even a well-formed id finds no account.
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "stored_account_not_found");
  login_quiet();
  // Signed in: also the same account must be switched first.
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "switch_account_required");
  (void)call_json("auth_switch_account");
  const auto before = state();
  // Ids are compared with their case: USER-1 is well formed but is not user-1.
  EXPECT_EQ(call_error("auth_select_account", select_args("USER-1", std::nullopt)), "stored_account_not_found");
  // These are refused for their form, with an error of their own, unlike the well-formed stranger
  // above. Path parts, separators, the empty string and a colon all count as malformed.
  for (const char* id : {".", "..", "a/b", "", "user-1:x"}) {
    EXPECT_EQ(call_error("auth_select_account", select_args(id, std::nullopt)), "invalid_user_id") << id;
  }
  // A saved entry that no longer matches its grant is refused and kept.
  auto list = manager().accounts().read_account_cache().value();
  const StoredAccount original = list[0];
  // The list now names another location than the grant was issued for, and the two must agree
  // before an unlock.
  list[0].location.id = "loc-9";
  ASSERT_TRUE(manager().accounts().write_account_cache(list));
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "offline_authorization_invalid");
  list[0] = original;
  ASSERT_TRUE(manager().accounts().write_account_cache(list));
  // A storage scope still open for someone else.
  ASSERT_TRUE(app::activate_auth_scope(*app, "user-9", "Other", "loc-1"));
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "session_scope_changed");
  app->state<storage::StorageManager>().clear_scope();
  const auto after = state();
  // The snapshot was taken after the switch, which raises both counters itself. Equal values here
  // show that none of the refusals in between touched them.
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_FALSE(after.user.has_value());
  EXPECT_EQ(manager().accounts().read_account_cache().value().size(), 1u);
}

// A session that still waits for e-mail verification may be replaced directly. A fully
// authenticated one is refused with switch_account_required, as the test above shows.
TEST_F(SavedAccounts, SelectingReplacesASessionAwaitingVerification) {
  login_quiet();
  (void)call_json("auth_switch_account");
  CloudAccount unverified = bob();
  // This flag alone turns an otherwise correct sign-in into verification_required.
  unverified.email_verified = false;
  peer.add_account(unverified);
  ASSERT_EQ(login("bob@example.com", "battery staple", true)["phase"], "verification_required");
  peer.set_default("/offline-grant/validate", CloudReply::close_connection());
  peer.set_default("/session/refresh", CloudReply::close_connection());
  Json s = call_json("auth_select_account", select_args("user-1", std::nullopt));
  stop_maintenance();
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["user"]["user_id"], "user-1");
  EXPECT_EQ(scope_user(), "user-1");
}

TEST_F(SavedAccounts, AnAccountMarkedForReauthenticationNeedsAnOnlineSignIn) {
  login_quiet();
  // Ends the running session and marks its account in one step; the account stays in the list, so
  // the reason can be shown there.
  auto ended = run_task(*runtime, manager().end_local_authorization(*app, "password_changed"));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["accounts"][0]["reauthentication_reason"], "password_changed");
  store->fail = true;  // the refusal comes before any secret is read
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "online_login_required");
  store->fail = false;
  // The online sign-in restores it.
  (void)login_quiet();
  EXPECT_TRUE(announced()["accounts"][0]["reauthentication_reason"].is_null());
}

TEST_F(SavedAccounts, APasswordAccountChecksThePasswordOfflineAndSlowsDownGuesses) {
  // The account carries a real Argon2 verifier, against which the password can later be checked
  // without the cloud.
  peer.update_account("user-1", [](CloudAccount& a) { a.password_verifier = phc_verifier("correct horse"); });
  (void)login("ada@example.com", "correct horse", false);
  stop_maintenance();
  ASSERT_EQ(announced()["accounts"][0]["unlock_mode"], "password");
  const std::string session_token(state().session_token->view());
  (void)call_json("auth_switch_account");
  // Clears the sign-in's traffic, so the check for no requests further down covers the selections
  // and the second switch only.
  peer.clear_requests();

  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "password_required");
  // Leaving out the password is not a guess and adds nothing to the count.
  EXPECT_FALSE(state().offline_password_failures.contains("user-1"));

  // Wrong passwords: refused after 1 s, then 2 s, counted per account.
  for (std::uint32_t n = 1; n <= 2; ++n) {
    // Called asynchronously because the answer is held back on the manual clock; a blocking call
    // would wait for an advance that this thread could no longer make.
    auto pending = call_async("auth_select_account", select_args("user-1", "wrong horse"));
    // Waits until the command is really asleep. Advancing earlier would put the start of the sleep
    // after the jump, and the command would then never wake. In the second round the deadline must
    // be 2 s away, not 1 s.
    ASSERT_TRUE(sleeper_due_in(std::chrono::seconds(n))) << n;
    // A short real wait shows that the refusal does not come before the clock moves.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock->advance(std::chrono::seconds(n));
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error_of(pending.get()), "invalid_credentials");
    EXPECT_EQ(state().offline_password_failures.at("user-1"), n);
  }
  // Switching keeps the count.
  (void)call_json("auth_switch_account");
  // If switching reset the count, a guesser could avoid the growing delay by switching between
  // tries.
  EXPECT_EQ(state().offline_password_failures.at("user-1"), 2u);
  // The wrong passwords were judged against the local verifier, without asking the cloud.
  EXPECT_TRUE(peer.requests().empty());

  // The right password unlocks, opens the sealed session token and goes online with it.
  Json s = call_json("auth_select_account", select_args("user-1", "correct horse"));
  stop_maintenance();
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["mode"], "online");
  // Success removes the account's entry instead of setting it to zero.
  EXPECT_FALSE(state().offline_password_failures.contains("user-1"));
  ASSERT_EQ(peer.requests_to("/session/refresh").size(), 1u);
  EXPECT_EQ(peer.requests_to("/session/refresh")[0].json()["session_token"], session_token);
  // The password served to open the saved session token, so it was not sent to the service.
  EXPECT_TRUE(peer.requests_to("/login").empty());
  EXPECT_TRUE(state().reconnect_key.has_value());
}

TEST_F(SavedAccounts, APasswordThatCannotOpenTheSealedSessionSignsInWithThePassword) {
  peer.update_account("user-1", [](CloudAccount& a) { a.password_verifier = phc_verifier("correct horse"); });
  (void)login("ada@example.com", "correct horse", false);
  stop_maintenance();
  (void)call_json("auth_switch_account");
  // A record with a derivation parameter other than the stored format's cannot be opened.
  auto list = manager().accounts().read_account_cache().value();
  auto secrets = load_stored_secrets(manager().auth_dir(), list[0].secret_name(), list[0].backend).value();
  ASSERT_TRUE(secrets.password_session.has_value());
  // Just this number changes. The password still passes the offline verifier, so the failure below
  // comes from the sealed record and not from a wrong password.
  secrets.password_session->iterations = 4;
  ASSERT_TRUE(write_stored_secrets(manager().auth_dir(), list[0].secret_name(), list[0].backend, secrets));
  // Starts after the record was altered, so the single failure counted below belongs to the
  // selection.
  diagnostics::LogCapture capture;
  peer.clear_requests();
  Json s = call_json("auth_select_account", select_args("user-1", "correct horse"));
  stop_maintenance();
  EXPECT_EQ(s["mode"], "online");
  auto failures = capture.with_event("account.local_failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kv()["operation"], "saved_account.reconnect_decryption");
  // The typed password is the fallback: when the sealed session cannot be opened, the same command
  // signs in online with it, and the user sees no error.
  ASSERT_EQ(peer.requests_to("/login").size(), 1u);
  EXPECT_EQ(peer.requests_to("/login")[0].json()["password"], "correct horse");
}

TEST_F(SavedAccounts, OfflinePasswordVerifiersOutsideTheOneFormRejectEveryPassword) {
  const std::string good = phc_verifier("pw");
  EXPECT_TRUE(verify_offline_password("pw", good));
  EXPECT_FALSE(verify_offline_password("pw2", good));
  // The search starts at index 30, the length of the prefix, and finds the dollar sign before the
  // salt. The tail is therefore "$salt$hash" of a verifier that does match "pw".
  const auto tail = good.substr(good.find("$", std::string("$argon2id$v=19$m=65536,t=3,p=4").size()));
  // These pieces vary the length of the salt or the hash behind an unchanged prefix, so the sizes
  // are tested apart from the parameters.
  const std::string salt15 = base64_encode(std::string(15, 's'), Base64Alphabet::standard, Base64Padding::none);
  const std::string salt16 = base64_encode(std::string(16, 's'), Base64Alphabet::standard, Base64Padding::none);
  const std::string hash32 = base64_encode(std::string(32, 'h'), Base64Alphabet::standard, Base64Padding::none);
  const std::string hash64 = base64_encode(std::string(64, 'h'), Base64Alphabet::standard, Base64Padding::none);
  // The cases with the real tail differ from the good verifier in the prefix alone, so a check
  // that ignored what the prefix says would accept them. The others have a wrong length, a missing
  // hash or no structure. The last two are wrapped in std::string because the elements of a braced
  // list must share one type.
  for (const std::string& v : {
           "$argon2id$v=19$m=65536,t=2,p=4" + tail, "$argon2id$v=19$m=65535,t=3,p=4" + tail,
           "$argon2id$v=19$m=65536,t=3,p=1" + tail, "$argon2i$v=19$m=65536,t=3,p=4" + tail,
           "$argon2id$v=16$m=65536,t=3,p=4" + tail, "$argon2id$m=65536,t=3,p=4" + tail,
           "$argon2id$v=19$m=65536,t=3" + tail, "$argon2id$v=19$m=65536,t=3,p=4,p=4" + tail,
           "$argon2id$v=19$m=65536,t=3,p=4$" + salt15 + "$" + hash32,
           "$argon2id$v=19$m=65536,t=3,p=4$" + salt16 + "$" + hash64,
           "$argon2id$v=19$m=65536,t=3,p=4$" + salt16, std::string("not a verifier"), std::string()}) {
    EXPECT_FALSE(verify_offline_password("pw", v)) << v;
  }
}

// --- expiry of offline access -----------------------------------------------------------------

TEST_F(SavedAccounts, AnExpiredGrantIsNotUnlockedAndANewOnlineGrantRestoresIt) {
  // Has to come before the sign-in, which is when the grant receives its end time.
  short_validity();
  login_quiet();
  (void)call_json("auth_switch_account");
  // The grant ended one hour after the start, so the clock now stands one hour beyond it.
  clock->advance(2h);
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "offline_authorization_expired");
  EXPECT_FALSE(state().user.has_value());
  EXPECT_FALSE(scope_active());
  Json marked = auth_events().back();
  EXPECT_EQ(marked["transition_reason"], "offline_authorization_expired");
  // Expiry marks the account but does not remove it, so the user can still pick it and sign in
  // online.
  ASSERT_EQ(marked["accounts"].size(), 1u);
  EXPECT_EQ(marked["accounts"][0]["reauthentication_reason"], "offline_authorization_expired");
  // The mark must reach the file too; kept in memory alone, it would be lost at the next start.
  EXPECT_NE(corvane::auth::testing::read_text(data_dir() / "auth" / "accounts.json").find("offline_authorization_expired"), std::string::npos);
  // The second try gives another error than the first, because the mark left by the first is now
  // found before the grant's dates matter.
  EXPECT_EQ(call_error("auth_select_account", select_args("user-1", std::nullopt)), "online_login_required");

  // Online again with a grant that is still valid: the account unlocks offline once more.
  peer.update_account("user-1", [](CloudAccount& a) { a.offline_valid_until = 4102444800; });
  (void)login_quiet();
  // The sign-in brought a new grant with a later end and cleared the mark, which is what opens the
  // offline unlock below.
  EXPECT_TRUE(announced()["accounts"][0]["reauthentication_reason"].is_null());
  (void)call_json("auth_switch_account");
  Json again = call_json("auth_select_account", select_args("user-1", std::nullopt));
  stop_maintenance();
  EXPECT_EQ(again["phase"], "authenticated");
}

TEST_F(SavedAccounts, EndingLocalAuthorisationMarksTheAccountAndRetriesAnUnwritableList) {
  // Signed out: nothing is marked, the snapshot still carries the reason.
  const auto idle = state();
  auto quiet = run_task(*runtime, manager().end_local_authorization(*app, "password_changed"));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ((*quiet)["transition_reason"], "password_changed");
  // The generation rises even with no session to end.
  EXPECT_EQ((*quiet)["generation"], idle.generation + 1);
  EXPECT_EQ(auth_events().back(), *quiet);

  login_quiet();
  const auto before = state();
  const auto file = data_dir() / "auth" / "accounts.json";
  // A directory takes the place of the file, so an atomic replace by rename fails until it is
  // removed. It stays empty, which lets the plain remove further down delete it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // the list cannot be replaced for now
  diagnostics::LogCapture capture;
  auto ended = run_task(*runtime, manager().end_local_authorization(*app, "offline_authorization_revoked"));
  ASSERT_TRUE(ended.has_value());
  // A failed write must not keep the session alive: the user is signed out, the scope closed and
  // the mark shown in the snapshot, while only the saving is left for later.
  EXPECT_EQ((*ended)["phase"], "signed_out");
  EXPECT_EQ((*ended)["generation"], before.generation + 1);
  EXPECT_EQ((*ended)["revision"], before.revision + 1);
  EXPECT_EQ((*ended)["accounts"][0]["reauthentication_reason"], "offline_authorization_revoked");
  EXPECT_FALSE(scope_active());
  auto warnings = capture.with_event("account.local_failure");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kv()["operation"], "persist_authorization_block");
  EXPECT_TRUE(manager().accounts().authorization_block_pending());
  // The retry writes the mark once the file can be replaced again.
  // The retry's first attempt comes 15 s after the ending.
  clock->advance(14s);
  // Real time for a retry that came too early to show itself. The clock stands at 14 s, one short
  // of the first attempt.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(manager().accounts().authorization_block_pending());
  // The path has to be free before the last second passes, since the attempt at 14 + 1 = 15 s is
  // the one expected to succeed.
  std::filesystem::remove(file);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return !manager().accounts().authorization_block_pending(); }));
  EXPECT_NE(corvane::auth::testing::read_text(file).find("offline_authorization_revoked"), std::string::npos);
}

TEST_F(SavedAccounts, TheMaintenanceLoopEndsOfflineWorkOnceTheGrantRunsOut) {
  short_validity();
  login_quiet();
  // With the health check failing, the next poll moves the session offline, where the grant's end
  // counts.
  peer.set_default("/health/live", CloudReply::close_connection());
  ASSERT_EQ(call_json("auth_poll")["mode"], "offline");
  // Started after the poll, so the loop finds a session that is already offline.
  run_task(*runtime, manager().start_maintenance(*app));
  ASSERT_TRUE(maintenance_running());
  clock->advance(2h);
  ASSERT_TRUE(eventually([&] { return !state().user.has_value(); }));
  // A separate wait, because the user may be gone from the state before the scope is closed and
  // the loop has stopped itself.
  EXPECT_TRUE(eventually([&] { return !scope_active() && !maintenance_running(); }));
  auto st = state();
  EXPECT_EQ(st.transition_reason, "offline_authorization_expired");
  auto list = manager().accounts().read_account_cache().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].reauthentication_reason, "offline_authorization_expired");
  // The secrets stay in the store: expiry blocks the account but does not forget it.
  EXPECT_EQ(store->account_entries(), 1u);
}

TEST_F(SavedAccounts, FallingBackOfflineOnAnExpiredGrantEndsLocalAuthorisation) {
  short_validity();
  Json first = login_quiet();
  clock->advance(2h);
  // Online work is not bound to the grant's end.
  EXPECT_EQ(call_json("auth_poll")["mode"], "online");
  // Losing the service now would mean working offline, and the grant that would allow it ended an
  // hour ago. The poll therefore signs out instead of changing the mode.
  peer.set_default("/health/live", CloudReply::close_connection());
  Json s = call_json("auth_poll");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["transition_reason"], "offline_authorization_expired");
  // One step above the first sign-in, so the online poll in between did not count as a new
  // session.
  EXPECT_EQ(s["generation"], first["generation"].get<std::uint64_t>() + 1);
  EXPECT_EQ(s["accounts"][0]["reauthentication_reason"], "offline_authorization_expired");
  EXPECT_FALSE(scope_active());
}

// --- switching ------------------------------------------------------------------------------

TEST_F(SavedAccounts, SwitchingWithoutASessionRaisesTheCountersOnly) {
  const auto before = state();
  Json s = call_json("auth_switch_account");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["transition_reason"], "account_switched");
  EXPECT_EQ(s["generation"], before.generation + 1);
  EXPECT_EQ(s["revision"], before.revision + 1);
  // The new counters are reported in the command's answer alone; no event is sent for them.
  EXPECT_TRUE(auth_events().empty());
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(SavedAccounts, ASessionWithOnlyARefreshTokenSignsOutInTheCloudOnce) {
  // The sign-in then yields a refresh token but no session token, so nothing is saved that a later
  // unlock could go online with.
  peer.update_account("user-1", [](CloudAccount& a) { a.issue_session_token = false; });
  login_quiet();
  const std::string refresh(state().refresh_token->view());
  peer.set_default("/logout", CloudReply::close_connection());
  const auto events = auth_events().size();
  Json s = call_json("auth_switch_account");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["accounts"].size(), 1u);
  auto logout = peer.requests_to("/logout");
  ASSERT_EQ(logout.size(), 1u);
  // Compares the whole body, so another field sent next to the refresh token would fail the test.
  EXPECT_EQ(logout[0].body, dump_compact(Json{{"refresh_token", refresh}}));
  EXPECT_EQ(logout[0].headers.count("authorization"), 0u);
  // The service gave no answer, yet nothing is queued: a sign-out that has just a refresh token is
  // tried once and then dropped.
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
  EXPECT_EQ(auth_events().size(), events);
  EXPECT_EQ(store->account_entries(), 1u);
}

// The scope services record what they see, so the order of closing and opening shows.
class RecordingScope : public SavedAccounts {
 protected:
  // Calls can be added from the runtime's threads while the test reads, so both sides take the
  // mutex.
  struct Log {
    std::mutex m;
    std::vector<std::string> calls;
    void add(std::string c) {
      std::lock_guard l(m);
      calls.push_back(std::move(c));
    }
    // The last call named `c`, or -1.
    std::ptrdiff_t index(const std::string& c) {
      std::lock_guard l(m);
      // Counts from the size down to 1 and reads i - 1, because an unsigned index could not go
      // below zero to end the loop.
      for (std::size_t i = calls.size(); i > 0; --i)
        if (calls[i - 1] == c) return static_cast<std::ptrdiff_t>(i - 1);
      return -1;
    }
  };
  // Asks for the scope at the moment of the call, so each log entry also tells whose scope was
  // open then, or "none".
  static std::string scope_of(app::Application& app) {
    auto scope = app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
    return scope ? scope->user_id : std::string("none");
  }
  struct Sync final : app::ExperienceSyncService {
    explicit Sync(Log& log) : log(log) {}
    Task<void> activate(app::Application& app) override {
      log.add("sync.activate:" + scope_of(app));
      co_return;
    }
    Task<void> deactivate(app::Application& app) override {
      log.add("sync.deactivate:" + scope_of(app));
      co_return;
    }
    Task<void> wake(app::Application&, bool, bool) override { co_return; }
    Log& log;
  };
  struct Store final : app::ExperienceStoreService {
    explicit Store(Log& log) : log(log) {}
    app::ScopeResult open(app::Application& app) override {
      // The lock is released at the end of this statement, before scope_of looks at the
      // application again.
      const auto runs = app::lock_app_state(app)->workflow_runtimes.size();
      log.add("store.open:" + scope_of(app) + ":runs=" + std::to_string(runs));
      return {};
    }
    Log& log;
  };
  // A stop ends the run at once, as a run that answers its termination request does.
  struct Runs final : app::RunControlService {
    explicit Runs(Log& log) : log(log) {}
    // The strings come by value so that the coroutine owns them, however late it runs.
    Task<app::ScopeResult> release_run(app::Application&, std::string experience_id, std::string) override {
      log.add("release:" + experience_id);
      co_return app::ScopeResult{};
    }
    void stop_workflow(app::Application& app, std::string_view run_id, std::string_view experience_id) override {
      // Logged before the run is erased, together with the scope still open at that moment.
      log.add("stop:" + std::string(experience_id) + "/" + std::string(run_id) + ":" + scope_of(app));
      app::lock_app_state(app)->workflow_runtimes.erase(std::string(experience_id));
    }
    Log& log;
  };
  // The recorders are registered before the set-up goes on, so the scopes opened in the tests use
  // them.
  void before_setup() override {
    app->manage<app::ExperienceSyncService>(std::make_shared<Sync>(log));
    app->manage<app::ExperienceStoreService>(std::make_shared<Store>(log));
    app->manage<app::RunControlService>(std::make_shared<Runs>(log));
  }
  Log log;
};

TEST_F(RecordingScope, SwitchingClosesTheOpenScopeBeforeTheNextOneOpens) {
  // Bob signs in first to be saved, then Ada becomes the current user. The switch thus has a scope
  // to close and another account to open.
  peer.add_account(bob());
  (void)login("bob@example.com", "battery staple", true);
  stop_maintenance();
  (void)call_json("auth_switch_account");
  login_quiet();
  {
    // The inner block gives the application state back before the tasks below run; stopping a
    // workflow takes the same lock.
    auto s = app::lock_app_state(*app);
    app::WorkflowRuntime run;
    run.experience_id = "exp-1";
    run.run_id = "run-1";
    run.state = app::WorkflowRuntimeState::running;
    s->workflow_runtimes["exp-1"] = run;
  }
  // Started by hand so that the switch has a running loop to end.
  run_task(*runtime, manager().start_maintenance(*app));
  ASSERT_TRUE(maintenance_running());
  ASSERT_EQ(scope_user(), "user-1");

  Json s = call_json("auth_switch_account");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["accounts"].size(), 2u);
  EXPECT_FALSE(scope_active());
  EXPECT_FALSE(maintenance_running());
  EXPECT_TRUE(app::lock_app_state(*app)->workflow_runtimes.empty());
  // With the scope closed, the gate refuses the local command that an open session may use.
  EXPECT_EQ(call_error("get_running_experiences"), "authentication_required");

  Json next = call_json("auth_select_account", select_args("user-2", std::nullopt));
  stop_maintenance();
  EXPECT_EQ(next["user"]["user_id"], "user-2");
  EXPECT_EQ(scope_user(), "user-2");
  // Old scope: the run stopped and sync ended while it was still open; then the new scope
  // opened on an empty run table and started its own sync.
  const auto stopped = log.index("stop:exp-1/run-1:user-1");
  const auto deactivated = log.index("sync.deactivate:user-1");
  // Bob's scope was also opened by his first sign-in. The log returns the last match, which is the
  // one after the switch, and "runs=0" in the name proves that the run table was empty by then.
  const auto opened = log.index("store.open:user-2:runs=0");
  const auto activated = log.index("sync.activate:user-2");
  // A call that never happened has index -1 and would pass the "less than" checks below, so
  // presence is tested first.
  ASSERT_GE(stopped, 0);
  ASSERT_GE(deactivated, 0);
  ASSERT_GE(opened, 0);
  ASSERT_GE(activated, 0);
  // The whole order is: sync ends, the run stops, the new store opens, the new sync starts. The
  // first two carry user-1 in their names, so they ran inside the old scope.
  EXPECT_LT(deactivated, stopped);
  EXPECT_LT(stopped, opened);
  EXPECT_LT(opened, activated);
}

// --- removal --------------------------------------------------------------------------------

TEST_F(SavedAccounts, RemovingTheSignedInAccountEndsTheSessionAndForgetsIt) {
  Json first = login_quiet();
  const std::string token(state().session_token->view());
  diagnostics::LogCapture capture;
  Json s = call_json("auth_remove_account", user_args("user-1"));
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["transition_reason"], "explicit_account_removal");
  EXPECT_EQ(s["generation"], first["generation"].get<std::uint64_t>() + 1);
  EXPECT_TRUE(s["accounts"].empty());
  EXPECT_FALSE(scope_active());
  EXPECT_EQ(store->account_entries(), 0u);
  // The last event and the command's answer must be the same snapshot, or listeners and caller
  // would see different states.
  EXPECT_EQ(auth_events().back(), s);
  auto logout = peer.requests_to("/logout");
  ASSERT_EQ(logout.size(), 1u);
  // When a session token exists it is sent alone, without the refresh token.
  EXPECT_EQ(logout[0].body, dump_compact(Json{{"session_token", token}}));
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
  auto started = capture.with_event("account.removal_started");
  auto removed = capture.with_event("account.removed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(started[0].kv()["operation"], "explicit_account_removal");
  // Sets this entry apart from a sign-out that keeps the account in the list.
  EXPECT_EQ(started[0].kv()["account_retained"], false);
  EXPECT_EQ(removed[0].kv()["revision"], s["revision"]);
  EXPECT_EQ(removed[0].kv()["generation"], s["generation"]);
}

TEST_F(SavedAccounts, RemovingAnotherSavedAccountKeepsTheSession) {
  peer.add_account(bob());
  (void)login("bob@example.com", "battery staple", true);
  stop_maintenance();
  // Kept for the end of the test, where the sign-out sent for Bob must carry this token and not
  // Ada's.
  const std::string bob_token(state().session_token->view());
  (void)call_json("auth_switch_account");
  Json ada = login_quiet();
  const Json saved = announced();
  ASSERT_EQ(saved["accounts"].size(), 2u);
  ASSERT_EQ(store->account_entries(), 2u);
  peer.clear_requests();

  Json s = call_json("auth_remove_account", user_args("user-2"));
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["user"]["user_id"], "user-1");
  // The current session goes on, so the generation stays, while the revision rises by one because
  // the account list changed.
  EXPECT_EQ(s["generation"], ada["generation"]);
  EXPECT_EQ(s["revision"], saved["revision"].get<std::uint64_t>() + 1);
  EXPECT_EQ(s["transition_reason"], "explicit_account_removal");
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["user_id"], "user-1");
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_EQ(scope_user(), "user-1");
  auto logout = peer.requests_to("/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The token was read from Bob's saved secrets, since he has no running session.
  EXPECT_EQ(logout[0].json()["session_token"], bob_token);

  // An id that is neither signed in nor saved: the list is written again, nothing is sent.
  peer.clear_requests();
  Json none = call_json("auth_remove_account", user_args("user-7"));
  // Removing an unknown id still counts as a change of the snapshot and raises the revision.
  EXPECT_EQ(none["revision"], s["revision"].get<std::uint64_t>() + 1);
  EXPECT_EQ(none["accounts"].size(), 1u);
  EXPECT_TRUE(peer.requests().empty());
  for (const char* id : {".", "..", "a\\b", ""}) {
    EXPECT_EQ(call_error("auth_remove_account", user_args(id)), "invalid_user_id") << id;
  }
}

TEST_F(SavedAccounts, AnUnwritableListStopsTheRemovalBeforeAnythingIsLost) {
  login_quiet();
  const auto before = state();
  // The path is blocked before the removal is asked for, because writing the shortened list is the
  // step that has to come first.
  const auto file = data_dir() / "auth" / "accounts.json";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // the atomic replace cannot land
  const std::string error = call_error("auth_remove_account", user_args("user-1"));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove(file);
  auto after = state();
  EXPECT_TRUE(after.user.has_value());
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_TRUE(scope_active());
  // The secret must outlive the failed write; otherwise the list would keep an account that can no
  // longer be unlocked.
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_EQ(manager().accounts().read_account_cache().value().size(), 1u);
  // No sign-out may leave before the list is written, or the account that stays would hold a
  // revoked token.
  EXPECT_TRUE(peer.requests_to("/logout").empty());
}

TEST_F(SavedAccounts, SignOutsWithoutADefiniteAnswerWaitInTheQueueForLaterDrains) {
  // Every drain meanwhile is answered 429, which keeps the tokens owed.
  peer.set_default("/logout", CloudReply::error(429, "slow_down"));
  std::vector<std::string> tokens;
  // Counts the sign-out requests expected so far. The rounds bring it to 1, 3 and 6, because each
  // sign-in first sends the older tokens again: 0, then 1, then 2.
  std::size_t seen = 0;
  // Three answers that leave open whether the token was revoked: a rate limit with a waiting time,
  // a server error and no answer at all.
  for (CloudReply reply : {CloudReply::error(429, "slow_down", "30"), CloudReply::error(503, "down"),
                           CloudReply::close_connection()}) {
    login_quiet();
    // The establishment's drain sends each queued token once.
    seen += tokens.size();
    // The drain runs in the background. It has to finish before the next reply is scripted, or one
    // of its requests could use up the reply meant for the removal.
    ASSERT_TRUE(eventually([&] { return peer.requests_to("/logout").size() == seen; }));
    tokens.emplace_back(state().session_token->view());
    peer.script("/logout", reply);
    Json s = call_json("auth_remove_account", user_args("user-1"));
    EXPECT_EQ(s["phase"], "signed_out");
    // The removal sends its own token once and leaves the older ones to the drains.
    seen += 1;
    EXPECT_EQ(peer.requests_to("/logout").size(), seen);
    EXPECT_EQ(queued_tokens(), tokens);
  }
  // auth_initialize drains too; 429 keeps every token, in order.
  (void)call_json("auth_initialize");
  seen += tokens.size();
  ASSERT_TRUE(eventually([&] { return peer.requests_to("/logout").size() == seen; }));
  EXPECT_EQ(queued_tokens(), tokens);
  // The next online establishment drains them for good.
  peer.clear_default("/logout");
  login_quiet();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(queue_file()); }));
  auto sent = peer.requests_to("/logout");
  // auth_initialize raised the count from 6 to 9, and the last sign-in sends three more, 12 in
  // all. Entries 9 to 11 are therefore the final drain, oldest token first.
  ASSERT_EQ(sent.size(), seen + 3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[seen + i].json()["session_token"], tokens[i]);
}

TEST_F(SavedAccounts, WithoutACredentialStoreASignOutWaitsInThePrivateFileUntilTheCloudIsBack) {
  // Fails from before the sign-in on, so neither the account's secrets nor the queued token can
  // rest on the credential store.
  store->fail = true;
  login_quiet();
  const std::string token(state().session_token->view());
  peer.set_default("/logout", CloudReply::close_connection());
  diagnostics::LogCapture log;
  Json s = call_json("auth_remove_account", user_args("user-1"));
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_TRUE(log.with_event("account.revocation_queue_failed").empty());
  EXPECT_EQ(queued_tokens(), std::vector<std::string>{token});
  namespace fs = std::filesystem;
  // The mask keeps the nine permission bits. Read and write for the owner alone is 0600, and the
  // folder checked next is 0700.
  EXPECT_EQ(fs::status(queue_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(queue_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A new start of the program over the same data, the cloud reachable again.
  peer.clear_default("/logout");
  // The simulated cloud keeps its record across the restart, so the requests made before it have
  // to be subtracted.
  const std::size_t before = peer.requests_to("/logout").size();
  start();
  (void)call_json("auth_initialize");
  ASSERT_TRUE(eventually([&] { return !fs::exists(queue_file()); }));
  auto sent = peer.requests_to("/logout");
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().json()["session_token"], token);
}

// The queue holds the token sealed; a drain while the credential store is away cannot open
// it, so it sends nothing and keeps it; once the store is back the next drain revokes it.
TEST_F(SavedAccounts, ASealedSignOutWaitsOutACredentialStoreThatIsAwayAndIsRevokedOnceItIsBack) {
  login_quiet();
  const std::string token(state().session_token->view());
  peer.set_default("/logout", CloudReply::close_connection());
  (void)call_json("auth_remove_account", user_args("user-1"));
  ASSERT_EQ(queued_tokens(), std::vector<std::string>{token});
  // The raw file must not contain the token, although queued_tokens can read it back while the
  // store works.
  EXPECT_EQ(corvane::auth::testing::read_text(queue_file()).find(token), std::string::npos);
  peer.clear_default("/logout");
  const std::size_t before = peer.requests_to("/logout").size();

  {
    // Background work may use the store at this moment, so the flag changes under its mutex.
    std::lock_guard lock(store->mutex);
    store->fail = true;
  }
  (void)call_json("auth_initialize");
  // Proves that the first drain reached the store while it was away. Restoring the store earlier
  // could let that drain succeed, and the waiting would go untested.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(store->mutex);
    return store->failed_lookups > 0;
  }));
  {
    std::lock_guard lock(store->mutex);
    store->fail = false;
  }
  // This drain waits for the one above, which holds the queue's lock.
  (void)call_json("auth_initialize");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(queue_file()); }));
  auto sent = peer.requests_to("/logout");
  // Just one more request than before: the first drain sent nothing, the second sent the token
  // once.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().json()["session_token"], token);
  EXPECT_FALSE(peer.session_token_valid(token));
}

// Holds every thread of the bus pool (hung services, many run starts) until it goes. A call
// still out when it comes (the sign-in's background save) is waited for and its thread taken
// too: a thread that came free later would answer the store calls the test means to refuse.
class FullBusPool {
 public:
  // held_ is made from go_, which works because members are initialised in the order of their
  // declaration and go_ comes first.
  explicit FullBusPool(BusPool& pool) : pool_(pool), held_(go_.get_future().share()) {
    std::size_t taken = 0;
    // Measured on the real clock, since the pool's threads end their calls in real time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < pool_.capacity() && std::chrono::steady_clock::now() < give_up) {
      // Each task holds its own copy of the shared future, so the wait stays valid even when the
      // thread wakes after this object is gone.
      std::move_only_function<void()> hold = [held = held_] { held.wait(); };
      if (pool_.try_run(hold)) {
        ++taken;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(taken, pool_.capacity()) << "a bus call did not end within 10 s";
  }
  // One set_value wakes all held threads together. It does not wait for them to return to the
  // pool.
  ~FullBusPool() { go_.set_value(); }

 private:
  BusPool& pool_;
  std::promise<void> go_;
  std::shared_future<void> held_;
};

// With every bus thread taken, Log out still queues the sign-out (the cloud not answering),
// and once the cloud answers the next drain sends it.
TEST_F(SavedAccounts, WithEveryBusThreadTakenLogOutQueuesTheSignOutAndSendsItOnceTheCloudAnswers) {
  login_quiet();
  const std::string token(state().session_token->view());
  peer.set_default("/logout", CloudReply::close_connection());
  {
    FullBusPool full(runtime->bus_pool());
    Json s = call_json("auth_logout");
    EXPECT_EQ(s["phase"], "signed_out");
    EXPECT_EQ(queued_tokens(), std::vector<std::string>{token});
    // The cloud comes back while the pool is still held, so both the queueing and the later
    // sending are shown to work without a free bus thread.
    peer.clear_default("/logout");
    const std::size_t before = peer.requests_to("/logout").size();
    (void)call_json("auth_initialize");
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(queue_file()); }));
    auto sent = peer.requests_to("/logout");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().json()["session_token"], token);
  }
  EXPECT_FALSE(peer.session_token_valid(token));
}

// The credential store does not answer (no bus thread left to ask it): the unlock says that
// the saved authorization could not be read, and a removal keeps the account, whose sign-out
// could be neither sent nor queued without its token.
TEST_F(SavedAccounts, AStoreThatDoesNotAnswerIsNamedAndKeepsTheAccount) {
  login_quiet();
  (void)call_json("auth_switch_account");
  // Taken after the switch, so the account is already saved, and held to the end of the test, so
  // both commands below meet a store that cannot answer.
  FullBusPool full(runtime->bus_pool());
  const std::string unlock = call_error("auth_select_account", select_args("user-1", std::nullopt));
  // Looks for the name of the failing part only; the rest of the message is free to change.
  EXPECT_NE(unlock.find("stored_account_secret"), std::string::npos) << unlock;
  const std::string removal = call_error("auth_remove_account", user_args("user-1"));
  EXPECT_NE(removal.find("stored_account_secret"), std::string::npos) << removal;
  EXPECT_EQ(manager().accounts().read_account_cache().value().size(), 1u);
}

}  // namespace
}  // namespace corvane::auth::signin_test
