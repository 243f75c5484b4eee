/*
 * Runs a background task for a device that connects, keeps the session and starts a successor when
 * the session ends in a way that calls for recovery. Spawning registers a task entry and a
 * disconnect signal under the app state lock; the task waits for its gate and its start time, then
 * dials by device type over plain TCP, TLS or the separate plug route. The outcome leads to
 * cleanup or to a reconnect that takes over the entry. Entries carry a task id, by which a late
 * task can tell that a newer one has taken the device over.
 */
#include "devices/connection_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

#include "app/diagnostics_source.hpp"
#include "app/frontend.hpp"
#include "devices/attempt_budget.hpp"
#include "devices/device_records.hpp"
#include "devices/link_services.hpp"
#include "devices/session.hpp"
#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/diagnostic_context.hpp"
#include "shared/rpc_call.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using namespace boost::asio::experimental::awaitable_operators;
using diagnostics::Level;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Starts at 1, so that 0 is free to mean no task in force_disconnect_device.
std::atomic<std::uint64_t> g_task_ids{1};

// Counts the task for as long as the object lives, so the number also falls when the task is
// aborted or ends in an exception. A copy would be subtracted without having been added, hence
// none is allowed.
struct CountedTask {
  CountedTask() { link_counters().connection_tasks.fetch_add(1); }
  CountedTask(const CountedTask&) = delete;
  ~CountedTask() { link_counters().connection_tasks.fetch_sub(1); }
};

Json device_fields(const std::string& device_id) {
  Json f = Json::object();
  f["device_id"] = device_id;
  return f;
}

// The match is on the exact text. Types not listed here, unknown ones among them, take the TLS
// path unless dispatch_by_kind has sent them elsewhere.
bool uses_plain_tcp(const std::string& device_type) {
  return device_type == "RaspberryPi5" || device_type == "Camera Sensor" || device_type == "RaspberryPiZeroW" ||
         device_type == "RaspberryPiZero2W" || device_type == "UnsupportedRaspberryPi";
}

Task<std::expected<std::unique_ptr<shared::ByteStream>, ConnectionError>> tcp_connect(asio::any_io_executor ex,
                                                                                      tcp::endpoint address) {
  tcp::socket socket(ex);
  auto connected = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(connected);
  if (ec) co_return std::unexpected(ConnectionError::of(ec.message()));
  // Calls are small frames answered at once: without this a frame can wait for a delayed ack.
  boost::system::error_code nodelay_ec;
  // A failure to set the option is ignored: the connection is kept without it.
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  co_return shared::make_byte_stream(std::move(socket));
}

void connector_log(std::string_view message) { log_lazy(Level::info, kConnectorTarget, "", message); }

// Owns its copy of the certificate, which therefore stays valid for as long as the connect is
// waiting. Of the connector's error only the message is kept.
Task<std::expected<std::unique_ptr<shared::ByteStream>, ConnectionError>> tls_connect(tcp::endpoint address,
                                                                                      std::string certificate_pem) {
  shared::TlsConnectOptions options;
  options.log_info = connector_log;
  auto stream = co_await shared::connect_rpc_stream(address, certificate_pem, std::move(options));
  if (!stream) co_return std::unexpected(ConnectionError::of(stream.error().message));
  co_return shared::make_byte_stream(std::move(*stream));
}

