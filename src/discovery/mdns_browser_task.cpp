/*
 * Keeps mDNS browsing alive as a series of sessions: create a daemon, browse two service types,
 * handle events until the network changes or a receiver closes, shut the daemon down and begin
 * again. Within a session the loop polls its sources and parks when none has work. The shared
 * discovery state outlives the sessions, so devices known from an earlier one get a grace period
 * to show up again. The next daemon is created only after the previous one has confirmed its
 * shutdown. Where this code takes both the discovery mutex and the app state lock, it takes them
 * one after the other, never nested.
 */
#include <algorithm>
#include <array>
#include <random>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/frontend.hpp"
#include "discovery/mdns_discovery.hpp"
#include "discovery/log_target.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "foundation/json.hpp"

namespace corvane::discovery {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

using NetworkReceiver = app::NoticeSender::Receiver;

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Parks until one of the receivers has something to take (or closed), taking nothing itself,
// so that a wait that loses a race never swallows an event.
class AnyReady {
 public:
  // Keeps a reference and a pointer, so the receivers and the network channel must outlive this
  // object. A null network means there is no such channel to wait on.
  AnyReady(std::vector<MdnsEventReceiver>& receivers, NetworkReceiver* network)
      : receivers_(receivers), network_(network) {}
  AnyReady(const AnyReady&) = delete;
  AnyReady& operator=(const AnyReady&) = delete;
  // Takes the waiter back from every source, as those that did not end the wait still hold its
  // callback. An id of 0 means that nothing was ever registered.
  ~AnyReady() {
    if (id_ == 0) return;
    for (auto& r : receivers_) r.forget_waiter(id_);
    if (network_) network_->forget_waiter(id_);
  }

  Task<void> wait() {
    // Shared with the callbacks, so one that fires late still finds a valid object after the wait
    // has ended.
    auto race = std::make_shared<Race>();
    auto enqueue = [this, race](std::uint64_t id, corvane::detail::Completion<bool> resume) {
      id_ = id;
      {
        // The completion is stored before any source is registered. A source that becomes ready
        // during the registration would otherwise find nothing to resume, and the wakeup would be
        // lost.
        std::lock_guard l(race->m);
        race->resume = std::move(resume);
      }
      for (auto& r : receivers_) r.when_ready(id, [race](std::optional<bool>) { race->fire(true); });
      if (network_) network_->when_ready(id, [race](std::optional<bool>) { race->fire(true); });
    };
    auto cancel = [race](std::uint64_t) { race->fire(std::nullopt); };
    // Loses the race to the tick more often than not: cancelled, it answers rather than throws.
    (void)co_await corvane::detail::park_unless_cancelled<bool>(std::move(enqueue), std::move(cancel));
  }

 private:
  struct Race {
    std::mutex m;
    std::optional<corvane::detail::Completion<bool>> resume;
    // The first caller takes the completion out under the lock and later ones find it empty, so
    // the wait is resumed once however many sources fire. The call itself comes after the unlock,
    // so resumed code never runs with the mutex held.
    void fire(std::optional<bool> value) {
      std::optional<corvane::detail::Completion<bool>> taken;
      {
        std::lock_guard l(m);
        taken = std::exchange(resume, std::nullopt);
      }
      if (taken) (*taken)(value);
    }
  };
  std::vector<MdnsEventReceiver>& receivers_;
  NetworkReceiver* network_;
  std::uint64_t id_ = 0;
};

// Reports once that a shutdown takes long, without ever giving up on it: a wait cut short by
// the notice is simply taken up again.
class SlowShutdownNotice {
 public:
  SlowShutdownNotice(Clock& clock, SteadyTime at, std::function<void()> report)
      : clock_(clock), at_(at), report_(std::move(report)) {}

  // Takes a function that makes the wait, not the wait itself, because the notice cancels the
  // first one and a second must be made. The function must therefore be repeatable: callers share
  // the receiver and fix their deadlines outside it.
  template <class MakeWait>
  auto wait(MakeWait make) -> decltype(make()) {
    if (!fired_ && at_ != SteadyTime::max()) {
      auto raced = co_await (make() || clock_.sleep_until_unless_cancelled(at_));
      if (raced.index() == 0) co_return std::get<0>(std::move(raced));
      // True means the notice time was reached. False means the sleep was cancelled, so nothing is
      // reported and the wait is taken up again below.
      if (std::get<1>(raced)) {
        fired_ = true;
        report_();
      }
    }
    co_return co_await make();
  }
  Task<std::monostate> sleep_for(Duration d) {
    // Fixed once, outside the repeatable part. A 3 s sleep interrupted by the notice after 1 s
    // goes on for the remaining 2 s instead of starting over.
    const SteadyTime until = clock_.steady_now() + d;
    // Yields a monostate because wait() returns the result as a value, which a void task does not
    // have.
    auto make = [this, until]() -> Task<std::monostate> {
      (void)co_await clock_.sleep_until_unless_cancelled(until);
      co_return std::monostate{};
    };
    co_return co_await wait(std::move(make));
  }

