/*
 * Works out whether a Raspberry Pi seen over Bluetooth has to be provisioned onto the preferred
 * Wi-Fi, and requests that when it does. ensure_raspberry_pi_connected awaits the preferred SSID,
 * then holds the AppState lock just long enough for decide to turn the state into a Verdict, and
 * logs and provisions after the lock is gone. ensure_all_raspberry_pis_connected gathers ids under
 * one lock and sends them through that check in turn. State can change between those locks, so
 * decide looks everything up again by id.
 */
#include "devices/wifi_readiness.hpp"

#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "diagnostics/log.hpp"

namespace corvane::devices {

using diagnostics::kLibTarget;

namespace {

using diagnostics::Level;
constexpr std::string_view kEvent = "lib.ensure_raspberry_pi_connected";

enum class Decision { none, provision };

// The defaults mean "do nothing, log nothing": an empty text suppresses the log line. The text
// views string literals and the fields are owned, so a Verdict stays valid after the lock is
// released.
struct Verdict {
  Decision decision = Decision::none;
  Level level = Level::debug;
  std::string_view text;
  Json fields;
};

// Steps under the AppState lock: nothing here waits.
Verdict decide(app::AppState& state, const std::string& id, const std::string& preferred) {
  Verdict v;
  v.fields = Json::object();
  v.fields["device_id"] = id;
  auto ble = state.bluetooth_devices.find(id);
  if (ble == state.bluetooth_devices.end()) {
    v.level = Level::warn;
    v.text = "Device not found in bluetooth_devices";
    return v;
  }
  const app::BluetoothDevice& device = ble->second;
  if (device.kind != app::BleDeviceType::raspberry_pi) {
    v.text = "Skipping non-Raspberry Pi during ensure_raspberry_pi_connected";
    return v;
  }
  // A network status in the devices record wins over the Bluetooth one, even when it is less
  // favourable: "disconnected" there and "ready" over Bluetooth gives "disconnected". With
  // neither, the optional stays empty, compares unequal to "ready", and the checks go on.
  std::optional<std::string> ethernet;
  auto entry = std::as_const(state.devices).find(id);
  if (entry != state.devices.end() && entry->second.network_status) {
    ethernet = entry->second.network_status->ethernet;
  } else if (device.network_status) {
    ethernet = device.network_status->ethernet;
  }
  if (ethernet == "ready") return v;  // silently passed over
  const std::optional<std::string>& wifi_state = device.wifi_state;
  if (wifi_state == "Connecting") {
    v.text = "Device is connecting, skipping";
    return v;
  }
  if (state.provisioning_devices.contains(id)) {
    v.text = "Device is already provisioning, skipping";
    return v;
  }
  const std::optional<std::string>& ssid = device.ssid;
  // Tested before the SSID comparison, because a device that failed authentication may already
  // name the preferred network and would otherwise be skipped as done.
  if (wifi_state == "WrongPassword") {
    v.decision = Decision::provision;
    v.level = Level::info;
    v.text = "Device requires provisioning after a Wi-Fi authentication failure";
    v.fields["ssid"] = ssid ? Json(*ssid) : Json();
    v.fields["preferred_ssid"] = preferred;
    return v;
  }
  if (!ssid) {
    v.decision = Decision::provision;
    v.level = Level::info;
    v.text = "Device requires a Wi-Fi network configuration";
    v.fields["preferred_ssid"] = preferred;
    return v;
  }
  if (*ssid == preferred) {
    v.text = "Device is on the preferred network (), skipping";
    v.fields["preferred_ssid"] = preferred;
    return v;
  }
  v.decision = Decision::provision;
  v.level = Level::info;
  v.text = "Device requires provisioning to the selected Wi-Fi network";
  v.fields["device_ssid"] = *ssid;
  v.fields["preferred_ssid"] = preferred;
  return v;
}

}  // namespace

Task<void> ensure_raspberry_pi_connected(std::shared_ptr<app::Application> app, std::string device_id,
                                         RequestSource source) {
  const DeviceLinkServices& services = link_services(*app);
  // Awaited before the lock is taken, so no AppState lock is held across a suspension.
  auto network = co_await services.selected_network_ssid(app);
  if (!network) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kEvent, "Network preferences unavailable, skipping device", [&] {
      Json f = Json::object();
      f["device_id"] = device_id;
      f["error"] = network.error();
      return f;
    });
    co_return;
  }
  Verdict verdict;
  {
    auto state = app::lock_app_state(*app);
    verdict = decide(*state, device_id, *network);
  }
  if (!verdict.text.empty())
    diagnostics::log_lazy(verdict.level, kLibTarget, kEvent, verdict.text, [&] { return verdict.fields; });
  if (verdict.decision != Decision::provision) co_return;
  auto provisioned = co_await services.run_connect_bluetooth_operation(app, device_id, source);
  if (!provisioned) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kEvent, "Automatic provisioning request for was rejected", [&] {
      Json f = Json::object();
      f["device_id"] = device_id;
      f["error"] = provisioned.error();
      return f;
    });
  }
}

Task<void> ensure_all_raspberry_pis_connected(std::shared_ptr<app::Application> app) {
  // Ids are copied out because the loop below suspends, and the map may change once the lock is
  // released.
  std::vector<std::string> ids;
  {
    auto state = app::lock_app_state(*app);
    for (const auto& [id, device] : state->bluetooth_devices) {
      if (device.kind != app::BleDeviceType::raspberry_pi) continue;
      if (device.wifi_state == "Connecting") continue;
      if (state->provisioning_devices.contains(id)) continue;
      ids.push_back(id);
    }
  }
  if (diagnostics::enabled(Level::info, kLibTarget)) {
    Json f = Json::object();
    // Counts candidates, not certain provisionings: a device on ready Ethernet or already on the
    // preferred SSID is included here and dropped later by decide.
    f["devices_to_provision_count"] = static_cast<std::uint64_t>(ids.size());
    diagnostics::log_event(Level::info, kLibTarget, "lib.ensure_all_raspberry_pis_connected",
                           "Ensuring Raspberry Pis are connected", f);
  }
  // A rejected request is logged inside the call and returns normally, so the remaining devices
  // still get their turn.
  for (const auto& id : ids) co_await ensure_raspberry_pi_connected(app, id, RequestSource::ensure_all_devices);
}

}  // namespace corvane::devices