Task<std::expected<DisconnectReason, ConnectionError>> try_device_connection(
    app::DeviceEntry record, std::optional<app::ForcedDisconnectReceiver> forced_disconnect,
    std::shared_ptr<app::Application> app, SteadyTime attempt_start, bool use_plain_tcp, DeviceConnectionMode mode) {
  if (!record.addr) co_return std::unexpected(ConnectionError::of("No address for device"));
  Clock& clock = app->clock();
  const tcp::endpoint address(*record.addr, record.port);
  {
    log_lazy(Level::info, kRpcTarget, "rpc.try_device_connection", "Trying connection on addr", [&] {
      Json f = Json::object();
      f["addr"] = record.addr->to_string() + ":" + std::to_string(record.port);
      return f;
    });
  }
  std::unique_ptr<shared::ByteStream> stream;
  if (use_plain_tcp) {
    auto op = tcp_connect(app->runtime().executor(), address);
    // The phase is held to what is left since attempt_start, not to a fresh 15 s: with 4 s gone it
    // has 11 s.
    auto opened = co_await run_budgeted_phase(clock, attempt_start, "tcp_connect", std::move(op));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    stream = std::move(*opened);
    log_lazy(Level::info, kRpcTarget, "rpc.try_device_connection",
             "Established plain TCP connection, starting yamux session");
  } else {
    const std::string& pinned = link_services(*app).pinned_certificate_pem;
    // Without a certificate to pin no handshake can succeed: say why instead of a TLS error.
    if (pinned.empty()) co_return std::unexpected(ConnectionError::of(std::string(kNoDeviceCertificateText)));
    auto op = tls_connect(address, pinned);
    auto opened = co_await run_budgeted_phase(clock, attempt_start, "tls_connect", std::move(op));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    stream = std::move(*opened);
    log_lazy(Level::info, kRpcTarget, "rpc.try_device_connection",
             "Established TLS connection, starting yamux session");
  }
  // Hands on the same attempt_start, so later set-up phases can be measured from the same moment
  // as the connect.
  co_return co_await run_device_connection_over_stream(std::move(stream), std::move(record),
                                                       std::move(forced_disconnect), app, attempt_start, mode);
}

Task<std::expected<DisconnectReason, ConnectionError>> dispatch_by_kind(
    app::DeviceEntry record, std::optional<app::ForcedDisconnectReceiver> forced_disconnect,
    std::shared_ptr<app::Application> app, SteadyTime attempt_start, DeviceConnectionMode mode) {
  if (record.device_type == app::kShellyPlugType) {
    ShellyAttempt attempt;
    attempt.record = record;
    // Points at this coroutine's own parameter, which stays alive because the session is awaited
    // here before returning.
    attempt.forced_disconnect = &forced_disconnect;
    attempt.app = app;
    attempt.attempt_start = attempt_start;
    attempt.mode = mode;
    auto session = link_services(*app).run_shelly_connection(std::move(attempt));
    co_return co_await std::move(session);
  }
  // Read before the record is moved away in the call below.
  const bool plain = uses_plain_tcp(record.device_type);
  co_return co_await try_device_connection(std::move(record), std::move(forced_disconnect), app, attempt_start, plain,
                                           mode);
}

bool signal_fired(app::ForcedDisconnectReceiver& receiver) { return receiver.try_recv().has_value(); }

// Held only across work that never waits, so a turn is always given back.
Task<std::optional<Semaphore::Permit>> connection_turn(app::Application& app) {
  // No permit gives nullopt. The callers do not look inside; they keep the value alive to hold the
  // turn until their scope ends.
  auto permit = co_await link_services(app).connection_turns.acquire();
  if (!permit) co_return std::nullopt;
  co_return std::optional<Semaphore::Permit>(std::move(*permit));
}

