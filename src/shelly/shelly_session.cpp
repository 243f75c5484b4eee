/*
 * Runs one WebSocket session with a plug: connect, set-up phases, the established session, then
 * teardown. run_shelly_connection drives it, and each phase is measured against the one attempt
 * start. The reader task starts before the first request because it is what hands replies to the
 * requests waiting in the connection's pending table. Once set up, the session is entered in the
 * app's session table and lasts until the reader, the heartbeat or a disconnect request ends it.
 * Cleanup is done by fail_setup, by the regular end, or by the SessionResources destructor if the
 * coroutine is dropped before either has finished.
 */
#include "shelly/shelly_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/frontend.hpp"
#include "devices/attempt_budget.hpp"
#include "devices/device_records.hpp"
#include "shelly/shelly_identify.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_status.hpp"
#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/log.hpp"
#include "foundation/text.hpp"

namespace corvane::shelly {

using namespace boost::asio::experimental::awaitable_operators;
using diagnostics::Level;

namespace {

constexpr std::string_view kSessionEvent = "shelly_ws_rpc.run_shelly_connection";

Json device_field(const std::string& device_id) {
  Json f = Json::object();
  f["device_id"] = device_id;
  return f;
}

// What a phase's work yields when it has no value of its own.
using PhaseResult = std::expected<Json, devices::ConnectionError>;

// Parameters are taken by value so that they live in the coroutine's frame while it is suspended.
// The reply arrives through reader_task, so this can succeed only while that task runs.
Task<PhaseResult> request_phase(ShellyConnection connection, std::string method) {
  auto request = send_shelly_request(connection, method, std::nullopt);
  auto outcome = co_await std::move(request);
  if (!outcome) co_return std::unexpected(devices::ConnectionError::of(outcome.error().display()));
  co_return std::move(*outcome);
}

// Awaits nothing itself; being a Task lets the check run under run_budgeted_phase like the other
// phases.
Task<PhaseResult> identity_phase(std::string device_id, Json info) {
  auto checked = verify_shelly_identity(device_id, info);
  if (!checked) co_return std::unexpected(devices::ConnectionError::of(std::move(checked.error())));
  co_return Json(nullptr);
}

Task<PhaseResult> list_methods_phase(ShellyConnection connection) {
  auto request = send_shelly_request(connection, "Shelly.ListMethods", std::nullopt);
  auto outcome = co_await std::move(request);
  if (!outcome) co_return std::unexpected(devices::ConnectionError::of(outcome.error().display()));
  // A plug that lists neither known namespace is no failure: an empty value is stored and the
  // set-up goes on.
  connection.set_ui_namespace(parse_list_methods(*outcome));
  co_return Json(nullptr);
}

Task<PhaseResult> restore_phase(std::shared_ptr<app::Application> app, storage::StorageScope scope,
                                std::string device_id, ShellyConnection connection) {
  auto locking = app::acquire_device_operation_locks(*app, {device_id});
  // Held until the coroutine ends, so the whole restore runs under the device's operation lock.
  // Waiting for the lock is part of the phase and uses up its budget.
  auto locks = co_await std::move(locking);
  auto restore = restore_shelly_identify_config(*app, scope, device_id, connection);
  auto restored = co_await std::move(restore);
  if (!restored) co_return std::unexpected(devices::ConnectionError::of(std::move(restored.error())));
  co_return Json(nullptr);
}

Task<PhaseResult> mark_connected_phase(std::shared_ptr<app::Application> app, std::string fallback_name,
                                       std::string device_id, ShellyConnection connection, devices::DeviceConnectionMode mode,
                                       std::shared_ptr<bool> registered) {
  // Registration comes first: if it is refused, the page gets no Connected or Reconnected notice
  // for this session. The flag set right after success tells every cleanup path that there is a
  // table entry to remove.
  auto marked = mark_shelly_connected(*app, device_id, connection);
  if (!marked) co_return std::unexpected(devices::ConnectionError::of(std::move(marked.error())));
  *registered = true;
  const std::string name = devices::device_display_name(*app, device_id, fallback_name);
  const bool recovery = mode == devices::DeviceConnectionMode::Recovery;
  app::frontend::emit_device_lifecycle_notification(
      *app, recovery ? app::frontend::DeviceLifecycleKind::Reconnected : app::frontend::DeviceLifecycleKind::Connected,
      device_id, name);
  diagnostics::log_device_connected(device_id, recovery);
  devices::link_services(*app).for_each_room_display(*app);
  co_return Json(nullptr);
}

// Completes when a given signal fires or its sender goes; without one, never.
Task<void> wait_for_disconnect_request(std::optional<app::ForcedDisconnectReceiver>* signal) {
  // Both a null pointer and an empty optional mean that nobody can ask for a disconnect.
  if (signal && *signal) {
    auto fired = (*signal)->recv();
    (void)co_await std::move(fired);
    co_return;
  }
  // The pair keeps its sending half alive in this frame. Were that dropped, the wait would end at
  // once and run_shelly_connection would take it for a disconnect request.
  auto never = make_oneshot<bool>();
  auto wait = never.second.recv();
  (void)co_await std::move(wait);
}

// Gives texts such as "reader task was cancelled". system_error derives from std::exception, so
// its handler has to stand first for a cancellation to be told apart from other failures.
std::string join_error_text(std::string_view task, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return std::string(task) + " task was cancelled";
    return std::string(task) + " task panicked with '" + e.what() + "'";
  } catch (const std::exception& e) {
    return std::string(task) + " task panicked with '" + e.what() + "'";
  } catch (...) {
    return std::string(task) + " task panicked";
  }
}

// Whatever ends the session's coroutine, a dropped one included: no task, socket, pending
// request or registration is left behind.
class SessionResources {
 public:
  SessionResources(std::shared_ptr<app::Application> app, std::string device_id, ShellyConnection connection)
      : app(std::move(app)), device_id(std::move(device_id)), connection(std::move(connection)) {}
  SessionResources(const SessionResources&) = delete;
  SessionResources& operator=(const SessionResources&) = delete;
  // A destructor cannot await, so the closing handshake is left out and the socket is shut down
  // directly. The tasks are aborted before the registration and the pending requests are dealt
  // with.
  ~SessionResources() {
    if (!armed) return;
    reader.abort();
    heartbeat.abort();
    owed.abort();
    if (*registered) unregister_shelly_session(*app, device_id, connection);
    connection.writer->socket->shutdown();
    // Either flag means the session had been established. During the regular close, registered is
    // already false and closing is true, so requests dropped then still read "disconnected" rather
    // than "initialization failed".
    fail_pending_shelly_requests(*connection.pending, *registered || closing ? "Shelly websocket disconnected"
                                                                             : "Shelly websocket initialization failed");
  }

