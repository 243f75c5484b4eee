// Error answers, Retry-After, the back-off, URL segments, the error record and its logging.
#include <gtest/gtest.h>

#include "auth/account_requests.hpp"
#include "auth/auth_commands.hpp"
#include "auth/signin_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth {
namespace {

SystemTime at(std::int64_t unix_seconds) { return SystemTime(std::chrono::seconds(unix_seconds)); }

TEST(AuthRetryAfter, ReadsSecondsAndHttpDates) {
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
  const auto now = at(784111777);
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // 08:50:07 is 30 seconds after now in all three HTTP date forms. A date already past gives 0,
  // meaning no wait, while malformed values and 2^64, one more than the type holds, give no value
  // at all.
  const std::vector<Case> cases = {
      {"120", 120},
      {"+5", 5},
      {"0", 0},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"5s", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30},
      {"Sun Nov  6 08:50:07 1994", 30},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:50:07 \xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderList h{{"Retry-After", c.value}};
    EXPECT_EQ(parse_retry_after(h, now), c.expected) << c.value;
  }
  // The answer's own Date is the reference when it is valid.
  HeaderList dated{{"Date", "Sun, 06 Nov 1994 08:49:00 GMT"}, {"Retry-After", "Sun, 06 Nov 1994 08:50:00 GMT"}};
  // Measured from the answer's Date this is 60 seconds; measured from now it would be 23. A wrong
  // local clock therefore does not distort the wait.
  EXPECT_EQ(parse_retry_after(dated, now), 60u);
  EXPECT_EQ(parse_retry_after({}, now), std::nullopt);
  // Only the first header counts.
  HeaderList two{{"retry-after", "7"}, {"Retry-After", "9"}};
  EXPECT_EQ(parse_retry_after(two, now), 7u);
}

TEST(AuthBackoff, DoublesToFiveMinutesAndHonoursRetryAfter) {
  ReconnectBackoff b;
  const SteadyTime now{};
  std::vector<std::int64_t> delays;
  // next_backoff returns a point in time and also advances the failure count in b, so each pass is
  // one more failure in a row.
  for (int i = 0; i < 8; ++i) delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(next_backoff(b, std::nullopt, now) - now).count());
  EXPECT_EQ(delays, (std::vector<std::int64_t>{15, 30, 60, 120, 240, 300, 300, 300}));
  // The count stops at 6 after eight failures, since the delay has already reached its 300-second
  // limit.
  EXPECT_EQ(b.online_failure_count, 6u);
  ReconnectBackoff c;
  // The server's wait wins when it is longer, even beyond the five-minute limit. On the second
  // failure the own delay is 30 seconds, so a Retry-After of 5 does not shorten it.
  EXPECT_EQ(next_backoff(c, 900, now) - now, std::chrono::seconds(900));
  EXPECT_EQ(next_backoff(c, 5, now) - now, std::chrono::seconds(30));
  // An extreme wait is cut to the 32-bit maximum instead of overflowing the duration.
  EXPECT_EQ(backoff_delay(1, 99999999999ULL), std::chrono::seconds(4294967295LL));
  ReconnectBackoff top;
  // A plain increment would wrap from the maximum to 0 and start again with short delays; the
  // count must settle at 6 instead.
  top.online_failure_count = std::numeric_limits<std::uint32_t>::max();
  (void)next_backoff(top, std::nullopt, now);
  EXPECT_EQ(top.online_failure_count, 6u);
}

TEST(AuthApiUrl, EncodesEachSegmentAsOne) {
  // The slash inside a segment is escaped, so an id cannot add a path level of its own. The
  // percent sign is escaped too, and a non-ASCII letter is escaped byte by byte.
  EXPECT_EQ(api_url({"locations", "a/b", "accounts"}), "/locations/a%2Fb/accounts");
  EXPECT_EQ(api_url({}), "/");
  EXPECT_EQ(api_url({"a b?#%", "\xC3\xA9"}), "/a%20b%3F%23%25/%C3%A9");
}

TEST(AuthAccountErrors, TextFormsAndCommandErrors) {
  HttpResponse r;
  r.status = 503;
  r.body = R"({"error":"maintenance"})";
  r.headers = {{"Retry-After", "120"}};
  auto e = read_api_error(r, SystemTime{});
  EXPECT_EQ(e.kind, AccountRequestError::Kind::ServiceUnavailable);
  EXPECT_EQ(e.text(), "maintenance");
  EXPECT_EQ(dump_compact(AccountCommandError::from(e).to_json()), R"({"code":"maintenance","status":503,"retry_after":120})");

  HttpResponse html;
  html.status = 404;
  html.body = "<html></html>";
  // A body that is not JSON offers no code, so a general one is used and the text carries the
  // status to tell such failures apart.
  EXPECT_EQ(read_api_error(html, SystemTime{}).text(), "404:request_failed");
  HttpResponse array;
  array.status = 409;
  array.body = R"(["conflict"])";
  // An array body is accepted as well, with its first string as the code.
  EXPECT_EQ(read_api_error(array, SystemTime{}).code, "conflict");
  HttpResponse empty_code;
  empty_code.status = 400;
  empty_code.body = R"({"error":""})";
  EXPECT_EQ(read_api_error(empty_code, SystemTime{}).code, "");

  // Capture starts here, after the first conversion above, so the count of auth.from below covers
  // the transport error alone.
  diagnostics::LogCapture capture;
  auto transport = AccountRequestError::from_transport(HttpError{"connection refused", {}, {}});
  EXPECT_EQ(transport.text(), "authentication_service_unavailable: connection refused");
  auto command = AccountCommandError::from(transport);
  // No answer arrived, so the status is null. The connection detail appears in text() but not in
  // what the command returns.
  EXPECT_EQ(dump_compact(command.to_json()), R"({"code":"authentication_service_unavailable","status":null,"retry_after":null})");
  EXPECT_EQ(capture.with_event("auth.from").size(), 1u);
  auto local = AccountCommandError::local("disk on fire");
  // The caller gets a general code in place of the local error text, and the conversion writes one
  // log record.
  EXPECT_EQ(local.code, "account_operation_failed");
  EXPECT_EQ(capture.with_event("auth.local").size(), 1u);
}