// Carries one attempt from dialling to its end. An empty result means the ending has been handled
// here; a request means the caller still has to start the reconnect, and this method has not
// treated the device as disconnected.
Task<std::optional<ReconnectRequest>> initiate_device_connection_with_mode(
    app::DeviceEntry record, std::optional<app::ForcedDisconnectReceiver> forced_disconnect, SteadyTime attempt_start,
    std::shared_ptr<app::Application> app, DeviceConnectionMode mode, std::uint64_t task_id) {
  Clock& clock = app->clock();
  const std::string device_id = record.device_id;
  const std::string connection_id = make_connection_id();
  Json context;
  {
    // The turn ends with this block, before the connection is opened: a session can last long, and
    // a turn kept through it would be missing for other tasks.
    auto turn = co_await connection_turn(*app);
    context = app::device_diagnostic_state(*app, device_id);
    context["connection_id"] = connection_id;
    context["mode"] = to_string(mode);
    context["started_elapsed_ms"] = diagnostics::app_elapsed_ms();
    context = with_diagnostic_context(std::move(context));
    {
      auto state = diagnostics::diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
      // Replaces what an earlier connection of the device left here; the connection id inside
      // later tells whose entry it is.
      state->connections[device_id] = context;
    }
    log_lazy(Level::info, kRpcTarget, "device.connection_attempted", "Opening device control connection",
             [&] { return context; });
  }

  // The record is copied, as the cleanup and the reconnect request still need it. The disconnect
  // signal is moved, since from here on it belongs to the attempt.
  auto attempt = connect_device_by_kind(record, std::move(forced_disconnect), app, attempt_start, mode, context);
  auto outcome = co_await std::move(attempt);

  // Taken anew once the session is over and kept to the end of the method, so that logging and
  // cleanup share one turn. The duration below covers dialling and session together.
  auto turn = co_await connection_turn(*app);
  const std::uint64_t duration_ms = whole_ms(clock.steady_now() - attempt_start);
  {
    Json end = context;
    // Read before the cleanup below, so the log shows the device as it was when the connection
    // ended.
    end["device_at_disconnect"] = app::device_diagnostic_state(*app, device_id);
    end["duration_ms"] = duration_ms;
    if (!outcome) {
      end["error"] = diagnostics::classify_error(
          diagnostics::ErrorDescription::operation(outcome.error().message, outcome.error().causes));
      log_lazy(Level::error, kRpcTarget, "device.connection_failed", "Device control connection failed",
               [&] { return end; });
    } else {
      const bool recovery = requests_recovery(*outcome);
      end["reason"] = to_string(*outcome);
      end["recovery_requested"] = recovery;
      if (recovery)
        log_lazy(Level::warn, kRpcTarget, "device.disconnected", "Device control connection ended unexpectedly",
                 [&] { return end; });
      else
        log_lazy(Level::info, kRpcTarget, "device.disconnected", "Device control connection closed by request",
                 [&] { return end; });
    }
  }
  {
    auto state = diagnostics::diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    auto it = state->connections.find(device_id);
    if (it != state->connections.end()) {
      const Json* id = find_member(it->second, "connection_id");
      // A newer connection may have put its own entry under this device, so only one with this
      // connection's id is removed.
      if (id && *id == connection_id) state->connections.erase(it);
    }
  }
  {
    // Whatever ended the session, the next push to this display must carry its background.
    // A newer task that took the device over keeps its own entry.
    auto state = app::lock_app_state(*app);
    if (!superseded(*state, device_id, CleanupOwner{task_id})) state->room_selector_screens.erase(device_id);
  }
  const CleanupOwner owner{task_id};
  if (!outcome) {
    // An attempt that ends in an error asks for no reconnect: the empty result lets the task
    // unregister and end. The error is moved only now, after the log above has read it.
    handle_connection_setup_error(*app, record, mode, std::move(outcome).error(), duration_ms, owner);
    co_return std::nullopt;
  }
  const DisconnectReason reason = *outcome;
  auto end_log = [&] {
    Json f = device_fields(device_id);
    f["mode"] = to_string(mode);
    f["reason"] = to_string(reason);
    return f;
  };
  // An ending without recovery is cleaned up as a disconnect at once. With recovery the device is
  // left to start_reconnect_attempt, which has it marked Reconnecting.
  if (!requests_recovery(reason)) {
    log_lazy(Level::debug, kRpcTarget, "rpc.initiate_device_connection_with_mode",
             "Device connection ended without recovery", end_log);
    handle_device_disconnected(*app, record, owner);
    co_return std::nullopt;
  }
  log_lazy(Level::debug, kRpcTarget, "rpc.initiate_device_connection_with_mode",
           "Device connection ended with recoverable reason", end_log);
  ReconnectRequest request;
  request.record = std::move(record);
  // The deadline counts from the start of the attempt, not from its end: a session that outlived
  // the delay has it in the past and is retried at once, while one that broke early waits out the
  // rest. The plug type gets no deadline and so no wait.
  if (request.record.device_type != app::kShellyPlugType)
    request.recovery_deadline = attempt_start + Duration(RECOVERY_DEADLINE_DELAY);
  request.reason = reason;
  co_return std::optional<ReconnectRequest>(std::move(request));
}

