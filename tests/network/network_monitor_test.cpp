// The monitor's handling of readings, notifications and deadlines in virtual time, and the
// notification worker against the in-process WLAN.
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "network/network_monitor.hpp"
#include "platform/wlan_fake.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0{std::chrono::hours(1)};

TEST(ObserveSsid, ChangesAndTheirDeadlines) {
  struct Step {
    SsidReading reading;
    bool registered;
    bool changed;
    std::optional<Duration> debounce, settle;  // from the step's instant, when armed by it
  };
  using S = SsidReading;
  const std::vector<std::vector<Step>> runs = {
      // The first reading never counts, connected or not.
      {{S("A"), false, false, {}, {}}},
      {{S(), false, false, {}, {}}},
      // Polling: a move gives both refreshes, a loss only the first.
      {{S("A"), false, false, {}, {}}, {S("B"), false, true, 500ms, 5s}, {S(), false, true, 500ms, std::nullopt}},
      // The same name twice, and a change while notifications arm things themselves.
      {{S("A"), false, false, {}, {}}, {S("A"), false, false, {}, {}}},
      {{S("A"), true, false, {}, {}}, {S("B"), true, true, {}, {}}},
      // Byte comparison: a case difference and a trailing space are changes.
      {{S("a"), false, false, {}, {}}, {S("A"), false, true, 500ms, 5s}, {S("A "), false, true, 500ms, 5s}},
  };
  for (const auto& run : runs) {
    NetworkMonitorState state;
    SteadyTime now = t0;
    for (const auto& step : run) {
      state.wlan_registered = step.registered;
      auto before = state;
      EXPECT_EQ(state.observe_ssid(step.reading, now), step.changed);
      if (step.changed && !step.registered) {
        EXPECT_EQ(state.debounce_deadline, now + *step.debounce);
        EXPECT_EQ(state.settle_deadline, step.settle ? std::optional(now + *step.settle) : std::nullopt);
      } else {
        EXPECT_EQ(state.debounce_deadline, before.debounce_deadline);
        EXPECT_EQ(state.settle_deadline, before.settle_deadline);
      }
      now += 2s;
    }
  }
}

class Monitor : public ::testing::Test {
 protected:
  diagnostics::LogCapture log;
  int scan_refreshes = 0;
  std::vector<SsidReading> published;
  std::optional<bool> listener = true;  // none: no sender
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const auto& r : log.with_event("network_monitor.rescan")) out.push_back(r.kv()["reason"]);
    return out;
  }
  NetworkMonitor monitor{NetworkMonitor::Effects{
      .request_scan_refresh = [this] { ++scan_refreshes; },
      .send_mdns_refresh = [this] { return listener; },
      .publish_ssid = [this](const SsidReading& r) { published.push_back(r); }}};
  // Runs every deadline up to `until`.
  void advance(SteadyTime until) {
    while (auto d = monitor.deadline()) {
      if (*d > until) break;
      monitor.on_deadline(*d);
    }
  }
};

TEST_F(Monitor, EveryReadingIsPublishedAndOnlyChangesLog) {
  monitor.on_reading(SsidReading("A"), t0);
  monitor.on_reading(SsidReading("A"), t0 + 2s);
  monitor.on_reading(SsidReading("B"), t0 + 4s);
  EXPECT_EQ(published.size(), 3u);
  EXPECT_EQ(scan_refreshes, 1);
  auto changed = log.with_event("network_monitor.ssid_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].kv()["ssid"], "B");
  EXPECT_EQ(changed[0].kv()["polling_fallback"], true);
  advance(t0 + 20s);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"wifi_changed", "wifi_settled"}));
}

