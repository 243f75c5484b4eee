#include "network/wifi_scanner.hpp"

#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/application.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/service_diagnostics.hpp"
#include "foundation/runtime.hpp"
#include "network/wifi_lookup.hpp"
#include "app/page_events.hpp"

namespace corvane::network {

using platform::interface_key_text;
using Level = diagnostics::Level;

std::string_view to_string(WifiScanIssue issue) noexcept {
  switch (issue) {
    case WifiScanIssue::permission_denied: return "permission_denied";
    case WifiScanIssue::radio_off: return "radio_off";
    case WifiScanIssue::no_adapter: return "no_adapter";
    case WifiScanIssue::failed: return "failed";
    case WifiScanIssue::unsupported: return "unsupported";
  }
  return "failed";
}

WifiScanIssue issue_for_code(platform::WlanCode code) noexcept {
  if (code == platform::kWlanAccessDenied) return WifiScanIssue::permission_denied;
  if (code == platform::kWlanRadioOff) return WifiScanIssue::radio_off;
  if (code == platform::kWlanNotSupported) return WifiScanIssue::unsupported;
  return WifiScanIssue::failed;
}

Json to_json(const WifiScanSnapshot& snapshot) {
  Json out = Json::object();
  out["revision"] = snapshot.revision;
  out["networks"] = snapshot.networks;
  out["stale_networks"] = snapshot.stale_networks;
  out["scanning"] = snapshot.scanning;
  out["issue"] = snapshot.issue ? Json(std::string(to_string(*snapshot.issue))) : Json(nullptr);
  return out;
}

WifiScanSnapshot build_snapshot(const ScanState& state, bool scanning) {
  std::set<std::string> all;
  std::set<std::string> fresh;
  for (const auto& [_, entry] : state.interfaces) {
    all.insert(entry.networks.begin(), entry.networks.end());
    if (entry.fresh) fresh.insert(entry.networks.begin(), entry.networks.end());
  }
  WifiScanSnapshot snapshot;
  snapshot.networks.assign(all.begin(), all.end());
  for (const auto& ssid : all)
    if (!fresh.contains(ssid)) snapshot.stale_networks.push_back(ssid);
  snapshot.scanning = scanning;
  snapshot.issue = state.issue;
  return snapshot;
}

void apply_refreshed_networks(ScanState& state, InterfaceKey interface, const std::vector<std::string>& ssids) {
  auto& entry = state.interfaces[interface];
  if (!ssids.empty() || entry.networks.empty() || entry.kept_after_empty) {
    entry.networks = std::set<std::string>(ssids.begin(), ssids.end());
    entry.fresh = true;
    entry.kept_after_empty = false;
  } else {
    // One empty answer after a full one is kept (as stale); the second in a row clears it.
    entry.fresh = false;
    entry.kept_after_empty = true;
  }
}

void merge_cached_networks(ScanState& state, InterfaceKey interface, const std::vector<std::string>& ssids) {
  auto& entry = state.interfaces[interface];
  if (entry.fresh) return;
  entry.networks.insert(ssids.begin(), ssids.end());
}

void record_scan_failure(ScanState& state, std::optional<InterfaceKey> interface, const ScanError& error) {
  if (interface) {
    auto& entry = state.interfaces[*interface];
    entry.fresh = false;
    entry.kept_after_empty = false;
    if (error.issue == WifiScanIssue::radio_off) entry.networks.clear();
  } else {
    for (auto& [_, entry] : state.interfaces) {
      entry.fresh = false;
      entry.kept_after_empty = false;
    }
  }
  if (!state.issue) {
    state.issue = error.issue;
  } else if (error.issue == WifiScanIssue::permission_denied) {
    state.issue = WifiScanIssue::permission_denied;
  } else if (*state.issue == WifiScanIssue::failed && error.issue == WifiScanIssue::radio_off) {
    state.issue = WifiScanIssue::radio_off;
  }
  if (diagnostics::enabled(Level::warn, kWifiScanTarget)) {
    diagnostics::log_event(Level::warn, kWifiScanTarget, "wifi_scan.failed", "Wi-Fi discovery will retry automatically",
                           Json{{"interface", interface ? Json(interface_key_text(*interface)) : Json(nullptr)},
                                {"operation", error.operation},
                                {"error_code", error.code ? Json(*error.code) : Json(nullptr)},
                                {"issue", to_string(error.issue)}});
  }
}

std::chrono::milliseconds pause_after(const ScanState& state) {
  auto snapshot = build_snapshot(state, false);
  const bool quiet = !state.issue && !snapshot.networks.empty() && snapshot.stale_networks.empty();
  return quiet ? std::chrono::milliseconds(kQuietPause) : std::chrono::milliseconds(kNormalPause);
}

// --- the session's channel ------------------------------------------------------------------

void ScanNotificationQueue::push(ScanNotification notification) {
  {
    std::lock_guard l(mutex_);
    if (closed_) return;
    items_.push_back(notification);
  }
  changed_.notify_all();
}

std::optional<ScanNotification> ScanNotificationQueue::try_pop() {
  std::lock_guard l(mutex_);
  if (items_.empty()) return std::nullopt;
  auto front = items_.front();
  items_.pop_front();
  return front;
}

void ScanNotificationQueue::close() {
  {
    std::lock_guard l(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ScanNotificationQueue::closed() const {
  std::lock_guard l(mutex_);
  return closed_ && items_.empty();
}

std::optional<ScanNotification> ScanNotificationQueue::pop_until(SteadyTime deadline) {
  std::unique_lock l(mutex_);
  changed_.wait_until(l, deadline, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  auto front = items_.front();
  items_.pop_front();
  return front;
}

namespace {

class RealScanTime final : public ScanTime {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  std::optional<ScanNotification> wait(ScanNotificationQueue& queue, SteadyTime deadline) override {
    return queue.pop_until(deadline);
  }
  void sleep_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }
};

std::vector<std::string> ssids_of(const std::vector<platform::WlanNetwork>& networks) {
  std::vector<std::string> out;
  out.reserve(networks.size());
  for (const auto& n : networks) out.push_back(decode_ssid(n.ssid));
  return out;
}

// A cycle's session: one client with its scan notifications.
struct ScanSession {
  std::unique_ptr<platform::WlanClient> client;
  std::shared_ptr<ScanNotificationQueue> queue = std::make_shared<ScanNotificationQueue>();
  bool notifications_registered = false;

  ~ScanSession() { close(); }
  void close() {
    if (!client) return;
    const auto unregister_error = client->unregister_notifications();
    client.reset();
    if (unregister_error != 0 && diagnostics::enabled(Level::warn, kWifiScanSessionTarget)) {
      diagnostics::log_event(Level::warn, kWifiScanSessionTarget, "wifi_scan.close_failed",
                             "Windows reported an error closing the scan session",
                             Json{{"unregister_error", unregister_error}, {"close_error", 0}});
    }
    queue->close();
  }
};

std::expected<std::unique_ptr<ScanSession>, ScanError> open_scan_session(platform::Wlan& wlan, ScanTime& time) {
  auto client = wlan.open();
  if (!client) return std::unexpected(ScanError{client.error(), "open_handle", issue_for_code(client.error())});
  auto session = std::make_unique<ScanSession>();
  session->client = std::move(*client);
  std::weak_ptr<ScanNotificationQueue> queue = session->queue;
  auto registered = session->client->register_notifications([queue, &time](const platform::WlanEvent& event) {
    if (event.kind != platform::WlanEventKind::scan_completed && event.kind != platform::WlanEventKind::scan_failed)
      return;
    auto target = queue.lock();
    if (!target) return;
    target->push(ScanNotification{event.interface, time.now(), event.kind == platform::WlanEventKind::scan_completed,
                                  event.reason});
  });
  session->notifications_registered = registered.has_value();
  if (!registered && diagnostics::enabled(Level::warn, kWifiScanSessionTarget)) {
    diagnostics::log_event(Level::warn, kWifiScanSessionTarget, "wifi_scan.registration_failed",
                           "Scan notifications unavailable; using bounded cache fallback",
                           Json{{"windows_error", registered.error()}});
  }
  return session;
}

void read_cached(ScanState& state, platform::WlanClient& client, InterfaceKey key) {
  auto networks = client.available_networks(key);
  if (networks) merge_cached_networks(state, key, ssids_of(*networks));
  else record_scan_failure(state, key, {networks.error(), "available_networks", issue_for_code(networks.error())});
}

void refresh_networks(ScanState& state, platform::WlanClient& client, InterfaceKey key, SteadyTime started,
                      bool notification_received, ScanTime& time) {
  auto networks = client.available_networks(key);
  if (!networks) {
    record_scan_failure(state, key, {networks.error(), "available_networks", issue_for_code(networks.error())});
    return;
  }
  auto ssids = ssids_of(*networks);
  if (diagnostics::enabled(Level::debug, kWifiScanTarget)) {
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - started).count();
    diagnostics::log_event(Level::debug, kWifiScanTarget, "wifi_scan.refreshed", "Wi-Fi networks refreshed",
                           Json{{"interface", interface_key_text(key)},
                                {"duration_ms", duration},
                                {"network_count", ssids.size()},
                                {"notification_received", notification_received}});
  }
  apply_refreshed_networks(state, key, ssids);
}

}  // namespace

ScanTime& real_scan_time() {
  static RealScanTime time;
  return time;
}

ScanState run_scan_cycle(ScanState state, platform::Wlan& wlan, ScanTime& time, const PublishSnapshot& publish) {
  state.issue.reset();
  auto opened = open_scan_session(wlan, time);
  if (!opened) {
    record_scan_failure(state, std::nullopt, opened.error());
    publish(build_snapshot(state, false));
    return state;
  }
  ScanSession& session = **opened;
  platform::WlanClient& client = *session.client;

  auto listed = client.list_interfaces();
  if (!listed) {
    record_scan_failure(state, std::nullopt, {listed.error(), "enumerate_interfaces", issue_for_code(listed.error())});
    publish(build_snapshot(state, false));
    return state;
  }
  const std::set<InterfaceKey> interfaces(listed->begin(), listed->end());
  std::erase_if(state.interfaces, [&](const auto& entry) { return !interfaces.contains(entry.first); });
  if (interfaces.empty()) {
    state.issue = WifiScanIssue::no_adapter;
    publish(build_snapshot(state, false));
    return state;
  }

  for (auto key : interfaces) {
    if (auto networks = client.available_networks(key)) merge_cached_networks(state, key, ssids_of(*networks));
  }
  publish(build_snapshot(state, true));

  std::map<InterfaceKey, SteadyTime> pending;
  for (auto key : interfaces) {
    const SteadyTime requested = time.now();
    auto scan = client.request_scan(key);
    if (scan) {
      pending.emplace(key, requested);
      continue;
    }
    record_scan_failure(state, key, {scan.error(), "request_scan", issue_for_code(scan.error())});
    if (scan.error() != platform::kWlanRadioOff) read_cached(state, client, key);
  }

  while (!pending.empty()) {
    SteadyTime deadline = SteadyTime::max();
    for (const auto& [_, requested] : pending) deadline = std::min(deadline, requested + kScanResultBound);
    std::optional<ScanNotification> notification;
    if (session.notifications_registered) {
      notification = time.wait(*session.queue, deadline);
    } else if (time.now() < deadline) {
      time.sleep_until(deadline);
    }
    if (notification) {
      auto it = pending.find(notification->interface);
      if (it != pending.end() && notification->received_at >= it->second) {
        const SteadyTime requested = it->second;
        pending.erase(it);
        if (notification->completed) {
          refresh_networks(state, client, notification->interface, requested, true, time);
        } else {
          record_scan_failure(state, notification->interface,
                              {notification->reason, "scan_failed_notification", WifiScanIssue::failed});
          read_cached(state, client, notification->interface);
        }
        publish(build_snapshot(state, !pending.empty()));
      }
    } else if (session.notifications_registered && time.now() < deadline) {
      for (const auto& [key, _] : pending) {
        record_scan_failure(state, key, {std::nullopt, "notification_channel_closed", WifiScanIssue::failed});
        read_cached(state, client, key);
      }
      pending.clear();
    }
    const SteadyTime now = time.now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second + kScanResultBound <= now) {
        refresh_networks(state, client, it->first, it->second, false, time);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  publish(build_snapshot(state, false));
  session.close();
  return state;
}

// --- the managed scanner --------------------------------------------------------------------

WifiScanner::WifiScanner() = default;

WifiScanSnapshot WifiScanner::snapshot() const {
  std::lock_guard l(mutex_);
  return current_;
}

void WifiScanner::request_refresh() { (void)refresh_.first.try_send(true); }

WifiScanSnapshot WifiScanner::store(WifiScanSnapshot snapshot) {
  std::lock_guard l(mutex_);
  snapshot.revision = current_.revision + 1;
  current_ = snapshot;
  return snapshot;
}

Task<bool> WifiScanner::refreshed() {
  // Raced against the pause: cancelled, it answers rather than throws.
  auto got = co_await refresh_.second.recv_unless_cancelled();
  co_return got && got->has_value();
}

void publish_wifi_scan_update(app::Application& app, WifiScanSnapshot snapshot) {
  auto stored = app.state<WifiScanner>().store(std::move(snapshot));
  diagnostics::record_service_reachability(
      "wifi_scan", Json{{"network_count", stored.networks.size()},
                        {"stale_count", stored.stale_networks.size()},
                        {"scanning", stored.scanning},
                        {"issue", stored.issue ? Json(std::string(to_string(*stored.issue))) : Json(nullptr)}});
  if (auto emitted = app.emit(page_events::kWifiScanUpdate, dump_compact(to_json(stored))); !emitted) {
    if (diagnostics::enabled(Level::warn, kWifiScanTarget))
      diagnostics::log_event(Level::warn, kWifiScanTarget, "wifi_scan.emit_failed", "Could not publish Wi-Fi networks",
                             Json{{"error", emitted.error()}});
  }
}

Task<void> scan_worker(std::shared_ptr<app::Application> app, std::shared_ptr<platform::Wlan> wlan) {
  using namespace boost::asio::experimental::awaitable_operators;
  WifiScanner& scanner = app->state<WifiScanner>();
  ScanState state;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, 999);
  for (;;) {
    std::optional<std::string> failure;
    try {
      // No free bus thread: this cycle is skipped and the state stays as it was.
      auto cycle = app->runtime().spawn_on_bus(
          [app, wlan, copy = state]() mutable {
            return run_scan_cycle(std::move(copy), *wlan, real_scan_time(),
                                  [&app](const WifiScanSnapshot& s) { publish_wifi_scan_update(*app, s); });
          },
          [copy = state] { return copy; });
      state = co_await std::move(cycle);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (failure) {
      state.issue.reset();
      record_scan_failure(state, std::nullopt, {std::nullopt, "scan_worker", WifiScanIssue::failed});
      publish_wifi_scan_update(*app, build_snapshot(state, false));
      diagnostics::log_event(Level::error, kWifiScanTarget, "wifi_scan.worker_failed", "Wi-Fi worker failed; retrying",
                             Json{{"error", *failure}});
    }
    const auto pause = pause_after(state) + std::chrono::milliseconds(jitter(random));
    Clock& clock = app->clock();
    auto woke = co_await (clock.sleep_until_unless_cancelled(clock.steady_now() + pause) || scanner.refreshed());
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;
    if (woke.index() == 1) {
      auto delay = clock.sleep_until_unless_cancelled(clock.steady_now() + kRefreshDelay);
      if (!co_await std::move(delay)) co_return;
    }
  }
}

}  // namespace corvane::network