Task<void> run_connection_select_loop(std::shared_ptr<app::Application> app, app::DeviceEntry record,
                                      std::string device_id, DeviceConnectionMode mode,
                                      std::optional<SteadyTime> start_at, app::ForcedDisconnectReceiver receiver,
                                      std::uint64_t task_id, OneShot<bool>::Receiver registered) {
  CountedTask live;
  // Starts only once the spawn has registered it (a task may begin inline on the spawner's thread).
  (void)co_await registered.recv();
  Clock& clock = app->clock();
  std::optional<app::ForcedDisconnectReceiver> forced(std::move(receiver));
  if (start_at) {
    // The signal is looked at before the clock.
    bool fired = signal_fired(*forced);
    if (!fired && *start_at > clock.steady_now()) {
      auto signal = forced->recv_unless_cancelled();
      auto timer = clock.sleep_until_unless_cancelled(*start_at);
      auto first = co_await (std::move(signal) || std::move(timer));
      // The signal may arrive just as the timer ends, so it is looked at once more before
      // dialling.
      fired = first.index() == 0 || signal_fired(*forced);
    }
    if (fired) {
      // No connection has been opened yet, so the task does its own cleanup here, while its
      // entries are still registered under its id.
      handle_device_disconnected(*app, record, CleanupOwner{task_id});
      unregister_device_connection_task(*app, device_id, task_id);
      co_return;
    }
  }
  // Taken after the wait, so a delayed start does not eat into the connection budget.
  const SteadyTime attempt_start = clock.steady_now();
  auto attempt = initiate_device_connection_with_mode(record, std::move(forced), attempt_start, app, mode, task_id);
  auto reconnect = co_await std::move(attempt);
  // The turn taken inside the attempt was given back when that coroutine ended, so this does not
  // wait for itself. It covers the handover to a successor or the removal of the entries.
  auto turn = co_await connection_turn(*app);
  // The reconnect takes this task's place in one step: a forced disconnect either finds this
  // task registered and stops the reconnect with it, or took it already and no reconnect starts.
  if (reconnect && start_reconnect_attempt(app, std::move(*reconnect), task_id)) co_return;
  // Reached when no reconnect is due or when a forced disconnect took the task's entry; the id
  // keeps entries of any other task in place.
  unregister_device_connection_task(*app, device_id, task_id);
}

}  // namespace

std::string make_connection_id() { return diagnostics::make_uuid_v4(); }

