// Account administration against the simulated account service over real TLS: what each
// command sends, what every kind of answer becomes, the checks before sending, the one renewal
// after a 401, and the end of the session after one's own password changed.
#include "auth/signin_support.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/scope_services.hpp"
#include "auth/account_admin.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth::signin_test {
namespace {

// Runs the account administration commands through the application's command entry and compares
// both ends: the requests the simulated service recorded and the answers the caller got. A test
// usually signs in, clears the recorded requests, scripts replies by request target, calls a
// command and then looks at the session state. Replies that are held back or missing, together
// with a clock moved by hand, make the races and the timeout repeatable. Signing in has to come
// before the clearing, or the requests it causes would be counted as the command's.
constexpr const char* kListFirst = "/locations/loc-1/accounts?offset=0&limit=100";
constexpr const char* kRetire = "/locations/loc-1/accounts/member-1/retire";
constexpr const char* kAccounts = "/locations/loc-1/accounts";

// Fixture with a running application, the administration commands installed and three extra
// accounts at the location. It does not sign in, so a test can first change the account or the
// service.
class AccountAdmin : public AuthSignIn {
 protected:
  void SetUp() override {
    start();
    install_account_admin_commands(*app);
    peer.add_location_accounts("loc-1", 3);
  }
  // The command's error record (or the shell's text as a JSON string).
  Json error_of(std::string name, std::string args) {
    auto a = call(std::move(name), std::move(args));
    // A failed expectation does not stop the helper. A body that is not JSON then gives null,
    // which equals none of the expected error records.
    EXPECT_EQ(a.kind, Kind::error) << a.body;
    auto parsed = parse_json(a.body);
    return parsed ? *parsed : Json(nullptr);
  }
  // Fetches the context that ties a request to the current scope and session. Tests keep or alter
  // it to play a request that was prepared earlier. On failure an empty context is returned after
  // the expectation has reported it.
  OnlineRequestContext context() {
    auto c = run_task(*runtime, manager().online_request_context(*app));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : OnlineRequestContext{};
  }
  // Reads the token held at this moment. It has to be taken before a command runs, because a
  // renewal replaces it.
  std::string bearer() { return "Bearer " + std::string(state().access_token->view()); }
};

// The keys for status and retry time are written even when there is no value, and in this order,
// because some tests compare the serialized text.
Json error_json(const char* code, std::optional<int> status, std::optional<int> retry_after) {
  Json e = Json::object();
  e["code"] = code;
  e["status"] = optional_json(status);
  e["retry_after"] = optional_json(retry_after);
  return e;
}

// --- what is sent ---------------------------------------------------------------------------

struct SentCase {
  const char* command;
  // Arguments carry the page's key names and the body carries the service's: firstName becomes
  // first_name, and the body has its own key order whatever the order of the arguments.
  const char* args;
  const char* method;
  const char* target;
  const char* body;  // nullptr: no body and no content type
};

TEST_F(AccountAdmin, EachCommandSendsItsMethodTargetAndBodyWithTheBearerToken) {
  login_quiet();
  // The rows share one session, so none of them may end it; the last therefore gives a wrong
  // current password. The offset 4294967295 is the largest unsigned 32-bit value. Blanks around
  // the email and an empty first name are sent unchanged. The account id with reserved characters
  // is percent-encoded, slash to %2F and question mark to %3F, and so stays one path segment.
  const SentCase cases[] = {
      {"list_accounts", R"({"offset":0,"limit":100})", "GET", kListFirst, nullptr},
      {"list_accounts", R"({"offset":4294967295,"limit":0})", "GET",
       "/locations/loc-1/accounts?offset=4294967295&limit=0", nullptr},
      {"create_account",
       R"({"email":" new@example.com ","password":"Temp-Password-1","firstName":"","lastName":"Byron"})", "POST",
       kAccounts, R"({"email":" new@example.com ","first_name":"","last_name":"Byron","password":"Temp-Password-1"})"},
      {"retire_account", R"({"accountId":"member-1"})", "POST", kRetire, nullptr},
      {"set_account_password", R"({"accountId":"member-2","password":"Another-Pass-22"})", "PUT",
       "/locations/loc-1/accounts/member-2/password", R"({"password":"Another-Pass-22"})"},
      {"change_account_role", R"({"accountId":"member-2","role":"owner"})", "PUT",
       "/locations/loc-1/accounts/member-2/role", R"({"role":"owner"})"},
      {"resend_account_verification", R"({"accountId":"a/b?c#d%e f"})", "POST",
       "/locations/loc-1/accounts/a%2Fb%3Fc%23d%25e%20f/verification-email", nullptr},
      {"change_own_password", R"({"currentPassword":"wrong","newPassword":"New-Password-33"})", "PUT",
       "/me/password", R"({"current_password":"wrong","new_password":"New-Password-33"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Cleared for each row, so the count of one below covers this command alone.
    peer.clear_requests();
    const std::string token = bearer();
    (void)call(c.command, c.args);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.target);
    EXPECT_EQ(seen[0].headers["authorization"], token);
    EXPECT_EQ(seen[0].headers["user-agent"], "tamberlo/0.1.0");
    // A null body means more than an empty one: the content type header must be absent too.
    if (c.body) {
      EXPECT_EQ(seen[0].body, c.body);
      EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    } else {
      EXPECT_EQ(seen[0].body, "");
      EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
    }
  }
}

TEST_F(AccountAdmin, BadArgumentsAndRefusedSegmentsSendNothing) {
  login_quiet();
  peer.clear_requests();
  // These are refused while the arguments are decoded, before the command's body runs, and the
  // answer is plain text, not an error record. 4294967296 is one above the unsigned 32-bit range.
  // Role names are matched by case, so Owner fails where owner passes.
  const std::pair<const char*, const char*> shell_refusals[] = {
      {"list_accounts", R"({"offset":-1,"limit":100})"},
      {"list_accounts", R"({"offset":4294967296,"limit":100})"},
      {"list_accounts", R"({"offset":1.5,"limit":100})"},
      {"list_accounts", R"({"offset":"0","limit":100})"},
      {"list_accounts", R"({"offset":0})"},
      {"change_account_role", R"({"accountId":"member-1","role":"Owner"})"},
      {"change_account_role", R"({"accountId":"member-1","role":"guest"})"},
      {"create_account", R"({"email":"x@example.com","password":"p","firstName":"A"})"},
      {"set_account_password", R"({"accountId":"member-1","password":null})"},
      {"retire_account", R"({})"},
  };
  for (const auto& [command, args] : shell_refusals) {
    SCOPED_TRACE(args);
    Json e = error_of(command, args);
    ASSERT_TRUE(e.is_string()) << dump_compact(e);
    EXPECT_NE(e.get<std::string>().find("invalid args"), std::string::npos);
  }
  const Json malformed = error_json("malformed_request", std::nullopt, std::nullopt);
  // An empty segment or a dot segment could make the path name another resource once it is
  // normalized, and percent-encoding leaves dots as they are. Such ids are therefore refused and
  // not encoded.
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    Json args = Json::object();
    args["accountId"] = id;
    EXPECT_EQ(error_of("retire_account", dump_compact(args)), malformed);
    args["password"] = "Long-Enough-Pass";
    EXPECT_EQ(error_of("set_account_password", dump_compact(args)), malformed);
  }
  EXPECT_TRUE(peer.requests().empty());
  // A refusal before sending says nothing about the service, so the session stays online.
  EXPECT_EQ(state().mode, AuthMode::online);
}

