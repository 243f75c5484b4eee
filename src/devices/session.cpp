/*
 * Carries one device link from an opened byte stream to the reason it ended.
 * run_device_connection_over_stream multiplexes the stream, opens two substreams in a fixed order,
 * confirms the protocol preface, starts the controller server and then checks the device's
 * identity; requests that arrive earlier are held until that check passes. It then waits on five
 * possible ends at once and turns the first into a DisconnectReason. The tasks share one
 * YamuxSession, and aborting that session is how the server and the driver are stopped.
 * SessionResources holds what was started, so a session dropped midway still lets go of it.
 */
#include "devices/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "app/frontend.hpp"
#include "app/mutation_queue.hpp"
#include "devices/attempt_budget.hpp"
#include "devices/device_records.hpp"
#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/log.hpp"
#include "foundation/await_on.hpp"
#include "shared/link.hpp"
#include "shared/rpc_call.hpp"
#include "shared/rpc_server.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using namespace boost::asio::experimental::awaitable_operators;
using diagnostics::Level;
using shared::YamuxStream;
namespace asio = boost::asio;

namespace {

// fetch_add returns the value before the increment, so the first connection gets number 1 and two
// concurrent callers cannot get the same one.
std::atomic<std::uint64_t> g_connection_counter{1};

// Counts a live thing for as long as the guard lives.
struct Counted {
  explicit Counted(std::atomic<std::int64_t>& c) : counter(&c) { counter->fetch_add(1); }
  // A copy would subtract twice for one addition. Declaring the copy deleted also keeps the
  // compiler from adding a move, so a guard stays where it was made.
  Counted(const Counted&) = delete;
  ~Counted() { counter->fetch_sub(1); }
  // Held by pointer, so the counter must outlive the guard. The ones from link_counters() do, as
  // they are static.
  std::atomic<std::int64_t>* counter;
};

Json fields_with_device(const std::string& device_id) {
  Json f = Json::object();
  f["device_id"] = device_id;
  return f;
}

constexpr std::string_view kSessionEvent = "rpc.run_device_connection_over_stream";

// The text of a multiplexer failure as the classification reads it.
std::string yamux_error_text(const shared::YamuxError& e) {
  // classify_rpc_error is given the text and not the kind, so the kind has to show in the words: a
  // message "x" becomes "unexpected eof: x".
  if (e.kind == shared::YamuxError::Kind::unexpected_eof) return "unexpected eof: " + e.message;
  return e.message;
}

// Parks until cancelled.
Task<void> wait_forever() {
  // The signal is local and nobody else holds it, so nothing can fire it. The wait ends when the
  // operation awaiting it is cancelled.
  CancellationSignal never;
  co_await never.cancelled();
}

// --- the console's service ---------------------------------------------------------------

// A request waits until the identity check passes; a failed check ends the link and drops it here.
Task<shared::ControllerServiceResponse> handle_controller_request(
    const DeviceLinkServices::ControllerHandler& handler, std::shared_ptr<ControllerServer> server,
    shared::CallContext context, shared::ControllerServiceRequest request) {
  // identity_passed is a cancellation signal used as a one-way gate: "cancelled" here means that
  // the check has passed. Testing it first lets later requests through without a wait.
  if (!server->identity_passed.is_cancelled()) co_await server->identity_passed.cancelled();
  // The handler is held by reference across the wait above, so the link services that own it must
  // outlive the request.
  co_return co_await handler(std::move(server), context, std::move(request));
}

// Completes when the flag is true or no sending side is left.
Task<void> wait_closed(app::ConnectionClosedReceiver& closed) {
  for (;;) {
    // The flag is read before each wait, so a close that was set before this coroutine first ran
    // is not missed.
    if (closed.borrow_and_update()) co_return;
    auto changed = co_await closed.changed();
    if (!changed) co_return;
  }
}

// With no receiver this must not return, or the session's wait would end at once and report a
// forced disconnect. With one, the result of recv is ignored: whatever ends the receive counts as
// the signal.
Task<void> wait_for_forced_disconnect(std::optional<app::ForcedDisconnectReceiver>& forced) {
  if (!forced) {
    co_await wait_forever();
    co_return;
  }
  (void)co_await forced->recv();
  // The receiver is used up by one receive; a further call would find it empty and park.
  forced.reset();
}

// Runs beside the session's run() in yamux_driver_task. It returns only after the device's
// go-away; for other errors it parks, so that run() supplies the reason the connection ended.
Task<void> yamux_accept_loop(std::shared_ptr<shared::YamuxSession> session) {
  for (;;) {
    auto stream = co_await session->accept();
    // The device may not open substreams: dropping the handle resets it.
    if (stream) continue;
    // A device that goes away takes no new stream: the session ends in order, as when the
    // device closes it.
    if (stream.error().kind == shared::YamuxError::Kind::closed &&
        stream.error().message == shared::yamux_remote_went_away_text) {
      (void)co_await session->close();
      // Returning wins the race in the driver, which reads it as a clean end.
      co_return;
    }
    break;
  }
  // Returning here would look like a go-away to the driver and turn a real failure into clean_eof.
  co_await wait_forever();
}

// A task whose result the session reads once it has ended.
template <class T>
struct SessionTask {
  TaskHandle handle;
  // Shared with the running task, so store_result can still write to it when this struct is gone
  // first. It stays empty when the work threw or was cancelled.
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  // Set once the session has dealt with the end of this task, so the shutdown does not stop or log
  // it a second time.
  bool seen = false;
};

// Fills the slot only when the work returns. If the work throws, the exception goes to the
// TaskHandle instead, and the session's join-error branches recognise that case by the empty slot.
template <class T>
Task<void> store_result(std::shared_ptr<std::optional<T>> slot, Task<T> work) {
  Counted live(link_counters().session_tasks);
  slot->emplace(co_await std::move(work));
}

// For work without a result. The guard keeps the task counted until it ends, whether by return or
// by exception.
Task<void> counted(Task<void> work) {
  Counted live(link_counters().session_tasks);
  co_await std::move(work);
}

// What a session started; stops it all when the session is dropped from outside.
struct SessionResources {
  // Kept so that the destructor can still reach the application when it unregisters the camera
  // state.
  std::shared_ptr<app::Application> app;
  std::string device_id;
  std::shared_ptr<shared::YamuxSession> yamux;
  SessionTask<DisconnectReason> driver;
  TaskHandle server;
  bool server_seen = false;
  SessionTask<DisconnectReason> heartbeat;
  // Reset after it has been unregistered, which tells the destructor that nothing is left to undo.
  std::shared_ptr<app::CameraBackendState> camera_backend;
  std::unique_ptr<DeviceConnectionGuard> guard;
  std::unique_ptr<SensorWatch> watch;

