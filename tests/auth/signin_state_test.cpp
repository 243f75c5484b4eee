// Publication of sign-in changes and the maintenance pass's answers to each health status.
#include "auth/signin_support.hpp"

#include "diagnostics/log_capture.hpp"

namespace corvane::auth::signin_test {
namespace {

// Pins when a transition counts as a change: the revision and the event count rise together, or
// not at all. From a baseline r, the four calls answer r+1, r+1, r+2 and r+2, with two events in
// total.
TEST_F(AuthSignIn, TransitionIntoOfflinePublishesOnlyRealChanges) {
  login_quiet();
  // The baseline is read after login_quiet has stopped the loop and the saving has settled. The
  // saving announces a snapshot of its own, which would otherwise upset the counts below.
  const auto events = auth_events().size();
  const auto revision = state().revision;
  auto first = run_task(*runtime, manager().apply_transition(*app, "reconnect", false));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["revision"], revision + 1);
  EXPECT_EQ((*first)["mode"], "offline");
  EXPECT_EQ(auth_events().size(), events + 1);
  auto st = state();
  // Going offline drops the access token and leaves the grant marked for validation.
  EXPECT_TRUE(st.grant_validation_pending);
  EXPECT_FALSE(st.access_token.has_value());

  // Same reason and same password flag while already offline: the caller still gets a snapshot,
  // but with the old revision.
  auto same = run_task(*runtime, manager().apply_transition(*app, "reconnect", false));
  EXPECT_EQ((*same)["revision"], revision + 1);
  EXPECT_EQ(auth_events().size(), events + 1);

  // The mode stays offline here; the new reason and password flag are enough to count as a change.
  auto password = run_task(*runtime, manager().apply_transition(*app, "cloud_login_required", true));
  EXPECT_EQ((*password)["revision"], revision + 2);
  EXPECT_EQ((*password)["reconnect_requires_password"], true);
  auto again = run_task(*runtime, manager().apply_transition(*app, "cloud_login_required", true));
  EXPECT_EQ((*again)["revision"], revision + 2);
  EXPECT_EQ(auth_events().size(), events + 2);
}

// Nobody has signed in, so the call succeeds with a snapshot still at revision 0 and sends no
// event.
TEST_F(AuthSignIn, SignedOutTransitionChangesNothing) {
  auto s = run_task(*runtime, manager().apply_transition(*app, "reconnect", true));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["revision"], 0);
  EXPECT_TRUE(auth_events().empty());
}

TEST_F(AuthSignIn, TheSameSnapshotIsLoggedOnce) {
  login_quiet();
  // Capturing starts after the sign-in, so its own record is not counted.
  diagnostics::LogCapture capture;
  auto st = state();
  auto snapshot = manager().build_snapshot(st);
  ASSERT_TRUE(snapshot.has_value());
  manager().emit_auth_snapshot(*app, *snapshot);
  manager().emit_auth_snapshot(*app, *snapshot);
  EXPECT_TRUE(capture.with_event("account.state_changed").empty());  // unchanged since login
  auto moved = run_task(*runtime, manager().apply_transition(*app, "reconnect", false));
  ASSERT_TRUE(moved.has_value());
  // The transition has already sent its event; this repeats the same snapshot, and one record must
  // cover both.
  manager().emit_auth_snapshot(*app, *moved);
  auto records = capture.with_event("account.state_changed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kv()["current"]["auth_mode"], "offline");
  EXPECT_EQ(records[0].kv()["previous"]["auth_mode"], "online");
  EXPECT_EQ(records[0].kv()["current"]["controller_id"], kTestControllerId);
}

TEST_F(AuthSignIn, AFailedEstablishmentIsRecordedWithItsOperation) {
  diagnostics::LogCapture capture;
  // The HTTP status is a success, so it is the null grant in the body that fails the sign-in.
  peer.script("/login", CloudReply::raw(200, R"({"access_token":"a","email_verified":true,"offline_grant":null})"));
  EXPECT_EQ(call_error("auth_login", R"({"email":"ada@example.com","password":"x","staySignedIn":true})"),
            "offline_grant_missing");
  auto records = capture.with_event("auth.log_auth_result");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kv()["operation"], "login.establish_online_session");
}

