#pragma once
// A Shelly plug's status reports (only its "wifi" member is used), the classification of an
// error that ends a session's task, and the Shelly device-name rule.
#include <optional>
#include <string>
#include <string_view>

#include "devices/connection_types.hpp"
#include "shelly/shelly_connection.hpp"
#include "foundation/json.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shelly {

// The plug's MAC (12 upper-case hex digits) from a name "shellyplugusg4-<mac>" or
// "shellypstripg4-<mac>" (prefix in any letter case; blanks around the MAC trimmed).
std::optional<std::string> parse_shelly_device_id(std::string_view name);

// From a status: complete (`merge` false) replaces the slot, partial changes only the keys given.
void update_shelly_wifi_status(std::optional<ShellyWifiStatus>& slot, const Json& status, bool merge);
// Differ by ssid, address, state or the effective signal (rssi while connected or got ip).
bool reported_wifi_changed(const std::optional<ShellyWifiStatus>& previous,
                           const std::optional<ShellyWifiStatus>& current);
std::optional<std::int16_t> effective_wifi_signal(const std::optional<ShellyWifiStatus>& wifi);
// The signal observation and the diagnostic record's Wi-Fi report ("device.network_status_changed"
// when it changed). Called with the AppState lock held.
void apply_shelly_wifi_status(const std::string& device_id, const std::optional<ShellyWifiStatus>& wifi);
// Updates the session's slot, and the device record when the session is the registered one and
// the device is connected; devices-updated when the report changed.
void apply_shelly_status(app::Application& app, const std::string& device_id, const ShellyConnection& connection,
                         const Json& status, bool merge);

// The reason classified from the error text; logs "device.connection_cause".
devices::DisconnectReason log_shelly_connection_error(const std::string& device_id, std::string_view stage,
                                             const std::string& error_text);

}  // namespace corvane::shelly
