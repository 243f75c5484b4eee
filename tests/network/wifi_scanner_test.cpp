// The scan cycles and the per-adapter state, against the in-process WLAN in virtual time.
#include <gtest/gtest.h>

#include <map>

#include "diagnostics/log_capture.hpp"
#include "network/wifi_scanner.hpp"
#include "platform/wlan_fake.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using platform::FakeWlan;
using platform::FakeWlanInterface;
using platform::WlanEvent;
using platform::WlanEventKind;
using platform::WlanNetwork;

// Order and repeats are kept as given, so a test can feed unsorted or doubled names and see what
// the scanner makes of them.
std::vector<WlanNetwork> nets(std::initializer_list<const char*> names) {
  std::vector<WlanNetwork> out;
  for (const char* n : names) out.push_back({n, false});
  return out;
}

// Virtual time: a wait jumps to the next scheduled event or to its deadline.
class VirtualScanTime final : public ScanTime {
 public:
  explicit VirtualScanTime(FakeWlan& wlan) : wlan_(wlan) {}
  SteadyTime now() override { return now_; }
  // Queued notifications come first, then closure, then time. The loop goes round after each event
  // because delivering one need not put anything into this queue.
  std::optional<ScanNotification> wait(ScanNotificationQueue& queue, SteadyTime deadline) override {
    for (;;) {
      if (auto ready = queue.try_pop()) return ready;
      if (queue.closed()) return std::nullopt;
      // An event exactly at the deadline is still delivered; just the strictly later ones stay
      // scheduled for a later wait.
      if (scheduled_.empty() || scheduled_.begin()->first > deadline) {
        // The maximum keeps the clock from running backwards when the deadline has already passed.
        now_ = std::max(now_, deadline);
        return std::nullopt;
      }
      // The entry is copied out before the erase, which destroys the node it lives in.
      auto [at, event] = *scheduled_.begin();
      scheduled_.erase(scheduled_.begin());
      now_ = std::max(now_, at);
      if (event) wlan_.deliver(*event);
      else queue.close();
    }
  }
  void sleep_until(SteadyTime deadline) override { now_ = std::max(now_, deadline); }
  // None closes the session's channel at that instant.
  void schedule(Duration after, std::optional<WlanEvent> event) { scheduled_.emplace(now_ + after, event); }
  Duration elapsed() const { return now_ - start_; }

 private:
  FakeWlan& wlan_;
  // The start value itself does not matter, since tests read the difference through elapsed().
  SteadyTime start_{std::chrono::hours(1)};
  SteadyTime now_ = start_;
  // A multimap, because two adapters may answer at the same instant; equal times keep the order in
  // which they were scheduled.
  std::multimap<SteadyTime, std::optional<WlanEvent>> scheduled_;
};

class ScanCycles : public ::testing::Test {
 protected:
  // Must stay declared before `time`, which binds a reference to the object this points to.
  std::shared_ptr<FakeWlan> wlan = std::make_shared<FakeWlan>();
  VirtualScanTime time{*wlan};
  diagnostics::LogCapture log{"debug"};
  std::vector<WifiScanSnapshot> published;
  ScanState state;

  // The state moves in and the result replaces it, so repeated calls behave as consecutive cycles
  // of one scanner. `published` is not cleared between them.
  void cycle() {
    state = run_scan_cycle(std::move(state), *wlan, time, [&](const WifiScanSnapshot& s) { published.push_back(s); });
  }
  // Every scan request answered by a completion after `delay`.
  void complete_scans_after(Duration delay) {
    wlan->on_scan_requested = [this, delay](platform::InterfaceKey key) {
      time.schedule(delay, WlanEvent{WlanEventKind::scan_completed, key, std::nullopt});
    };
  }
  // Needs at least one published snapshot: back() on an empty vector is undefined.
  const WifiScanSnapshot& last() const { return published.back(); }
};