  // Covers the early returns, an exception and a dropped coroutine. A destructor cannot await, so
  // it asks for stops and joins nothing. After an ordinary end the watch and the guard have been
  // released and the session aborted already, so release() and abort() must bear a second call.
  ~SessionResources() {
    if (watch) watch->release();
    if (guard) guard->release();
    // Aborting the session ends the server and the driver (their operations fail).
    if (yamux) yamux->abort();
    heartbeat.handle.abort();
    if (camera_backend) unregister_camera_backend_state(*app, device_id, camera_backend);
  }
};

// Aborts the task, waits until it has really ended, then logs its error. A task whose end was
// already seen and an empty handle are skipped; an empty text means no log. The parameters are
// references and views, so the caller has to keep them alive until the await is over.
Task<void> stop_task(const TaskHandle& task, bool seen, const std::string& device_id, std::string_view text) {
  if (seen || !task) co_return;
  task.abort();
  co_await task.join();
  if (task.error() && !text.empty()) {
    log_lazy(Level::debug, kRpcTarget, kSessionEvent, text, [&] {
      Json f = fields_with_device(device_id);
      f["error"] = join_failure_text(task);
      return f;
    });
  }
}

// For tasks that end because the session was aborted under them: they may return normally and
// carry no error, so the words join_failure_text uses for a cancelled task are written directly.
void log_stopped_task(const std::string& device_id, std::string_view text) {
  log_lazy(Level::debug, kRpcTarget, kSessionEvent, text, [&] {
    Json f = fields_with_device(device_id);
    f["error"] = "task was cancelled";
    return f;
  });
}

// Every record from here has the same stage, connection_lifecycle; the phase field in extra tells
// them apart.
void session_diagnostic(const std::string& device_id, std::uint64_t connection_number, TransportOutcome outcome,
                        Json extra) {
  record_transport_diagnostic(device_id, connection_number, std::nullopt, TransportStage::connection_lifecycle, outcome,
                              std::move(extra));
}

Json phase_fields(std::string_view phase) {
  Json f = Json::object();
  f["phase"] = phase;
  return f;
}

// Races the deadline against the end of the phase. Index 0 is the timer; any other index means the
// phase finished first and the session is left alone.
Task<void> phase_watchdog(Clock& clock, SteadyTime deadline, CancellationSignal done,
                          std::shared_ptr<std::atomic<bool>> fired, std::shared_ptr<shared::YamuxSession> yamux) {
  auto timer = clock.sleep_until_unless_cancelled(deadline);
  auto finished = done.cancelled();
  auto first = co_await (std::move(timer) || std::move(finished));
  if (first.index() != 0) co_return;
  // Set before the abort. The phase wakes up because of the abort and must find the flag already
  // true, or it would report a plain failure instead of a timeout.
  fired->store(true);
  yamux->abort();
}

// A set-up phase on the multiplexed session under the attempt budget. When the budget runs
// out the session is aborted (its operations then fail) instead of cancelling them.
template <class T>
Task<std::expected<T, ConnectionError>> run_session_phase(Clock& clock, SteadyTime attempt_start,
                                                          std::string_view phase,
                                                          std::shared_ptr<shared::YamuxSession> yamux,
                                                          Task<std::expected<T, ConnectionError>> op) {
  // The budget is counted from attempt_start and not from the start of the phase, so earlier
  // phases leave less for later ones. With nothing left, op is never awaited.
  auto remaining = remaining_connect_budget(clock, attempt_start);
  if (!remaining) co_return std::unexpected(std::move(remaining).error());
  const std::string phase_name(phase);
  CancellationSignal done;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  TaskHandle watchdog =
      spawn_task(executor, phase_watchdog(clock, clock.steady_now() + *remaining, done, fired, yamux));
  auto result = co_await std::move(op);
  // Lets the watchdog end by itself. It is not joined, which is why it has its own shares of fired
  // and of the session.
  done.cancel();
  // Tested before the result, because an abort by the watchdog also makes the operation fail and
  // the timeout is the true cause. A result that arrives just as the watchdog fires is dropped
  // too, since its session is being aborted.
  if (fired->load()) co_return std::unexpected(phase_timed_out_error(clock, attempt_start, phase_name));
  if (!result) co_return std::unexpected(phase_failed_error(clock, attempt_start, phase_name, result.error()));
  co_return std::move(*result);
}

// A coroutine of its own, so that connection_ended can have it run on the session's executor. A
// direct call would read the state from the caller's.
Task<bool> read_session_ended(std::shared_ptr<shared::YamuxSession> session) { co_return session->ended(); }

// Whether the multiplexed connection itself has ended (read on its own strand).
Task<bool> connection_ended(std::shared_ptr<shared::YamuxSession> session) {
  auto executor = session->get_executor();
  co_return co_await await_on(executor, read_session_ended(session));
}

Task<std::expected<YamuxStream, ConnectionError>> open_substream(std::shared_ptr<shared::YamuxSession> session) {
  auto stream = co_await session->open_stream();
  if (!stream) co_return std::unexpected(ConnectionError::of(yamux_error_text(stream.error())));
  co_return std::move(*stream);
}

// Borrows both streams; the session keeps them and later moves one into the server and the other
// into the client. The value is always true on success, and a failure travels in the expected.
Task<std::expected<bool, ConnectionError>> preface_phase(YamuxStream& controller_server, YamuxStream& device_client) {
  auto done = co_await shared::run_preface_on_substreams(controller_server, device_client);
  if (!done) co_return std::unexpected(ConnectionError::of(done.error().text()));
  co_return true;
}

Task<std::expected<shared::DeviceServiceClient, ConnectionError>> setup_phase(std::shared_ptr<app::Application> app,
                                                                              app::DeviceEntry record,
                                                                              std::unique_ptr<YamuxStream> substream,
                                                                              DeviceConnectionMode mode) {
  co_return co_await setup_device_client(std::move(app), std::move(record), std::move(*substream), mode);
}

}  // namespace

