// A live game goes on while the bus services and another process take their time: the Secret
// Service and the login manager answering each call after 20 s, or another process holding the
// saved networks' file lock. The application runs on the program's runtime size, with its
// rooms, runs, saved networks and a simulated tablet over loopback TLS.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/core_commands.hpp"
#include "app/experience_store_host.hpp"
#include "experience_storage/experience_storage.hpp"
#include "network/network_commands.hpp"
#include "peers/slow_bus_peer.hpp"
#include "platform/wlan_fake.hpp"
#include "rooms/rooms_support.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"
#include "storage/other_process_lock.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_records.hpp"
#include "storage/settings_store.hpp"
#include "support/scope_stand_ins.hpp"
#include "sync/experience_commands.hpp"

namespace corvane::program::slow_bus_test {
namespace {

using namespace corvane::rooms::test;
namespace ss = storage::secure_storage;
using test_peers::SlowBusPeer;

const std::string kConsoleTablet = "C0FFEE01";

struct SlowServices {
  SlowBusPeer secrets{SlowBusPeer::Service::secret_service_and_screensaver};
  SlowBusPeer logind{SlowBusPeer::Service::login_manager};

  app::AppSettings settings() const {
    app::AppSettings s;
    s.system_bus_address = logind.address();
    s.session_bus_address = secrets.address();
    return s;
  }
};

class SlowBusServices : protected SlowServices, public RoomsTest {
 public:
  // One runtime thread, so that any call that waits on a thread shows; the program's pool.
  SlowBusServices() : RoomsTest(true, Runtime::Options{.threads = 1, .blocking_threads = 4}, settings()) {
    ss::install_credential_store(
        std::make_shared<ss::SecretServiceStore>(ss::SecretServiceOptions{.bus_address = secrets.address()}));
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    runs::install_run_control(*app);
    registered = network::register_network(*app);
    network::install_network(*app, network::NetworkOptions{.wlan = std::make_shared<platform::FakeWlan>()});
    if (!app->try_state<experience_storage::ExperienceStorage>())
      app->manage(std::make_shared<experience_storage::ExperienceStorage>());
    sync::install_experience_commands(*app);
    test_support::register_stand_in_scope_services(*app);
    app::AppExperienceStoreHost host(*app);
    store_opened = app->state<experience_storage::ExperienceStorage>().open(host).has_value();
  }
  ~SlowBusServices() override {
    secrets.release();
    logind.release();
    ss::install_credential_store(std::make_shared<ss::SecretServiceStore>());
  }

  void SetUp() override {
    ASSERT_TRUE(registered) << registered.error();
    ASSERT_TRUE(store_opened);
    ASSERT_TRUE(secrets.running() && logind.running()) << "dbus-daemon or python3-dbus missing";
  }

  // Send instants of the console's pings, on the shared virtual clock (deadline minus 15 s).
  static std::vector<SteadyTime> pings(const test_peers::SimDevice& sim) {
    std::vector<SteadyTime> out;
    for (auto& c : sim.calls())
      if (std::holds_alternative<ds::Ping>(c.request)) out.push_back(c.context.deadline - std::chrono::seconds(15));
    return out;
  }
  // Moves virtual time onto the next three points of the ping grid, one at a time, each ping
  // seen before the next move; false when one is missing or off the grid.
  bool pings_keep_their_grid(const test_peers::SimDevice& sim, SteadyTime first) {
    for (int i = 0; i < 3; ++i) {
      const auto seen = pings(sim).size();
      const auto since = clock->steady_now() - first;
      const auto next = first + (since / std::chrono::seconds(10) + 1) * std::chrono::seconds(10);
      manual->advance(next - clock->steady_now());
      if (!eventually([&] { return pings(sim).size() == seen + 1; })) return false;
      if (pings(sim).back() != next) return false;
    }
    return true;
  }
  // An answer waited for in real time, virtual time standing still.
  static std::optional<Answer> answer_of(std::future<Answer>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // The rooms page's list answers with the room added at the start.
  bool rooms_page_answers() {
    auto f = start_call("get_room_assignment_state");
    auto a = answer_of(f);
    if (!a || a->kind != Answer::Kind::json) return false;
    for (auto& room : body(*a))
      if (room["room_id"] == "room-1") return true;
    return false;
  }
  // Both services answer from now on, and every waiting saved-network write succeeds.
  void release_and_expect_every_write(std::vector<std::future<Answer>>& writes) {
    secrets.release();
    logind.release();
    for (auto& w : writes) {
      auto a = answer_of(w, std::chrono::seconds(30));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->kind, Answer::Kind::json) << a->body;
    }
  }
  bool step_started(const std::string& step) {
    for (auto& p : shell.payloads("step-started"))
      if (p["stepId"] == step) return true;
    return false;
  }

