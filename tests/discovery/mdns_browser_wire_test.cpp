// The browser task with our querier against python3-zeroconf, inside a network namespace of
// the test's own (loopback only): devices appear in devices-updated, a withdrawn plug leaves
// after the removal grace, a network change restarts browsing, a remembered device connects.
#include "device_management/device_management_support.hpp"
#include "discovery/mdns_discovery.hpp"
#include "discovery/mdns_responder_process.hpp"
#include "discovery/private_network.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::devices::test {
namespace {

// Entered before the fixture starts any thread.
struct PrivateNetworkFirst {
  std::expected<void, std::string> entered = enter_private_network();
};

class MdnsOnTheWire : public PrivateNetworkFirst, public DeviceCommandsTest {
 protected:
  void SetUp() override {
    if (!entered) GTEST_SKIP() << "no private network namespace here: " << entered.error();
  }
  ~MdnsOnTheWire() override { task.abort(); }

  bool listed(const std::string& id) {
    auto all = shell.payloads("devices-updated");
    return !all.empty() && all.back()["devices"].contains(id);
  }

  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();
  TaskHandle task;
};

TEST_F(MdnsOnTheWire, DevicesAppearLeaveAndAreFoundAgainAfterANetworkChange) {
  diagnostics::LogCapture capture("info");
  ResponderProcess responder;
  ASSERT_TRUE(responder.ready());
  auto& sim = add_device("0A1B2C3D");
  auto remembered = app->state<storage::RememberedDeviceStorage>().run_operation(
      app->state<storage::StorageManager>(), scope,
      storage::remembered_op::Remember{{"0A1B2C3D", "Vault Box", "RaspberryPi5"}});
  ASSERT_TRUE(remembered.has_value());

  ASSERT_EQ(responder.command(Json{{"op", "register"},
                                   {"type", kEndDeviceServiceType},
                                   {"name", "Vault Box"},
                                   {"host", "vault-box.local."},
                                   {"port", sim.endpoint().port()},
                                   {"addresses", Json::array({"127.0.0.1"})},
                                   {"txt", Json{{"name", "Vault Box"}, {"device_id", "0a1b2c3d"},
                                                {"device_type", "RaspberryPi5"}, {"version", "3"}}}}),
            "ok");
  ASSERT_EQ(responder.command(Json{{"op", "register"},
                                   {"type", kShellyServiceType},
                                   {"name", "shellyplugusg4-aabbccddeeff"},
                                   {"host", "ShellyPlugUSG4-AABBCCDDEEFF.local."},
                                   {"port", 80},
                                   {"addresses", Json::array({"127.0.0.1"})},
                                   {"txt", Json{{"gen", "3"}}}}),
            "ok");

  task = spawn_task(runtime->executor(), run_mdns_browser(app, discovery));
  ASSERT_TRUE(eventually([&] { return listed("0A1B2C3D") && listed("AABBCCDDEEFF"); }, std::chrono::seconds(20)));
  const Json last = shell.payloads("devices-updated").back()["devices"];
  EXPECT_EQ(last["0A1B2C3D"]["device_type"], "RaspberryPi5");
  EXPECT_EQ(last["0A1B2C3D"]["addr"], "127.0.0.1");
  EXPECT_EQ(last["AABBCCDDEEFF"]["display_name"], "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(last["AABBCCDDEEFF"]["port"], 80);
  // The remembered device was connected from its announcement.
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }, std::chrono::seconds(20)));

  // A withdrawn plug leaves after the removal grace.
  ASSERT_EQ(responder.command(Json{{"op", "unregister"}, {"type", kShellyServiceType}, {"name", "shellyplugusg4-aabbccddeeff"}}),
            "ok");
  ASSERT_TRUE(eventually([&] {
    return !with_message(capture, "mDNS removal received; waiting for the removal grace period").empty();
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(listed("AABBCCDDEEFF"));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return !listed("AABBCCDDEEFF"); }));

  // A network change starts a new session in which the device is confirmed again.
  app::lock_app_state(*app)->network_change_sender->send(app::Notice{});
  ASSERT_TRUE(eventually([&] {
    return !with_message(capture, "Device confirmed after discovery restart").empty();
  }, std::chrono::seconds(20)));
  const auto restarts = with_message(capture, "Restarting mDNS browser");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(fields_of(restarts[0])["reason"], "network_change");
  EXPECT_EQ(fields_of(with_message(capture, "mDNS browser started").back())["rediscovery_count"], 1);
  EXPECT_TRUE(listed("0A1B2C3D"));
  EXPECT_EQ(sim.connections(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test
