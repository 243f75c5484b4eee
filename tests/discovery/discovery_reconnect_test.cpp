// The automatic reconnect: which remembered devices qualify, and that repeated passes never
// give a device a second connection task.
#include "discovery/discovery_reconnect.hpp"

#include "devices/device_test_support.hpp"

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

}  // namespace
}  // namespace corvane::devices::test