// Rethrows the stored exception to sort it by type. The system_error handler has to stay first:
// that type derives from std::exception, so the next handler would catch it and a cancelled task
// would be reported as panicked.
std::string join_failure_text(const TaskHandle& task) {
  auto e = task.error();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    if (s.code() == asio::error::operation_aborted) return "task was cancelled";
    return std::string("task panicked with message ") + s.what();
  } catch (const std::exception& x) {
    return std::string("task panicked with message ") + x.what();
  } catch (...) {
    return "task panicked";
  }
}


std::uint64_t next_connection_number() noexcept { return g_connection_counter.fetch_add(1); }

// Built on first use, which the language makes thread-safe, and kept until the process exits. The
// fields are atomics, so callers need no lock.
LinkCounters& link_counters() noexcept {
  static LinkCounters counters;
  return counters;
}

std::optional<std::string> parse_device_id(std::string_view text) { return app::normalize_device_id(text); }

// --- identity check ---------------------------------------------------------------------------

Task<std::expected<shared::DeviceServiceClient, ConnectionError>> setup_device_client(
    std::shared_ptr<app::Application> app, app::DeviceEntry record, YamuxStream substream, DeviceConnectionMode mode) {
  Clock& clock = app->clock();
  auto client = shared::DeviceServiceClient::start(std::move(substream), clock);
  auto id_context = shared::rpc_context_with_deadline(clock);
  auto reported = co_await client.device_id(id_context);
  if (!reported) co_return std::unexpected(ConnectionError::of_call(reported.error()));
  // Brings the reported id into canonical form before the comparison: " ab12cd34 " becomes
  // "AB12CD34".
  auto canonical = parse_device_id(*reported);
  if (!canonical) co_return std::unexpected(ConnectionError::of("device reported invalid id format: " + *reported));
  // The record's id is compared as it stands, so it has to be canonical already.
  if (*canonical != record.device_id)
    co_return std::unexpected(ConnectionError::of("device identity mismatch: discovered=" + record.device_id +
                                                  " reported=" + *canonical));
  // A new context for each call: time spent on device_id does not shorten the deadline of this
  // one.
  auto name_context = shared::rpc_context_with_deadline(clock);
  // A failed call is no refusal. The identity is settled by now, and the name goes into the log
  // record and nowhere else.
  auto fullname = co_await client.fullname(name_context);
  {
    log_lazy(Level::info, kRpcTarget, "rpc.setup_device_client", "Device server identity ok", [&] {
      Json f = fields_with_device(*canonical);
      if (fullname) f["fullname"] = *fullname;
      return f;
    });
  }
  // From here on the application is told about the device, so the identity checks must stay above
  // this line; a device with the wrong id may not be shown as connected.
  const std::string name = device_display_name(*app, record.device_id, record.display_name);
  app::frontend::emit_device_lifecycle_notification(*app,
                                                    mode == DeviceConnectionMode::Recovery
                                                        ? app::frontend::DeviceLifecycleKind::Reconnected
                                                        : app::frontend::DeviceLifecycleKind::Connected,
                                                    record.device_id, name);
  update_device_status(*app, record.device_id, [&client](app::DeviceEntry& r) { mark_end_device_connected(r, client); });
  diagnostics::log_device_connected(record.device_id, mode == DeviceConnectionMode::Recovery);
  link_services(*app).for_each_room_display(*app);
  co_return client;
}