// Returns false, with nothing changed, for a duplicate or when the task to be succeeded no longer
// holds the entry; true once the new task is registered and let go.
bool spawn_device_connection_task_inner(std::shared_ptr<app::Application> app, app::DeviceEntry record,
                                        std::optional<app::DeviceConnectionState> state, DeviceConnectionMode mode,
                                        std::optional<SteadyTime> start_at,
                                        std::optional<std::uint64_t> successor_of) {
  const std::string device_id = record.device_id;
  auto signal = make_oneshot<app::ForcedDisconnect>();
  const std::uint64_t task_id = g_task_ids.fetch_add(1);
  std::optional<app::DeviceWireMembers> published;
  std::uint64_t version = 0;
  bool duplicate = false;
  auto gate = make_oneshot<bool>();
  std::optional<app::ForcedDisconnectEntry> replaced_signal;
  std::optional<app::ConnectionTaskEntry> replaced_task;
  {
    auto s = app::lock_app_state(*app);
    auto it = s->connection_tasks.find(device_id);
    if (successor_of) {
      // A takeover replaces a task that is still running, so it goes by the id and not by the
      // finished flag. Otherwise the reconnect would count as a duplicate of the very task that
      // asked for it.
      if (it == s->connection_tasks.end() || it->second.task_id != *successor_of) return false;
    } else if (it != s->connection_tasks.end() && !it->second.handle.is_finished()) {
      duplicate = true;
    }
    if (!duplicate) {
      // The state changes only together with a real spawn and under the same lock; a duplicate
      // leaves the device as it is.
      if (state) {
        auto d = s->devices.find(device_id);
        if (d != s->devices.end()) {
          d->second.connection_state = *state;
          if (*state != app::DeviceConnectionState::Connected) clear_live_connection_data(d->second);
          if (*state == app::DeviceConnectionState::Reconnecting) d->second.device_client.reset();
          s->devices_snapshot_version = app::saturating_increment(s->devices_snapshot_version);
          // Version and snapshot are taken under one lock, so the update sent later carries the
          // number that belongs to its content.
          version = s->devices_snapshot_version;
          published = s->devices_wire.capture(s->devices);
        }
      }
      // Spawned while the lock is held. The new task may start inline, but it stops at its gate
      // before it touches the app state, which this thread has locked.
      TaskHandle task = spawn_task(app->runtime().executor(),
                                   run_connection_select_loop(app, std::move(record), device_id, mode, start_at,
                                                              std::move(signal.second), task_id,
                                                              std::move(gate.second)));
      // Entries of a finished task are replaced; they are dropped after the lock is released.
      if (auto old = s->forced_disconnect_signals.find(device_id); old != s->forced_disconnect_signals.end()) {
        replaced_signal = std::move(old->second);
        s->forced_disconnect_signals.erase(old);
      }
      if (auto old = s->connection_tasks.find(device_id); old != s->connection_tasks.end()) {
        replaced_task = std::move(old->second);
        s->connection_tasks.erase(old);
      }
      s->forced_disconnect_signals.emplace(device_id, app::ForcedDisconnectEntry{task_id, std::move(signal.first)});
      s->connection_tasks.emplace(device_id, app::ConnectionTaskEntry{task_id, std::move(task)});
    }
  }
  replaced_signal.reset();
  replaced_task.reset();
  // Sent after the lock is released, because the waiting task goes on to lock the state itself. By
  // now both its entries are in place.
  if (!duplicate) gate.first.send(true);
  if (duplicate) {
    log_lazy(Level::debug, kRpcTarget, "rpc.spawn_device_connection_task_inner",
             "Skipping duplicate device connection spawn", [&] { return device_fields(device_id); });
    return false;
  }
  // Nothing is published when no state was asked for or the device is not in the list.
  if (published) app::frontend::send_devices_updated(*app, version, *published);
  return true;
}

// Each map is tested for the id on its own, so a second call, or one made after a successor has
// moved in, removes nothing that belongs to another task.
void unregister_device_connection_task(app::Application& app, const std::string& device_id, std::uint64_t task_id) {
  // Declared before the lock: the removed entries are dropped after it is released.
  std::optional<app::ForcedDisconnectEntry> signal;
  std::optional<app::ConnectionTaskEntry> task;
  auto s = app::lock_app_state(app);
  auto sig = s->forced_disconnect_signals.find(device_id);
  if (sig != s->forced_disconnect_signals.end() && sig->second.task_id == task_id) {
    signal = std::move(sig->second);
    s->forced_disconnect_signals.erase(sig);
  }
  auto t = s->connection_tasks.find(device_id);
  if (t != s->connection_tasks.end() && t->second.task_id == task_id) {
    task = std::move(t->second);
    s->connection_tasks.erase(t);
  }
}