 private:
  Clock& clock_;
  SteadyTime at_;
  std::function<void()> report_;
  bool fired_ = false;
};

using StatusReply = std::expected<MdnsDaemonStatus, std::string>;

// The boxed wait on a status reply: a failed receive becomes its error text.
Task<StatusReply> recv_daemon_status(std::shared_ptr<MdnsStatusReceiver> receiver) {
  // Raced against a limit: cancelled, it answers rather than throws.
  auto got = co_await receiver->recv_unless_cancelled();
  // The outer layer is empty when the wait was cancelled, the inner one when the channel closed
  // without a reply.
  if (!got) co_return std::unexpected(std::string("status reply wait cancelled"));
  if (!*got) co_return std::unexpected(std::string("status reply channel closed"));
  co_return **got;
}

// Returns only once the daemon has reported Shutdown, with no limit on the number of rounds. Each
// round asks for the shutdown and, if that is not confirmed, asks for the status as well.
Task<void> request_shutdown(app::Application& app, MdnsDaemon& daemon, SlowShutdownNotice* notice) {
  Clock& clock = app.clock();
  // Stands in when the caller wants no notice: with the latest possible time, wait() skips the
  // race and never reports.
  SlowShutdownNotice unlimited(clock, SteadyTime::max(), [] {});
  SlowShutdownNotice& watch = notice ? *notice : unlimited;
  for (;;) {
    auto requested = daemon.shutdown();
    if (requested) {
      // Shared, so that a wait made again after the notice listens for the same reply.
      auto receiver = std::make_shared<MdnsStatusReceiver>(std::move(*requested));
      auto make = [receiver] { return recv_daemon_status(receiver); };
      auto reply = co_await watch.wait(std::move(make));
      if (reply && *reply == MdnsDaemonStatus::Shutdown) co_return;
      diagnostics::log_lazy(diagnostics::Level::warn, kDiscoveryTarget, "discovery.mdns_shutdown_failed",
                            "Unexpected mDNS shutdown response", [&] {
                              return Json{{"result", reply ? std::string("daemon still running") : reply.error()}};
                            });
    } else if (requested.error().try_again) {
      // A request to be tried again is repeated after a short delay, without a warning and without
      // asking for the status.
      co_await watch.sleep_for(kMdnsTryAgainDelay);
      continue;
    } else {
      diagnostics::log_lazy(diagnostics::Level::warn, kDiscoveryTarget, "discovery.mdns_shutdown_failed",
                            "Could not request mDNS shutdown; checking daemon status", [&] {
                              return Json{{"error", requested.error().error}};
                            });
    }
    // The daemon may have stopped although its reply was lost or the request was refused, so its
    // status can still end the loop.
    if (auto status = daemon.status()) {
      auto receiver = std::make_shared<MdnsStatusReceiver>(std::move(*status));
      // An absolute time set before the wait is made, so a restart by the notice does not extend
      // it.
      const SteadyTime limit = clock.steady_now() + kMdnsStatusLimit;
      auto make = [receiver, &clock, limit]() -> Task<std::optional<StatusReply>> {
        auto raced = co_await (recv_daemon_status(receiver) || clock.sleep_until_unless_cancelled(limit));
        if (raced.index() == 0) co_return std::get<0>(std::move(raced));
        co_return std::nullopt;
      };
      auto reply = co_await watch.wait(std::move(make));
      // An empty outer value is a timeout and an error inside it a failed receive. Both lead to
      // another round, as does any status other than Shutdown.
      if (reply && *reply && **reply == MdnsDaemonStatus::Shutdown) co_return;
    }
    co_await watch.sleep_for(kMdnsStatusLimit);
  }
}

void log_restarting(const MdnsSession& session, std::string_view reason, SteadyTime now) {
  diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.mdns_restarting",
                        "Restarting mDNS browser", [&] {
    return Json{{"session_id", session.session_id}, {"reason", reason}, {"elapsed_ms", millis(now - session.started)}};
  });
}

// Drops what queued up before the session; a closed channel stops being listened to.
void discard_network_changes(std::optional<NetworkReceiver>& network) {
  if (!network) return;
  for (;;) {
    auto r = network->try_recv();
    // Lagging means that older notices were dropped, but newer ones may still be queued, so the
    // draining goes on.
    if (r || r.error().is_lagged()) continue;
    if (r.error().is_closed()) network.reset();
    return;
  }
}

