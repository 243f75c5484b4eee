// No password given to an administration command reaches a log file, an event or a file of
// the data directory, through creating an account, setting its password, a renewal after a
// 401, a refusal and changing one's own password.
#include "auth/signin_support.hpp"

#include <fstream>
#include <sstream>

#include "auth/account_admin.hpp"
#include "diagnostics/logger.hpp"
#include "diagnostics/logging_setup.hpp"

namespace corvane::auth::signin_test {
namespace {

TEST_F(AuthSignIn, NoAdministrationPasswordReachesLogsEventsOrDataFiles) {
  install_account_admin_commands(*app);
  const std::string own = "Own-Sign-In-Pass-51";
  const std::string temporary = "Temporary-Pass-62";
  const std::string reset = "Reset-By-Owner-73";
  const std::string rejected = "Rejected-Pass-84";
  const std::string changed = "Changed-Own-Pass-95";
  peer.update_account("user-1", [&](CloudAccount& a) { a.password = own; });
  diagnostics::FileLoggingOptions options;
  options.data_dir = data_dir();
  options.copy_to_stderr = false;
  diagnostics::uninstall_logger_for_tests();
  auto logging = diagnostics::init_file_logging(options);
  ASSERT_TRUE(logging.has_value()) << logging.error();

  Json sign_in = Json::object();
  sign_in["email"] = "ada@example.com";
  sign_in["password"] = own;
  sign_in["staySignedIn"] = false;
  ASSERT_EQ(call_json("auth_login", dump_compact(sign_in))["phase"], "authenticated");
  run_task(*runtime, manager().stop_maintenance(*app));

  Json create = Json::object();
  create["email"] = "grace@example.com";
  create["password"] = temporary;
  create["firstName"] = "Grace";
  create["lastName"] = "Hopper";
  // The first attempt is rejected once, so the renewal and the repeat carry the body too.
  peer.script("/locations/loc-1/accounts", CloudReply::error(401, "unauthorized"));
  Json created = call_json("create_account", dump_compact(create));
  ASSERT_EQ(created["email"], "grace@example.com");
  // A refused creation goes through the error path.
  (void)call("create_account", dump_compact(create));

  Json set = Json::object();
  set["accountId"] = created["id"];
  set["password"] = reset;
  EXPECT_EQ(call_json("set_account_password", dump_compact(set)), Json(nullptr));
  ASSERT_EQ(peer.location_accounts("loc-1").back().password, reset);

  Json wrong = Json::object();
  wrong["currentPassword"] = rejected;
  wrong["newPassword"] = changed;
  (void)call("change_own_password", dump_compact(wrong));
  Json right = Json::object();
  right["currentPassword"] = own;
  right["newPassword"] = changed;
  ASSERT_EQ(call_json("change_own_password", dump_compact(right))["phase"], "signed_out");

  logging->flush();
  diagnostics::flush_logger();
  const std::vector<std::string> secrets = {own, temporary, reset, rejected, changed};
  const std::string log = expect_no_secret_in_files_or_events(dir, data_dir() / "logs", secrets, shell);
  EXPECT_NE(log.find("cloud_access_rejected"), std::string::npos);
  EXPECT_NE(log.find("account.authorization_ending"), std::string::npos);
  diagnostics::uninstall_logger_for_tests();
}

}  // namespace
}  // namespace corvane::auth::signin_test
