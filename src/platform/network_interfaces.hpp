#pragma once
// The PC's network adapters and the machine's architecture, from the C library.
#include <expected>
#include <string>
#include <vector>

#include "diagnostics/service_diagnostics.hpp"

namespace corvane::platform {

// Every interface getifaddrs reports, whatever its type or state, with its unicast IPv4 and
// IPv6 addresses, in the order the kernel lists them. Blocking.
std::expected<std::vector<diagnostics::NetworkAdapter>, std::string> enumerate_network_adapters();

// uname's machine field ("x86_64", "aarch64"); "unknown" when uname fails.
std::string machine_architecture();

}  // namespace corvane::platform