TEST_F(AccountAdmin, ALocationIdStaysOneSegmentAndDotsAreRefused) {
  // Changed before signing in because the client takes the location id from the account it signs
  // in with.
  peer.update_account("user-1", [](CloudAccount& a) { a.location_id = "loc/1?x"; });
  login_quiet();
  peer.clear_requests();
  (void)call("list_accounts", R"({"offset":0,"limit":100})");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/locations/loc%2F1%3Fx/accounts?offset=0&limit=100");
  // The path builders are called directly here, which covers the location segment without a
  // sign-in for every refused id.
  EXPECT_EQ(accounts_path(".."), std::unexpected(AccountCommandError::make("malformed_request")));
  EXPECT_EQ(account_action_path(".", "member-1", "retire"),
            std::unexpected(AccountCommandError::make("malformed_request")));
}

// --- what comes back ------------------------------------------------------------------------

TEST_F(AccountAdmin, ListAndCreateAnswerTheServiceRecordsUnchanged) {
  login_quiet();
  peer.update_account("member-2", [](CloudAccount& a) { a.created_at.reset(); });
  Json page = call_json("list_accounts", R"({"offset":1,"limit":2})");
  // Comparing the serialized text fixes the field names, their order and the explicit null of the
  // account whose creation time was removed.
  EXPECT_EQ(dump_compact(page),
            R"({"accounts":[{"id":"member-1","email":"member-1@example.com","first_name":"Member","last_name":"1",)"
            R"("role":"user","status":"active","created_at":1767225600001},{"id":"member-2","email":)"
            R"("member-2@example.com","first_name":"Member","last_name":"2","role":"user","status":"active",)"
            R"("created_at":null}],"offset":1,"limit":2})");
  // Whatever window the service reports, and however many accounts, comes back as it is.
  peer.script("/locations/loc-1/accounts?offset=0&limit=1",
              CloudReply::raw(200, R"( {"limit":7,"extra":[1],"accounts":[{"status":"retired","role":"admin",)"
                                   R"("last_name":"L","first_name":"F","email":"e","id":"i"},{"id":"j","email":"e2",)"
                                   R"("first_name":"","last_name":"","role":"owner","status":"pending_verification",)"
                                   R"("created_at":-5}],"offset":9} )"));
  Json odd = call_json("list_accounts", R"({"offset":0,"limit":1})");
  // The request asked for offset 0 and limit 1. The window the service reports, 9 and 7, is passed
  // on without being checked against that.
  EXPECT_EQ(odd["offset"], 9);
  EXPECT_EQ(odd["limit"], 7);
  ASSERT_EQ(odd["accounts"].size(), 2u);
  // Decoding and writing again drops the unknown key, restores the field order and turns the
  // missing creation time into null.
  EXPECT_EQ(dump_compact(odd["accounts"][0]),
            R"({"id":"i","email":"e","first_name":"F","last_name":"L","role":"admin","status":"retired","created_at":null})");
  EXPECT_EQ(odd["accounts"][1]["created_at"], -5);

  Json created = call_json(
      "create_account", R"({"email":"grace@example.com","password":"Temp-Password-1","firstName":"Grace","lastName":"Hopper"})");
  EXPECT_EQ(created["email"], "grace@example.com");
  EXPECT_EQ(created["role"], "user");
  EXPECT_EQ(created["status"], "pending_verification");
  // Three accounts from the fixture and the one just created leave one that the location already
  // had.
  EXPECT_EQ(peer.location_accounts("loc-1").size(), 5u);
  // Unit commands answer null, whatever a success carries.
  peer.script(kRetire, CloudReply::raw(200, "not json at all"));
  // A command without a result looks at the status alone, so a body that cannot be parsed does not
  // turn a success into an error.
  EXPECT_EQ(call_json("retire_account", R"({"accountId":"member-1"})"), Json(nullptr));
  const std::string id = created["id"].get<std::string>();
  Json resend = Json::object();
  resend["accountId"] = id;
  EXPECT_EQ(call_json("resend_account_verification", dump_compact(resend)).dump(), "null");
  EXPECT_EQ(peer.verification_mails(id), 1u);
}