  diagnostics::LogCapture capture;  // the records stay out of the test's output
  std::expected<void, std::string> registered;
  bool store_opened = false;
};

Json two_timers() {
  return Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                      Json{{"id", "t1"}, {"type", "timer"}, {"data", Json{{"duration", 10}}}},
                      Json{{"id", "t2"}, {"type", "timer"}, {"data", Json{{"duration", 10}}}},
                      Json{{"id", "end"}, {"type", "end"}, {"data", Json::object()}}});
}
Json two_timer_edges() {
  return Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t1"}},
                      Json{{"id", "2"}, {"source", "t1"}, {"target", "t2"}},
                      Json{{"id", "3"}, {"source", "t2"}, {"target", "end"}}});
}

TEST_F(SlowBusServices, TheGameGoesOnWhileTheSecretServiceAndTheLoginManagerTakeTwentySeconds) {
  add_room("room-1", "Attic");
  auto& sim = tablet(kConsoleTablet);
  ASSERT_TRUE(eventually([&] { return !pings(sim).empty(); }));
  const SteadyTime first = pings(sim).front();

  // More saved-network writes than the runtime has threads: the first waits on the Secret
  // Service, the others behind it on the lock.
  constexpr int kWrites = 6;
  std::vector<std::future<Answer>> writes;
  for (int i = 0; i < kWrites; ++i)
    writes.push_back(start_call("add_manual_network", Json{{"ssid", "Venue-" + std::to_string(i)},
                                                           {"password", "passphrase-" + std::to_string(i)}}));
  ASSERT_TRUE(eventually([&] { return secrets.pending() > 0; }));

  // A run whose sleep prevention waits on the login manager.
  auto prepared = start_call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                              {"nodes", two_timers()}, {"edges", Json::array()}});
  auto run = answer_of(prepared);
  ASSERT_TRUE(run && run->kind == Answer::Kind::json) << (run ? run->body : "no answer");
  auto started = start_call("start_workflow", Json{{"nodes", two_timers()}, {"edges", two_timer_edges()},
                                                   {"experienceId", "exp"}, {"runId", body(*run)}});
  auto start_answer = answer_of(started);
  ASSERT_TRUE(start_answer && start_answer->kind == Answer::Kind::json) << (start_answer ? start_answer->body : "none");
  ASSERT_TRUE(eventually([&] { return logind.pending() > 0; }));
  auto settings = start_call("get_settings");

  // Both services still sit on their calls: the page answers, the pings stay on their grid
  // and the run goes from its first timer through its second to its end.
  EXPECT_TRUE(rooms_page_answers());
  ASSERT_TRUE(eventually([&] { return step_started("t1"); }));
  EXPECT_TRUE(pings_keep_their_grid(sim, first));
  EXPECT_TRUE(eventually([&] { return step_started("t2"); }));
  EXPECT_TRUE(eventually([&] { return !shell.payloads("workflow-stopped").empty(); }));
  EXPECT_TRUE(rooms_page_answers());
  EXPECT_GT(secrets.pending(), 0u);
  EXPECT_GT(logind.pending(), 0u);
  for (auto& w : writes) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Once the Secret Service answers, every write lands there, one after another.
  release_and_expect_every_write(writes);
  auto read = answer_of(settings, std::chrono::seconds(30));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, Answer::Kind::bytes) << read->body;
  auto items = secrets.items();
  ASSERT_EQ(items.size(), 1u);
  for (int i = 0; i < kWrites; ++i)
    EXPECT_NE(items[0].secret.find("passphrase-" + std::to_string(i)), std::string::npos) << i;
  auto metadata = app::unpublished_settings_access(*app).read<Json>(scope, storage::SettingsStoreKind::network_credentials);
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["backend"], "native");
  const auto calls = logind.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "org.freedesktop.login1.Manager.Inhibit"), 1);
}

