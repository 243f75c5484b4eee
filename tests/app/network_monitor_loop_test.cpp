// The monitor's own task on the runtime: its race of readings, notifications and deadlines.
#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"
#include "app/page_events.hpp"
#include "network/network_monitor.hpp"
#include "platform/wlan_fake.hpp"
#include "throw_count.hpp"
#include "support/eventually.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeFixture;

using test_support::eventually;

// A reading wins the race every two seconds; the waits it beats answer rather than throw, and
// so does every wait when the monitor is stopped.
TEST_F(ScopeFixture, NetworkMonitorReadingsAndItsStopThrowNothing) {
  auto wlan = std::make_shared<platform::FakeWlan>();
  platform::FakeWlanInterface venue;
  venue.connected = std::string("Venue");
  wlan->set_interfaces({{1, venue}});
  const auto updates = [&] { return shell.events_named(page_events::kCurrentNetworkUpdate); };

  auto monitor = spawn_task(runtime->executor(), network::run_network_monitor(app, wlan));
  ASSERT_TRUE(eventually([&] { return updates() == 1; }));
  const auto before = bench::exceptions_thrown();
  for (std::size_t n = 2; n <= 4; ++n) {
    // The poll sleeps its pause before the next reading.
    ASSERT_TRUE(eventually([&] { return clock->next_deadline() == clock->steady_now() + network::kSsidPollPause; }));
    clock->advance(network::kSsidPollPause);
    ASSERT_TRUE(eventually([&] { return updates() == n; }));
  }
  monitor.abort();
  ASSERT_TRUE(eventually([&] { return monitor.is_finished(); }));
  EXPECT_EQ(bench::exceptions_thrown() - before, 0u);
}

}  // namespace
}  // namespace corvane::app