  std::shared_ptr<app::Application> app;
  std::string device_id;
  ShellyConnection connection;
  TaskHandle reader;
  TaskHandle heartbeat;
  TaskHandle owed;  // delivers a switch-off the plug is owed
  // Written by the wrapper around the spawned task when that task returns an error; an exception
  // is reported through the TaskHandle instead. It is shared because the wrapper holds its own
  // copy and may outlive this object.
  std::shared_ptr<std::optional<std::string>> reader_error = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::optional<std::string>> heartbeat_error = std::make_shared<std::optional<std::string>>();
  // True from the moment mark_connected_phase has entered the session in the table until the
  // regular end has taken it out. Shared with that phase's coroutine, which sets it.
  std::shared_ptr<bool> registered = std::make_shared<bool>(false);
  // The established session's own close has begun: it ends as a disconnect, not a failed set-up.
  bool closing = false;
  // Cleared by fail_setup and by the regular end once they have done the whole cleanup, so that
  // the destructor does not repeat it. If the coroutine is dropped partway through either, it is
  // still set and the destructor finishes the work.
  bool armed = true;
};

// The orderly cleanup of a set-up that failed; it hands the original error back so that the caller
// can return it. The heartbeat and owed tasks are not touched because they are started only after
// the last phase that can lead here.
Task<devices::ConnectionError> fail_setup(SessionResources& session, devices::ConnectionError error) {
  session.reader.abort();
  // Waits until the reader has really stopped, so that it no longer reads from the socket when the
  // close begins.
  co_await session.reader.join();
  auto close = close_shelly_websocket(session.connection);
  auto closed = co_await std::move(close);
  // A failing close is only logged: the error that broke the set-up is the one the caller needs.
  if (!closed) {
    diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent,
                          "Shelly websocket close returned error during init failure", [&] {
                            Json f = device_field(session.device_id);
                            f["error"] = closed.error().display();
                            return f;
                          });
  }
  if (*session.registered) unregister_shelly_session(*session.app, session.device_id, session.connection);
  session.connection.writer->socket->shutdown();
  fail_pending_shelly_requests(*session.connection.pending, "Shelly websocket initialization failed");
  session.armed = false;
  co_return error;
}

