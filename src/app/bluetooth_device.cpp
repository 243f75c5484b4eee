/*
 * Turns a nearby BLE device record into JSON, writing every key even when its value is absent, so
 * readers can tell null from a missing field.
 */
#include "app/bluetooth_device.hpp"

namespace corvane::app {

namespace {

// An empty string that is present stays an empty string; only an absent value becomes null.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

}  // namespace

std::string_view to_string(BleDeviceType kind) noexcept {
  switch (kind) {
    case BleDeviceType::tablet: return "tablet";
    case BleDeviceType::raspberry_pi: return "raspberry_pi";
    case BleDeviceType::shelly_plug: return "shelly_plug";
  }
  // Reached only by a value outside the enumerators; it matches the default kind of a new record.
  return "tablet";
}

Json to_json(const BluetoothDevice& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["display_name"] = d.display_name;
  out["kind"] = to_string(d.kind);
  out["device_type"] = d.device_type;
  out["wifi_state"] = optional_text(d.wifi_state);
  // The three network fields appear together as a nested object, or the whole object is null.
  if (d.network_status) {
    Json ns = Json::object();
    ns["wifi_state"] = d.network_status->wifi_state;
    ns["wifi_radio"] = d.network_status->wifi_radio;
    ns["ethernet"] = d.network_status->ethernet;
    out["network_status"] = std::move(ns);
  } else {
    out["network_status"] = nullptr;
  }
  out["provisioning"] = d.provisioning;
  out["provisioning_cooldown"] = d.provisioning_cooldown;
  out["ssid"] = optional_text(d.ssid);
  out["ssid_preview"] = optional_text(d.ssid_preview);
  out["ssid_truncated"] = d.ssid_truncated;
  return out;
}

}  // namespace corvane::app
