// The payloads the devices page reads, as the back end writes them: the device-list events,
// the remembered-device snapshot, the lifecycle notice, the Bluetooth adapter's state, the
// settings snapshot and the answers of the device commands. They are checked in as
// fixtures/device_page_payloads.json, which the front end's reader tests parse
// (frontend/src/lib/devices/device_payloads.test.ts); a change of shape on this side fails here
// until the file is written again with UPDATE_BACKEND_FIXTURE=1, and then fails there
// until the readers follow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "support/backend_fixture.hpp"
#include "app/bluetooth_device.hpp"
#include "app/frontend.hpp"
#include "device_management/device_management_support.hpp"
#include "shared/types_json.hpp"
#include "storage/settings_commands.hpp"

namespace corvane::devices::test {
namespace {

namespace sh = shared;
using boost::asio::ip::make_address_v4;

// The build has to define CORVANE_DEVICE_FIXTURES as the directory of the fixtures.
const std::string kFixture = std::string(CORVANE_DEVICE_FIXTURES) + "/device_page_payloads.json";

// A tablet on battery, a sensor box on a cable that reads a tag, a plug that reports its Wi-Fi.
std::unordered_map<std::string, app::DeviceEntry> device_list() {
  // Between them the three entries take both battery variants, three network states and a plug's
  // own Wi-Fi report, so that the fixture shows the reader filled, empty and unset fields.
  std::unordered_map<std::string, app::DeviceEntry> devices;

  auto tablet = app::make_device_entry("7AB1E7A5C0FFEE01", "Vault tablet", "Tablet", make_address_v4("192.168.1.20"),
                                       8443);
  tablet.battery_status = sh::battery_status::Battery{76};
  tablet.connection_state = app::DeviceConnectionState::Connected;
  tablet.usage_state_known = true;
  tablet.wifi_signal = sh::WifiSignal{-58};
  tablet.network_status = app::DeviceNetworkStatus{"Connected", "enabled", "unavailable"};
  tablet.protocol_version = 3;
  // The key is taken from the entry's own id, so that the two cannot differ in the fixture.
  devices.emplace(tablet.device_id, tablet);

  auto box = app::make_device_entry("0A1B2C3D", "Vault box", "RaspberryPi5", make_address_v4("192.168.1.21"), 5999);
  box.battery_status = sh::battery_status::NoBattery{};
  box.connection_state = app::DeviceConnectionState::Connected;
  // The values include a zero, a false and an unset optional, which pins how the writer shows
  // those.
  box.capabilities = sh::DeviceCapabilities{1, 0, 1, false, std::nullopt, 2};
  box.network_status = app::DeviceNetworkStatus{"NotConnected", "disabled", "ready"};
  box.sensors.current.revision = 7;
  // The readings cover three cases the page has to tell apart: r1 holds a tag, r2 was read but
  // holds none, and t1 below has no reading at all, just a reason.
  box.sensors.current.rfid["r1"] = sh::SensorSample<std::optional<std::string>>{2, std::string("04A1B2C3")};
  box.sensors.current.rfid["r2"] = sh::SensorSample<std::optional<std::string>>{1, std::nullopt};
  box.sensors.current.switches["s1"] = sh::SensorSample<bool>{1, true};
  box.sensors.current.touch["t1"] = sh::SensorUnavailableReason::stalled;
  box.sensors.fresh = true;
  devices.emplace(box.device_id, box);

  auto plug = app::make_device_entry("AABBCCDDEEFF", "ShellyPlugUSG4-aabbccddeeff", std::string(app::kShellyPlugType),
                                     make_address_v4("192.168.1.22"), 80);
  plug.connection_state = app::DeviceConnectionState::Connected;
  // The address repeats the one the entry was made with, as for a plug reached over the network it
  // reports.
  plug.reported_wifi = app::ReportedWifi{"got ip", "Venue", make_address_v4("192.168.1.22"), -64};
  devices.emplace(plug.device_id, plug);
  return devices;
}

// Builds the nearby list as an object keyed by id. The tablet fills the Wi-Fi fields, with a
// network name marked as cut short, while the plug leaves them at their defaults and sets the
// cooldown flag instead.
Json nearby_list() {
  app::BluetoothDevice tablet;
  tablet.id = "1122334455667788";
  tablet.display_name = "Lobby tablet";
  tablet.kind = app::BleDeviceType::tablet;
  tablet.device_type = "Tablet";
  tablet.wifi_state = "WrongPassword";
  tablet.network_status = app::DeviceNetworkStatus{"WrongPassword", "enabled", "disconnected"};
  tablet.ssid_preview = "Venue-Guest-Net";
  tablet.ssid_truncated = true;
  app::BluetoothDevice plug;
  plug.id = "112233445566";
  plug.display_name = "Shelly Plug 112233445566";
  plug.kind = app::BleDeviceType::shelly_plug;
  plug.device_type = std::string(app::kShellyPlugType);
  plug.provisioning_cooldown = true;
  Json out = Json::object();
  out[tablet.id] = app::to_json(tablet);
  out[plug.id] = app::to_json(plug);
  return out;
}

// The generation (3) and the version (5) differ, so a writer that swapped them would change the
// payload.
Json remembered_snapshot() {
  storage::RememberedDevicesSnapshot snapshot;
  snapshot.scope_generation = 3;
  snapshot.snapshot_version = 5;
  snapshot.devices["0A1B2C3D"] = storage::OfflineDevice{"0A1B2C3D", "Vault box", "RaspberryPi5"};
  return storage::to_json(snapshot);
}

// Fills the points with 600, 601, 602 and so on, with the flag true just for index 2, so a reader
// that mixes up the order is noticed. The calibrations are the same for each point.
Json touch_state() {
  sh::TouchSensorState state;
  state.sensor_id = "pad-1";
  state.topology_version = 4;
  state.sample_id = 91;
  // One index serves both arrays, so `calibrations` must have at least as many places as `points`.
  for (std::size_t i = 0; i < state.points.size(); ++i) {
    // The cast is needed because braces refuse to narrow a size_t to 16 bits.
    state.points[i] = sh::TouchSensorPointState{static_cast<std::uint16_t>(600 + i), i == 2};
    state.calibrations[i] = sh::TouchSensorPointCalibration{700, 300, sh::TouchSensorThresholds{400, 600}};
  }
  return Json(sh::to_named_json(state));
}

Json settings_snapshot() {
  // The two tag ids differ in letter case alone and one has an empty name, so the fixture records
  // what the writer makes of both.
  storage::SettingsSnapshot snapshot;
  snapshot.scope_generation = 3;
  snapshot.rfid_tag_names = {{"04A1B2C3", "Gold key"}, {"04a1b2c3", ""}};
  return storage::to_json(snapshot);
}

// Adds nothing to the base; it gives the test a suite name of its own and the signed-in console.
class DevicePagePayloadsTest : public DeviceCommandsTest {};

// Collects the payloads under the name of the event or command that carries them, then compares
// the whole set with the fixture. The earlier ones are written straight from fixed values, without
// a device; `connect_device` alone goes through the command table.
TEST_F(DevicePagePayloadsTest, TheCheckedInPayloadsAreTheOnesTheBackEndWrites) {
  Json payloads = Json::object();
  payloads["devices-updated"] = app::frontend::devices_snapshot_json(12, device_list());
  payloads["bluetooth-devices-updated"] = nearby_list();
  payloads["autoconnect-updated"] = remembered_snapshot();
  payloads["device-lifecycle-notify"] =
      app::frontend::device_lifecycle_json(app::frontend::DeviceLifecycleKind::Reconnecting, "0A1B2C3D", "Vault box");
  payloads["bluetooth-adapter-state"] = app::frontend::bluetooth_adapter_state_json(false);
  payloads["get_settings"] = settings_snapshot();
  payloads["get_device_touch_sensor_state"] = touch_state();
  payloads["set_device_touch_sensor_point_calibration"] =
      Json(sh::to_named_json(sh::TouchSensorPointCalibration{702, 298, sh::TouchSensorThresholds{398, 602}}));
  // The answer of the command itself, through the command table.
  auto& sim = add_device("0A1B2C3D");
  known_device("0A1B2C3D", "RaspberryPi5", sim);
  payloads["connect_device"] = call("connect_device", {{"deviceId", "0A1B2C3D"}, {"autoConnect", false}});
  // Stops here on an error answer, so that a run that rewrites the fixture cannot store the error
  // as the expected payload.
  ASSERT_FALSE(payloads["connect_device"].contains("error")) << payloads["connect_device"].dump();

  test_support::expect_backend_fixture_by_name(kFixture, payloads);
}

}  // namespace
}  // namespace corvane::devices::test