// An exception in the task comes first, then the error it returned, and with neither the end
// counts as clean. A close frame, for instance, lets the reader return success and gives
// clean_eof.
devices::DisconnectReason task_end_reason(SessionResources& session, bool reader_ended) {
  const TaskHandle& handle = reader_ended ? session.reader : session.heartbeat;
  const auto& slot = reader_ended ? session.reader_error : session.heartbeat_error;
  if (auto error = handle.error())
    return log_shelly_connection_error(session.device_id, reader_ended ? "reader_task" : "heartbeat_task",
                                       join_error_text(reader_ended ? "reader" : "heartbeat", error));
  if (*slot) return log_shelly_connection_error(session.device_id, reader_ended ? "reader" : "heartbeat", **slot);
  return devices::DisconnectReason::clean_eof;
}

}  // namespace

// The socket is opened from the address and port; the url serves only the error text.
Task<std::expected<std::shared_ptr<ShellySocket>, devices::ConnectionError>> connect_shelly_websocket(
    Executor ex, std::string url, boost::asio::ip::address_v4 address, std::uint16_t port) {
  auto open = open_shelly_socket(std::move(ex), address, port);
  auto socket = co_await std::move(open);
  if (!socket)
    co_return std::unexpected(
        devices::ConnectionError::of("Failed to connect to Shelly JSON-RPC websocket at " + url + ": " + socket.error()));
  co_return std::move(*socket);
}

// Looks for a MAC in "mac" first and falls back to "id" when that is missing, is not a string or
// cannot be normalised. The result is compared with device_id as it stands, so device_id must
// already be in normalize_mac's form.
std::expected<void, std::string> verify_shelly_identity(const std::string& device_id, const Json& device_info) {
  static const std::string kNoMac = "Shelly.GetDeviceInfo did not report a device MAC";
  std::optional<std::string> reported;
  if (const Json* mac = find_member(device_info, "mac"); mac && mac->is_string())
    reported = app::normalize_mac(mac->get_ref<const std::string&>());
  if (!reported) {
    const Json* id = find_member(device_info, "id");
    if (!id || !id->is_string()) return std::unexpected(kNoMac);
    const std::string& text = id->get_ref<const std::string&>();
    // The id is tried in three ways: as a bare MAC, as a Shelly device id, and last by its final
    // 12 bytes. For a trimmed id of 26 bytes, the last way starts at byte 14.
    reported = app::normalize_mac(text);
    if (!reported) reported = parse_shelly_device_id(text);
    if (!reported) {
      const std::string_view trimmed = trim_unicode_whitespace(text);
      // Guards the subtraction below, which would wrap around for a shorter text.
      if (trimmed.size() < 12) return std::unexpected(kNoMac);
      const std::size_t from = trimmed.size() - 12;
      // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut would fall inside one;
      // such a text cannot end in a 12-character MAC.
      if ((static_cast<unsigned char>(trimmed[from]) & 0xC0) == 0x80) return std::unexpected(kNoMac);
      reported = app::normalize_mac(trimmed.substr(from));
    }
    if (!reported) return std::unexpected(kNoMac);
  }
  if (*reported != device_id)
    return std::unexpected("Shelly identity mismatch: discovered=" + device_id + " reported=" + *reported);
  return {};
}

// Accepts both {"methods":[...]} and a bare array; any other shape gives an empty result, not an
// error.
std::optional<storage::ShellyUiNamespace> parse_list_methods(const Json& result) {
  const Json* list = nullptr;
  if (const Json* methods = find_member(result, "methods"); methods && methods->is_array())
    list = methods;
  else if (result.is_array())
    list = &result;
  if (!list) return std::nullopt;
  // Compares whole names without regard to ASCII case and skips entries that are not strings.
  auto has = [&](std::string_view wanted) {
    for (const Json& m : *list) {
      if (!m.is_string()) continue;
      const auto& name = m.get_ref<const std::string&>();
      if (name.size() != wanted.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        same = lower(name[i]) == lower(wanted[i]);
      }
      if (same) return true;
    }
    return false;
  };
  // A namespace counts only if both its GetConfig and SetConfig are listed; PLUGPM_UI.GetConfig
  // alone gives an empty result. PLUGS_UI is preferred when both namespaces are complete.
  if (has("PLUGS_UI.GetConfig") && has("PLUGS_UI.SetConfig")) return storage::ShellyUiNamespace::plugs_ui;
  if (has("PLUGPM_UI.GetConfig") && has("PLUGPM_UI.SetConfig")) return storage::ShellyUiNamespace::plug_pm_ui;
  return std::nullopt;
}

