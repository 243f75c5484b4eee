// Signing in through the program as it is assembled for the window: its own commands, set-up hook
// and scope services, against the simulated cloud service over real TLS.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/app_core_support.hpp"
#include "app/entry.hpp"
#include "auth/auth_manager.hpp"
#include "discovery/private_network.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/json.hpp"
#include "peers/cloud_peer.hpp"
#include "program/program.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::program {
namespace {

namespace fs = std::filesystem;
using Kind = platform::CommandAnswer::Kind;

// An open scope starts the mDNS browser: the whole process goes into a network namespace of
// its own (loopback only) before any thread exists, so no packet reaches a real network.
const std::expected<void, std::string> kPrivateNetwork = devices::test::enter_private_network();

class ProgramSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPrivateNetwork) GTEST_SKIP() << "no private network namespace here: " << kPrivateNetwork.error();
    char tmpl[] = "/tmp/corvane-program-signin-XXXXXX";
    dir = mkdtemp(tmpl);
    // The program finds its data directory the way it does for a user; no Secret Service
    // answers here, so the secrets take the private-file store.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    peer.add_account(test_peers::CloudAccount{});
    app::AppSettings settings;
    settings.cloud_base_url = peer.base_url();
    settings.cloud_ca_pem = peer.ca_pem();
    settings.offline_grant_public_keys = peer.public_keys_setting();
    application = corvane::program::make_application(std::move(settings));
    auto options = hook_options();
    options.environment.read_controller_id = [] {
      return std::expected<std::string, std::string>(app::core_test::kTestControllerId);
    };
    hooks = app::shell_hooks(application, std::move(options));
    auto done = hooks.setup(shell);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void TearDown() override {
    if (application) {
      if (application->state<storage::StorageManager>().has_active_scope()) call("auth_logout");
      application->runtime().stop();
      application->runtime().join();
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  platform::CommandAnswer call(std::string name, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    hooks.invoke(platform::CommandCall{std::move(name), std::move(args)},
                 [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {Kind::error, "\"no answer\""};
    }
    return future.get();
  }

  // Answers once the account's saving, which goes on after the sign-in's answer, has ended.
  platform::CommandAnswer login() {
    auto answer = call("auth_login", R"({"email":"ada@example.com","password":"correct horse","staySignedIn":true})");
    app::core_test::run_task(application->runtime(), auth::AuthManager::of(*application).persistence_settled());
    return answer;
  }

  bool scope_active() { return application->state<storage::StorageManager>().has_active_scope(); }
  fs::path data_dir() const { return dir / "data" / "Corvane Controller"; }
  storage::StorageScope scope() {
    return application->state<storage::StorageManager>().current_scope(application->state<storage::StorageHost>()).value();
  }

  diagnostics::LogCapture capture;  // the records stay out of the test's output
  fs::path dir;
  test_peers::CloudPeer peer;
  app::core_test::RecordingShell shell;
  std::shared_ptr<app::Application> application;
  platform::ShellHooks hooks;
};

TEST_F(ProgramSignIn, OpensTheAccountScopeWithEveryStoreAndKeepsTheAccount) {
  auto answer = login();
  ASSERT_EQ(answer.kind, Kind::json) << answer.body;
  EXPECT_EQ(parse_json(answer.body)->at("phase"), "authenticated");
  EXPECT_TRUE(scope_active());

  std::ifstream in(data_dir() / "auth" / "accounts.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("user-1"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(R"("file")"), std::string::npos) << text.str();
  const fs::path secrets = data_dir() / "auth" / "secrets";
  EXPECT_EQ(fs::status(secrets).permissions(), fs::perms::owner_all);
  std::size_t kept = 0;
  for (const auto& file : fs::directory_iterator(secrets)) {
    EXPECT_EQ(file.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << file.path();
    ++kept;
  }
  EXPECT_EQ(kept, 1u);

  // The gated settings commands answer from the stores the scope opened.
  EXPECT_EQ(call("get_settings").kind, Kind::bytes);
  auto updated = call("update_preferences", R"({"requireDevice":true,"showUnavailableDevicesRoomMenu":false})");
  EXPECT_EQ(updated.kind, Kind::json) << updated.body;
}

TEST_F(ProgramSignIn, AFailedActivationLeavesNothingThatBlocksTheNextSignIn) {
  ASSERT_EQ(login().kind, Kind::json);
  const fs::path rooms = scope().location_dir / "rooms.json";
  ASSERT_EQ(call("auth_logout").kind, Kind::json);

  // A store that cannot be read fails the sign-in with its text and closes the scope.
  fs::remove(rooms);
  fs::create_directories(rooms);
  auto refused = login();
  EXPECT_EQ(refused.kind, Kind::error) << refused.body;
  EXPECT_NE(refused.body.find("rooms.json"), std::string::npos) << refused.body;
  EXPECT_FALSE(scope_active());

  fs::remove_all(rooms);
  auto again = login();
  ASSERT_EQ(again.kind, Kind::json) << again.body;
  EXPECT_TRUE(scope_active());
}

}  // namespace
}  // namespace corvane::program
