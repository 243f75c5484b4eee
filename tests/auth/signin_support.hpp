#pragma once
// An application set up as the program does it (data directory, managed state, the sign-in
// manager and its commands) against the simulated cloud service over real TLS, in virtual
// time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/scope_stand_ins.hpp"
#include "app/app_core_support.hpp"
#include "app/core_commands.hpp"
#include "app/setup.hpp"
#include "auth/auth_commands.hpp"
#include "auth/auth_manager.hpp"
#include "auth/saved_account_support.hpp"
#include "peers/cloud_peer.hpp"
#include "storage/storage_manager.hpp"
#include "support/eventually.hpp"

namespace corvane::auth::signin_test {

using app::core_test::kTestControllerId;
using app::core_test::RecordingShell;
using app::core_test::run_task;
using test_peers::CloudAccount;
using test_peers::CloudPeer;
using test_peers::CloudReply;
using Kind = platform::CommandAnswer::Kind;

class AuthSignIn : public ::testing::Test {
 protected:
  AuthSignIn() {
    char tmpl[] = "/tmp/corvane-signin-test-XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::make_shared<testing::MemoryCredentialStore>();
    storage::secure_storage::install_credential_store(store);
    install_user_data_protection(nullptr);
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 3, .blocking_threads = 2});
    clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    peer.add_account(CloudAccount{});
  }

  ~AuthSignIn() override {
    if (app && app->try_state<std::shared_ptr<AuthManager>>()) {
      try {
        run_task(*runtime, manager().stop_maintenance(*app));
      } catch (...) {
      }
    }
    runtime->stop();
    runtime->join();
    install_user_data_protection(nullptr);
    storage::secure_storage::install_credential_store(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void SetUp() override { start(); }

  virtual app::AppSettings settings() {
    app::AppSettings s;
    s.cloud_base_url = peer.base_url();
    s.cloud_ca_pem = peer.ca_pem();
    s.offline_grant_public_keys = peer.public_keys_setting();
    return s;
  }

  // Managed state registered here comes before set-up's and the default scope services.
  virtual void before_setup() {}

  void start() {
    app = std::make_shared<app::Application>(runtime, clock, settings(), &shell);
    storage::StorageHost host = storage::default_storage_host();
    auto data_home = dir / "data";
    host.data_home = [data_home]() -> std::expected<std::filesystem::path, std::string> { return data_home; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    before_setup();
    app::install_core_commands(*app);
    install_auth_commands(*app);
    app::SetupEnvironment env = test_support::stand_in_environment(kTestControllerId);
    env.register_auth_manager = [](app::Application& a) { return register_auth_manager(a); };
    auto done = app::run_setup(*app, env);
    ASSERT_TRUE(done.has_value()) << done.error().error;
    test_support::register_stand_in_scope_services(*app);
  }

  AuthManager& manager() { return AuthManager::of(*app); }
  AuthState state() { return run_task(*runtime, manager().state_copy()); }
  std::filesystem::path data_dir() const { return dir / "data" / "Corvane Controller"; }
  bool scope_active() { return app->state<storage::StorageManager>().has_active_scope(); }

  platform::CommandAnswer call(std::string name, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    app::sign_in_gate(*app, platform::CommandCall{std::move(name), std::move(args)},
                      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {Kind::error, "\"no answer\""};
    }
    // The account is saved in the background: what a test reads next (files, the store, the
    // state) is what the saving left.
    if (settle_persistence && app->try_state<std::shared_ptr<AuthManager>>())
      run_task(*runtime, manager().persistence_settled());
    return future.get();
  }
  Json call_json(std::string name, std::string args = "{}") {
    auto a = call(std::move(name), std::move(args));
    EXPECT_EQ(a.kind, Kind::json) << a.body;
    auto parsed = parse_json(a.body);
    return parsed ? *parsed : Json(nullptr);
  }
  std::string call_error(std::string name, std::string args = "{}") {
    auto a = call(std::move(name), std::move(args));
    EXPECT_EQ(a.kind, Kind::error) << a.body;
    auto parsed = parse_json(a.body);
    return (parsed && parsed->is_string()) ? parsed->get<std::string>() : a.body;
  }

  Json login(const std::string& email = "ada@example.com", const std::string& password = "correct horse",
             bool stay = true) {
    Json args = Json::object();
    args["email"] = email;
    args["password"] = password;
    args["staySignedIn"] = stay;
    return call_json("auth_login", dump_compact(args));
  }
  // Signs in and stops the maintenance loop, so virtual time moves only what a test drives.
  Json login_quiet(bool stay = true) {
    Json s = login("ada@example.com", "correct horse", stay);
    run_task(*runtime, manager().stop_maintenance(*app));
    return s;
  }

  std::vector<Json> auth_events() {
    std::vector<Json> out;
    for (auto& e : shell.events_named("auth-state-changed")) {
      auto parsed = parse_json(e.second);
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  // The latest snapshot sent to the page: after an online sign-in, the one its saving sent.
  Json announced() {
    auto events = auth_events();
    return events.empty() ? Json(nullptr) : events.back();
  }

  // Waits (real time) until `pred` holds; virtual time does not move.
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test_support::eventually(pred, limit);
  }

  // Off for a test whose credential store holds its calls.
  bool settle_persistence = true;
  std::filesystem::path dir;
  std::shared_ptr<testing::MemoryCredentialStore> store;
  CloudPeer peer;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  RecordingShell shell;
  std::shared_ptr<app::Application> app;
};

// Every file below `dir` (the log among them) and every captured event is searched for the
// secrets; answers the text of the log files, for the story the test expects there.
inline std::string expect_no_secret_in_files_or_events(const std::filesystem::path& dir,
                                                       const std::filesystem::path& logs,
                                                       const std::vector<std::string>& secrets,
                                                       RecordingShell& shell) {
  auto file_text = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  bool saw_log = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().parent_path().filename() == "logs") saw_log = true;
    const std::string text = file_text(entry.path());
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds a secret";
  }
  EXPECT_TRUE(saw_log);
  EXPECT_FALSE(shell.events.empty());
  for (const auto& e : shell.events)
    for (const auto& secret : secrets) EXPECT_EQ(e.second.find(secret), std::string::npos) << e.first;
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    if (entry.is_regular_file()) log += file_text(entry.path());
  return log;
}

}  // namespace corvane::auth::signin_test
