// No password, token or grant of a session reaches a log file, an event or a file of the data
// directory, through sign-in, refresh, fallback, recovery and sign-out.
#include "auth/signin_support.hpp"

#include <fstream>
#include <sstream>

#include "diagnostics/logger.hpp"
#include "diagnostics/logging_setup.hpp"

namespace corvane::auth::signin_test {
namespace {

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
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"));
  const std::string log = expect_no_secret_in_files_or_events(dir, data_dir() / "logs", secrets, shell);
  EXPECT_NE(log.find("account.state_changed"), std::string::npos);
  EXPECT_NE(log.find("account.offline_fallback"), std::string::npos);
  diagnostics::uninstall_logger_for_tests();
}

}  // namespace
}  // namespace corvane::auth::signin_test