// One row: the replies scripted for the command's target, in order, and the error it ends with.
struct OutcomeCase {
  // Becomes part of the generated test's name, so it has to be unique and made of letters, digits
  // and underscores.
  std::string name;
  std::string command;
  std::string args;
  std::string target;
  std::vector<CloudReply> replies;
  Json error;  // null: success
  // Two means that the first answer was a 401 and the request was repeated after a renewal.
  std::size_t requests;
  bool online_after;
};
// The test framework finds this overload by its argument type. Without it a failing row would be
// printed as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::string big(std::size_t n) { return std::string(n, 'x'); }

// The rows show one division. For 400, 404 and 409 the service's own code is passed on and the
// session stays online. For 403, 429, 503, a lost connection or a success that cannot be decoded
// the code becomes online_required and the session goes offline. Status and retry time are kept
// where an error answer supplied them: 503 with a retry time of 9 gives online_required, 503, 9.
std::vector<OutcomeCase> outcome_cases() {
  const std::string retire_args = R"({"accountId":"member-1"})";
  const std::string list_args = R"({"offset":0,"limit":100})";
  const std::string create_args =
      R"({"email":"new@example.com","password":"Temp-Password-1","firstName":"N","lastName":"E"})";
  auto with_retry = [](CloudReply r, const char* seconds) {
    r.headers.emplace_back("Retry-After", seconds);
    return r;
  };
  std::vector<OutcomeCase> v;
  v.push_back({"service_code", "retire_account", retire_args, kRetire, {CloudReply::error(409, "account_already_retired")},
               error_json("account_already_retired", 409, std::nullopt), 1, true});
  v.push_back({"service_code_with_retry", "create_account", create_args, kAccounts,
               {CloudReply::error(409, "account_conflict", "5")}, error_json("account_conflict", 409, 5), 1, true});
  // Without a usable code in the body the answer falls back to request_failed and keeps the
  // status. The same goes for a code that is not a string.
  v.push_back({"non_json_400", "retire_account", retire_args, kRetire, {CloudReply::raw(400, "<html>no</html>")},
               error_json("request_failed", 400, std::nullopt), 1, true});
  v.push_back({"code_not_a_string", "retire_account", retire_args, kRetire, {CloudReply::raw(400, R"({"error":5})")},
               error_json("request_failed", 400, std::nullopt), 1, true});
  // The 70000 filler characters push the body past 64 KiB. Its code would otherwise be well
  // formed, but an error body of that size is not used, so the fallback applies.
  v.push_back({"error_body_over_64k", "retire_account", retire_args, kRetire,
               {CloudReply::raw(400, "{\"error\":\"x" + big(70000) + "\"}")}, error_json("request_failed", 400, std::nullopt),
               1, true});
  v.push_back({"forbidden_falls_back", "retire_account", retire_args, kRetire,
               {CloudReply::raw(403, "<html>no</html>")}, error_json("online_required", 403, std::nullopt), 1, false});
  // Even a 403 with a proper code does not pass that code on; only the status and the 30 seconds
  // survive.
  v.push_back({"forbidden_with_retry", "retire_account", retire_args, kRetire,
               {with_retry(CloudReply::error(403, "account_management_forbidden"), "30")},
               error_json("online_required", 403, 30), 1, false});
  v.push_back({"rate_limited", "resend_account_verification", R"({"accountId":"member-1"})",
               "/locations/loc-1/accounts/member-1/verification-email",
               {CloudReply::error(429, "verification_email_rate_limited", "7")}, error_json("online_required", 429, 7), 1,
               false});
  v.push_back({"server_error", "list_accounts", list_args, kListFirst, {CloudReply::error(503, "down", "9")},
               error_json("online_required", 503, 9), 1, false});
  v.push_back({"connection_closed", "list_accounts", list_args, kListFirst, {CloudReply::close_connection()},
               error_json("online_required", std::nullopt, std::nullopt), 1, false});
  // The page lacks its limit, so it cannot be decoded. The status stays null although the service
  // answered 200: the caller is told that the service is unusable, not that it refused.
  v.push_back({"undecodable_page", "list_accounts", list_args, kListFirst,
               {CloudReply::raw(200, R"({"accounts":[],"offset":0})")}, error_json("online_required", std::nullopt, std::nullopt),
               1, false});
  v.push_back({"unknown_role", "list_accounts", list_args, kListFirst,
               {CloudReply::raw(200, R"({"accounts":[{"id":"i","email":"e","first_name":"f","last_name":"l",)"
                                     R"("role":"Owner","status":"active"}],"offset":0,"limit":100})")},
               error_json("online_required", std::nullopt, std::nullopt), 1, false});
  // A complete account followed by a second JSON value is rejected as a whole; the valid first
  // part is not accepted on its own.
  v.push_back({"trailing_content", "create_account", create_args, kAccounts,
               {CloudReply::raw(201, R"({"id":"i","email":"e","first_name":"f","last_name":"l","role":"user",)"
                                     R"("status":"active"} {})")},
               error_json("online_required", std::nullopt, std::nullopt), 1, false});
  v.push_back({"oversized_success", "list_accounts", list_args, kListFirst,
               {CloudReply::raw(200, "[" + big(9 * 1024 * 1024) + "]")},
               error_json("online_required", std::nullopt, std::nullopt), 1, false});
  v.push_back({"renewed_after_401", "retire_account", retire_args, kRetire,
               {CloudReply::error(401, "unauthorized"), CloudReply::normal()}, Json(nullptr), 2, true});
  // The renewal happens once. A second 401 ends the attempt as online_required with its status and
  // retry time, so a service that keeps rejecting cannot cause a loop.
  v.push_back({"second_401_is_guarded", "create_account", create_args, kAccounts,
               {CloudReply::error(401, "unauthorized"), CloudReply::error(401, "unauthorized", "3")},
               error_json("online_required", 401, 3), 2, false});
  // After the renewal the second answer is judged like a first one, so the 404 passes its own code
  // on and the session stays online.
  v.push_back({"second_answer_is_the_service_code", "retire_account", retire_args, kRetire,
               {CloudReply::error(401, "unauthorized"), CloudReply::error(404, "account_not_found")},
               error_json("account_not_found", 404, std::nullopt), 2, true});
  return v;
}