// Another process holds the saved networks' file lock: the console answers and its pings keep
// their grid; the settings read answers without the lock, the write once it is given back.
TEST_F(SlowBusServices, TheSettingsWriteAnswersWhenAnotherProcessGivesTheFileLockBack) {
  secrets.release();
  add_room("room-1", "Attic");
  auto& sim = tablet(kConsoleTablet);
  ASSERT_TRUE(eventually([&] { return !pings(sim).empty(); }));
  const SteadyTime first = pings(sim).front();

  storage::testing::OtherProcessLock other(scope.user_dir / "network_operations.json");
  ASSERT_TRUE(other.held());

  auto settings = start_call("get_settings");
  auto write = start_call("add_manual_network", Json{{"ssid", "Venue"}, {"password", "passphrase"}});
  EXPECT_TRUE(rooms_page_answers());
  EXPECT_TRUE(pings_keep_their_grid(sim, first));
  EXPECT_TRUE(rooms_page_answers());
  auto read = answer_of(settings);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, Answer::Kind::bytes) << read->body;
  EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  other.release();
  auto written = answer_of(write, std::chrono::seconds(30));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind, Answer::Kind::json) << written->body;
}

// A saved-network write gives the operations' file lock back on a pool, not on the runtime's
// one thread.
TEST_F(SlowBusServices, ASavedNetworkWriteClosesItsLockFileOffTheRuntimeThread) {
  secrets.release();
  const int closes = settings_files->closes;
  auto written = call("add_manual_network", Json{{"ssid", "Venue"}, {"password", "passphrase"}});
  ASSERT_EQ(written.kind, Answer::Kind::json) << written.body;
  EXPECT_TRUE(eventually([&] { return settings_files->closes > closes; }));
  EXPECT_EQ(settings_files->closes_on_runtime, 0);
}

// The window's first load reads the rooms, the tag names and the remembered devices on the
// disk pool.
TEST_F(SlowBusServices, TheWindowsFirstLoadReadsItsStoresOffTheRuntimeThreads) {
  secrets.release();
  add_room("room-1", "Attic");
  const int reads = settings_files->reads;
  auto load = start_call("window_load");
  auto window = answer_of(load);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->kind, Answer::Kind::bytes) << window->body;
  EXPECT_TRUE(Json::parse(window->body)["rooms"].contains("room-1"));
  EXPECT_GE(settings_files->reads - reads, 3);
  EXPECT_EQ(settings_files->reads_on_runtime, 0);
}

// Eight runs start while the login manager and the screensaver sit on every call, and eight
// saved-network writes wait on the Secret Service: each run reaches its first step, and a
// save, a settings write, the settings read and the window's first load answer meanwhile.
TEST_F(SlowBusServices, EightRunsAndEightNetworkWritesOnHungServicesLeaveTheOtherCommandsTheirUsualTime) {
  constexpr int kRuns = 8;
  constexpr int kWrites = 8;
  constexpr auto kUsual = std::chrono::seconds(2);
  add_room("room-1", "Attic");
  std::vector<std::future<Answer>> writes;
  for (int i = 0; i < kWrites; ++i)
    writes.push_back(start_call("add_manual_network", Json{{"ssid", "Venue-" + std::to_string(i)},
                                                           {"password", "passphrase-" + std::to_string(i)}}));
  ASSERT_TRUE(eventually([&] { return secrets.pending() > 0; }));
  const std::size_t waiting_writes = secrets.pending();

  for (int i = 0; i < kRuns; ++i) {
    const std::string experience = "exp-" + std::to_string(i);
    auto prepared = start_call("lock_experience_devices", Json{{"experienceId", experience}, {"sourceDeviceId", nullptr},
                                                                {"nodes", two_timers()}, {"edges", Json::array()}});
    auto run = answer_of(prepared, kUsual);
    ASSERT_TRUE(run && run->kind == Answer::Kind::json) << i << (run ? run->body : " no answer");
    auto started = start_call("start_workflow", Json{{"nodes", two_timers()}, {"edges", two_timer_edges()},
                                                     {"experienceId", experience}, {"runId", body(*run)}});
    auto start_answer = answer_of(started, kUsual);
    ASSERT_TRUE(start_answer && start_answer->kind == Answer::Kind::json) << i;
  }
  // Every run's two requests are in flight at once: one at the login manager, one at the
  // screensaver, which shares the Secret Service's bus and gate.
  ASSERT_TRUE(eventually([&] { return logind.pending() == kRuns; }));
  ASSERT_TRUE(eventually([&] { return secrets.pending() == waiting_writes + kRuns; }));
  // Each run has reached its first step.
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> at_first;
    for (auto& p : shell.payloads("step-started"))
      if (p["stepId"] == "t1") at_first.insert(p.value("experienceId", std::string()));
    return at_first.size() == kRuns;
  }));

  auto settings = start_call("get_settings");
  auto window = start_call("window_load");
  auto room = start_call("update_preferences", Json{{"requireDevice", false}, {"showUnavailableDevicesRoomMenu", false}});
  auto saved = start_call("create_experience",
                          Json{{"experienceId", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                               {"content", Json{{"name", "Escape"}, {"start_message", "Hi"}, {"initialized", true},
                                                {"archived", false}, {"viewport", Json{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                                                {"nodes", Json::array()}, {"edges", Json::array()}, {"label", nullptr}}}});
  for (auto* f : {&settings, &window, &room, &saved}) {
    auto a = answer_of(*f, kUsual);
    ASSERT_TRUE(a);
    EXPECT_NE(a->kind, Answer::Kind::error) << a->body;
  }
  EXPECT_TRUE(rooms_page_answers());
  for (auto& w : writes) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto calls = logind.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "org.freedesktop.login1.Manager.Inhibit"), kRuns);

  // The network writes that land afterwards keep the display flags written meanwhile.
  release_and_expect_every_write(writes);
  auto stored = app::unpublished_settings_access(*app).read<storage::Preferences>(scope, storage::SettingsStoreKind::preferences);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->require_device);
  EXPECT_FALSE(stored->show_unavailable_devices_room_menu);
  EXPECT_EQ(stored->manual_networks.size(), static_cast<std::size_t>(kWrites));
}

}  // namespace
}  // namespace corvane::program::slow_bus_test

