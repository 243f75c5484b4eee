#pragma once
// The Wi-Fi networks the PC's adapters can see, scanned in cycles: a cycle's scan session
// (requests, their notifications, the bounded cache fallback), the state kept per adapter
// between cycles, and the published snapshot.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "foundation/json.hpp"
#include "platform/wlan.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::network {

using platform::InterfaceKey;

inline constexpr std::string_view kWifiScanTarget = "tamberlo_lib::wifi_scan";
inline constexpr std::string_view kWifiScanSessionTarget = "tamberlo_lib::wifi_scan::windows";
inline constexpr std::chrono::seconds kScanResultBound{4};
inline constexpr std::chrono::seconds kQuietPause{10};
inline constexpr std::chrono::seconds kNormalPause{5};
inline constexpr std::chrono::milliseconds kRefreshDelay{500};

enum class WifiScanIssue : std::uint8_t { permission_denied, radio_off, no_adapter, failed, unsupported };
std::string_view to_string(WifiScanIssue issue) noexcept;
WifiScanIssue issue_for_code(platform::WlanCode code) noexcept;

struct ScanError {
  std::optional<std::uint32_t> code;
  std::string operation;
  WifiScanIssue issue = WifiScanIssue::failed;
};

struct WifiScanSnapshot {
  std::uint64_t revision = 0;
  std::vector<std::string> networks;
  std::vector<std::string> stale_networks;
  bool scanning = true;
  std::optional<WifiScanIssue> issue;
};
Json to_json(const WifiScanSnapshot& snapshot);

struct InterfaceNetworks {
  std::set<std::string> networks;
  bool fresh = false;
  bool kept_after_empty = false;
};

struct ScanState {
  std::map<InterfaceKey, InterfaceNetworks> interfaces;
  std::optional<WifiScanIssue> issue;
};

// The revision is left 0: the publication fills it in.
WifiScanSnapshot build_snapshot(const ScanState& state, bool scanning);
void apply_refreshed_networks(ScanState& state, InterfaceKey interface, const std::vector<std::string>& ssids);
void merge_cached_networks(ScanState& state, InterfaceKey interface, const std::vector<std::string>& ssids);
void record_scan_failure(ScanState& state, std::optional<InterfaceKey> interface, const ScanError& error);
// The pause after a cycle, before the jitter.
std::chrono::milliseconds pause_after(const ScanState& state);

struct ScanNotification {
  InterfaceKey interface = 0;
  SteadyTime received_at{};
  bool completed = true;
  std::optional<std::uint32_t> reason;  // of a failed scan
};

// The session's channel: filled from the WLAN's threads, drained by the cycle.
class ScanNotificationQueue {
 public:
  void push(ScanNotification notification);
  std::optional<ScanNotification> try_pop();
  void close();
  bool closed() const;
  // Waits until something is queued, the queue closes or the deadline passes.
  std::optional<ScanNotification> pop_until(SteadyTime deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScanNotification> items_;
  bool closed_ = false;
};

// Time for a cycle: the real clock with real waits, or virtual time in tests.
class ScanTime {
 public:
  virtual ~ScanTime() = default;
  virtual SteadyTime now() = 0;
  // The next notification, or none when the deadline passes or the queue is closed.
  virtual std::optional<ScanNotification> wait(ScanNotificationQueue& queue, SteadyTime deadline) = 0;
  virtual void sleep_until(SteadyTime deadline) = 0;
};
ScanTime& real_scan_time();

using PublishSnapshot = std::function<void(const WifiScanSnapshot&)>;

// One cycle on the calling (blocking) thread; gives the state back.
ScanState run_scan_cycle(ScanState state, platform::Wlan& wlan, ScanTime& time, const PublishSnapshot& publish);

// The managed scanner: the current snapshot and the refresh signal (one stored permit).
class WifiScanner {
 public:
  WifiScanner();
  WifiScanSnapshot snapshot() const;
  void request_refresh();
  // Stores the snapshot with the next revision and gives it back.
  WifiScanSnapshot store(WifiScanSnapshot snapshot);
  // Waits for a refresh request; false when the signal can no longer fire or the wait is cancelled.
  Task<bool> refreshed();

 private:
  mutable std::mutex mutex_;
  WifiScanSnapshot current_;
  std::pair<BoundedQueue<bool>::Sender, BoundedQueue<bool>::Receiver> refresh_ = make_bounded_queue<bool>(1);
};

// Stores, reports the service status "wifi_scan" and emits "wifi-scan-update".
void publish_wifi_scan_update(app::Application& app, WifiScanSnapshot snapshot);

// Runs until the process ends.
Task<void> scan_worker(std::shared_ptr<app::Application> app, std::shared_ptr<platform::Wlan> wlan);

}  // namespace corvane::network
