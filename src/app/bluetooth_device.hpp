#pragma once
// One entry of the nearby BLE list and its JSON form for the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/device_entry.hpp"
#include "foundation/json.hpp"

namespace corvane::app {

enum class BleDeviceType : std::uint8_t { tablet, raspberry_pi, shelly_plug };

// "tablet", "raspberry_pi", "shelly_plug".
std::string_view to_string(BleDeviceType kind) noexcept;

struct BluetoothDevice {
  std::string id;
  std::string display_name;
  BleDeviceType kind = BleDeviceType::tablet;
  std::string device_type;                            // model text; "Shelly Plug" for plugs
  std::optional<std::string> wifi_state;              // advertised Wi-Fi state text; none for plugs
  std::optional<DeviceNetworkStatus> network_status;  // newest advertisement format only
  bool provisioning = false;
  bool provisioning_cooldown = false;  // recomputed at every publication
  std::optional<std::string> ssid;          // only when carried whole
  std::optional<std::string> ssid_preview;  // as carried, possibly cut
  bool ssid_truncated = false;
  bool operator==(const BluetoothDevice&) const = default;
};

// The eleven keys in their order; absent values as null.
Json to_json(const BluetoothDevice& device);

}  // namespace corvane::app