// The wait of one running session; returns why it ended.
Task<std::string_view> run_session(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery,
                                   MdnsSession& session, std::optional<NetworkReceiver>& network, std::mt19937& random) {
  Clock& clock = app->clock();
  // The first tick is due at once, so stale devices are looked for as soon as the session starts.
  SteadyTime next_tick = session.started;
  enum Source : std::uint8_t { tick, devices, plugs, changes };
  std::array<Source, 4> order = {tick, devices, plugs, changes};
  for (;;) {
    // A fresh random order on every turn, with at most one source handled per turn, keeps a busy
    // receiver from starving the tick or the network changes.
    std::shuffle(order.begin(), order.end(), random);
    bool handled = false;
    for (const Source source : order) {
      if (source == tick) {
        if (clock.steady_now() < next_tick) continue;
        co_await retire_stale_mdns_devices(app, discovery);
        // Counted from the planned time, so ticks missed during slow event handling are made up
        // one per turn.
        next_tick += kMdnsRetirementPeriod;
      } else if (source == changes) {
        if (!network) continue;
        auto r = network->try_recv();
        // A lagged receiver has missed at least one change, so it ends the session just like a
        // received one.
        if (r || r.error().is_lagged()) co_return "network_change";
        if (r.error().is_empty()) continue;
        // A closed channel does not end the session. It is no longer listened to, here or in later
        // sessions.
        network.reset();
      } else {
        // The index relies on the order in which run_mdns_browser starts the browses: end devices
        // first, Shelly second.
        auto& receiver = session.receivers[source == devices ? 0 : 1];
        if (auto event = receiver.try_recv()) {
          co_await handle_mdns_event(app, discovery, std::move(*event));
        } else if (receiver.is_closed_and_drained()) {
          co_return source == devices ? "service_receiver_closed" : "shelly_receiver_closed";
        } else {
          continue;
        }
      }
      handled = true;
      break;
    }
    // Parks only after a full round in which no source had anything to do.
    if (handled) continue;
    AnyReady ready(session.receivers, network ? &*network : nullptr);
    (void)co_await (clock.sleep_until_unless_cancelled(next_tick) || ready.wait());
  }
}

}  // namespace

Task<void> retire_stale_mdns_devices(std::shared_ptr<app::Application> app,
                                     std::shared_ptr<SharedMdnsDiscovery> discovery) {
  // Collected under the discovery mutex and worked on after its release, so that mutex is not held
  // while the app state is locked.
  std::vector<std::pair<std::string, DeviceRemovalReason>> stale;
  {
    auto lock = co_await discovery->mutex.lock();
    stale = collect_stale_mdns_entries(discovery->state, app->clock().steady_now());
  }
  if (stale.empty()) co_return;
  for (const auto& [id, reason] : stale) diagnostics::record_discovery_removed(id, "mdns", to_string(reason));

  std::vector<std::string> removed;
  bool changed = false;
  {
    auto state = app::lock_app_state(*app);
    for (const auto& [id, reason] : stale) {
      auto it = state->devices.find(id);
      if (it == state->devices.end()) continue;
      auto& record = it->second;
      // The status goes even if the device itself stays, as it came from an advertisement that is
      // now stale.
      if (record.network_status) {
        record.network_status.reset();
        changed = true;
      }
      // A device with a link, or with a reconnect under way, stays until that ends.
      const bool active = record.device_client.has_value() ||
                          record.connection_state == app::DeviceConnectionState::Reconnecting ||
                          state->connection_tasks.contains(id);
      // Its discovery entries stay too, so a later tick finds the device again, unless it has been
      // seen meanwhile, and can remove it once the link has ended.
      if (active) continue;
      state->devices.erase(it);
      removed.push_back(id);
      changed = true;
    }
  }
  if (!removed.empty()) {
    diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.mdns_entries_retired",
                          "Removed stale mDNS entries without active transports", [&] {
                            return Json{{"removed_count", removed.size()}, {"stale_count", stale.size()}};
                          });
    // Only devices that left the list are forgotten, in a second short hold of the mutex.
    auto lock = co_await discovery->mutex.lock();
    for (const auto& id : removed) forget_mdns_device(discovery->state, id);
  }
  // Published after the locks are released, and also when a cleared network status was the only
  // change.
  if (changed) app::publish_devices_snapshot(*app);
}

Task<void> request_mdns_shutdown(app::Application& app, MdnsDaemon& daemon) {
  co_await request_shutdown(app, daemon, nullptr);
}

