// The automatic reconnect: which remembered devices qualify, and that repeated passes never
// give a device a second connection task.
#include "discovery/discovery_reconnect.hpp"

#include "device_management/device_management_support.hpp"
#include "devices/device_test_support.hpp"
#include "storage/remembered_devices.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using app::DeviceConnectionState;

app::DeviceEntry entry(const std::string& id, DeviceConnectionState state, std::uint16_t port, std::string type) {
  auto e = app::make_device_entry(id, "Device " + id, std::move(type), boost::asio::ip::make_address_v4("127.0.0.1"), port);
  e.connection_state = state;
  return e;
}

TEST(AutoReconnectCandidates, OnlyRememberedDisconnectedReachableDevices) {
  struct Case {
    const char* what;
    app::DeviceEntry record;
    bool remembered;
    bool qualifies;
  };
  const std::vector<Case> cases = {
      {"remembered and disconnected", entry("0A0A0A0A", DeviceConnectionState::Disconnected, 5000, "Tablet"), true, true},
      {"connected", entry("0B0B0B0B", DeviceConnectionState::Connected, 5000, "Tablet"), true, false},
      {"connecting", entry("0C0C0C0C", DeviceConnectionState::Connecting, 5000, "Tablet"), true, false},
      {"reconnecting", entry("0D0D0D0D", DeviceConnectionState::Reconnecting, 5000, "Tablet"), true, false},
      {"not remembered", entry("0E0E0E0E", DeviceConnectionState::Disconnected, 5000, "Tablet"), false, false},
      {"port 0", entry("0F0F0F0F", DeviceConnectionState::Disconnected, 0, "Tablet"), true, false},
      {"ESP32", entry("1A1A1A1A", DeviceConnectionState::Disconnected, 5000, "ESP32"), true, false},
      {"MicroDevice", entry("1B1B1B1B", DeviceConnectionState::Disconnected, 5000, "MicroDevice"), true, false},
      {"esp32 in other case", entry("1C1C1C1C", DeviceConnectionState::Disconnected, 5000, "esp32"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unordered_map<std::string, app::DeviceEntry> devices{{c.record.device_id, c.record}};
    storage::RememberedDeviceMap remembered;
    if (c.remembered) remembered[c.record.device_id] = {c.record.device_id, c.record.display_name, c.record.device_type};
    // A remembered device absent from the list is never attempted.
    remembered["2F2F2F2F"] = {"2F2F2F2F", "Elsewhere", "Tablet"};
    const auto out = collect_reconnect_candidates(devices, remembered);
    ASSERT_EQ(out.size(), c.qualifies ? 1u : 0u);
    if (c.qualifies) { EXPECT_EQ(out[0].device_id, c.record.device_id); }
  }
}

class AutoReconnect : public DeviceLinkTest {};

TEST_F(AutoReconnect, RepeatedPassesKeepOneConnectionTaskPerDevice) {
  auto& sim = add_device("0A1B2C3D");
  auto record = known_device("0A1B2C3D", "RaspberryPi5", sim);
  const storage::RememberedDeviceMap remembered{{"0A1B2C3D", {"0A1B2C3D", record.display_name, "RaspberryPi5"}}};
  reconnect_remembered_devices(app, remembered);
  // The pass marks the device Connecting; its task may have connected before this thread looks.
  const auto started = state_of("0A1B2C3D");
  EXPECT_TRUE(started == DeviceConnectionState::Connecting || started == DeviceConnectionState::Connected)
      << app::to_string(started);
  ASSERT_TRUE(task_registered("0A1B2C3D"));
  // A second pass while the first task runs adds nothing.
  reconnect_remembered_devices(app, remembered);
  EXPECT_EQ(app::lock_app_state(*app)->connection_tasks.size(), 1u);
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));
  reconnect_remembered_devices(app, remembered);
  EXPECT_EQ(app::lock_app_state(*app)->connection_tasks.size(), 1u);
  EXPECT_EQ(sim.connections(), 1u);
}

// The task itself, in virtual time, with the devices remembered in the active scope.
class AutoReconnectTask : public DeviceCommandsTest {
 protected:
  void remember(const std::string& id) {
    auto r = app->state<storage::RememberedDeviceStorage>().run_operation(
        app->state<storage::StorageManager>(), scope, storage::remembered_op::Remember{{id, "Device " + id, "RaspberryPi5"}});
    ASSERT_TRUE(r.has_value());
  }
  std::size_t tasks() { return app::lock_app_state(*app)->connection_tasks.size(); }
};

TEST_F(AutoReconnectTask, APassHandsItsDevicesOnOneAfterAnother) {
  const std::vector<std::string> ids = {"0A0A0A01", "0A0A0A02", "0A0A0A03"};
  for (const auto& id : ids) {
    known_device(id, "RaspberryPi5", add_device(id));
    remember(id);
  }
  // A handful of devices is attempted within a blink; hundreds fill the period.
  EXPECT_EQ(reconnect_spacing(ids.size()), kAutoReconnectMaxSpacing);
  EXPECT_EQ(reconnect_spacing(300), std::chrono::duration_cast<Duration>(kAutoReconnectPeriod) / 300);
  runtime->spawn(start_auto_reconnect_task(app));
  const Duration spacing = reconnect_spacing(ids.size());
  for (std::size_t n = 1; n <= ids.size(); ++n) {
    // While the clock stands still the next device waits for its turn.
    ASSERT_TRUE(eventually([&] { return tasks() >= n; }));
    EXPECT_EQ(tasks(), n);
    manual->advance(spacing);
  }
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return connected(id); })) << id;
}

}  // namespace
}  // namespace corvane::devices::test
