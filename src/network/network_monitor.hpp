#pragma once
// The console's own Wi-Fi network: a poll of the current SSID every 2 s, the notification
// worker's connection changes, and the mDNS refreshes they schedule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "platform/wlan.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::network {

inline constexpr std::string_view kMonitorTarget = "tamberlo_lib::network_monitor";
inline constexpr std::string_view kMonitorPlatformTarget = "tamberlo_lib::network_monitor::windows";
inline constexpr std::chrono::milliseconds kDebounceDelay{500};
inline constexpr std::chrono::seconds kSettleDelay{5};
inline constexpr std::chrono::seconds kSsidPollPause{2};
inline constexpr std::chrono::seconds kRegistrationRetry{30};

// A reading of the current SSID: none is no network.
using SsidReading = std::optional<std::string>;

// What the monitor remembers between readings.
struct NetworkMonitorState {
  // Outer none: not yet observed.
  std::optional<SsidReading> last_ssid;
  std::optional<SteadyTime> debounce_deadline;
  std::optional<SteadyTime> settle_deadline;
  bool wlan_registered = false;

  // True when the reading differs from the last one (byte for byte). In the polling
  // fallback a change schedules both refreshes, or only the first for no network.
  bool observe_ssid(const SsidReading& reading, SteadyTime now);
};

enum class WifiChange : std::uint8_t { Connected, Disconnected, InterfaceArrived, InterfaceRemoved };
std::string_view to_string(WifiChange change) noexcept;
// 32 upper-case hexadecimal digits.
std::string interface_key_upper(platform::InterfaceKey key);

struct Registered {};
struct RegistrationFailed {
  std::uint32_t windows_error = 0;
};
struct Changed {
  WifiChange change = WifiChange::Connected;
  platform::InterfaceKey interface = 0;
};
using WifiNotification = std::variant<Registered, RegistrationFailed, Changed>;

using NotificationSender = BoundedQueue<WifiNotification>::Sender;
using NotificationReceiver = BoundedQueue<WifiNotification>::Receiver;
// Unbounded in practice: the callback never waits.
inline constexpr std::size_t kNotificationCapacity = 1 << 16;

// Dropping it stops the worker.
class NotificationWorkerStop {
 public:
  virtual ~NotificationWorkerStop() = default;
};

// Starts the "wifi-notifications" thread.
std::expected<std::unique_ptr<NotificationWorkerStop>, std::string> start_notification_worker(
    std::shared_ptr<platform::Wlan> wlan, NotificationSender sender,
    std::chrono::milliseconds retry = std::chrono::milliseconds(kRegistrationRetry));

// The handling of the monitor's three sources, apart from its waits.
class NetworkMonitor {
 public:
  struct Effects {
    std::function<void()> request_scan_refresh;
    // Sends one refresh signal; false when nobody listens; none when there is no sender.
    std::function<std::optional<bool>()> send_mdns_refresh;
    std::function<void(const SsidReading&)> publish_ssid;
  };
  explicit NetworkMonitor(Effects effects) : effects_(std::move(effects)) {}

  void on_notification(const WifiNotification& notification, SteadyTime now);
  void on_notifications_closed();
  void on_reading(const SsidReading& reading, SteadyTime now);
  // The earlier of the two deadlines.
  std::optional<SteadyTime> deadline() const;
  void on_deadline(SteadyTime now);

  const NetworkMonitorState& state() const { return state_; }
  bool notifications_active() const { return notifications_active_; }

 private:
  Effects effects_;
  NetworkMonitorState state_;
  bool notifications_active_ = true;
};

// Emits "current-network-update" and reports "controller_wifi".
void publish_current_network(app::Application& app, const SsidReading& reading);

// Runs until the process ends.
Task<void> run_network_monitor(std::shared_ptr<app::Application> app, std::shared_ptr<platform::Wlan> wlan);

}  // namespace corvane::network