std::expected<void, std::string> mark_shelly_connected(app::Application& app, const std::string& device_id,
                                                       const ShellyConnection& connection) {
  // Taken before the app state lock and held to the end, so the Wi-Fi value cannot change between
  // being copied into the record and being sent to the page. Code that needs both locks must take
  // them in this order to avoid a deadlock.
  std::lock_guard wifi(connection.wifi_status->m);
  app::DeviceWireMembers copy;
  std::uint64_t version = 0;
  {
    auto registered = std::make_shared<const ShellyConnection>(connection);
    ShellySessions& sessions = shelly_sessions(app);
    auto state = app::lock_app_state(app);
    auto record = state->devices.find(device_id);
    // A session already in the table is left in place and this one gives up. Both checks come
    // before the first change, so a refusal leaves the table and the record as they were.
    if (sessions.find(device_id))
      return std::unexpected(std::string("Shelly connection was superseded during setup"));
    if (record == state->devices.end()) return std::unexpected(std::string("Shelly device was removed during setup"));
    (void)sessions.add(*state, device_id, std::move(registered));
    // The table entry, the record, the version and the captured copy change under one hold of the
    // lock, so other holders of it do not see a registered session whose record is not yet
    // Connected.
    record->second.connection_state = app::DeviceConnectionState::Connected;
    record->second.reported_wifi = connection.wifi_status->value;
    apply_shelly_wifi_status(device_id, connection.wifi_status->value);
    state->devices_snapshot_version = app::saturating_increment(state->devices_snapshot_version);
    version = state->devices_snapshot_version;
    copy = state->devices_wire.capture(state->devices);
  }
  // Sent after the app state lock has been released, with the version and copy that were taken
  // together under it.
  app::frontend::send_devices_updated(app, version, copy);
  return {};
}

// Undoes the registration of this connection only. The connection is passed to the table beside
// the identifier, and when nothing is handed back the record is left alone, so a second call for
// the same session changes nothing.
void unregister_shelly_session(app::Application& app, const std::string& device_id,
                               const ShellyConnection& connection) {
  std::shared_ptr<const ShellyConnection> removed;  // dropped after the lock
  std::optional<app::DeviceWireMembers> copy;
  std::uint64_t version = 0;
  {
    ShellySessions& sessions = shelly_sessions(app);
    auto state = app::lock_app_state(app);
    removed = sessions.remove(*state, device_id, connection);
    if (!removed) return;
    auto record = state->devices.find(device_id);
    // The device may have been removed while its session was running; the table entry is gone by
    // now either way.
    if (record != state->devices.end()) {
      std::optional<ShellyWifiStatus> previous = std::move(record->second.reported_wifi);
      // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
      // makes it empty.
      record->second.reported_wifi.reset();
      // The version rises and the page is told only if losing the Wi-Fi status is a change worth
      // reporting; otherwise copy stays empty and nothing is sent.
      if (reported_wifi_changed(previous, std::nullopt)) {
        state->devices_snapshot_version = app::saturating_increment(state->devices_snapshot_version);
        version = state->devices_snapshot_version;
        copy = state->devices_wire.capture(state->devices);
      }
    }
  }
  if (copy) app::frontend::send_devices_updated(app, version, *copy);
}

