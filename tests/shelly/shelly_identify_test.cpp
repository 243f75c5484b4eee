// Identifying a plug by its LED with the real settings store: the cycle, the recovery record
// across an interrupted identify, and its restore at the next connection.
#include <cstdlib>
#include <filesystem>

#include "app/settings_bodies.hpp"
#include "shelly/shelly_identify.hpp"
#include "shelly_test_support.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

using Reply = test_peers::FakeShellyPlug::Reply;
constexpr const char* kIdentifyMac = "AABBCCDDEEFF";

// Gives each test its own settings store in a fresh directory, plus fake plugs that the real
// connection code talks to.
class ShellyIdentifyTest : public DeviceLinkTest {
 public:
  ShellyIdentifyTest() : DeviceLinkTest(fill_shelly_link_services) {
    install_shelly_sessions(*app);
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-shelly-test-XXXXXX";
    dir = mkdtemp(tmpl);
    auto r = open_settings_store(*app, dir / "data");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // The scope is read after the store is opened, and the dereference relies on a current scope
    // existing by then.
    scope = *link_services(*app).current_scope(*app);
    install_owed_switch_offs(*app);
  }
  ~ShellyIdentifyTest() override {
    {
      // Connection tasks are aborted first, and the inner block drops the state lock before the
      // plugs they talk to are destroyed.
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    plugs.clear();
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }

  // Enters the device in the app state, connects, and waits until its session is registered, so a
  // test can call identify() straight away.
  test_peers::FakeShellyPlug& connect_plug() {
    plugs.push_back(std::make_unique<test_peers::FakeShellyPlug>(kIdentifyMac));
    auto& plug = *plugs.back();
    auto e = app::make_device_entry(kIdentifyMac, "Prop plug", "Shelly Plug", plug.address(), plug.port());
    app::lock_app_state(*app)->devices[kIdentifyMac] = e;
    EXPECT_TRUE(connect(e));
    EXPECT_TRUE(eventually([&] { return shelly_sessions(*app).find(kIdentifyMac).has_value(); }));
    return plug;
  }
  // Returns the whole recovery store as one JSON object keyed by device MAC; empty means that no
  // plug is owed its configuration. The dereference assumes that the read succeeds.
  Json store() {
    return *app::settings_access(*app).run_operation(scope, storage::SettingsStoreKind::shelly_identify_recovery, "read",
                                                     false);
  }
  // The coroutine runs on the runtime's executor while this thread moves the manual clock on by
  // 100 ms for about every 2 ms of waiting. Without these steps the timed blink would not finish
  // and the loop would spin forever.
  std::expected<void, std::string> identify() {
    auto f = boost::asio::co_spawn(runtime->executor(), identify_shelly_device(*app, scope, kIdentifyMac, "Prop plug"),
                                   boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      manual->advance(std::chrono::milliseconds(100));
    return f.get();
  }
  // Returns the LED configurations sent to the plug in order of arrival, including those the plug
  // answered with an error.
  std::vector<Json> set_configs(const test_peers::FakeShellyPlug& plug) {
    std::vector<Json> out;
    for (auto& r : plug.requests())
      if (r["method"] == "PLUGS_UI.SetConfig") out.push_back(r["params"]["config"]);
    return out;
  }

  std::filesystem::path dir;
  storage::StorageScope scope;
  // Held by pointer so that the reference returned by connect_plug() stays valid when the vector
  // grows.
  std::vector<std::unique_ptr<test_peers::FakeShellyPlug>> plugs;
};

// Must equal what the fake plug reports as its LED configuration, because the tests expect this
// value to be saved and written back.
const Json kIdentifyOwnLeds = Json::parse(R"({"leds":{"mode":"power","colors":{},"night_mode":{"enable":false}}})");

TEST_F(ShellyIdentifyTest, OneCycleThenTheOwnConfigurationAndNoRecord) {
  auto& plug = connect_plug();
  // Connecting already produced requests; remembering their number lets the check below skip them.
  const auto start = plug.requests().size();
  ASSERT_TRUE(identify());
  // The session's status polls go on beside the identify, as often as the moved clock makes them.
  auto methods = plug.methods();
  std::vector<std::string> identify_calls;
  for (auto it = methods.begin() + static_cast<std::ptrdiff_t>(start); it != methods.end(); ++it)
    if (it->starts_with("PLUGS_UI.")) identify_calls.push_back(*it);
  // One read fetches the plug's own configuration, then three writes set lit, dark and the
  // original again.
  EXPECT_EQ(identify_calls, (std::vector<std::string>{"PLUGS_UI.GetConfig", "PLUGS_UI.SetConfig", "PLUGS_UI.SetConfig",
                                                      "PLUGS_UI.SetConfig"}));
  auto configs = set_configs(plug);
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0], build_identify_led_config(storage::ShellyUiNamespace::plugs_ui, kIdentifyOwnLeds, false));
  EXPECT_EQ(configs[1], build_identify_led_config(storage::ShellyUiNamespace::plugs_ui, kIdentifyOwnLeds, true));
  EXPECT_EQ(configs[2], kIdentifyOwnLeds);
  EXPECT_TRUE(store().empty());
}

