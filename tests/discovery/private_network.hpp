#pragma once
// Puts the test process into a network namespace of its own whose only interface is
// loopback, up and carrying multicast, so that multicast tests never reach a real network.
// Call it before the process starts any thread; threads started later inherit it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include "platform/network_interfaces.hpp"

namespace corvane::devices::test {

inline bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline std::expected<void, std::string> enter_private_network() {
  static bool entered = false;
  if (!entered) {
    if (::unshare(CLONE_NEWNET) != 0) {
      // Without the right to do so directly, a user namespace of our own grants it.
      const auto uid = ::getuid();
      const auto gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::unexpected(std::string("unshare refused"));
      write_proc_file("/proc/self/setgroups", "deny");
      if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::unexpected(std::string("could not map the user namespace"));
    }
    entered = true;
    if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
      return std::unexpected(std::string("could not bring loopback up with multicast"));
  }
  // The guard that matters: nothing but loopback may be reachable from here.
  auto adapters = platform::enumerate_network_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  for (const auto& a : *adapters)
    if (a.name != "lo") return std::unexpected("interface " + a.name + " is visible");
  return {};
}

}  // namespace corvane::devices::test