using signin_test::AuthSignIn;
using test_peers::CloudAccount;
using test_peers::CloudReply;

TEST_F(AuthSignIn, RepeatedRequestFailureIsLoggedOnceUntilCleared) {
  diagnostics::LogCapture capture;
  auto failure = AccountRequestError::answer(503, "down", std::nullopt);
  manager().report_request_failure("health_check", failure);
  manager().report_request_failure("health_check", failure);
  EXPECT_EQ(capture.with_event("account.request_failed").size(), 1u);
  // The text is still "down" but the status differs, which is enough to count as a new failure.
  manager().report_request_failure("health_check", AccountRequestError::answer(502, "down", std::nullopt));
  EXPECT_EQ(capture.with_event("account.request_failed").size(), 2u);
  // The manager checks this same table before logging, so clearing the entry lets an identical
  // failure be logged once more.
  manager().failures().clear_local_failure("health_check");
  manager().report_request_failure("health_check", AccountRequestError::answer(502, "down", std::nullopt));
  EXPECT_EQ(capture.with_event("account.request_failed").size(), 3u);
  auto records = capture.with_event("account.request_failed");
  EXPECT_EQ(records[0].kv()["category"], "server");
  EXPECT_EQ(records[0].kv()["account_retained"], true);
}

TEST_F(AuthSignIn, AnAnswerForAnotherUserIsRefusedWithoutSwitchingTheScope) {
  // An unverified email stops the first login at verification, which ties the session to user-1
  // before its scope becomes active.
  peer.update_account("user-1", [](CloudAccount& a) { a.email_verified = false; });
  CloudAccount other;
  other.user_id = "user-2";
  other.email = "bob@example.com";
  other.password = "pw2";
  peer.add_account(other);
  ASSERT_EQ(login()["phase"], "verification_required");
  const auto before = state();
  // These are the correct credentials for the second account, so the refusal comes from the change
  // of user and not from the password.
  EXPECT_EQ(call_error("auth_login", R"({"email":"bob@example.com","password":"pw2","staySignedIn":true})"),
            "session_scope_changed");
  const auto after = state();
  EXPECT_EQ(after.user->user_id, "user-1");
  // An equal revision shows that the refused login did not pass through an intermediate state.
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_FALSE(scope_active());
}

TEST_F(AuthSignIn, AnAnswerWhoseVerificationDisagreesWithItsGrantIsRefused) {
  CloudAccount a;
  // The grant comes from an account with default settings, while the body below says the email is
  // not verified. The two contradict each other, and the login must fail rather than pick one.
  std::string grant = peer.issue_grant(a);
  Json body = Json::object();
  body["access_token"] = "t";
  body["email_verified"] = false;
  body["offline_grant"] = grant;
  peer.script("/login", CloudReply::raw(200, dump_compact(body)));
  EXPECT_EQ(call_error("auth_login", R"({"email":"ada@example.com","password":"x","staySignedIn":true})"),
            "authentication_response_invalid");
}

class AuthBadKeys : public AuthSignIn {
 protected:
  // Replaces the inherited set-up with nothing, because the test has to build the application
  // itself after changing a setting.
  void SetUp() override {}
};

TEST_F(AuthBadKeys, AMalformedKeySettingStopsStartUp) {
  app::AppSettings s = settings();
  s.offline_grant_public_keys = "no-colon-here";
  app = std::make_shared<app::Application>(runtime, clock, s, &shell);
  storage::StorageHost host = storage::default_storage_host();
  auto data_home = dir / "data";
  // The path is captured by value, since the callable is moved into the host and kept by the
  // application.
  host.data_home = [data_home]() -> std::expected<std::filesystem::path, std::string> { return data_home; };
  app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
  app::SetupEnvironment env = test_support::stand_in_environment("Controller-x");
  env.register_auth_manager = [](app::Application& a) { return register_auth_manager(a); };
  auto done = app::run_setup(*app, env);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().error, "invalid OFFLINE_GRANT_PUBLIC_KEYS entry");
}

}  // namespace
}  // namespace corvane::auth

namespace corvane::auth {
namespace {

TEST(AuthTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode(" \t ada@example.com \r\n"), "ada@example.com");
  // The no-break and ideographic spaces in front and the em space at the end are removed, while
  // the inner space stays. The literal is split before "a b" because the letter a would otherwise
  // be read as part of the hex escape.
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80" "a b" "\xE2\x80\x83"), "a b");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace corvane::auth