bool start_reconnect_attempt(std::shared_ptr<app::Application> app, ReconnectRequest request, std::uint64_t task_id) {
  const std::string device_id = request.record.device_id;
  {
    // A forced disconnect that took the task already gets no reconnect notice either.
    auto s = app::lock_app_state(*app);
    // This look only spares the notice. The spawn below repeats it under the lock in which it
    // swaps the entries, and that second look decides.
    auto it = s->connection_tasks.find(device_id);
    if (it == s->connection_tasks.end() || it->second.task_id != task_id) return false;
  }
  // The record may have changed during the session, so the current one is preferred; the request's
  // copy serves when the lookup finds none.
  auto current = with_end_device(*app, device_id);
  app::DeviceEntry record = current ? std::move(*current) : request.record;
  const SteadyTime now = app->clock().steady_now();
  Duration delay{0};
  // Used for the diagnostic only, as the spawn gets the deadline itself: 4 s ahead gives 4000 ms,
  // a past or absent deadline gives 0.
  if (request.recovery_deadline && *request.recovery_deadline > now) delay = *request.recovery_deadline - now;
  Json extra = Json::object();
  extra["phase"] = "reconnect_attempt_start";
  extra["reason"] = to_string(request.reason);
  extra["retry_delay_ms"] = whole_ms(delay);
  record_transport_diagnostic(device_id, std::nullopt, std::nullopt, TransportStage::connection_lifecycle,
                              TransportOutcome::requested, std::move(extra));
  const std::string name = device_display_name(*app, device_id, record.display_name);
  app::frontend::emit_device_lifecycle_notification(*app, app::frontend::DeviceLifecycleKind::Reconnecting, device_id,
                                                    name);
  // False when a forced disconnect took the task after the look above; the caller then unregisters
  // and ends.
  return spawn_device_connection_task_inner(app, std::move(record), app::DeviceConnectionState::Reconnecting,
                                            DeviceConnectionMode::Recovery, request.recovery_deadline, task_id);
}

Task<std::expected<DisconnectReason, ConnectionError>> connect_device_by_kind(
    app::DeviceEntry record, std::optional<app::ForcedDisconnectReceiver> forced_disconnect,
    std::shared_ptr<app::Application> app, SteadyTime attempt_start, DeviceConnectionMode mode, Json context) {
  // Building the task does not run it yet: it is awaited inside the diagnostic scope, which is
  // given the context with this attempt's connection id.
  auto work = dispatch_by_kind(std::move(record), std::move(forced_disconnect), app, attempt_start, mode);
  co_return co_await with_diagnostic_scope(std::move(context), std::move(work));
}

