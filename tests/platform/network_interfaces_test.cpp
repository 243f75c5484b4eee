/*
 * Checks adapter enumeration and the architecture name against the running machine, relying only
 * on what a Linux host normally has.
 */
#include "platform/network_interfaces.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(NetworkInterfaces, LoopbackIsListedWithItsIndexAndAddress) {
  auto adapters = enumerate_network_adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  // Linux numbers interfaces from 1, so 0 would mean the index was never filled in.
  EXPECT_GT(lo->index, 0u);
  Json entries = diagnostics::local_interface_entries({*lo});
  const Json& addresses = entries[0]["addresses"];
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), Json("127.0.0.1")), addresses.end()) << dump_compact(entries);
}

TEST(NetworkInterfaces, ArchitectureFromUname) {
  const std::string arch = machine_architecture();
  EXPECT_FALSE(arch.empty());
  // Rejects a placeholder name as well as an empty one.
  EXPECT_NE(arch, "unknown");
}

}  // namespace
}  // namespace corvane::platform
