#include "network/network_monitor.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/service_diagnostics.hpp"
#include "foundation/runtime.hpp"
#include "network/wifi_lookup.hpp"
#include "network/wifi_scanner.hpp"
#include "app/page_events.hpp"

namespace corvane::network {

using Level = diagnostics::Level;

bool NetworkMonitorState::observe_ssid(const SsidReading& reading, SteadyTime now) {
  if (!last_ssid) {
    last_ssid = reading;
    return false;
  }
  if (*last_ssid == reading) return false;
  if (!wlan_registered) {
    debounce_deadline = now + kDebounceDelay;
    if (reading) settle_deadline = now + kSettleDelay;
    else settle_deadline.reset();
  }
  last_ssid = reading;
  return true;
}

std::string_view to_string(WifiChange change) noexcept {
  switch (change) {
    case WifiChange::Connected: return "Connected";
    case WifiChange::Disconnected: return "Disconnected";
    case WifiChange::InterfaceArrived: return "InterfaceArrived";
    case WifiChange::InterfaceRemoved: return "InterfaceRemoved";
  }
  return "Connected";
}

std::string interface_key_upper(platform::InterfaceKey key) {
  auto text = platform::interface_key_text(key);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// --- the notification worker ----------------------------------------------------------------

namespace {

struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;

  void stop() {
    {
      std::lock_guard l(mutex);
      stopped = true;
    }
    changed.notify_all();
  }
  // True when stopped within the bound (none: no bound).
  bool wait(std::optional<std::chrono::milliseconds> bound) {
    std::unique_lock l(mutex);
    if (!bound) {
      changed.wait(l, [&] { return stopped; });
      return true;
    }
    return changed.wait_for(l, *bound, [&] { return stopped; });
  }
};

class StopHandle final : public NotificationWorkerStop {
 public:
  explicit StopHandle(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  ~StopHandle() override { state_->stop(); }

 private:
  std::shared_ptr<StopState> state_;
};

std::optional<WifiChange> change_of(platform::WlanEventKind kind) {
  switch (kind) {
    case platform::WlanEventKind::connected: return WifiChange::Connected;
    case platform::WlanEventKind::disconnected: return WifiChange::Disconnected;
    case platform::WlanEventKind::interface_arrived: return WifiChange::InterfaceArrived;
    case platform::WlanEventKind::interface_removed: return WifiChange::InterfaceRemoved;
    default: return std::nullopt;
  }
}

void close_notification_registration(std::unique_ptr<platform::WlanClient>& client) {
  if (!client) return;
  const auto unregister_error = client->unregister_notifications();
  client.reset();
  if (unregister_error != 0 && diagnostics::enabled(Level::warn, kMonitorPlatformTarget)) {
    diagnostics::log_event(Level::warn, kMonitorPlatformTarget, "network_monitor.unregister_failed",
                           "Windows reported an error closing the Wi-Fi subscription",
                           Json{{"unregister_error", unregister_error}, {"close_error", 0}});
  }
}

std::expected<std::unique_ptr<platform::WlanClient>, std::uint32_t> register_wifi_notifications(
    platform::Wlan& wlan, NotificationSender sender) {
  auto client = wlan.open();
  if (!client) return std::unexpected(client.error());
  auto registered = (*client)->register_notifications([sender](const platform::WlanEvent& event) mutable {
    auto change = change_of(event.kind);
    if (!change) return;
    (void)sender.try_send(Changed{*change, event.interface});
  });
  if (!registered) {
    close_notification_registration(*client);
    return std::unexpected(registered.error());
  }
  return std::move(*client);
}

void run_notification_worker(std::shared_ptr<StopState> stop, std::shared_ptr<platform::Wlan> wlan,
                             NotificationSender sender, std::chrono::milliseconds retry) {
  for (;;) {
    auto registration = register_wifi_notifications(*wlan, sender);
    if (registration) {
      if (sender.try_send(Registered{})) stop->wait(std::nullopt);
      close_notification_registration(*registration);
      return;
    }
    if (!sender.try_send(RegistrationFailed{registration.error()})) return;
    if (stop->wait(retry)) return;
  }
}

}  // namespace

std::expected<std::unique_ptr<NotificationWorkerStop>, std::string> start_notification_worker(
    std::shared_ptr<platform::Wlan> wlan, NotificationSender sender, std::chrono::milliseconds retry) {
  auto stop = std::make_shared<StopState>();
  try {
    std::thread thread([stop, wlan = std::move(wlan), sender = std::move(sender), retry]() mutable {
      pthread_setname_np(pthread_self(), "wifi-notifications");
      run_notification_worker(stop, std::move(wlan), std::move(sender), retry);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::make_unique<StopHandle>(stop);
}

// --- the monitor ----------------------------------------------------------------------------

void NetworkMonitor::on_notification(const WifiNotification& notification, SteadyTime now) {
  if (std::holds_alternative<Registered>(notification)) {
    state_.wlan_registered = true;
    diagnostics::log_event(Level::info, kMonitorTarget, "network_monitor.registered",
                           "Windows Wi-Fi notifications registered", Json::object());
  } else if (const auto* failed = std::get_if<RegistrationFailed>(&notification)) {
    state_.wlan_registered = false;
    diagnostics::log_event(Level::warn, kMonitorTarget, "network_monitor.registration_failed",
                           "Wi-Fi notification registration failed; using SSID polling and retrying in 30 seconds",
                           Json{{"windows_error", failed->windows_error}});
  } else if (const auto* changed = std::get_if<Changed>(&notification)) {
    state_.debounce_deadline = now + kDebounceDelay;
    const bool brings_network =
        changed->change == WifiChange::Connected || changed->change == WifiChange::InterfaceArrived;
    if (brings_network) state_.settle_deadline = now + kSettleDelay;
    else state_.settle_deadline.reset();
    if (effects_.request_scan_refresh) effects_.request_scan_refresh();
    if (diagnostics::enabled(Level::info, kMonitorTarget))
      diagnostics::log_event(Level::info, kMonitorTarget, "network_monitor.wifi_changed",
                             "Windows Wi-Fi event scheduled discovery refresh",
                             Json{{"change", to_string(changed->change)},
                                  {"interface", interface_key_upper(changed->interface)},
                                  {"debounce_ms", kDebounceDelay.count()},
                                  {"settled_refresh", state_.settle_deadline.has_value()}});
  }
}

void NetworkMonitor::on_notifications_closed() {
  notifications_active_ = false;
  state_.wlan_registered = false;
  diagnostics::log_event(Level::warn, kMonitorTarget, "network_monitor.notifications_closed",
                         "Wi-Fi notification worker stopped; using SSID polling", Json::object());
}

void NetworkMonitor::on_reading(const SsidReading& reading, SteadyTime now) {
  if (state_.observe_ssid(reading, now)) {
    if (effects_.request_scan_refresh) effects_.request_scan_refresh();
    if (diagnostics::enabled(Level::info, kMonitorTarget))
      diagnostics::log_event(Level::info, kMonitorTarget, "network_monitor.ssid_changed",
                             "Controller Wi-Fi network changed",
                             Json{{"ssid", reading ? Json(*reading) : Json(nullptr)},
                                  {"polling_fallback", !state_.wlan_registered}});
  }
  if (effects_.publish_ssid) effects_.publish_ssid(reading);
}

std::optional<SteadyTime> NetworkMonitor::deadline() const {
  if (state_.debounce_deadline && state_.settle_deadline)
    return std::min(*state_.debounce_deadline, *state_.settle_deadline);
  if (state_.debounce_deadline) return state_.debounce_deadline;
  return state_.settle_deadline;
}

void NetworkMonitor::on_deadline(SteadyTime now) {
  const bool debounce_due = state_.debounce_deadline && now >= *state_.debounce_deadline;
  const bool settle_due = state_.settle_deadline && now >= *state_.settle_deadline;
  if (!debounce_due && !settle_due) return;
  std::string_view reason = debounce_due ? "wifi_changed" : "wifi_settled";
  if (debounce_due) state_.debounce_deadline.reset();
  if (settle_due) state_.settle_deadline.reset();
  auto sent = effects_.send_mdns_refresh ? effects_.send_mdns_refresh() : std::nullopt;
  if (!sent) return;
  if (*sent) {
    diagnostics::log_event(Level::info, kMonitorTarget, "network_monitor.rescan", "Requested mDNS discovery refresh",
                           Json{{"reason", reason}});
  } else {
    diagnostics::log_event(Level::warn, kMonitorTarget, "network_monitor.rescan_failed",
                           "Could not request mDNS discovery refresh",
                           Json{{"reason", reason}, {"error", "channel closed"}});
  }
}

void publish_current_network(app::Application& app, const SsidReading& reading) {
  const Json payload = reading ? Json(*reading) : Json(nullptr);
  diagnostics::record_service_reachability("controller_wifi", Json{{"ssid", payload}});
  if (auto emitted = app.emit(page_events::kCurrentNetworkUpdate, dump_compact(payload)); !emitted) {
    diagnostics::log_event(Level::error, kMonitorTarget, "network_monitor.emit_failed",
                           "Failed to emit current network update", Json{{"error", emitted.error()}});
  }
}

namespace {

Task<void> poll_current_ssid(std::shared_ptr<app::Application> app, std::shared_ptr<platform::Wlan> wlan,
                             BoundedQueue<SsidReading>::Sender sender) {
  for (;;) {
    std::optional<SsidReading> reading;
    try {
      auto read = app->runtime().spawn_on_bus([wlan] { return read_current_ssid(*wlan); },
                                              [] { return std::optional<std::string>(); });
      reading = co_await std::move(read);
    } catch (const std::exception&) {
      reading.reset();
    }
    if (reading) {
      auto sent = co_await sender.send(std::move(*reading));
      if (!sent) co_return;
    }
    co_await app->clock().sleep_for(kSsidPollPause);
    if (sender.is_closed()) co_return;
  }
}

constexpr std::chrono::hours kNever{24};

// Each wait of the monitor's race answers when it loses rather than throwing: outer none is a
// lost race (or the monitor itself stopped), inner none a closed channel.
template <class T>
using Raced = std::optional<std::optional<T>>;

// The next value of a channel that is `open`; else a day's sleep, which is no answer either:
// the caller looks again. Each wait is named before it is awaited, and its answer before it is
// returned: GCC 12 miscompiles the shorter forms.
template <class T>
Task<Raced<T>> next_of(typename BoundedQueue<T>::Receiver& receiver, bool open, Clock& clock) {
  if (!open) {
    auto sleep = clock.sleep_until_unless_cancelled(clock.steady_now() + kNever);
    const bool slept = co_await std::move(sleep);
    Raced<T> out;
    if (slept) out.emplace();
    co_return out;
  }
  auto recv = receiver.recv_unless_cancelled();
  Raced<T> next = co_await std::move(recv);
  co_return next;
}

}  // namespace

Task<void> run_network_monitor(std::shared_ptr<app::Application> app, std::shared_ptr<platform::Wlan> wlan) {
  using namespace boost::asio::experimental::awaitable_operators;
  diagnostics::log_event(Level::info, kMonitorTarget, "network_monitor.start", "Starting network monitor",
                         Json::object());
  auto [notification_sender, notifications] = make_bounded_queue<WifiNotification>(kNotificationCapacity);
  auto stop = start_notification_worker(wlan, std::move(notification_sender));
  if (!stop) {
    diagnostics::log_event(Level::warn, kMonitorTarget, "network_monitor.registration_failed",
                           "Could not start Wi-Fi notification worker; using SSID polling",
                           Json{{"error", stop.error()}});
  }
  auto [ssid_sender, readings] = make_bounded_queue<SsidReading>(1);
  app->runtime().spawn(poll_current_ssid(app, wlan, std::move(ssid_sender)));

  app::Application* raw = app.get();
  NetworkMonitor monitor(NetworkMonitor::Effects{
      .request_scan_refresh = [raw] { raw->state<WifiScanner>().request_refresh(); },
      .send_mdns_refresh = [raw]() -> std::optional<bool> {
        std::optional<app::NoticeSender> sender;
        {
          auto state = app::lock_app_state(*raw);
          sender = state->network_change_sender;
        }
        if (!sender) return std::nullopt;
        return sender->send(app::Notice{}) > 0;
      },
      .publish_ssid = [raw](const SsidReading& reading) { publish_current_network(*raw, reading); }});

  Clock& clock = app->clock();
  bool readings_open = true;
  for (;;) {
    const SteadyTime wake = monitor.deadline().value_or(clock.steady_now() + kNever);
    auto next = co_await (next_of<WifiNotification>(notifications, monitor.notifications_active(), clock) ||
                          next_of<SsidReading>(readings, readings_open, clock) ||
                          clock.sleep_until_unless_cancelled(wake));
    const SteadyTime now = clock.steady_now();
    // A winner that answers as a lost wait: the monitor itself was stopped.
    if (next.index() == 0) {
      auto& notification = std::get<0>(next);
      if (!notification) co_return;
      if (!monitor.notifications_active()) continue;
      if (*notification) monitor.on_notification(**notification, now);
      else monitor.on_notifications_closed();
    } else if (next.index() == 1) {
      auto& reading = std::get<1>(next);
      if (!reading) co_return;
      if (!readings_open) continue;
      if (*reading) monitor.on_reading(**reading, now);
      else readings_open = false;
    } else {
      if (!std::get<2>(next)) co_return;
      monitor.on_deadline(now);
    }
  }
}

}  // namespace corvane::network
