// A process that answers a stream of saves through the real command bodies is killed with
// SIGKILL; after each kill the store opens, every experience loads, and each experience holds
// its last answered save (or the one that was in flight).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "app/account_scope_defaults.hpp"
#include "app/experience_commands.hpp"
#include "app/experience_store_host.hpp"
#include "app/settings_bodies.hpp"
#include "app_core_support.hpp"
#include "experience_storage/experience_storage.hpp"

namespace corvane::app::core_test {
namespace {

constexpr const char* kChildEnv = "CORVANE_SAVE_STREAM_HOME";
const std::vector<std::string> kIds = {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                       "9b2f0a34-5c1d-4e8a-b7f6-1d2e3f405162"};

// An application on a data home of its own, signed in to one scope with its store opened.
struct StoreProcess {
  explicit StoreProcess(const std::filesystem::path& home) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 2});
    AppSettings settings;
    settings.cloud_base_url = "http://127.0.0.1:1";
    app = std::make_shared<Application>(runtime, std::make_shared<ManualClock>(), settings, &shell);
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [home]() -> std::expected<std::filesystem::path, std::string> { return home; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    install_core_commands(*app);
    install_settings_commands(*app);
    install_experience_commands(*app);
    SetupEnvironment env{.read_controller_id = [] { return std::expected<std::string, std::string>(kTestControllerId); }};
    setup = run_setup(*app, env).has_value();
    if (setup) register_default_scope_services(*app);
    setup = setup &&
            app->state<storage::StorageManager>()
                .activate_scope(app->state<storage::StorageHost>(), "user-1", "Ada", "loc-1")
                .has_value();
    AppExperienceStoreHost store_host(*app);
    if (setup) opened = app->state<experience_storage::ExperienceStorage>().open(store_host);
  }
  ~StoreProcess() {
    runtime->stop();
    runtime->join();
  }
  platform::CommandAnswer call(std::string name, std::string args) {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    sign_in_gate(*app, platform::CommandCall{std::move(name), std::move(args)},
                 [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    future.wait();
    return future.get();
  }
  Json load() { return parse_json(call("window_load", "{}").body).value_or(Json()); }

  RecordingShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Application> app;
  bool setup = false;
  std::expected<void, std::string> opened = std::unexpected(std::string("not opened"));
};

std::string content_json(const std::string& name) {
  return R"({"name":")" + name +
         R"(","start_message":"","initialized":false,"archived":false,"viewport":{"x":0,"y":0,"zoom":1},)"
         R"("nodes":[{"id":"s","type":"start","position":{"x":0,"y":0},"data":{}}],"edges":[],"label":null})";
}

// Runs only as the child of the test below: saves until killed, one line per answered save.
TEST(SaveStreamChild, SavesUntilKilled) {
  const char* home = std::getenv(kChildEnv);
  if (!home) GTEST_SKIP() << "runs as the child of the durability test";
  StoreProcess p(home);
  ASSERT_TRUE(p.setup && p.opened);
  Json loaded = p.load();
  std::map<std::string, std::string> hashes;
  for (const auto& id : kIds) {
    const Json* record = find_member(loaded["experiences"], id);
    if (record) {
      hashes[id] = (*record)["sync"]["content_hash"].get<std::string>();
      continue;
    }
    auto created = p.call("create_experience", R"({"experienceId":")" + id + R"(","content":)" + content_json("new") + "}");
    ASSERT_EQ(created.kind, platform::CommandAnswer::Kind::json) << created.body;
    hashes[id] = parse_json(created.body).value()["sync"]["content_hash"].get<std::string>();
  }
  const std::string run = std::to_string(::getpid());
  for (std::uint64_t i = 0;; ++i) {
    const std::string& id = kIds[i % kIds.size()];
    const std::string name = run + "-" + std::to_string(i);
    auto saved = p.call("save_experience", R"({"experienceId":")" + id + R"(","expectedContentHash":")" + hashes[id] +
                                               R"(","patch":{"name":")" + name + R"(","nodes":[{"id":"s","type":"start",)" +
                                               R"("position":{"x":)" + std::to_string(i) + R"(,"y":0},"data":{}}]},)" +
                                               R"("reason":"editor_exit","initialized":true,"viewport":{"x":1,"y":1,"zoom":1}})");
    ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
    hashes[id] = parse_json(saved.body).value()["sync"]["content_hash"].get<std::string>();
    const std::string line = id + " " + name + "\n";
    ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(SaveDurability, KilledDuringAStreamOfSavesLosesNoAnsweredSave) {
  char tmpl[] = "/tmp/corvane-save-stream-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv(kChildEnv, home.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=SaveStreamChild.SavesUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    const int wanted = std::uniform_int_distribution<int>(5, 40)(random);
    std::map<std::string, std::string> answered;
    std::string pending, last_id;
    int lines = 0;
    char buffer[4096];
    // gtest prints its banner to the same stream; only "<id> <name>" lines count.
    while (lines < wanted) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string id, name;
        if (line >> id >> name && std::find(kIds.begin(), kIds.end(), id) != kIds.end()) {
          answered[id] = name;
          last_id = id;
          ++lines;
        }
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    ASSERT_GE(lines, wanted) << "the child stopped early in round " << round;

    StoreProcess after(home);
    ASSERT_TRUE(after.setup);
    ASSERT_TRUE(after.opened) << after.opened.error();
    Json loaded = after.load();
    ASSERT_TRUE(loaded.contains("experiences")) << "round " << round;
    for (const auto& [id, name] : answered) {
      const std::string stored = loaded["experiences"][id]["content"]["name"].get<std::string>();
      if (id == last_id) {
        EXPECT_EQ(stored, name) << "round " << round;
        continue;
      }
      // Another experience may also hold the save that was in flight when the kill came.
      const auto dash = name.rfind('-');
      const std::string in_flight = name.substr(0, dash + 1) + std::to_string(std::stoull(name.substr(dash + 1)) + kIds.size());
      EXPECT_TRUE(stored == name || stored == in_flight) << "round " << round << ": " << stored << " vs " << name;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace corvane::app::core_test
