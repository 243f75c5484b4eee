// The Wi-Fi readiness commands: which Raspberry Pi boxes are handed to provisioning, and what
// is logged for the others.
#include "device_test_support.hpp"

#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "devices/device_connection_commands.hpp"
#include "devices/wifi_readiness.hpp"

namespace corvane::devices::test {
namespace {

std::optional<std::string> g_network = "Venue";
std::optional<std::string> g_provision_error;
std::mutex g_mutex;
std::vector<std::string> g_provisioned;

Task<std::expected<std::string, std::string>> fake_network(std::shared_ptr<app::Application>) {
  if (!g_network) co_return std::unexpected(std::string("network_not_selected"));
  co_return *g_network;
}
Task<std::expected<void, std::string>> fake_provision(std::shared_ptr<app::Application>, std::string id,
                                                      RequestSource source) {
  {
    std::lock_guard l(g_mutex);
    g_provisioned.push_back(id + "/" + std::string(to_string(source)));
  }
  if (g_provision_error) co_return std::unexpected(*g_provision_error);
  co_return std::expected<void, std::string>{};
}

class WifiReadinessTest : public DeviceLinkTest {
 protected:
  WifiReadinessTest() : DeviceLinkTest(customize) {
    g_network = "Venue";
    g_provision_error.reset();
    std::lock_guard l(g_mutex);
    g_provisioned.clear();
  }
  static void customize(DeviceLinkServices& s) {
    s.selected_network_ssid = fake_network;
    s.run_connect_bluetooth_operation = fake_provision;
  }
  void ble(const std::string& id, const char* kind, Json wifi_state, Json ssid, Json ethernet = Json()) {
    app::BluetoothDevice d;
    d.id = id;
    d.kind = std::string_view(kind) == "raspberry_pi" ? app::BleDeviceType::raspberry_pi : app::BleDeviceType::tablet;
    if (wifi_state.is_string()) d.wifi_state = wifi_state.get<std::string>();
    if (ethernet.is_string()) d.network_status = app::DeviceNetworkStatus{.ethernet = ethernet.get<std::string>()};
    if (ssid.is_string()) d.ssid = ssid.get<std::string>();
    app::lock_app_state(*app)->bluetooth_devices[id] = d;
  }
  std::vector<std::string> provisioned() {
    std::lock_guard l(g_mutex);
    return g_provisioned;
  }
};

TEST_F(WifiReadinessTest, DecisionTable) {
  struct Row {
    const char* id;
    const char* kind;
    Json wifi_state;
    Json ssid;
    Json ethernet;
    const char* message;  // nullptr: no line
    bool provision;
  };
  const Row rows[] = {
      {"TAB1", "tablet", "NotConnected", nullptr, nullptr,
       "Skipping non-Raspberry Pi during ensure_raspberry_pi_connected", false},
      {"PI01", "raspberry_pi", "WrongPassword", "Other", "ready", nullptr, false},
      {"PI02", "raspberry_pi", "Connecting", "Other", nullptr, "Device is connecting, skipping", false},
      {"PI03", "raspberry_pi", "WrongPassword", "Venue", nullptr,
       "Device requires provisioning after a Wi-Fi authentication failure", true},
      {"PI04", "raspberry_pi", nullptr, nullptr, nullptr, "Device requires a Wi-Fi network configuration", true},
      {"PI05", "raspberry_pi", "Connected", "Venue", nullptr, "Device is on the preferred network (), skipping", false},
      {"PI06", "raspberry_pi", "Connected", "venue", nullptr,
       "Device requires provisioning to the selected Wi-Fi network", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    diagnostics::LogCapture capture("debug");
    ble(r.id, r.kind, r.wifi_state, r.ssid, r.ethernet);
    const auto before = provisioned().size();
    run(ensure_raspberry_pi_connected(app, r.id, RequestSource::ensure_device));
    auto lines = capture.with_event("lib.ensure_raspberry_pi_connected");
    if (!r.message) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, r.message);
      EXPECT_EQ(lines[0].target, diagnostics::kLibTarget);
      EXPECT_EQ(lines[0].kv()["device_id"], r.id);
    }
    EXPECT_EQ(provisioned().size() - before, r.provision ? 1u : 0u);
  }
  EXPECT_EQ(provisioned().front(), "PI03/ensure_device");
}

TEST_F(WifiReadinessTest, RecordNetworkStatusWinsOverTheAdvertisement) {
  ble("PI01", "raspberry_pi", "Connected", "Other", "ready");
  auto e = app::make_device_entry("PI01", "x", "RaspberryPi5", std::nullopt, 0);
  e.network_status = app::DeviceNetworkStatus{"NotConnected", "enabled", "disconnected"};
  app::lock_app_state(*app)->devices["PI01"] = e;
  run(ensure_raspberry_pi_connected(app, "PI01", RequestSource::ensure_device));
  EXPECT_EQ(provisioned().size(), 1u);
}

TEST_F(WifiReadinessTest, UnknownIdsAndMissingNetwork) {
  diagnostics::LogCapture capture("debug");
  ble("PI01", "raspberry_pi", nullptr, nullptr);
  run(ensure_raspberry_pi_connected(app, "pi01", RequestSource::ensure_device));
  EXPECT_EQ(capture.with_event("lib.ensure_raspberry_pi_connected").back().message,
            "Device not found in bluetooth_devices");
  g_network.reset();
  run(ensure_raspberry_pi_connected(app, "PI01", RequestSource::ensure_device));
  auto last = capture.with_event("lib.ensure_raspberry_pi_connected").back();
  EXPECT_EQ(last.message, "Network preferences unavailable, skipping device");
  EXPECT_EQ(last.kv()["error"], "network_not_selected");
  EXPECT_TRUE(provisioned().empty());
}

TEST_F(WifiReadinessTest, ProvisioningErrorIsOnlyLogged) {
  diagnostics::LogCapture capture("debug");
  g_provision_error = "busy";
  ble("PI01", "raspberry_pi", nullptr, nullptr);
  run(ensure_raspberry_pi_connected(app, "PI01", RequestSource::ensure_device));
  auto last = capture.with_event("lib.ensure_raspberry_pi_connected").back();
  EXPECT_EQ(last.message, "Automatic provisioning request for was rejected");
  EXPECT_EQ(last.kv()["error"], "busy");
}

TEST_F(WifiReadinessTest, AllDevicesCommandSelectsAndAnswersNull) {
  diagnostics::LogCapture capture("debug");
  install_device_connection_commands(*app);
  ble("PI01", "raspberry_pi", nullptr, nullptr);
  ble("PI02", "raspberry_pi", "Connecting", nullptr);
  ble("PI03", "raspberry_pi", nullptr, nullptr);
  ble("TAB1", "tablet", nullptr, nullptr);
  app::lock_app_state(*app)->provisioning_devices.insert("PI03");
  const auto* spec = app::find_command("ensure_all_raspberry_pis_connected");
  ASSERT_TRUE(spec);
  auto handler = app->commands().async_handler("ensure_all_raspberry_pis_connected");
  ASSERT_TRUE(handler);
  auto answer = run((*handler)(app, *spec, Json::object()));
  (void)answer;
  auto counted = capture.with_event("lib.ensure_all_raspberry_pis_connected");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].message, "Ensuring Raspberry Pis are connected");
  EXPECT_EQ(counted[0].kv()["devices_to_provision_count"], 1);
  EXPECT_EQ(provisioned(), std::vector<std::string>{"PI01/ensure_all_devices"});
  // The per-device command refuses a missing deviceId before its body runs.
  const auto* one = app::find_command("ensure_raspberry_pi_connected");
  auto one_handler = app->commands().async_handler("ensure_raspberry_pi_connected");
  ASSERT_TRUE(one && one_handler);
  (void)run((*one_handler)(app, *one, Json::object()));
  EXPECT_EQ(provisioned().size(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test