// With SetConfig failing, neither the blink nor the restore can succeed. The record exists
// although no write was accepted, which shows that it is saved before the LED is changed.
TEST_F(ShellyIdentifyTest, AnInterruptedIdentifyIsRepairedByTheNextConnection) {
  auto& plug = connect_plug();
  plug.answer("PLUGS_UI.SetConfig", Reply::error(Json{{"code", -1}, {"message", "flash busy"}}));
  EXPECT_EQ(identify().error(), "Shelly RPC failed (-1): flash busy");
  EXPECT_EQ(store(), Json::parse(R"({"AABBCCDDEEFF":{"ui_namespace":"plugs_ui","config":)" + kIdentifyOwnLeds.dump() + "}}"));

  // A second identify first tries the restore; it fails the same way and stores nothing new.
  EXPECT_EQ(identify().error(), "Shelly RPC failed (-1): flash busy");
  EXPECT_EQ(store().size(), 1u);

  // The next connection puts the configuration back and clears the record.
  plug.answer("PLUGS_UI.SetConfig", Reply::result(Json{{"restart_required", false}}));
  // Counts the failed writes so far, so the check below can demand exactly one more: the restore
  // made by the new connection.
  const auto before = set_configs(plug).size();
  // Closing from the plug's side makes the console reconnect by itself; the test does not call
  // connect again.
  plug.send_close();
  ASSERT_TRUE(eventually([&] { return store().empty(); }));
  auto configs = set_configs(plug);
  ASSERT_EQ(configs.size(), before + 1);
  EXPECT_EQ(configs.back(), kIdentifyOwnLeds);
  EXPECT_TRUE(eventually([&] { return shelly_sessions(*app).find(kIdentifyMac).has_value(); }));
}

// A plug whose LED cannot be restored must still be usable: the session is registered, one warning
// is logged, and the record stays for a later attempt.
TEST_F(ShellyIdentifyTest, FailedRestoreAtSetupIsOnlyAWarning) {
  diagnostics::LogCapture capture("debug");
  Json record = Json::object();
  record["ui_namespace"] = "plugs_ui";
  record["config"] = kIdentifyOwnLeds;
  ASSERT_TRUE(storage::save_recovery(app::settings_access(*app), scope, kIdentifyMac,
                                     *read_value<storage::ShellyIdentifyRecovery>(record)));
  plugs.push_back(std::make_unique<test_peers::FakeShellyPlug>(kIdentifyMac));
  // The refusal is set before connecting, because the restore runs during connection setup and
  // would otherwise succeed.
  plugs.back()->answer("PLUGS_UI.SetConfig", Reply::error(Json{{"code", 500}, {"message", "no"}}));
  auto e = app::make_device_entry(kIdentifyMac, "Prop plug", "Shelly Plug", plugs.back()->address(), plugs.back()->port());
  app::lock_app_state(*app)->devices[kIdentifyMac] = e;
  ASSERT_TRUE(connect(e));
  ASSERT_TRUE(eventually([&] { return shelly_sessions(*app).find(kIdentifyMac).has_value(); }));
  auto warnings = with_message(capture, "Failed to restore Shelly identify LED config after reconnect");
  ASSERT_EQ(warnings.size(), 1u);
  // The elapsed time is exactly 0ms because this test does not advance the manual clock.
  EXPECT_EQ(fields_of(warnings[0])["error"],
            "connection attempt failed during shelly_restore_identify_config after 0ms: Shelly RPC failed (500): no");
  EXPECT_EQ(store().size(), 1u);
}

// Covers both refusals: no session at all, and a session whose plug lists just Switch.Set and so
// has no LED namespace. Neither may leave a record behind, since no LED was changed.
TEST_F(ShellyIdentifyTest, RefusalsNameTheDisplayName) {
  EXPECT_EQ(identify().error(), "Shelly device 'Prop plug' is not connected.");
  plugs.push_back(std::make_unique<test_peers::FakeShellyPlug>(kIdentifyMac));
  plugs.back()->answer("Shelly.ListMethods", Reply::result(Json{{"methods", Json::array({"Switch.Set"})}}));
  auto e = app::make_device_entry(kIdentifyMac, "Prop plug", "Shelly Plug", plugs.back()->address(), plugs.back()->port());
  app::lock_app_state(*app)->devices[kIdentifyMac] = e;
  ASSERT_TRUE(connect(e));
  ASSERT_TRUE(eventually([&] { return shelly_sessions(*app).find(kIdentifyMac).has_value(); }));
  EXPECT_EQ(identify().error(), "Shelly device 'Prop plug' does not expose a supported LED UI RPC namespace.");
  EXPECT_TRUE(store().empty());
}

}  // namespace
}  // namespace corvane::devices::test