Task<void> post_connect_setup(std::shared_ptr<app::Application> app, app::DeviceEntry record,
                              shared::DeviceServiceClient client) {
  Clock& clock = app->clock();
  std::string controller_id;
  {
    // The lock covers the copy alone and is gone before the first co_await. Holding it across a
    // suspension would block others for as long as the device takes to answer.
    auto state = app::lock_app_state(*app);
    controller_id = state->controller_id;
  }
  auto controller_context = shared::rpc_context_with_deadline(clock);
  (void)co_await client.update_connected_controller(controller_context, controller_id);
  auto usage_context = shared::rpc_context_with_deadline(clock);
  auto usage = co_await client.get_usage_state(usage_context);
  // A failed read leaves the usage state in the record as it was.
  if (usage) {
    const shared::DeviceUsageState reported = *usage;
    update_device_status(*app, record.device_id,
                         [&reported](app::DeviceEntry& r) { apply_reported_usage_state(r, reported); });
  }
  bool serves_run = false;
  {
    auto state = app::lock_app_state(*app);
    // The pointer leads into the locked state, so just the outcome of the null test leaves this
    // block.
    serves_run = app::run_holding_device(*state, record.device_id) != nullptr;
  }
  // A device back during a run takes the run's lock again before anything else may claim it.
  if (serves_run) (void)co_await app::request_device_relock(*app, record.device_id);
  link_services(*app).schedule_room_assignment_reconcile(*app, record.device_id, "device-connected");
  if (serves_run) link_services(*app).broadcast_device_change(*app, record.device_id);
}

