#pragma once
// The PC's network adapters and the machine's architecture, from the C library.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "diagnostics/service_diagnostics.hpp"

namespace corvane::platform {

// Every interface getifaddrs reports, whatever its type or state, with its unicast IPv4 and
// IPv6 addresses, in the order the kernel lists them. Blocking.
std::expected<std::vector<diagnostics::NetworkAdapter>, std::string> enumerate_network_adapters();

// An IPv4 interface that is up and can carry multicast.
struct MulticastInterface {
  std::string name;
  unsigned index = 0;
  std::array<std::uint8_t, 4> address{};  // its first IPv4 address
};

// Every IPv4 interface flagged up and multicast-capable, in the kernel's order. Blocking.
std::expected<std::vector<MulticastInterface>, std::string> enumerate_multicast_ipv4_interfaces();

// uname's machine field ("x86_64", "aarch64"); "unknown" when uname fails.
std::string machine_architecture();

}  // namespace corvane::platform