Task<void> force_disconnect_device(std::shared_ptr<app::Application> app, std::string device_id, std::string reason,
                                   bool reconnect_immediately) {
  Clock& clock = app->clock();
  if (diagnostics::enabled(Level::info, kRpcTarget)) {
    Json f = app::device_diagnostic_state(*app, device_id);
    f["reason"] = reason;
    f["reconnect_immediately"] = reconnect_immediately;
    diagnostics::log_event(Level::info, kRpcTarget, "device.disconnect_requested", "Device control disconnect requested",
                           f);
  }
  // Both entries and a copy of the record are taken in one locked step. From then on the running
  // task finds no entry of its own, so it cannot start a reconnect while this call is shutting it
  // down.
  std::optional<app::ForcedDisconnectEntry> signal;
  std::optional<app::ConnectionTaskEntry> task;
  std::optional<app::DeviceEntry> record;
  {
    auto s = app::lock_app_state(*app);
    auto sig = s->forced_disconnect_signals.find(device_id);
    if (sig != s->forced_disconnect_signals.end()) {
      signal = std::move(sig->second);
      s->forced_disconnect_signals.erase(sig);
    }
    auto t = s->connection_tasks.find(device_id);
    if (t != s->connection_tasks.end()) {
      task = std::move(t->second);
      s->connection_tasks.erase(t);
    }
    auto d = std::as_const(s->devices).find(device_id);
    if (d != s->devices.end()) record = d->second;
  }
  constexpr std::string_view kEvent = "rpc.force_disconnect_device";
  {
    log_lazy(Level::info, kRpcTarget, kEvent, "Forcing device disconnect", [&] {
      Json f = device_fields(device_id);
      f["reconnect_immediately"] = reconnect_immediately;
      f["reason"] = reason;
      return f;
    });
  }
  // Both entries of a task are registered with the same id, so either will do. With neither the id
  // is 0, which g_task_ids does not hand out.
  const std::uint64_t taken_task = task ? task->task_id : (signal ? signal->task_id : 0);
  if (signal) {
    // A refused signal is only logged; the join below still takes place if there is a task.
    if (!signal->sender.send(app::ForcedDisconnect{}))
      log_lazy(Level::warn, kRpcTarget, kEvent, "Forced disconnect signal receiver unavailable",
               [&] { return device_fields(device_id); });
    else
      log_lazy(Level::info, kRpcTarget, kEvent, "Sent forced disconnect signal",
               [&] { return device_fields(device_id); });
  } else {
    log_lazy(Level::warn, kRpcTarget, kEvent, "No forced disconnect signal sender found",
             [&] { return device_fields(device_id); });
  }
  if (task) {
    const TaskHandle handle = task->handle;
    auto joined = handle.join();
    auto grace = clock.sleep_until_unless_cancelled(clock.steady_now() + kForcedDisconnectGrace);
    // If the grace time wins, this cancels only the wait for the join, not the task itself, which
    // is why the task is aborted explicitly below.
    auto first = co_await (std::move(joined) || std::move(grace));
    if (first.index() == 0) {
      if (handle.error()) {
        log_lazy(Level::warn, kRpcTarget, kEvent, "Forced disconnect task join error", [&] {
          Json f = device_fields(device_id);
          f["error"] = join_failure_text(handle);
          return f;
        });
      } else {
        log_lazy(Level::info, kRpcTarget, kEvent, "Forced disconnect completed gracefully",
                 [&] { return device_fields(device_id); });
      }
    } else {
      log_lazy(Level::warn, kRpcTarget, kEvent, "Forced disconnect timed out; aborting connection task",
               [&] { return device_fields(device_id); });
      handle.abort();
      // Waits until the aborted task has really ended, so the cleanup below does not run beside
      // it.
      co_await handle.join();
      if (handle.error()) {
        log_lazy(Level::debug, kRpcTarget, kEvent, "Forced disconnect task aborted", [&] {
          Json f = device_fields(device_id);
          f["error"] = "task was cancelled";
          return f;
        });
      }
    }
    task.reset();
  }
  if (!record) {
    log_lazy(Level::warn, kRpcTarget, kEvent, "Forced disconnect local cleanup skipped: device missing",
             [&] { return device_fields(device_id); });
  } else {
    // Runs after a graceful end as well as after an abort, and also when there was no task to
    // stop. The id says for which task the cleanup is done.
    handle_device_disconnected(*app, *record, CleanupOwner{taken_task});
  }
  unregister_device_connection_task(*app, device_id, taken_task);
  if (!reconnect_immediately || !record) co_return;
  // Read again, because the cleanup may have changed the device; the older copy serves if the
  // device is no longer found.
  auto current = with_end_device(*app, device_id);
  app::DeviceEntry next = current ? std::move(*current) : std::move(*record);
  // The connecting state is set here, so the spawn below is given none. If another task for the
  // device was registered meanwhile and still runs, that spawn is a duplicate and starts nothing.
  update_device_status(*app, next.device_id, mark_end_device_connecting);
  (void)spawn_device_connection_task_inner(app, std::move(next), std::nullopt, DeviceConnectionMode::Normal,
                                           std::nullopt);
}

}  // namespace corvane::devices
