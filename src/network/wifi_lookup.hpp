#pragma once
// What the PC itself knows of a network: the key of its saved profile, and whether it sees the
// network only without security. Both only read, and every failure counts as nothing known.
#include <optional>
#include <string>
#include <string_view>

#include "platform/wlan.hpp"

namespace corvane::network {

// The first interface whose saved profile for the SSID holds a key gives it.
std::optional<std::string> read_saved_wifi_password(platform::Wlan& wlan, std::string_view ssid);
// True when the SSID is seen at least once and every sighting is open.
bool is_open_network(platform::Wlan& wlan, std::string_view ssid);

// The first interface with a non-empty SSID, decoded as UTF-8 (invalid bytes as U+FFFD).
std::optional<std::string> read_current_ssid(platform::Wlan& wlan);

// Invalid sequences become U+FFFD.
std::string decode_ssid(std::string_view bytes);

}  // namespace corvane::network
