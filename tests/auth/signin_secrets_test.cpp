// No password, token or grant of a session reaches a log file, an event or a file of the data
// directory, through sign-in, refresh, fallback, recovery and sign-out.
#include "auth/signin_support.hpp"

#include <fstream>
#include <sstream>

#include "diagnostics/logger.hpp"
#include "diagnostics/logging_setup.hpp"

namespace corvane::auth::signin_test {
namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(AuthSignIn, NoSecretReachesLogsEventsOrDataFiles) {
  const std::string password = "Zebra-Quartz-91!";
  peer.update_account("user-1", [&](CloudAccount& a) {
    a.password = password;
    a.unlock_mode = "password";
  });
  diagnostics::FileLoggingOptions options;
  options.data_dir = data_dir();
  options.copy_to_stderr = false;
  diagnostics::uninstall_logger_for_tests();
  auto logging = diagnostics::init_file_logging(options);
  ASSERT_TRUE(logging.has_value()) << logging.error();

  std::vector<std::string> secrets = {password};
  Json args = Json::object();
  args["email"] = "ada@example.com";
  args["password"] = password;
  args["staySignedIn"] = false;
  ASSERT_EQ(call_json("auth_login", dump_compact(args))["phase"], "authenticated");
  run_task(*runtime, manager().stop_maintenance(*app));
  secrets.push_back(std::string(state().offline_grant.view()));
  // A wrong password, a failing refresh, an offline spell and a recovery with the password.
  (void)call("auth_go_online", R"({"password":"Wrong-Password-77"})");
  secrets.push_back("Wrong-Password-77");
  peer.set_default("/health/live", CloudReply::close_connection());
  (void)call_json("auth_poll");
  peer.clear_default("/health/live");
  peer.script("/session/refresh", CloudReply::error(401, "invalid_session"));
  (void)call("auth_go_online", R"({"password":null})");
  Json again = Json::object();
  again["password"] = password;
  ASSERT_EQ(call_json("auth_go_online", dump_compact(again))["mode"], "online");
  secrets.push_back(std::string(state().offline_grant.view()));
  // The cloud sign-out fails, so the session token waits in the revocation queue.
  peer.set_default("/logout", CloudReply::error(503, "down"));
  ASSERT_EQ(call_json("auth_logout")["phase"], "signed_out");
  for (const auto& t : peer.issued_tokens()) secrets.push_back(t);
  ASSERT_GT(secrets.size(), 6u);

  logging->flush();
  diagnostics::flush_logger();
  bool saw_log = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().parent_path().filename() == "logs") saw_log = true;
    const std::string text = file_text(entry.path());
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds a secret";
  }
  EXPECT_TRUE(saw_log);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"));
  for (const auto& e : shell.events)
    for (const auto& secret : secrets) EXPECT_EQ(e.second.find(secret), std::string::npos) << e.first;
  // The log did record the session's story.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs"))
    if (entry.is_regular_file()) log += file_text(entry.path());
  EXPECT_NE(log.find("account.state_changed"), std::string::npos);
  EXPECT_NE(log.find("account.offline_fallback"), std::string::npos);
  diagnostics::uninstall_logger_for_tests();
}

}  // namespace
}  // namespace corvane::auth::signin_test
