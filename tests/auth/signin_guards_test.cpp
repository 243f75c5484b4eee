// Authenticated requests: 401 recovery, a refresh racing requests, stale failures, the guards
// under a held operation lock, and the end of local authorisation.
#include "auth/signin_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/account_scope.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth::signin_test {
namespace {

using Request = AuthManager::CloudRequest;

// Sets no token itself. The authorization header is added by authenticated_request, so the same
// request can be repeated with a renewed token.
Request get_me() {
  Request r;
  r.method = "GET";
  r.path = "/me";
  return r;
}

std::expected<OnlineRequestContext, AccountCommandError> context_of(AuthSignIn& f, Runtime& rt,
                                                                    app::Application& app) {
  (void)f;
  // Returns the expected value unopened, so a test can check the refusal code as well as the
  // context.
  return run_task(rt, AuthManager::of(app).online_request_context(app));
}

// Lets a test take a context at one moment and use it for requests later, after tokens, scope or
// mode may have changed.
class AuthGuards : public AuthSignIn {
 protected:
  // Blocks the calling thread until the answer is there, so tests that need requests in flight
  // call it from threads of their own.
  std::expected<HttpResponse, AccountCommandError> request(const OnlineRequestContext& ctx, Request r = get_me()) {
    return run_task(*runtime, manager().authenticated_request(*app, ctx, std::move(r)));
  }
  OnlineRequestContext context() {
    auto c = context_of(*this, *runtime, *app);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().code);
    // On a refusal the failure is recorded and an empty context returned, so the missing value is
    // never read.
    return c ? std::move(*c) : OnlineRequestContext{};
  }
};

TEST_F(AuthGuards, RequestContextRefusesWithoutAnOnlineScopedSession) {
  auto none = context_of(*this, *runtime, *app);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "login_required");
  login_quiet();
  auto ok = context_of(*this, *runtime, *app);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->user_id, "user-1");
  // The context records the storage generation at the time it was taken, which ties it to the
  // scope open at that moment.
  EXPECT_EQ(ok->scope_generation, app->state<storage::StorageManager>().generation());
  peer.set_default("/health/live", CloudReply::close_connection());
  (void)call_json("auth_poll");
  auto offline = context_of(*this, *runtime, *app);
  ASSERT_FALSE(offline.has_value());
  // Being offline is refused with another code than being signed out, so a caller can tell which
  // of the two has to be mended.
  EXPECT_EQ(offline.error().code, "online_required");
}

// The sign-in page asks before anyone is signed in: only a healthy answer counts as reachable.
TEST_F(AuthGuards, CloudReachabilityIsAnsweredWithoutASession) {
  const std::pair<const char*, std::optional<CloudReply>> cases[] = {
      {"healthy", std::nullopt},
      {"connection closed", CloudReply::close_connection()},
      {"unhealthy", CloudReply::error(503, "down")},
  };
  for (const auto& [name, reply] : cases) {
    if (reply) peer.set_default("/health/live", *reply);
    else peer.clear_default("/health/live");
    // A case without a scripted reply expects true. For the 503 case a reply is set, so false is
    // expected although the service did answer.
    EXPECT_EQ(call_json("auth_cloud_reachable"), Json(!reply)) << name;
  }
}

TEST_F(AuthGuards, RejectedTokenIsRecoveredOnceAndTheRequestRepeated) {
  login_quiet();
  auto ctx = context();
  // Tokens expire at the service while the local state still counts as online, so the 401 is met
  // during the request itself.
  peer.expire_access_tokens();
  peer.clear_requests();
  auto answer = request(ctx);
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->status, 200u);
  auto me = peer.requests_to("/me");
  // The first request is the rejected one and the second its repeat after the refresh, so the two
  // headers must differ.
  ASSERT_EQ(me.size(), 2u);
  EXPECT_NE(me[0].headers["authorization"], me[1].headers["authorization"]);
  EXPECT_EQ(peer.requests_to("/session/refresh").size(), 1u);
  EXPECT_EQ(state().mode, AuthMode::online);
}

