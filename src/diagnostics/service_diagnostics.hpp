#pragma once
// Reachability of the services the console depends on, and the PC's network interfaces.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

namespace corvane::diagnostics {

// Stores {"status", "observed_elapsed_ms"} under the service and logs
// "network.service_changed" when the status differs from the stored one (member order aside).
void record_service_reachability(std::string_view service, const Json& status);

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, network order

  static IpAddress v4_from(std::array<std::uint8_t, 4> b);
  static IpAddress v6_from(std::array<std::uint8_t, 16> b);
};

// Dotted decimal, or RFC 5952 compressed lower-case IPv6 without a zone.
std::string format_ip_address(const IpAddress& address);

struct NetworkAdapter {
  std::string name;  // friendly name
  std::uint32_t index = 0;
  std::vector<IpAddress> addresses;  // unicast, both families
};

// A blocking enumeration of every adapter, whatever its type or state.
using AdapterEnumerator = std::function<std::expected<std::vector<NetworkAdapter>, std::string>()>;

// [{"name", "index", "addresses"}], addresses sorted as text, adapters stably by index.
Json local_interface_entries(const std::vector<NetworkAdapter>& adapters);

}  // namespace corvane::diagnostics