// --- heartbeat --------------------------------------------------------------------------------

Task<DisconnectReason> run_device_heartbeat(std::string device_id, shared::DeviceServiceClient client,
                                            std::uint64_t connection_number, Clock& clock) {
  const SteadyTime start = clock.steady_now();
  for (std::uint64_t tick = 0;; ++tick) {
    // Due times are counted from the start and not from the last ping, so delays do not add up:
    // tick 0 is due at once, tick 3 at start plus 30 seconds.
    const SteadyTime due = start + tick * Duration(kHeartbeatPeriod);
    // When a ping outlasts the period, the next one is already due and goes out without a sleep.
    // If ping 0 took 12 seconds, tick 1 (due at 10) follows at once and tick 2 waits until 20.
    if (due > clock.steady_now()) co_await clock.sleep_until(due);
    auto ping_context = shared::rpc_context_with_deadline(clock);
    auto pong = co_await client.ping(ping_context);
    // There is no second try: the first failed ping ends the heartbeat, and with it the session.
    if (pong) continue;
    const DisconnectReason reason = classify_call_error(pong.error());
    const std::string error(pong.error().message());
    {
      log_lazy(Level::warn, kRpcTarget, "rpc.run_device_heartbeat", "Device heartbeat failed", [&] {
        Json f = fields_with_device(device_id);
        f["reason"] = to_string(reason);
        f["error"] = error;
        return f;
      });
    }
    Json extra = phase_fields("heartbeat_failed");
    extra["reason"] = to_string(reason);
    extra["error"] = error;
    session_diagnostic(device_id, connection_number, TransportOutcome::error, std::move(extra));
    co_return reason;
  }
}

// --- session tasks ----------------------------------------------------------------------------

Task<DisconnectReason> yamux_driver_task(std::shared_ptr<shared::YamuxSession> session, std::string device_id,
                                         std::uint64_t connection_number) {
  auto run = session->run();
  auto accept = yamux_accept_loop(session);
  // run() hands back its error as a value, so a failed run wins the race as well. Index 0 is
  // run(), index 1 the accept loop.
  auto ended = co_await (std::move(run) || std::move(accept));
  // The accept loop ends only after the device's go-away, once the session is closed.
  auto outcome = ended.index() == 0 ? std::get<0>(std::move(ended)) : std::expected<void, shared::YamuxError>{};
  if (outcome) {
    log_lazy(Level::debug, kRpcTarget, kSessionEvent, "Yamux connection ended cleanly",
             [&] { return fields_with_device(device_id); });
    co_return DisconnectReason::clean_eof;
  }
  const std::string text = yamux_error_text(outcome.error());
  const DisconnectReason reason = classify_rpc_error(text);
  // Our own stop of the session is no failure of the connection.
  if (outcome.error().kind == shared::YamuxError::Kind::aborted) co_return reason;
  log_lazy(Level::debug, kRpcTarget, kSessionEvent, "Yamux connection ended", [&] {
    Json f = fields_with_device(device_id);
    f["reason"] = to_string(reason);
    f["error"] = text;
    return f;
  });
  Json extra = phase_fields("yamux_task_ended");
  extra["reason"] = to_string(reason);
  extra["error"] = text;
  session_diagnostic(device_id, connection_number, TransportOutcome::error, std::move(extra));
  co_return reason;
}