// Takes over the session, so the daemon lives until its shutdown is confirmed and is released
// here.
Task<void> wait_mdns_shutdown(app::Application& app, MdnsSession session) {
  // The session's events are no longer wanted, so the receivers go before the shutdown is
  // requested.
  session.receivers.clear();
  Clock& clock = app.clock();
  const SteadyTime start = clock.steady_now();
  const auto id = session.session_id;
  SlowShutdownNotice notice(clock, start + kMdnsShutdownSlow, [&clock, start, id] {
    diagnostics::log_lazy(diagnostics::Level::warn, kDiscoveryTarget, "discovery.mdns_shutdown_slow",
                          "mDNS shutdown has not completed; waiting before creating another daemon", [&] {
                            return Json{{"session_id", id}, {"elapsed_ms", millis(clock.steady_now() - start)}};
                          });
  });
  if (session.daemon) co_await request_shutdown(app, *session.daemon, &notice);
  diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.mdns_stopped",
                        "mDNS daemon shutdown confirmed", [&] {
                          return Json{{"session_id", id}, {"elapsed_ms", millis(clock.steady_now() - start)}};
                        });
  session.daemon.reset();
}

Task<void> run_mdns_browser(std::shared_ptr<app::Application> app) {
  co_await run_mdns_browser(std::move(app), std::make_shared<SharedMdnsDiscovery>());
}

Task<void> run_mdns_browser(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery) {
  // Stays empty when the app state has no sender. Sessions then end only when one of their
  // receivers closes.
  std::optional<NetworkReceiver> network;
  {
    auto state = app::lock_app_state(*app);
    if (state->network_change_sender) network.emplace(state->network_change_sender->subscribe());
  }
  MdnsDaemonFactory create = create_mdns_querier;
  if (auto* source = app->try_state<MdnsDaemonSource>(); source && source->create) create = source->create;
  Clock& clock = app->clock();
  std::mt19937 random(std::random_device{}());
  std::uint64_t session_counter = 0;

  for (;;) {
    // Done before the daemon is created, so a change that arrives during the setup stays queued
    // and restarts the new session.
    discard_network_changes(network);
    session_counter = app::saturating_increment(session_counter);
    auto daemon = create();
    if (!daemon) {
      Json fields = Json::object();
      fields["session_id"] = session_counter;
      fields["error"] = daemon.error();
      diagnostics::record_background_diagnostic(diagnostics::Level::error, "discovery.mdns_start_failed",
                                                 "Failed to create mDNS daemon", fields);
      if (!co_await clock.sleep_until_unless_cancelled(clock.steady_now() + kMdnsRetryDelay)) co_return;
      continue;
    }
    MdnsSession session;
    session.daemon = std::move(*daemon);
    session.session_id = session_counter;
    bool browsing = true;
    // The order matters, because run_session picks the receivers by position.
    for (std::string_view type : {kEndDeviceServiceType, kShellyServiceType}) {
      auto receiver = session.daemon->browse(type);
      if (!receiver) {
        Json fields = Json::object();
        fields["session_id"] = session_counter;
        fields["service"] = type;
        fields["error"] = receiver.error();
        diagnostics::record_background_diagnostic(diagnostics::Level::error, "discovery.mdns_browse_failed",
                                                   "Failed to start mDNS browse; shutting down partial session", fields);
        browsing = false;
        break;
      }
      session.receivers.push_back(std::move(*receiver));
    }
    if (!browsing) {
      // The daemon is already running and may have one browse open, so it is shut down before the
      // retry delay begins.
      co_await wait_mdns_shutdown(*app, std::move(session));
      if (!co_await clock.sleep_until_unless_cancelled(clock.steady_now() + kMdnsRetryDelay)) co_return;
      continue;
    }
    session.started = clock.steady_now();
    std::size_t rediscovery_count = 0;
    {
      auto lock = co_await discovery->mutex.lock();
      // Devices from earlier sessions must be resolved again within 15 s of this start, or they
      // become stale. On the first session there are normally none.
      rediscovery_count = start_rediscovery(discovery->state, session.started);
    }
    diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.mdns_started", "mDNS browser started",
                          [&] {
      return Json{{"session_id", session.session_id},
                  {"rediscovery_count", rediscovery_count},
                  {"grace_ms", millis(kRediscoveryGrace)}};
    });
    const std::string_view reason = co_await run_session(app, discovery, session, network, random);
    log_restarting(session, reason, clock.steady_now());
    co_await wait_mdns_shutdown(*app, std::move(session));
  }
}

}  // namespace corvane::discovery
