#pragma once
// What a resolved mDNS service says about the device behind it: its identity from the TXT
// record (end devices) or the host and instance name (Shelly plugs), its address and its
// protocol version.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devices/discovery_payload.hpp"
#include "devices/mdns_daemon.hpp"

namespace corvane::devices {

inline constexpr std::uint32_t kDeviceProtocolVersion = 3;

struct MdnsIdentity {
  std::string device_id;
  std::string display_name;
  std::string device_type;
  std::optional<std::string> running_experience;
  std::optional<std::string> room_display_owner;
  std::optional<std::string> room_display_room_id;
  bool is_shelly = false;
  std::optional<NetworkStatus> network_status;
  bool operator==(const MdnsIdentity&) const = default;
};

// "Shelly Plug " and the MAC when the identifier is one; else "Shelly Plug".
std::string shelly_display_name(std::string_view device_id);

// None for a service that names no supported device.
std::optional<MdnsIdentity> parse_mdns_identity(const MdnsServiceRecord& record);

// The smallest address, the four bytes read as one big-endian number; none for an empty set.
std::optional<std::array<std::uint8_t, 4>> lowest_ipv4_address(std::span<const std::array<std::uint8_t, 4>> addresses);

// TXT "version" as an unsigned 32-bit decimal number ("+" allowed in front); else none.
std::optional<std::uint32_t> advertised_protocol_version(const TxtProperties& txt);

}  // namespace corvane::devices
