#pragma once
// The display name of a nearby BLE end device, chosen among its name sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/discovery_payload.hpp"
#include "foundation/json_fwd.hpp"

namespace corvane::discovery {

enum class DeviceNameSource : std::uint8_t { mdns, ble_local_name, ble_service_data, cached, fallback };

// "mdns", "ble_local_name", "ble_service_data", "cached", "fallback".
std::string_view to_string(DeviceNameSource source) noexcept;

// What an advertisement offers as a name: the local name and the service data that tablets
// carry under the 16-bit UUID 0x4ED7.
struct BleNameSources {
  std::optional<std::string> local_name;
  std::optional<std::vector<std::uint8_t>> tablet_service_data;
};

// Tablets: the service data as UTF-8; other models: the local name. Trimmed; empty gives none.
std::optional<std::string> advertised_ble_name(const BleNameSources& sources, BleDeviceModel model);

// mDNS name, then the advertised name, then the cached one, then "Unnamed " and the model.
std::pair<std::string, DeviceNameSource> resolve_ble_display_name(BleDeviceModel model,
                                                                  const std::optional<std::string>& advertised,
                                                                  const std::optional<std::string>& mdns,
                                                                  const std::optional<std::string>& cached);

// device_name, device_name_source, ble_local_name (as received), ble_service_name (untrimmed).
Json name_resolution_fields(const BleNameSources& sources, const std::pair<std::string, DeviceNameSource>& resolved);

}  // namespace corvane::discovery