TEST_F(Monitor, NotificationModeSchedulesFromChanges) {
  monitor.on_notification(Registered{}, t0);
  monitor.on_reading(SsidReading("A"), t0);
  monitor.on_reading(SsidReading("B"), t0 + 1s);
  EXPECT_FALSE(monitor.deadline().has_value());  // the poll schedules nothing here
  EXPECT_EQ(log.with_event("network_monitor.ssid_changed")[0].kv()["polling_fallback"], false);

  monitor.on_notification(Changed{WifiChange::Connected, 0x0A}, t0 + 2s);
  monitor.on_notification(Changed{WifiChange::Disconnected, 0x0A}, t0 + 3s);
  advance(t0 + 20s);
  EXPECT_EQ(reasons(), std::vector<std::string>{"wifi_changed"});  // the settle refresh was cancelled
  auto changed = log.with_event("network_monitor.wifi_changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].kv()["interface"], "0000000000000000000000000000000A");
  EXPECT_EQ(changed[0].kv()["settled_refresh"], true);
  EXPECT_EQ(changed[1].kv()["settled_refresh"], false);
  EXPECT_EQ(scan_refreshes, 3);
}

TEST_F(Monitor, BothDueAtOnceSendOneSignalAndNobodyListening) {
  monitor.on_notification(Changed{WifiChange::InterfaceArrived, 1}, t0);
  listener = false;
  monitor.on_deadline(t0 + 10s);
  EXPECT_FALSE(monitor.deadline().has_value());
  auto failed = log.with_event("network_monitor.rescan_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kv()["reason"], "wifi_changed");
  EXPECT_EQ(failed[0].kv()["error"], "channel closed");

  listener.reset();
  monitor.on_notification(Changed{WifiChange::Connected, 1}, t0);
  monitor.on_deadline(t0 + 1s);
  EXPECT_EQ(log.with_event("network_monitor.rescan_failed").size(), 1u);  // dropped silently
}

TEST_F(Monitor, ClosedNotificationsFallBackForGood) {
  monitor.on_notification(Registered{}, t0);
  monitor.on_notifications_closed();
  EXPECT_FALSE(monitor.notifications_active());
  EXPECT_FALSE(monitor.state().wlan_registered);
  monitor.on_reading(SsidReading("A"), t0);
  monitor.on_reading(std::nullopt, t0 + 2s);
  advance(t0 + 20s);
  EXPECT_EQ(reasons(), std::vector<std::string>{"wifi_changed"});
}

// --- the worker -----------------------------------------------------------------------------

std::optional<WifiNotification> next(NotificationReceiver& receiver) {
  for (int i = 0; i < 2000; ++i) {
    if (auto n = receiver.try_recv()) return n;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(NotificationWorker, RegistersDeliversChangesAndUnregistersOnStop) {
  auto wlan = std::make_shared<platform::FakeWlan>();
  auto [sender, receiver] = make_bounded_queue<WifiNotification>(kNotificationCapacity);
  auto stop = start_notification_worker(wlan, std::move(sender));
  ASSERT_TRUE(stop.has_value());
  auto first = next(receiver);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Registered>(*first));
  // Scan results are not connection changes.
  wlan->deliver({platform::WlanEventKind::scan_completed, 3, std::nullopt});
  wlan->deliver({platform::WlanEventKind::interface_removed, 3, std::nullopt});
  auto change = next(receiver);
  ASSERT_TRUE(change.has_value());
  ASSERT_TRUE(std::holds_alternative<Changed>(*change));
  EXPECT_EQ(std::get<Changed>(*change).change, WifiChange::InterfaceRemoved);
  EXPECT_EQ(std::get<Changed>(*change).interface, 3u);
  stop->reset();
  for (int i = 0; i < 2000 && wlan->open_clients() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(wlan->registrations(), 0u);
  EXPECT_EQ(wlan->open_clients(), 0u);
}

TEST(NotificationWorker, RetriesAFailedRegistration) {
  auto wlan = std::make_shared<platform::FakeWlan>();
  wlan->open_error = platform::kWlanNotSupported;
  auto [sender, receiver] = make_bounded_queue<WifiNotification>(kNotificationCapacity);
  auto stop = start_notification_worker(wlan, std::move(sender), 10ms);
  ASSERT_TRUE(stop.has_value());
  auto failed = next(receiver);
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(std::holds_alternative<RegistrationFailed>(*failed));
  EXPECT_EQ(std::get<RegistrationFailed>(*failed).windows_error, platform::kWlanNotSupported);
  wlan->open_error.reset();
  std::optional<WifiNotification> later;
  do later = next(receiver);
  while (later && std::holds_alternative<RegistrationFailed>(*later));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(std::holds_alternative<Registered>(*later));
}

}  // namespace
}  // namespace corvane::network
