// The program installs the sign-in commands and registers the sign-in manager at set-up.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "program/program.hpp"

namespace corvane::program {
namespace {

TEST(ProgramAuthWiring, InstallsTheSignInCommandsAndTheManagerHook) {
  auto app = program::make_application(app::AppSettings{});
  for (std::string_view name : {"auth_initialize", "auth_login", "auth_go_online", "auth_retry_verification",
                                "auth_resend_verification", "auth_request_password_recovery", "auth_logout",
                                "auth_poll", "auth_cloud_reachable"}) {
    EXPECT_NE(app->commands().async_handler(name), nullptr) << name;
  }
  EXPECT_TRUE(static_cast<bool>(hook_options().environment.register_auth_manager));
}

// Every body the program installs takes the arguments its row names.
TEST(ProgramAuthWiring, EveryInstalledBodyMatchesItsRow) {
  auto app = program::make_application(app::AppSettings{});
  EXPECT_EQ(app->commands().mismatches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::program