class AdminOutcomes : public AccountAdmin, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AdminOutcomes, AnswersAreDecidedAsTheFrameTableSays) {
  const OutcomeCase& c = GetParam();
  login_quiet();
  peer.clear_requests();
  // Several replies for one target are used up in order, one per request, which is how a row
  // scripts the 401 and what follows it.
  for (const auto& r : c.replies) peer.script(c.target, r);
  auto a = call(c.command, c.args);
  if (c.error.is_null()) {
    EXPECT_EQ(a.kind, Kind::json) << a.body;
  } else {
    ASSERT_EQ(a.kind, Kind::error) << a.body;
    EXPECT_EQ(dump_compact(*parse_json(a.body)), dump_compact(c.error));
  }
  auto sent = peer.requests_to(c.target);
  EXPECT_EQ(sent.size(), c.requests);
  if (sent.size() == 2) {
    // Different authorization headers prove that the repeat carried the renewed token and not the
    // rejected one.
    EXPECT_NE(sent[0].headers["authorization"], sent[1].headers["authorization"]);
  }
  EXPECT_EQ(state().mode == AuthMode::online, c.online_after);
  // Going offline is not signing out: the user stays known in every row.
  EXPECT_TRUE(state().user.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, AdminOutcomes, ::testing::ValuesIn(outcome_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(AccountAdmin, AServiceSilentForTwelveSecondsIsALostConnection) {
  login_quiet();
  peer.script(kListFirst, CloudReply::silence());
  // The call blocks until its answer, so it runs on another thread while this one moves the clock.
  auto pending = std::async(std::launch::async, [this] { return call("list_accounts", R"({"offset":0,"limit":100})"); });
  // The clock may move only after the request has arrived. Moved earlier, it could pass before the
  // deadline was set, and the command would then wait on.
  ASSERT_TRUE(eventually([&] { return peer.requests_to(kListFirst).size() == 1; }));
  clock->advance(std::chrono::milliseconds(11900));
  // This waits in real time, to give a deadline that fires too early the chance to show. The clock
  // stands at 11.9 seconds, just short of twelve.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // 11.9 and 0.2 seconds make 12.1, which is past the limit.
  clock->advance(std::chrono::milliseconds(200));
  auto a = pending.get();
  ASSERT_EQ(a.kind, Kind::error);
  EXPECT_EQ(*parse_json(a.body), error_json("online_required", std::nullopt, std::nullopt));
  EXPECT_EQ(state().mode, AuthMode::offline);
}

TEST_F(AccountAdmin, AContextThatIsNoLongerCurrentSendsNothing) {
  login_quiet();
  const std::string retire_path = kRetire;
  auto stale_scope = context();
  // The scope and the session have separate counters. Each copy lowers one of them, so a check
  // that compared only the other would let its request through.
  stale_scope.scope_generation -= 1;
  auto stale_session = context();
  stale_session.generation -= 1;
  peer.clear_requests();
  for (const auto& ctx : {stale_scope, stale_session}) {
    auto r = run_task(*runtime, run_admin_request(*app, ctx, AdminRequest{"POST", retire_path, std::nullopt}));
    EXPECT_EQ(r, std::unexpected(AccountCommandError::make("stale_scope")));
  }
  // Taken while signed in and used after the sign-out, like a request that was prepared just
  // before the session ended.
  auto signed_out = context();
  (void)call_json("auth_logout");
  // Cleared again so that requests made by signing out do not count against the check below.
  peer.clear_requests();
  auto r = run_task(*runtime, run_admin_request_json<AccountsPage>(*app, signed_out,
                                                                  AdminRequest{"GET", kListFirst, std::nullopt}));
  EXPECT_EQ(r.error(), AccountCommandError::make("stale_scope"));
  EXPECT_TRUE(peer.requests().empty());
  // Without a scope the gate answers first.
  EXPECT_EQ(error_of("list_accounts", R"({"offset":0,"limit":100})"), Json("authentication_required"));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(AccountAdmin, OfflineOrUnscopedSessionsAreRefusedBeforeSending) {
  login_quiet();
  // The live check now loses its connection, and the poll that follows takes the session offline.
  // The commands are then refused from the stored mode.
  peer.set_default("/health/live", CloudReply::close_connection());
  (void)call_json("auth_poll");
  peer.clear_requests();
  EXPECT_EQ(error_of("retire_account", R"({"accountId":"member-1"})"),
            error_json("online_required", std::nullopt, std::nullopt));
  EXPECT_EQ(error_of("change_own_password", R"({"currentPassword":"a","newPassword":"b"})"),
            error_json("online_required", std::nullopt, std::nullopt));
  // Only the two commands' own targets are checked, so other traffic of the session cannot fail
  // the test.
  EXPECT_TRUE(peer.requests_to(kRetire).empty());
  EXPECT_TRUE(peer.requests_to("/me/password").empty());
}

// --- one's own password ---------------------------------------------------------------------

TEST_F(AccountAdmin, OwnPasswordChangeEndsTheSessionAndKeepsTheSavedAccount) {
  login_quiet();
  const auto generation = state().generation;
  Json snapshot =
      call_json("change_own_password", R"({"currentPassword":"correct horse","newPassword":"Brand-New-Pass-44"})");
  EXPECT_EQ(snapshot["phase"], "signed_out");
  EXPECT_EQ(snapshot["transition_reason"], "password_changed");
  EXPECT_TRUE(snapshot["user"].is_null());
  ASSERT_EQ(snapshot["accounts"].size(), 1u);
  EXPECT_EQ(snapshot["accounts"][0]["user_id"], "user-1");
  // The saved account survives the sign-out and carries the reason why it has to sign in again.
  EXPECT_EQ(snapshot["accounts"][0]["reauthentication_reason"], "password_changed");
  // The page learns of the change through an event as well, and the last one has to match the
  // command's answer exactly.
  EXPECT_EQ(dump_compact(auth_events().back()), dump_compact(snapshot));
  EXPECT_FALSE(scope_active());
  auto st = state();
  EXPECT_FALSE(st.user.has_value());
  EXPECT_FALSE(st.access_token.has_value());
  // Exactly one step: the session was ended once, and contexts holding the old number no longer
  // count as current.
  EXPECT_EQ(st.generation, generation + 1);
  // The operation lock is held during the change. Left locked, it would block the account
  // operations that follow.
  EXPECT_FALSE(manager().account_operation_lock().is_locked());
  EXPECT_EQ(peer.requests_to("/me/password").size(), 1u);
  // Only an online sign-in with the new password opens the account again.
  EXPECT_EQ(call_error("auth_select_account", R"({"userId":"user-1","password":null})"), "online_login_required");
  EXPECT_EQ(login("ada@example.com", "Brand-New-Pass-44")["phase"], "authenticated");
}

TEST_F(AccountAdmin, ARefusedOwnPasswordChangeKeepsTheSession) {
  login_quiet();
  // An unchanged revision further down shows that the refusal changed nothing in the session
  // state, not even for a moment.
  const auto revision = state().revision;
  EXPECT_EQ(error_of("change_own_password", R"({"currentPassword":"not it","newPassword":"Brand-New-Pass-44"})"),
            error_json("current_password_incorrect", 400, std::nullopt));
  auto st = state();
  EXPECT_TRUE(st.authenticated);
  EXPECT_EQ(st.mode, AuthMode::online);
  EXPECT_EQ(st.revision, revision);
  EXPECT_TRUE(scope_active());
  auto accounts = manager().accounts().read_account_cache();
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 1u);
  // Marking the saved account belongs to a successful change only. Marked here, it would ask for a
  // new sign-in although the password is still the old one.
  EXPECT_FALSE((*accounts)[0].reauthentication_reason.has_value());
}

TEST_F(AccountAdmin, ASignOutRacingTheChangeLeavesTheNewerSessionAlone) {
  login_quiet();
  // The service receives the change but keeps its answer back, which leaves room for a sign-out
  // and a new sign-in in between.
  peer.script("/me/password", CloudReply::held());
  auto pending = std::async(std::launch::async, [this] {
    return call("change_own_password", R"({"currentPassword":"correct horse","newPassword":"Brand-New-Pass-44"})");
  });
  // Waiting until the service holds the request makes sure that it was sent by the old session.
  ASSERT_TRUE(eventually([&] { return peer.held_count("/me/password") == 1; }));
  // The operator signs out and in again while the change is under way.
  ASSERT_EQ(call_json("auth_logout")["phase"], "signed_out");
  login_quiet();
  const auto newer = state();
  peer.release("/me/password");
  auto a = pending.get();
  ASSERT_EQ(a.kind, Kind::error) << a.body;
  // The service may have accepted the change, but the answer belongs to a session that has ended.
  // The caller gets stale_scope, and the newer session is not signed out by it.
  EXPECT_EQ(*parse_json(a.body), error_json("stale_scope", std::nullopt, std::nullopt));
  auto st = state();
  EXPECT_TRUE(st.authenticated);
  EXPECT_EQ(st.generation, newer.generation);
  EXPECT_EQ(st.revision, newer.revision);
  EXPECT_TRUE(scope_active());
}

// A sync worker stand-in whose upload fails while the scope closes: its guard waits for the
// operation lock that the password change holds.
struct UploadingSync final : app::ExperienceSyncService {
  // Null until a test sets it. Until then deactivate starts no upload and has nothing to wait for.
  std::shared_ptr<TaskGroup> tasks;
  // Both flags are written on runtime threads and read by the test, hence atomic.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> guard_ran{false};
  Task<void> activate(app::Application&) override { co_return; }
  Task<void> deactivate(app::Application& app) override {
    auto manager = app.state<std::shared_ptr<AuthManager>>();
    auto context = co_await manager->online_request_context(app);
    if (context && tasks) {
      auto upload = [this, manager, &app, ctx = *context]() -> Task<void> {
        try {
          auto failure = AccountRequestError::answer(503, "down", std::nullopt);
          (void)co_await manager->guard_stale_failure(std::move(failure), app, ctx);
          // Reached only if the guard gets the lock and finishes, which must not happen while the
          // scope is closing.
          guard_ran = true;
        } catch (const boost::system::system_error&) {
          cancelled = true;
        }
      };
      tasks->spawn(std::move(upload));
      // Continues only when the upload is really queued for the lock. Each round posts back to the
      // executor so that other work, the upload included, gets to run.
      while (manager->account_operation_lock().waiter_count() == 0) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
    }
    // Stopping the worker cancels it at the wait.
    if (tasks) {
      // The cancellation has to come before the wait. The upload waits for the lock, the password
      // change holds the lock while it waits for this method, and this method waits for the
      // upload, so without cancelling none of them could go on.
      tasks->cancel_all();
      co_await tasks->wait_all();
    }
  }
  Task<void> wake(app::Application&, bool, bool) override { co_return; }
};

class AccountAdminWithSync : public AccountAdmin {
 protected:
  // Registered ahead of the application's set-up, because the first registration of a service is
  // the one that stays.
  void before_setup() override {
    sync = std::make_shared<UploadingSync>();
    app->manage<app::ExperienceSyncService>(sync);
  }
  std::shared_ptr<UploadingSync> sync;
};

TEST_F(AccountAdminWithSync, AnUploadWaitingOnTheLockIsCancelledNotAwaited) {
  login_quiet();
  // Set only after the sign-in, so the upload starts when the password change closes the scope and
  // not during earlier work.
  sync->tasks = std::make_shared<TaskGroup>(runtime->executor());
  diagnostics::LogCapture capture;
  Json snapshot =
      call_json("change_own_password", R"({"currentPassword":"correct horse","newPassword":"Brand-New-Pass-44"})");
  EXPECT_EQ(snapshot["phase"], "signed_out");
  EXPECT_TRUE(sync->cancelled);
  EXPECT_FALSE(sync->guard_ran);
  // Handling the 503 would have written this record and taken the session offline. Its absence
  // shows that the cancelled guard left the state alone.
  EXPECT_TRUE(capture.with_event("account.offline_fallback").empty());
  EXPECT_FALSE(manager().account_operation_lock().is_locked());
}

}  // namespace
}  // namespace corvane::auth::signin_test