// The one place where the plug's messages are read. It returns success when the stream ends or the
// plug closes, and an error when a read fails or a text frame cannot be parsed. Binary messages
// are skipped.
Task<std::expected<void, std::string>> reader_task(std::shared_ptr<app::Application> app,
                                                   std::shared_ptr<ShellySocket> socket, ShellyConnection connection,
                                                   std::string device_id) {
  for (;;) {
    auto next = socket->read();
    auto message = co_await std::move(next);
    if (!message) co_return std::unexpected(std::move(message.error()));
    switch (message->kind) {
      case ShellyWsMessage::Kind::end: co_return std::expected<void, std::string>{};
      case ShellyWsMessage::Kind::close:
        diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Shelly websocket closed", [&] {
          Json f = device_field(device_id);
          f["frame"] = message->data;
          return f;
        });
        co_return std::expected<void, std::string>{};
      case ShellyWsMessage::Kind::binary:
        diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Ignored binary Shelly websocket message",
                              [&] { return device_field(device_id); });
        continue;
      case ShellyWsMessage::Kind::text: break;
    }
    auto frame = parse_shelly_ws_frame(message->data);
    // One unreadable text frame ends the session. An error the plug reports for a single request
    // does not: it sits in the response's outcome and goes to whoever sent that request.
    if (!frame) co_return std::unexpected(frame.error().display());
    if (auto* note = std::get_if<ShellyWsNotification>(&*frame)) {
      if (note->params && note->method == "NotifyFullStatus") {
        // The last argument tells a full report (false) from a partial one (true). Only full
        // reports are announced on status_reports, which the owed switch-off task subscribes to.
        apply_shelly_status(*app, device_id, connection, *note->params, false);
        (void)connection.status_reports.send(0);
      } else if (note->params && note->method == "NotifyStatus")
        apply_shelly_status(*app, device_id, connection, *note->params, true);
      diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Received Shelly notification", [&] {
        Json f = device_field(device_id);
        f["method"] = note->method;
        return f;
      });
      continue;
    }
    auto& response = std::get<ShellyWsResponse>(*frame);
    if (!response.id) {
      diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Ignored Shelly response without id");
      continue;
    }
    std::optional<PendingShellyRequest> entry;
    {
      // The lock covers only taking the entry out; the status is applied and the reply sent after
      // it is released. Erasing the entry also means that a second response with the same id finds
      // nothing.
      std::lock_guard l(connection.pending->m);
      auto it = connection.pending->entries.find(*response.id);
      if (it != connection.pending->entries.end()) {
        entry.emplace(std::move(it->second));
        connection.pending->entries.erase(it);
      }
    }
    // No request is waiting under this id any more, so the response is dropped.
    if (!entry) continue;
    // Applied before the reply is sent, so the requester resumes with the new status already in
    // place and need not apply it itself.
    if (entry->method == "Shelly.GetStatus" && response.outcome) {
      apply_shelly_status(*app, device_id, connection, *response.outcome, false);
      (void)connection.status_reports.send(0);
    }
    (void)entry->reply.send(std::move(response.outcome));
  }
}

// Asks for the full status once per period. The content is used by reader_task; here only a
// failure matters, and the first one ends the task and with it the session.
Task<std::expected<void, std::string>> heartbeat_task(ShellyConnection connection) {
  Clock& clock = *connection.clock;
  // The first request goes out one period after the start, since the set-up has just fetched the
  // status. Due times build on each other, not on the time of the reply: if the request due at 1
  // period is answered at 3.5 periods, those due at 2 and 3 follow without a wait.
  SteadyTime next = clock.steady_now() + kShellyHeartbeatPeriod;
  for (;;) {
    co_await clock.sleep_until(next);
    auto request = send_shelly_request(connection, "Shelly.GetStatus", std::nullopt);
    auto outcome = co_await std::move(request);
    if (!outcome) co_return std::unexpected(outcome.error().display());
    // Missed ticks come at once, as a periodic timer delivers them.
    next += kShellyHeartbeatPeriod;
  }
}

