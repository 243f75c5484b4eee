// When a device found by mDNS counts as gone: rediscovery after a restart, the removal grace,
// the presence timeout of end devices, and Shelly plugs that stay until withdrawn.
#include "discovery/mdns_browser.hpp"

#include <gtest/gtest.h>

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using namespace std::chrono_literals;
using RemovalReason = DeviceRemovalReason;

const SteadyTime t0{std::chrono::hours(1)};

TEST(MdnsPresence, StaleReasonsInTheirOrder) {
  struct Case {
    const char* what;
    bool shelly;
    std::optional<Duration> removal_at;     // after t0
    std::optional<Duration> deadline_at;    // after t0
    Duration now;                           // after t0 (seen at t0)
    std::optional<RemovalReason> expected;
  };
  const std::vector<Case> cases = {
      {"end device seen 19 s ago", false, {}, {}, 19s, std::nullopt},
      {"end device seen 20 s ago", false, {}, {}, 20s, RemovalReason::advertisement_timeout},
      {"plug seen ten minutes ago", true, {}, {}, 600s, std::nullopt},
      {"plug 5 s after a removal", true, 10s, {}, 15s, RemovalReason::service_removed},
      {"plug 4 s after a removal", true, 10s, {}, 14s, std::nullopt},
      {"end device removal wins over the timeout", false, 1s, {}, 30s, RemovalReason::service_removed},
      {"deadline not reached hides an old removal", false, 0s, 100s, 99s, std::nullopt},
      {"deadline reached", true, {}, 15s, 15s, RemovalReason::rediscovery_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdnsDiscoveryState state;
    mark_mdns_seen(state, "D", t0);
    state.shelly_devices["D"] = c.shelly;
    if (c.removal_at) state.pending_removals["D"] = t0 + *c.removal_at;
    if (c.deadline_at) state.rediscovery_deadlines["D"] = t0 + *c.deadline_at;
    EXPECT_EQ(mdns_stale_reason(state, "D", t0 + c.now), c.expected);
  }
}

TEST(MdnsPresence, RestartAsksEveryKnownDeviceAgain) {
  MdnsDiscoveryState state;
  EXPECT_EQ(start_rediscovery(state, t0), 0u);
  for (const char* id : {"A", "B", "C"}) {
    mark_mdns_seen(state, id, t0);
    state.shelly_devices[id] = true;
  }
  const SteadyTime session = t0 + 60s;
  EXPECT_EQ(start_rediscovery(state, session), 3u);
  state.pending_removals["B"] = t0 + 61s;

  auto seen = mark_mdns_seen(state, "A", session + 4s);
  EXPECT_EQ(seen.since_session_start, Duration(4s));
  EXPECT_FALSE(seen.removal_cancelled);

  // Before the deadline a removal of B does not count; at it, B and C are due.
  EXPECT_TRUE(collect_stale_mdns_entries(state, session + 14s).empty());
  const auto stale = collect_stale_mdns_entries(state, session + 15s);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0], (std::pair<std::string, RemovalReason>{"B", RemovalReason::rediscovery_timeout}));
  EXPECT_EQ(stale[1], (std::pair<std::string, RemovalReason>{"C", RemovalReason::rediscovery_timeout}));

  // A resolution cancels a pending removal; retirement forgets every entry.
  EXPECT_TRUE(mark_mdns_seen(state, "B", session + 16s).removal_cancelled);
  forget_mdns_device(state, "C");
  EXPECT_FALSE(state.last_seen.contains("C"));
  EXPECT_FALSE(state.rediscovery_deadlines.contains("C"));
  EXPECT_FALSE(state.shelly_devices.contains("C"));
  EXPECT_TRUE(collect_stale_mdns_entries(state, session + 600s).empty());
}

}  // namespace
}  // namespace corvane::devices::test
