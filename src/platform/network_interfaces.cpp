#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace corvane::platform {

std::expected<std::vector<diagnostics::NetworkAdapter>, std::string> enumerate_network_adapters() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(std::string("getifaddrs failed: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);

  std::vector<diagnostics::NetworkAdapter> adapters;
  std::map<std::string, std::size_t> by_name;
  for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    auto [it, inserted] = by_name.try_emplace(ifa->ifa_name, adapters.size());
    if (inserted) adapters.push_back({ifa->ifa_name, ::if_nametoindex(ifa->ifa_name), {}});
    auto& adapter = adapters[it->second];
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      adapter.addresses.push_back(diagnostics::IpAddress::v4_from(b));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      adapter.addresses.push_back(diagnostics::IpAddress::v6_from(b));
    }
  }
  return adapters;
}

std::expected<std::vector<MulticastInterface>, std::string> enumerate_multicast_ipv4_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(std::string("getifaddrs failed: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  std::vector<MulticastInterface> out;
  for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name || !ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    const unsigned index = ::if_nametoindex(ifa->ifa_name);
    bool known = false;
    for (const auto& i : out) known = known || i.index == index;
    if (known) continue;
    MulticastInterface entry{ifa->ifa_name, index, {}};
    std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string machine_architecture() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace corvane::platform
