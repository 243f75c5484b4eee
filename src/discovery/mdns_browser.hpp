#pragma once
// What a resolved mDNS service says about the device behind it: its identity from the TXT
// record (end devices) or the host and instance name (Shelly plugs), its address and its
// protocol version.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <vector>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discovery/discovery_payload.hpp"
#include "discovery/mdns_daemon.hpp"
#include "foundation/clock.hpp"

namespace corvane::discovery {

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

// --- presence bookkeeping of the browser ---------------------------------------------------

inline constexpr std::chrono::seconds kRediscoveryGrace{15};
inline constexpr std::chrono::seconds kRemovalGrace{5};
inline constexpr std::chrono::seconds kPresenceTimeout{20};  // end devices only

enum class DeviceRemovalReason : std::uint8_t { advertisement_timeout, service_removed, rediscovery_timeout };
// "advertisement_timeout", "service_removed", "rediscovery_timeout".
std::string_view to_string(DeviceRemovalReason reason) noexcept;

// What the handling made of a service's last resolution; see MdnsDiscoveryState::answers.
struct ResolvedAnswer;

// Five maps by device identifier and one by service name; kept across sessions, cleared per
// device on retirement.
struct MdnsDiscoveryState {
  std::map<std::string, SteadyTime> last_seen;
  std::map<std::string, std::string> service_names;
  std::map<std::string, SteadyTime> pending_removals;
  std::map<std::string, bool> shelly_devices;
  std::map<std::string, SteadyTime> rediscovery_deadlines;
  // A present device repeats its resolution every few seconds: the same record gives the same
  // identity and sighting, kept here so a repeat is not read again. One per device, under the
  // service name it answered last.
  std::map<std::string, std::shared_ptr<const ResolvedAnswer>> answers;
};

struct MdnsSeen {
  bool removal_cancelled = false;
  std::optional<Duration> since_session_start;  // when a rediscovery deadline was met
};

// Records a resolution at `now`.
MdnsSeen mark_mdns_seen(MdnsDiscoveryState& state, const std::string& device_id, SteadyTime now);

std::optional<DeviceRemovalReason> mdns_stale_reason(const MdnsDiscoveryState& state, const std::string& device_id,
                                                     SteadyTime now);

// One entry per key of last_seen that is stale, in the map's order.
std::vector<std::pair<std::string, DeviceRemovalReason>> collect_stale_mdns_entries(const MdnsDiscoveryState& state,
                                                                                   SteadyTime now);

// A new session: every device seen so far must be resolved again within the grace.
std::size_t start_rediscovery(MdnsDiscoveryState& state, SteadyTime session_start);

// Drops every entry of a retired device.
void forget_mdns_device(MdnsDiscoveryState& state, const std::string& device_id);

}  // namespace corvane::discovery