TEST_F(AuthGuards, RequestsRacingOneRefreshShareIt) {
  login_quiet();
  auto ctx = context();
  peer.expire_access_tokens();
  // Holding the refresh open keeps the recovery unfinished until the three requests are under way.
  peer.script("/session/refresh", CloudReply::held());
  std::vector<std::future<std::expected<HttpResponse, AccountCommandError>>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [this, ctx] { return request(ctx); }));
  }
  ASSERT_TRUE(eventually([&] { return peer.held_count("/session/refresh") == 1; }));
  // Both waits come before the release. Otherwise a slow thread could send its first request after
  // the refresh, with the new token, and would not take part in the race.
  ASSERT_TRUE(eventually([&] { return peer.requests_to("/me").size() == 3; }));
  peer.release("/session/refresh");
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r.has_value()) << r.error().code;
    EXPECT_EQ(r->status, 200u);
  }
  EXPECT_EQ(peer.requests_to("/session/refresh").size(), 1u);
}

TEST_F(AuthGuards, FailureOfARequestFromBeforeTheSignOutIsStale) {
  login_quiet();
  auto ctx = context();
  diagnostics::LogCapture capture;
  peer.script("/me", CloudReply::held());
  auto pending = std::async(std::launch::async, [this, ctx] { return request(ctx); });
  ASSERT_TRUE(eventually([&] { return peer.held_count("/me") == 1; }));
  (void)call_json("auth_logout");
  // Read after the sign-out, so the later comparison shows whether the late failure changed
  // anything.
  const auto revision = state().revision;
  peer.script("/me", CloudReply::error(503, "down"));  // not used: the held one answers normally
  peer.expire_access_tokens();
  peer.release("/me");
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  // The late 401 belongs to a session that has ended, so it is reported as stale and must not
  // start a refresh.
  EXPECT_EQ(r.error().code, "stale_scope");
  EXPECT_EQ(state().revision, revision);
  EXPECT_TRUE(peer.requests_to("/session/refresh").empty());
}

TEST_F(AuthGuards, GuardSeparatesStaleFromCurrentFailures) {
  login_quiet();
  auto ctx = context();
  diagnostics::LogCapture capture;
  OnlineRequestContext old = ctx;
  // One revision behind the current one, as if the context had been taken before the latest change
  // of credentials.
  old.credential_revision -= 1;
  auto stale = run_task(*runtime, manager().guard_stale_failure(AccountRequestError::answer(401, "x", {}), *app, old));
  EXPECT_EQ(stale, AccountCommandError::make("stale_scope"));
  EXPECT_EQ(capture.with_event("account.stale_response").size(), 1u);
  EXPECT_EQ(state().mode, AuthMode::online);

  // A 404 concerns the requested item, not the session, so code and status pass through and the
  // mode stays online.
  auto not_found = run_task(*runtime, manager().guard_stale_failure(AccountRequestError::answer(404, "nope", {}), *app, ctx));
  EXPECT_EQ(not_found.code, "nope");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(state().mode, AuthMode::online);

  auto limited = run_task(*runtime, manager().guard_stale_failure(AccountRequestError::answer(429, "slow", 30), *app, ctx));
  // A current 429 takes the session offline and replaces the code "slow" with online_required.
  // Status 429 and the delay of 30 are kept for the caller.
  EXPECT_EQ(limited.code, "online_required");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, 30u);
  auto st = state();
  EXPECT_EQ(st.mode, AuthMode::offline);
  EXPECT_FALSE(st.reconnect_requires_password);
}

TEST_F(AuthGuards, GuardsCalledUnderTheHeldOperationLockDoNotTakeItAgain) {
  login_quiet();
  auto ctx = context();
  // The manager and the context are parameters, not captures, because a coroutine copies its
  // parameters into its own frame while captures stay in the lambda object.
  auto run_held = [](std::shared_ptr<AuthManager> m, app::Application& app, OnlineRequestContext ctx)
      -> Task<std::pair<std::string, bool>> {
    auto held = co_await m->account_operation_lock().lock();
    AccountRequestError failure = AccountRequestError::answer(500, "boom", std::nullopt);
    // Passing the held guard tells the call that the lock is already taken. Without it the call
    // would wait for a lock that this same coroutine holds, and neither could go on.
    auto guarded = co_await m->guard_stale_failure(std::move(failure), app, ctx, &held);
    auto renewed = co_await m->handle_access_rejected(app, ctx, &held);
    co_return std::make_pair(guarded.code, renewed.has_value());
  };
  auto m = app->state<std::shared_ptr<AuthManager>>();
  auto outcome = run_task(*runtime, run_held(m, *app, ctx));
  EXPECT_EQ(outcome.first, "online_required");
  // The rejected-access recovery refreshed the session (the service answers) and came back online.
  EXPECT_TRUE(outcome.second);
  EXPECT_FALSE(manager().account_operation_lock().is_locked());
}