TEST_F(AuthSignIn, PollSendsNothingWhileVerificationIsPending) {
  peer.update_account("user-1", [](CloudAccount& a) { a.email_verified = false; });
  login();
  // Forgets the sign-in's own requests, so that anything left afterwards comes from the poll.
  peer.clear_requests();
  EXPECT_EQ(call_json("auth_poll")["phase"], "verification_required");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(AuthSignIn, HealthStatusesDecideTheFallback) {
  struct Case {
    CloudReply reply;
    std::string mode;
    bool password;
  };
  std::vector<Case> cases = {
      {CloudReply::raw(204, ""), "online", false},
      {CloudReply::error(401, "unauthorized"), "offline", false},
      {CloudReply::error(404, "not_found"), "offline", false},
  };
  login_quiet();
  // An offline result does not carry over: after the 401 case the refresh brings the mode back to
  // online before the 404 is scripted. Requests are cleared after that refresh, or it would fail
  // the last check.
  for (auto& c : cases) {
    // Each case starts online with no back-off.
    (void)call_json("auth_go_online", R"({"password":null})");
    ASSERT_EQ(state().mode, AuthMode::online);
    peer.clear_requests();
    peer.script("/health/live", c.reply);
    Json s = call_json("auth_poll");
    EXPECT_EQ(s["mode"], c.mode) << c.reply.status;
    EXPECT_EQ(s["reconnect_requires_password"], c.password) << c.reply.status;
    EXPECT_TRUE(peer.requests_to("/offline-grant/validate").empty()) << c.reply.status;
    EXPECT_TRUE(peer.requests_to("/session/refresh").empty()) << c.reply.status;
  }
}

TEST_F(AuthSignIn, HealthCheckTimesOutAfterFiveSeconds) {
  login_quiet();
  peer.script("/health/live", CloudReply::silence());
  // The poll blocks until it is answered, so it runs on another thread while this one moves the
  // clock.
  auto answer = std::async(std::launch::async, [this] { return call_json("auth_poll"); });
  // The request must have arrived and a sleeper be registered before time moves; advanced earlier,
  // the five seconds would be over before the timeout began counting.
  ASSERT_TRUE(eventually([&] { return !peer.requests_to("/health/live").empty() && clock->sleeper_count() > 0; }));
  clock->advance(std::chrono::seconds(5));
  Json s = answer.get();
  EXPECT_EQ(s["mode"], "offline");
  EXPECT_EQ(s["transition_reason"], "health_check");
}

TEST_F(AuthSignIn, LifecycleWakesAreSpacedAndNeedARunningLoop) {
  EXPECT_FALSE(run_task(*runtime, manager().wake_maintenance(*app)));  // no loop yet
  clock->advance(std::chrono::seconds(3));
  // Plain login keeps the maintenance loop running, which the wake needs.
  login();
  peer.clear_requests();
  EXPECT_TRUE(run_task(*runtime, manager().wake_maintenance(*app)));
  EXPECT_TRUE(eventually([&] { return peer.requests_to("/health/live").size() == 1; }));
  EXPECT_FALSE(run_task(*runtime, manager().wake_maintenance(*app)));  // within 2 s
  // Exactly two seconds after the accepted wake is already enough.
  clock->advance(std::chrono::seconds(2));
  // Waits for account work in progress to let go of the lock before waking again.
  EXPECT_TRUE(eventually([&] { return !manager().account_operation_lock().is_locked(); }));
  EXPECT_TRUE(run_task(*runtime, manager().wake_maintenance(*app)));
}

}  // namespace
}  // namespace corvane::auth::signin_test