Task<void> controller_server_task(YamuxStream substream, std::shared_ptr<ControllerServer> server) {
  Clock& clock = server->app->clock();
  auto executor = server->app->runtime().executor();
  // Captures the server by value, so each request shares ownership of it and can wait at the
  // identity gate without the object going away.
  auto handler = [server](shared::CallContext context, shared::ControllerServiceRequest request) {
    return handle_controller_request(link_services(*server->app).handle_controller_request, server, context,
                                     std::move(request));
  };
  co_await shared::serve_controller_requests(std::move(substream), std::move(handler), clock, std::move(executor),
                                             link_counters().session_tasks);
}

// --- the session ------------------------------------------------------------------------------

Task<std::expected<DisconnectReason, ConnectionError>> run_device_connection_over_stream(
    std::unique_ptr<shared::ByteStream> stream, app::DeviceEntry record,
    std::optional<app::ForcedDisconnectReceiver> forced_disconnect, std::shared_ptr<app::Application> app,
    SteadyTime attempt_start, DeviceConnectionMode mode) {
  // Counted ahead of the checks below, so a refused attempt is part of sessions_started too. The
  // live count drops again on every way out.
  Counted live(link_counters().sessions);
  link_counters().sessions_started.fetch_add(1);
  Clock& clock = app->clock();
  const std::string device_id = record.device_id;
  // A record with no version is let through; a known version other than 3 is refused before
  // anything is sent and before a connection number is taken.
  if (record.protocol_version && *record.protocol_version != DEVICE_PROTOCOL_VERSION)
    co_return std::unexpected(ConnectionError::of(std::string(shared::incompatible_device_protocol_text)));
  const std::uint64_t connection_number = next_connection_number();
  if (!record.addr) co_return std::unexpected(ConnectionError::of("No address for device"));
  {
    Json extra = phase_fields("start");
    extra["addr"] = record.addr->to_string() + ":" + std::to_string(record.port);
    extra["mode"] = to_string(mode);
    session_diagnostic(device_id, connection_number, TransportOutcome::requested, std::move(extra));
  }
  // From here on, every early return runs the destructor, which aborts the session and undoes what
  // was registered so far.
  SessionResources res;
  res.app = app;
  res.device_id = device_id;
  res.yamux = shared::YamuxSession::create(std::move(stream), shared::device_link_config());

  // The two substreams are opened one after the other, never at once. The first serves the
  // console's requests and the second carries the calls to the device; their order must not be
  // swapped.
  auto open_first = open_substream(res.yamux);
  auto controller_stream =
      co_await run_session_phase(clock, attempt_start, "open_controller_server_substream", res.yamux,
                                 std::move(open_first));
  if (!controller_stream) co_return std::unexpected(std::move(controller_stream).error());
  auto open_second = open_substream(res.yamux);
  auto client_stream =
      co_await run_session_phase(clock, attempt_start, "open_device_client_substream", res.yamux,
                                 std::move(open_second));
  if (!client_stream) co_return std::unexpected(std::move(client_stream).error());
  session_diagnostic(device_id, connection_number, TransportOutcome::success, phase_fields("substreams_ready"));

  auto executor = app->runtime().executor();
  // Now a second task works on the session. It is stopped through yamux->abort() throughout, never
  // by aborting this handle.
  res.driver.handle = spawn_task(
      executor, store_result(res.driver.result, yamux_driver_task(res.yamux, device_id, connection_number)));

  auto preface = preface_phase(*controller_stream, *client_stream);
  auto confirmed =
      co_await run_session_phase(clock, attempt_start, "confirm_device_protocol", res.yamux, std::move(preface));
  if (!confirmed) {
    // Aborting the session ends the driver without cancelling its operations.
    res.yamux->abort();
    co_return std::unexpected(
        confirmed.error().wrapped(std::string(shared::device_protocol_negotiation_failed_text)));
  }
  log_lazy(Level::debug, kRpcTarget, kSessionEvent, "Established RPC substreams, starting server and client");

  // Registered before the server is built, because the ControllerServer below is given this state.
  res.camera_backend = register_camera_backend_state(*app, device_id);
  res.guard = std::make_unique<DeviceConnectionGuard>(app, device_id, connection_number);
  // Starts as false, meaning open. The sender moves into the registered connection handle, while
  // the receiver stays here for wait_closed.
  app::ConnectionClosedSender closed_sender(false);
  app::ConnectionClosedReceiver closed = closed_sender.subscribe();
  res.watch = start_sensor_watch(app, device_id, connection_number);

  // The server runs before the identity is known, so requests can already arrive; they wait in
  // handle_controller_request until identity_passed is fired.
  auto server = std::make_shared<ControllerServer>(ControllerServer{app, record, res.camera_backend, connection_number});
  // On the session's strand every read of a request and write of a reply goes straight to the link.
  res.server = spawn_task(make_context_executor(res.yamux->get_executor(), nullptr),
                          counted(controller_server_task(std::move(*controller_stream), server)));

  auto client_substream = std::make_unique<YamuxStream>(std::move(*client_stream));
  auto setup = setup_phase(app, record, std::move(client_substream), mode);
  auto client = co_await run_budgeted_phase(clock, attempt_start, "device_client_setup", std::move(setup));
  // The heartbeat does not exist yet, so the server and the driver are the tasks to end. Both are
  // joined after the abort, so neither still runs when the error is returned.
  if (!client) {
    unregister_camera_backend_state(*app, device_id, res.camera_backend);
    // Keeps the destructor from unregistering the same state again.
    res.camera_backend.reset();
    res.yamux->abort();
    co_await res.server.join();
    res.server_seen = true;
    co_await res.driver.handle.join();
    res.driver.seen = true;
    Json extra = phase_fields("setup_failed");
    extra["reason"] = "setup_failed";
    extra["elapsed_ms"] = elapsed_ms(clock, attempt_start);
    extra["error"] = client.error().top_message();
    session_diagnostic(device_id, connection_number, TransportOutcome::error, std::move(extra));
    res.watch->release();
    res.guard->release();
    co_return std::unexpected(std::move(client).error());
  }

  // Opens the gate for held requests. Moved further up, it would let requests from a device of
  // unproven identity reach the handler.
  server->identity_passed.cancel();
  register_connection_handle(*app, device_id, *client, std::move(closed_sender), connection_number);
  // Awaited in place: the wait for the session's end begins after these calls, so an end that
  // happens meanwhile is noticed only then.
  co_await post_connect_setup(app, record, *client);
  // This is the last use of the client here, so it can be moved; the two calls above still need
  // it.
  res.heartbeat.handle =
      spawn_task(executor, store_result(res.heartbeat.result,
                                        run_device_heartbeat(device_id, std::move(*client), connection_number, clock)));

  auto closed_wait = wait_closed(closed);
  auto heartbeat_wait = res.heartbeat.handle.join();
  auto server_wait = res.server.join();
  auto driver_wait = res.driver.handle.join();
  auto forced_wait = wait_for_forced_disconnect(forced_disconnect);
  // The index follows the order of the operands, and the switch below depends on it: 0 closed
  // flag, 1 heartbeat, 2 server, 3 driver, 4 forced disconnect. What loses the race is the
  // waiting; the tasks themselves are stopped further down.
  auto first = co_await (std::move(closed_wait) || std::move(heartbeat_wait) || std::move(server_wait) ||
                         std::move(driver_wait) || std::move(forced_wait));
  DisconnectReason reason = DisconnectReason::unknown;
  std::size_t branch = first.index();
  // A substream or ping that failed because the whole connection ended: the connection's own
  // end (as the driver classifies it) is the reason, whichever of them was noticed first.
  if (branch == 1 || branch == 2) {
    const bool ended = co_await connection_ended(res.yamux);
    if (ended) {
      if (branch == 1) res.heartbeat.seen = true;
      if (branch == 2) res.server_seen = true;
      // The join makes sure the driver's result is stored before case 3 reads it. For example, a
      // ping fails because the device closed the link: branch goes from 1 to 3 and the reason
      // becomes the driver's clean_eof.
      co_await res.driver.handle.join();
      branch = 3;
    }
  }
  switch (branch) {
    case 0: reason = DisconnectReason::rpc_channel_closed; break;
    case 1: {
      res.heartbeat.seen = true;
      Json extra = phase_fields("heartbeat_task_completed");
      // One star gives the optional, two give the reason. When the optional is empty the task
      // threw or was cancelled, and the reason stays unknown.
      if (*res.heartbeat.result) {
        reason = **res.heartbeat.result;
      } else {
        log_lazy(Level::info, kRpcTarget, kSessionEvent, "Device heartbeat task join error", [&] {
          Json f = fields_with_device(device_id);
          f["error"] = join_failure_text(res.heartbeat.handle);
          return f;
        });
      }
      extra["reason"] = to_string(reason);
      session_diagnostic(device_id, connection_number, TransportOutcome::error, std::move(extra));
      break;
    }
    case 2: {
      res.server_seen = true;
      reason = DisconnectReason::rpc_channel_closed;
      // A server that returned is read as a closed channel. One that threw tells nothing about the
      // channel, so the reason falls back to unknown.
      if (res.server.error()) {
        reason = DisconnectReason::unknown;
        log_lazy(Level::info, kRpcTarget, kSessionEvent, "Controller server task join error", [&] {
          Json f = fields_with_device(device_id);
          f["error"] = join_failure_text(res.server);
          return f;
        });
      }
      Json extra = phase_fields("controller_server_task_completed");
      extra["reason"] = to_string(reason);
      session_diagnostic(device_id, connection_number, TransportOutcome::error, std::move(extra));
      break;
    }
    case 3: {
      res.driver.seen = true;
      if (*res.driver.result) {
        reason = **res.driver.result;
      } else {
        log_lazy(Level::info, kRpcTarget, kSessionEvent, "Yamux task join error", [&] {
          Json f = fields_with_device(device_id);
          f["error"] = join_failure_text(res.driver.handle);
          return f;
        });
      }
      break;
    }
    // Index 4, the forced disconnect.
    default: {
      reason = DisconnectReason::forced_disconnect;
      log_lazy(Level::info, kRpcTarget, kSessionEvent, "Received forced disconnect signal",
               [&] { return fields_with_device(device_id); });
      session_diagnostic(device_id, connection_number, TransportOutcome::requested,
                         phase_fields("forced_disconnect_signal"));
      break;
    }
  }

  res.watch->release();
  res.guard->release();
  // Stopped while the session still works. After the abort below a pending ping would fail, and
  // the heartbeat would record a failure for a stop that was our own.
  co_await stop_task(res.heartbeat.handle, res.heartbeat.seen, device_id, "Device heartbeat task aborted");
  // The server and the driver are stopped by aborting the session under them, which ends their
  // reads and writes; cancelling those operations directly is avoided. A task still running
  // at that moment ends through this stop.
  const bool server_running = !res.server_seen && !res.server.is_finished();
  const bool driver_running = !res.driver.seen && !res.driver.handle.is_finished();
  res.yamux->abort();
  co_await res.server.join();
  if (server_running) log_stopped_task(device_id, "Controller server task aborted");
  co_await res.driver.handle.join();
  if (driver_running) log_stopped_task(device_id, "Yamux task aborted");
  // The server task, which was given this state, has been joined by now.
  unregister_camera_backend_state(*app, device_id, res.camera_backend);
  res.camera_backend.reset();
  {
    Json extra = phase_fields("session_ended");
    extra["reason"] = to_string(reason);
    extra["elapsed_ms"] = elapsed_ms(clock, attempt_start);
    // A forced end was asked for, so it counts as requested; any other reason, clean_eof included,
    // is recorded as an error.
    session_diagnostic(device_id, connection_number,
                       reason == DisconnectReason::forced_disconnect ? TransportOutcome::requested
                                                                     : TransportOutcome::error,
                       std::move(extra));
  }
  co_return reason;
}

}  // namespace corvane::devices