TEST_F(ScanCycles, ACycleSeedsPublishesPerNotificationAndAtTheEnd) {
  // Adapter 1 reports "A" twice and out of order; the merged list below must be sorted and without
  // repeats.
  wlan->set_interfaces({{1, {.networks = nets({"B", "A", "A"})}}, {2, {.networks = nets({"C"})}}});
  complete_scans_after(1s);
  cycle();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_TRUE(published[0].scanning);    // after seeding
  EXPECT_TRUE(published[1].scanning);    // first completion, one still pending
  EXPECT_FALSE(published[2].scanning);   // second completion
  EXPECT_FALSE(published[3].scanning);   // the end
  EXPECT_EQ(last().networks, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(last().stale_networks.empty());
  EXPECT_FALSE(last().issue.has_value());
  EXPECT_EQ(pause_after(state), 10s);
  auto refreshed = log.with_event("wifi_scan.refreshed");
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0].kv()["network_count"], 3);
  EXPECT_EQ(refreshed[0].kv()["notification_received"], true);
  // The adapter key 1 is logged as 32 digits, padded with zeros.
  EXPECT_EQ(refreshed[0].kv()["interface"], "00000000000000000000000000000001");
  // By the time the cycle returns it has to have closed its WLAN client.
  EXPECT_EQ(wlan->open_clients(), 0u);
}

