// A console killed with SIGKILL while a plug's LED blinks: the next console on the same data home
// gives the plug its own LED configuration back when it connects, and forgets the record.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/settings_bodies.hpp"
#include "shelly/shelly_identify.hpp"
#include "shelly_test_support.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

constexpr const char* kHomeEnv = "CORVANE_IDENTIFY_CHILD_HOME";
constexpr const char* kPortEnv = "CORVANE_IDENTIFY_CHILD_PORT";
constexpr const char* kMac = "AABBCCDDEEFF";
const Json kOwn = Json::parse(R"({"leds":{"mode":"power","colors":{},"night_mode":{"enable":false}}})");

class ShellyIdentifyCrashTest : public DeviceLinkTest {
 public:
  ShellyIdentifyCrashTest() : DeviceLinkTest(fill_shelly_link_services) {
    install_shelly_sessions(*app);
    install_owed_switch_offs(*app);
  }
  ~ShellyIdentifyCrashTest() override {
    auto s = app::lock_app_state(*app);
    for (auto& t : s->connection_tasks) t.second.handle.abort();
  }

  // The settings store of one signed-in scope on `home`.
  void open_store(const std::filesystem::path& home) {
    auto r = open_settings_store(*app, home);
    ASSERT_TRUE(r) << (r ? "" : r.error());
    scope = *link_services(*app).current_scope(*app);
  }
  void connect_to(std::uint16_t port) {
    auto e = app::make_device_entry(kMac, "Prop plug", "Shelly Plug", boost::asio::ip::address_v4::loopback(), port);
    app::lock_app_state(*app)->devices[kMac] = e;
    ASSERT_TRUE(connect(e));
  }
  Json recovery() {
    return *app::settings_access(*app).run_operation(scope, storage::SettingsStoreKind::shelly_identify_recovery, "read",
                                                     false);
  }

  storage::StorageScope scope;
};

std::vector<Json> set_configs(const test_peers::FakeShellyPlug& plug) {
  std::vector<Json> out;
  for (auto& r : plug.requests())
    if (r["method"] == "PLUGS_UI.SetConfig") out.push_back(r["params"]["config"]);
  return out;
}

// Runs only as the child of the test below: starts an identify whose blink never ends (its clock
// does not move) and waits to be killed.
TEST_F(ShellyIdentifyCrashTest, ChildBlinksUntilKilled) {
  const char* home = std::getenv(kHomeEnv);
  const char* port = std::getenv(kPortEnv);
  if (!home || !port) GTEST_SKIP() << "runs as the child of the crash test";
  open_store(home);
  connect_to(static_cast<std::uint16_t>(std::atoi(port)));
  ASSERT_TRUE(eventually([&] { return shelly_sessions(*app).find(kMac).has_value(); }));
  boost::asio::co_spawn(runtime->executor(), identify_shelly_device(*app, scope, kMac, "Prop plug"),
                        boost::asio::detached);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  FAIL() << "not killed";
}

TEST(ShellyIdentifyCrash, KilledMidBlinkTheRestartedConsoleRestoresThePlug) {
  char tmpl[] = "/tmp/corvane-identify-crash-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  test_peers::FakeShellyPlug plug(kMac);
  // Everything the child needs is built before the fork: the plug's threads are running.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kHomeEnv) + "=" + home.string());
  env_text.push_back(std::string(kPortEnv) + "=" + std::to_string(plug.port()));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char arg0[] = "child";
  char arg1[] = "--gtest_filter=ShellyIdentifyCrashTest.ChildBlinksUntilKilled";
  char* argv[] = {arg0, arg1, nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  const bool lit = eventually([&] { return !set_configs(plug).empty(); }, std::chrono::seconds(30));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(lit) << "the child never lit the LED";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(set_configs(plug).back(), kOwn);

  // The plug notices the dead session by itself only later; the restarted console connects anew.
  struct Restarted : ShellyIdentifyCrashTest {
    void TestBody() override {}
  } console;
  console.open_store(home);
  ASSERT_EQ(console.recovery().size(), 1u);
  console.connect_to(plug.port());
  EXPECT_TRUE(eventually([&] { return console.recovery().empty(); }));
  EXPECT_EQ(set_configs(plug).back(), kOwn);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace corvane::devices::test