Task<std::expected<devices::DisconnectReason, devices::ConnectionError>> run_shelly_connection(devices::ShellyAttempt attempt) {
  std::shared_ptr<app::Application> app = attempt.app;
  Clock& clock = app->clock();
  // Taken from the attempt, so time spent before this coroutine started counts against the phases
  // too.
  const SteadyTime start = attempt.attempt_start;
  auto scope = devices::link_services(*app).current_scope(*app);
  if (!scope) co_return std::unexpected(devices::ConnectionError::of(std::move(scope.error())));
  if (!attempt.record.addr) co_return std::unexpected(devices::ConnectionError::of("No address for device"));
  const std::string device_id = attempt.record.device_id;
  const std::string addr = attempt.record.addr->to_string() + ":" + std::to_string(attempt.record.port);
  const std::string url = "ws://" + addr + "/rpc";
  const std::string mode(to_string(attempt.mode));
  diagnostics::log_lazy(Level::info, kShellyWsTarget, kSessionEvent, "Trying Shelly websocket connection", [&] {
    Json f = device_field(device_id);
    f["addr"] = addr;
    return f;
  });
  {
    Json extra = Json::object();
    extra["phase"] = "shelly_setup_start";
    extra["mode"] = mode;
    extra["addr"] = addr;
    devices::record_transport_diagnostic(device_id, std::nullopt, std::nullopt, devices::TransportStage::connection_lifecycle,
                                devices::TransportOutcome::requested, std::move(extra));
  }
  auto connect = connect_shelly_websocket(app->runtime().executor(), url, *attempt.record.addr, attempt.record.port);
  // Nothing has been set up before this succeeds, so a failure here can return without any
  // cleanup.
  auto opened = co_await run_budgeted_phase(clock, start, "shelly_websocket_connect", std::move(connect));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // From here on, leaving the coroutine in any way cleans up through this object unless armed has
  // been cleared.
  SessionResources session(app, device_id, ShellyConnection(*opened, clock));
  {
    auto reader = reader_task(app, *opened, session.connection, device_id);
    auto slot = session.reader_error;
    // The reader runs on the socket's own executor. The wrapper stores a returned error in the
    // slot, where task_end_reason finds it.
    session.reader = spawn_task((*opened)->executor(),
                                [slot, reader = std::move(reader)]() mutable -> Task<void> {
                                  auto ended = co_await std::move(reader);
                                  if (!ended) *slot = std::move(ended.error());
                                });
  }
  const ShellyConnection& conn = session.connection;

  auto info_op = request_phase(conn, "Shelly.GetDeviceInfo");
  auto info = co_await run_budgeted_phase(clock, start, "shelly_get_device_info", std::move(info_op));
  if (!info) {
    auto failing = fail_setup(session, std::move(info.error()));
    auto failed = co_await std::move(failing);
    co_return std::unexpected(std::move(failed));
  }

  // Comes before the restore and the registration, so that a different device answering at this
  // address is neither written to nor shown as connected.
  auto identity_op = identity_phase(device_id, std::move(*info));
  auto identity = co_await run_budgeted_phase(clock, start, "shelly_verify_identity", std::move(identity_op));
  if (!identity) {
    auto failing = fail_setup(session, std::move(identity.error()));
    auto failed = co_await std::move(failing);
    co_return std::unexpected(std::move(failed));
  }

  auto methods_op = list_methods_phase(conn);
  auto methods = co_await run_budgeted_phase(clock, start, "shelly_list_methods", std::move(methods_op));
  if (!methods) {
    auto failing = fail_setup(session, std::move(methods.error()));
    auto failed = co_await std::move(failing);
    co_return std::unexpected(std::move(failed));
  }

  // The value is not used here: reader_task has applied the status by the time the reply arrives.
  // The request therefore has to come before the plug is marked connected, which copies the
  // reported Wi-Fi status into the record.
  auto status_op = request_phase(conn, "Shelly.GetStatus");
  auto status = co_await run_budgeted_phase(clock, start, "shelly_get_status", std::move(status_op));
  if (!status) {
    auto failing = fail_setup(session, std::move(status.error()));
    auto failed = co_await std::move(failing);
    co_return std::unexpected(std::move(failed));
  }

  auto restore_op = restore_phase(app, *scope, device_id, conn);
  auto restored = co_await devices::run_budgeted_phase(clock, start, "shelly_restore_identify_config", std::move(restore_op));
  // The one phase whose failure does not end the set-up: it is logged as a warning and the plug is
  // still marked connected.
  if (!restored) {
    if (diagnostics::enabled(Level::warn, kShellyWsTarget)) {
      Json f = device_field(device_id);
      f["error"] = restored.error().message;
      diagnostics::log_event(Level::warn, kShellyWsTarget, kSessionEvent,
                             "Failed to restore Shelly identify LED config after reconnect", f);
    }
  }

  // The last phase that can fail the set-up. Standing after the others, it makes the session
  // visible to the rest of the app only when the plug has been identified and its status read.
  auto mark_op =
      mark_connected_phase(app, attempt.record.display_name, device_id, conn, attempt.mode, session.registered);
  auto marked = co_await run_budgeted_phase(clock, start, "shelly_mark_connected", std::move(mark_op));
  if (!marked) {
    auto failing = fail_setup(session, std::move(marked.error()));
    auto failed = co_await std::move(failing);
    co_return std::unexpected(std::move(failed));
  }

  {
    Json extra = Json::object();
    extra["phase"] = "shelly_setup_completed";
    extra["mode"] = mode;
    extra["elapsed_ms"] = devices::elapsed_ms(clock, start);
    devices::record_transport_diagnostic(device_id, std::nullopt, std::nullopt, devices::TransportStage::connection_lifecycle,
                                devices::TransportOutcome::success, std::move(extra));
  }
  {
    // Started only now, so that a failed set-up has just the reader to stop.
    auto heartbeat = heartbeat_task(conn);
    auto slot = session.heartbeat_error;
    session.heartbeat = spawn_task(app->runtime().executor(),
                                   [slot, heartbeat = std::move(heartbeat)]() mutable -> Task<void> {
                                     auto ended = co_await std::move(heartbeat);
                                     if (!ended) *slot = std::move(ended.error());
                                   });
  }
  // A switch-off owed since the plug was last reached goes out now that it is back.
  session.owed =
      spawn_task(app->runtime().executor(), owed_switch_off_task(app, device_id, conn.status_reports.subscribe()));

  auto reader_end = session.reader.join();
  auto heartbeat_end = session.heartbeat.join();
  auto disconnect = wait_for_disconnect_request(attempt.forced_disconnect);
  // The first wait to finish cancels the other two, and the index follows the order of the
  // operands: 0 reader, 1 heartbeat, 2 disconnect request. The tasks themselves are stopped by the
  // aborts below.
  auto first = co_await (std::move(reader_end) || std::move(heartbeat_end) || std::move(disconnect));
  // Stands for index 2; the other two ask task_end_reason.
  devices::DisconnectReason reason = devices::DisconnectReason::forced_disconnect;
  if (first.index() == 0)
    reason = task_end_reason(session, true);
  else if (first.index() == 1)
    reason = task_end_reason(session, false);

  session.reader.abort();
  session.heartbeat.abort();
  session.owed.abort();
  // Done before the closing handshake is awaited, so that nobody looks up this session in the
  // table while it is going down.
  unregister_shelly_session(*app, device_id, conn);
  *session.registered = false;
  // Set before the next suspension: if the coroutine is dropped during the close, the destructor
  // needs it to report a disconnect rather than a failed set-up.
  session.closing = true;
  auto close = close_shelly_websocket(conn);
  auto closed = co_await std::move(close);
  if (!closed) {
    diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Shelly websocket close returned error", [&] {
      Json f = device_field(device_id);
      f["error"] = closed.error().display();
      return f;
    });
  }
  conn.writer->socket->shutdown();
  // With the reader stopped nothing else would answer the requests still waiting, so they get
  // their failure here.
  fail_pending_shelly_requests(*conn.pending, "Shelly websocket disconnected");
  session.armed = false;
  if (reason == devices::DisconnectReason::forced_disconnect) {
    diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Shelly websocket disconnected by request",
                          [&] { return device_field(device_id); });
  } else {
    diagnostics::log_lazy(Level::debug, kShellyWsTarget, kSessionEvent, "Shelly websocket ended", [&] {
      Json f = device_field(device_id);
      f["reason"] = to_string(reason);
      return f;
    });
  }
  {
    Json extra = Json::object();
    extra["phase"] = "shelly_session_ended";
    extra["mode"] = mode;
    extra["elapsed_ms"] = devices::elapsed_ms(clock, start);
    // Only a requested disconnect is recorded as requested; a clean close by the plug is recorded
    // as an error, like a broken connection.
    devices::record_transport_diagnostic(device_id, std::nullopt, std::nullopt, devices::TransportStage::connection_lifecycle,
                                reason == devices::DisconnectReason::forced_disconnect ? devices::TransportOutcome::requested
                                                                              : devices::TransportOutcome::error,
                                std::move(extra));
  }
  // Once the session was established, its end is returned as a reason, even after a failure; the
  // error side is used for set-ups that did not complete.
  co_return reason;
}

}  // namespace corvane::shelly