TEST_F(ScanCycles, WithoutNotificationsTheCacheIsReadAtTheBound) {
  wlan->set_interfaces({{1, {.networks = nets({"A"})}}});
  // With the registration refused no completion can arrive, so the cycle waits its full 4 s and
  // then reads the cache anyway. The logged 4000 ms are virtual too.
  wlan->register_error = 1;
  cycle();
  EXPECT_EQ(time.elapsed(), 4s);
  EXPECT_EQ(log.with_event("wifi_scan.registration_failed").size(), 1u);
  auto refreshed = log.with_event("wifi_scan.refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].kv()["notification_received"], false);
  EXPECT_EQ(refreshed[0].kv()["duration_ms"], 4000);
  EXPECT_EQ(last().networks, std::vector<std::string>{"A"});
}

TEST_F(ScanCycles, StrayNotificationsChangeNothing) {
  wlan->set_interfaces({{1, {.networks = nets({"A"})}}});
  wlan->on_scan_requested = [this](platform::InterfaceKey) {
    // Key 7 belongs to no configured adapter, so this completion must not pass for the answer of
    // adapter 1.
    time.schedule(1s, WlanEvent{WlanEventKind::scan_completed, 7, std::nullopt});
  };
  cycle();
  EXPECT_EQ(published.size(), 2u);  // seeding and the end: the stray one published nothing
  EXPECT_EQ(log.with_event("wifi_scan.refreshed")[0].kv()["notification_received"], false);
}

TEST_F(ScanCycles, EmptyResultsKeepThenClear) {
  wlan->set_interfaces({{1, {.networks = nets({"A"})}}});
  complete_scans_after(1s);
  cycle();
  // From here on the adapter completes its scans with an empty list. The first empty result keeps
  // "A" but marks it stale and shortens the pause from 10 s to 5 s; the second in a row clears it.
  wlan->update(1, [](auto& i) { i.networks = nets({}); });
  cycle();
  EXPECT_EQ(last().networks, std::vector<std::string>{"A"});
  EXPECT_EQ(last().stale_networks, std::vector<std::string>{"A"});
  EXPECT_EQ(pause_after(state), 5s);
  cycle();
  EXPECT_TRUE(last().networks.empty());
  EXPECT_TRUE(last().stale_networks.empty());
}

TEST_F(ScanCycles, AdaptersAndTheirFailures) {
  // Here the scan requests themselves fail, so no notification is scheduled for either adapter.
  wlan->set_interfaces({{1, {.networks = nets({"Seen", "Both"}), .scan = std::unexpected(platform::kWlanRadioOff)}},
                        {2, {.networks = nets({"Both"}), .scan = std::unexpected(31u)}}});
  cycle();
  // Radio off empties its adapter and reads no cache; the generic failure keeps its cache.
  EXPECT_EQ(last().issue, WifiScanIssue::radio_off);
  // "Seen" is known to adapter 1 alone, so its absence shows that the radio-off cache was left
  // out. "Both" survives through adapter 2, and just as stale.
  EXPECT_EQ(last().networks, std::vector<std::string>{"Both"});
  EXPECT_EQ(last().stale_networks, std::vector<std::string>{"Both"});
  auto failures = log.with_event("wifi_scan.failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].kv()["operation"], "request_scan");
  EXPECT_EQ(failures[0].kv()["error_code"], platform::kWlanRadioOff);

  // The state of the previous cycle carries over, so the names of the departed adapters have to go
  // as well.
  wlan->set_interfaces({});
  cycle();
  EXPECT_EQ(last().issue, WifiScanIssue::no_adapter);
  EXPECT_TRUE(last().networks.empty());

  // There are still no interfaces, yet the failed open must be reported as unsupported and not as
  // no_adapter.
  wlan->open_error = platform::kWlanNotSupported;
  cycle();
  EXPECT_EQ(last().issue, WifiScanIssue::unsupported);
}

TEST_F(ScanCycles, FailedScanAndClosedChannel) {
  wlan->set_interfaces({{1, {.networks = nets({"A"})}}, {2, {.networks = nets({"B"})}}});
  wlan->on_scan_requested = [this](platform::InterfaceKey key) {
    // Adapter 1 reports failure at 1 s. Adapter 2 never answers: the channel closes at 2 s, which
    // ends the cycle there instead of at the 4 s bound.
    if (key == 1) time.schedule(1s, WlanEvent{WlanEventKind::scan_failed, 1, std::nullopt});
    else time.schedule(2s, std::nullopt);
  };
  cycle();
  auto failures = log.with_event("wifi_scan.failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].kv()["operation"], "scan_failed_notification");
  // A failure notification brings no error code, so the log holds null instead of an invented
  // number.
  EXPECT_TRUE(failures[0].kv()["error_code"].is_null());
  EXPECT_EQ(failures[1].kv()["operation"], "notification_channel_closed");
  EXPECT_EQ(last().networks, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(last().stale_networks, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(last().issue, WifiScanIssue::failed);
  EXPECT_EQ(time.elapsed(), 2s);
}

TEST(ScanState, IssuesMergeByPrecedence) {
  struct Case {
    std::vector<WifiScanIssue> recorded;
    WifiScanIssue expected;
  };
  using I = WifiScanIssue;
  // Mixed pairs appear in both orders, so neither "first wins" nor "last wins" could pass.
  const std::vector<Case> cases = {
      {{I::permission_denied, I::failed}, I::permission_denied},
      {{I::failed, I::permission_denied}, I::permission_denied},
      {{I::failed, I::radio_off}, I::radio_off},
      {{I::radio_off, I::failed}, I::radio_off},
      {{I::failed, I::failed}, I::failed},
  };
  for (const auto& c : cases) {
    ScanState state;
    platform::InterfaceKey key = 1;
    // Each failure gets a key of its own, 1 and then 2, so the issues merge across adapters
    // instead of replacing one another on a single one.
    for (auto issue : c.recorded) record_scan_failure(state, key++, {std::nullopt, "request_scan", issue});
    EXPECT_EQ(state.issue, c.expected);
  }
}

TEST(ScanState, SnapshotsAndCodes) {
  ScanState state;
  apply_refreshed_networks(state, 1, {"X", "Y"});
  // "Y" is fresh from adapter 1 and cached from adapter 2. Fresh wins, which leaves "Z" as the one
  // stale name.
  merge_cached_networks(state, 2, {"Y", "Z"});
  merge_cached_networks(state, 1, {"W"});  // fresh: ignored
  auto snapshot = build_snapshot(state, true);
  EXPECT_EQ(snapshot.networks, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(snapshot.stale_networks, std::vector<std::string>{"Z"});
  snapshot.revision = 3;
  EXPECT_EQ(dump_compact(to_json(snapshot)),
            R"({"revision":3,"networks":["X","Y","Z"],"stale_networks":["Z"],"scanning":true,"issue":null})");
  EXPECT_EQ(issue_for_code(5), WifiScanIssue::permission_denied);
  EXPECT_EQ(issue_for_code(0x80342002u), WifiScanIssue::radio_off);
  EXPECT_EQ(issue_for_code(13), WifiScanIssue::failed);
  EXPECT_EQ(issue_for_code(50), WifiScanIssue::unsupported);
}

TEST(WifiScannerState, StartsScanningAndCountsRevisions) {
  WifiScanner scanner;
  // Before the first store the scanner reports revision 0 and scanning, so an empty list does not
  // read as a finished scan.
  EXPECT_EQ(dump_compact(to_json(scanner.snapshot())),
            R"({"revision":0,"networks":[],"stale_networks":[],"scanning":true,"issue":null})");
  // The revision comes from the scanner's own count: both stored snapshots are default ones, yet
  // they get 1 and 2.
  EXPECT_EQ(scanner.store({}).revision, 1u);
  EXPECT_EQ(scanner.store({}).revision, 2u);
  EXPECT_EQ(scanner.snapshot().revision, 2u);
}

}  // namespace
}  // namespace corvane::network