TEST_F(AuthGuards, RevokedGrantEndsLocalAuthorisationButKeepsTheAccount) {
  login_quiet();
  peer.update_account("user-1", [](CloudAccount& a) { a.grant_revoked = true; });
  // A refused refresh alone would only ask for the password. Together with the revoked grant it
  // ends the session.
  peer.script("/session/refresh", CloudReply::error(401, "invalid_session"));
  Json s = call_json("auth_go_online", R"({"password":null})");
  EXPECT_EQ(s["phase"], "signed_out");
  EXPECT_EQ(s["transition_reason"], "offline_authorization_revoked");
  EXPECT_EQ(s["generation"], 2);
  // The account stays listed with the reason why it needs a new sign-in, unlike after an explicit
  // sign-out, which empties the list.
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["reauthentication_reason"], "offline_authorization_revoked");
  EXPECT_FALSE(scope_active());
  EXPECT_EQ(auth_events().back()["phase"], "signed_out");
}

TEST_F(AuthGuards, EndingLocalAuthorisationInsideTheMaintenanceLoopDoesNotWaitForItself) {
  login();  // the loop runs
  peer.update_account("user-1", [](CloudAccount& a) { a.grant_revoked = true; });
  peer.set_default("/health/live", CloudReply::error(500, "down"));
  // One failed health check takes the session offline with grant validation pending.
  clock->advance(std::chrono::seconds(15));
  ASSERT_TRUE(eventually([&] { return state().mode == AuthMode::offline; }));
  peer.clear_default("/health/live");
  // The next due pass validates the grant, learns it is revoked and closes the scope from
  // inside the loop's own task.
  for (int i = 0; i < 40 && state().user; ++i) {
    clock->advance(std::chrono::seconds(15));
    (void)eventually([&] { return !state().user.has_value(); }, std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(state().user.has_value());
  EXPECT_FALSE(scope_active());
  EXPECT_EQ(state().transition_reason, "offline_authorization_revoked");
  // A free lock shows that the pass ran to its end and did not get stuck on its own shutdown.
  EXPECT_FALSE(manager().account_operation_lock().is_locked());
}

TEST_F(AuthGuards, SignOutStopsAPassThatWaitsForTheOperationLock) {
  login();  // the loop runs
  // Hold the operation lock while the loop's next round comes due and waits for it.
  auto held = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto holder = [](std::shared_ptr<AuthManager> m, std::shared_ptr<std::promise<void>> held,
                   std::shared_ptr<std::promise<void>> release) -> Task<void> {
    auto guard = co_await m->account_operation_lock().lock();
    held->set_value();
    auto wait = release->get_future().share();
    while (wait.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Posting back to the executor on each turn lets other tasks run while the lock stays held.
      // A blocking wait here would occupy a runtime thread that the loop may need.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  runtime->spawn(holder(app->state<std::shared_ptr<AuthManager>>(), held, release));
  // The lock must be taken before the clock moves, or the loop's round could get it first and
  // would never wait.
  held->get_future().wait();
  for (int i = 0; i < 3; ++i) clock->advance(std::chrono::seconds(15));
  // Three steps of 15 seconds pass, yet one waiter is expected: a round that is waiting keeps
  // further ones from queueing.
  ASSERT_TRUE(eventually([&] { return manager().account_operation_lock().waiter_count() == 1; }));
  // The sign-out path closes the scope while another holder keeps the lock: the waiting
  // round is aborted and the stop completes.
  run_task(*runtime, app::shutdown_authenticated_scope(*app));
  EXPECT_EQ(manager().account_operation_lock().waiter_count(), 0u);
  // Released only after the waiter count was checked, so the count of 0 comes from the aborted
  // wait and not from the round getting the lock.
  release->set_value();
  EXPECT_TRUE(eventually([&] { return !manager().account_operation_lock().is_locked(); }));
}

}  // namespace
}  // namespace corvane::auth::signin_test