namespace corvane::program::slow_bus_test {
namespace {

std::string slow_bus_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Saved-network writes while the Secret Service sits on every call: eight adds, a forget and two
// selections; each answers within one store call of when it was asked, not behind the writes
// before it, with the refusal that names the store, and the files hold what they held.
TEST_F(SlowBusServices, EachNetworkWriteAnswersWithinOneStoreCallOfBeingAsked) {
  constexpr auto kCall = std::chrono::seconds(3);
  constexpr auto kMargin = std::chrono::seconds(1);
  app->state<network::NetworkCredentialManager>().set_call_timeout(kCall);
  // The bundle is in the credential store already, which then hangs.
  secrets.release();
  auto first = call("add_manual_network", Json{{"ssid", "Office"}, {"password", "office-pass"}});
  ASSERT_EQ(first.kind, Answer::Kind::json) << first.body;
  auto chosen = call("select_network", Json{{"ssid", "Office"}});
  ASSERT_EQ(chosen.kind, Answer::Kind::json) << chosen.body;
  const auto files_before = std::pair{slow_bus_file_text(scope.user_dir / "preferences.json"),
                                      slow_bus_file_text(scope.user_dir / "network_credentials.json")};
  secrets.hang();
  std::vector<std::pair<std::string, Json>> asks;
  for (int i = 0; i < 8; ++i)
    asks.emplace_back("add_manual_network",
                      Json{{"ssid", "Venue-" + std::to_string(i)}, {"password", "passphrase-" + std::to_string(i)}});
  asks.emplace_back("remove_manual_network", Json{{"ssid", "Office"}});
  asks.emplace_back("select_network", Json{{"ssid", "Lobby"}});
  asks.emplace_back("select_network_with_password", Json{{"ssid", "Lobby"}, {"password", "lobby-pass"}});
  std::vector<std::future<Answer>> writes;
  std::vector<std::chrono::steady_clock::time_point> asked;
  for (const auto& [command, args] : asks) {
    asked.push_back(std::chrono::steady_clock::now());
    writes.push_back(start_call(command, args));
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(asks[i].first);
    ASSERT_EQ(writes[i].wait_until(asked[i] + kCall + kMargin), std::future_status::ready) << i;
    auto a = writes[i].get();
    EXPECT_EQ(a.kind, Answer::Kind::error) << i;
    EXPECT_NE(a.body.find("network_credential_store_no_answer"), std::string::npos) << i << a.body;
  }
  EXPECT_GT(secrets.pending(), 0u);
  // Nothing was changed that the store did not take.
  secrets.release();
  EXPECT_EQ(slow_bus_file_text(scope.user_dir / "preferences.json"), files_before.first);
  EXPECT_EQ(slow_bus_file_text(scope.user_dir / "network_credentials.json"), files_before.second);
  auto stored = app::unpublished_settings_access(*app).read<storage::Preferences>(scope, storage::SettingsStoreKind::preferences);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->manual_networks, std::vector<std::string>{"Office"});
  EXPECT_EQ(stored->selected_network, "Office");
}

}  // namespace
}  // namespace corvane::program::slow_bus_test
