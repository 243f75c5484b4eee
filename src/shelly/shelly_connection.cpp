/*
 * Keeps the registry of connected Shelly devices and sends RPC requests over their websockets.
 * Copies of a ShellyConnection share one writer, one pending table and the status cells, so a
 * request made through one copy can be answered or failed through another. send_shelly_request
 * enters a reply channel in the pending table, writes the frame under the writer lock and waits
 * for the reply or the deadline. switch_shelly_output builds on it and turns errors into failure
 * kinds. The registry and each pending table have their own mutex, none of which is held across a
 * co_await.
 */
#include "shelly/shelly_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "shelly/shelly_socket.hpp"

namespace corvane::shelly {

using namespace boost::asio::experimental::awaitable_operators;

ShellyConnection::ShellyConnection(std::shared_ptr<ShellySocket> socket, Clock& c)
    : writer(std::make_shared<Writer>()),
      pending(std::make_shared<Pending>()),
      ui_namespace(std::make_shared<UiNamespaceCell>()),
      wifi_status(std::make_shared<WifiCell>()),
      clock(&c) {
  writer->socket = std::move(socket);
}

std::optional<storage::ShellyUiNamespace> ShellyConnection::current_ui_namespace() const {
  std::lock_guard l(ui_namespace->m);
  return ui_namespace->value;
}

// Const because only the shared cell changes, not this handle; every copy of the connection sees
// the new value.
void ShellyConnection::set_ui_namespace(std::optional<storage::ShellyUiNamespace> value) const {
  std::lock_guard l(ui_namespace->m);
  ui_namespace->value = value;
}

std::size_t ShellyConnection::pending_count() const {
  std::lock_guard l(pending->m);
  return pending->entries.size();
}

// Returns a copy made under the lock, so the caller can go on using it after the session has been
// removed from the registry.
std::optional<ShellyConnection> ShellySessions::find(std::string_view device_id) const {
  std::lock_guard l(m_);
  auto it = by_device_.find(std::string(device_id));
  if (it == by_device_.end()) return std::nullopt;
  return *it->second;
}

std::size_t ShellySessions::size() const {
  std::lock_guard l(m_);
  return by_device_.size();
}

std::vector<std::string> ShellySessions::device_ids() const {
  std::lock_guard l(m_);
  std::vector<std::string> ids;
  ids.reserve(by_device_.size());
  for (const auto& entry : by_device_) ids.push_back(entry.first);
  return ids;
}

bool ShellySessions::add(app::AppState&, const std::string& device_id,
                         std::shared_ptr<const ShellyConnection> session) {
  std::lock_guard l(m_);
  // An existing session for the device stays in place, and false tells the caller that the new one
  // was not registered.
  return by_device_.try_emplace(device_id, std::move(session)).second;
}

std::shared_ptr<const ShellyConnection> ShellySessions::remove(app::AppState&, const std::string& device_id,
                                                               const ShellyConnection& session) {
  std::lock_guard l(m_);
  auto it = by_device_.find(device_id);
  // Only the very session passed in is removed. A late teardown of an old connection thus leaves
  // alone a newer one registered under the same device id.
  if (it == by_device_.end() || !it->second->same_session(session)) return nullptr;
  auto removed = std::move(it->second);
  by_device_.erase(it);
  // Handed back to the caller, so the registry's reference is not released while the mutex is
  // held.
  return removed;
}

bool ShellySessions::is_registered(const app::AppState&, const std::string& device_id,
                                   const ShellyConnection& session) const {
  std::lock_guard l(m_);
  auto it = by_device_.find(device_id);
  return it != by_device_.end() && it->second->same_session(session);
}

void install_shelly_sessions(app::Application& app) { app.manage(std::make_shared<ShellySessions>()); }

ShellySessions& shelly_sessions(app::Application& app) { return app.state<ShellySessions>(); }

std::optional<ShellyConnection> shelly_connection_handle(app::Application& app, std::string_view device_id) {
  // Covers an application where install_shelly_sessions has not run: the device then simply counts
  // as not connected.
  const auto* sessions = app.try_state<ShellySessions>();
  if (!sessions) return std::nullopt;
  return sessions->find(device_id);
}

namespace {

// These prefixes also serve as markers: the switch code below recognizes a timeout or a failed
// write by them, so the messages must keep being built from these constants.
constexpr std::string_view kShellyTimedOutPrefix = "Timed out waiting for Shelly RPC response: ";
constexpr std::string_view kShellySendFailedPrefix = "Failed to send Shelly websocket request '";

void remove_entry(ShellyConnection::Pending& pending, std::uint64_t id) {
  std::optional<PendingShellyRequest> removed;  // dropped after the lock
  std::lock_guard l(pending.m);
  auto it = pending.entries.find(id);
  // Normal when fail_pending_shelly_requests has already emptied the table.
  if (it == pending.entries.end()) return;
  removed.emplace(std::move(it->second));
  pending.entries.erase(it);
}

}  // namespace

namespace {
// Calls the caller's `written` once, at the latest when the request is over.
struct WrittenOnce {
  std::function<void()> fn;
  void operator()() {
    // The callback is taken out before it runs, so the destructor finds nothing left to call. An
    // empty function is skipped.
    if (auto f = std::exchange(fn, nullptr)) f();
  }
  ~WrittenOnce() { (*this)(); }
};
}  // namespace

Task<ShellyOutcome> send_shelly_request(ShellyConnection connection, std::string method, std::optional<Json> params,
                                        std::function<void()> on_written) {
  // Created before the first exit, so a request that can't even be encoded still reports to a
  // caller waiting for the write.
  WrittenOnce written_once{std::move(on_written)};
  const ShellyConnection conn = std::move(connection);
  const std::string method_name = std::move(method);
  const std::uint64_t id = next_shelly_request_id();
  auto frame = encode_shelly_rpc_request(id, method_name, std::move(params));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto channel = make_oneshot<ShellyOutcome>();
  // However the wait ends (answer, deadline, a failed write or the caller's cancellation), the
  // entry goes with it.
  struct ForgetPending {
    // Refers into the table owned by `conn`, which is declared earlier and so is destroyed after
    // this guard.
    ShellyConnection::Pending& pending;
    std::uint64_t id;
    ~ForgetPending() { remove_entry(pending, id); }
  } forget{*conn.pending, id};
  {
    std::optional<PendingShellyRequest> replaced;
    std::lock_guard l(conn.pending->m);
    auto it = conn.pending->entries.find(id);
    if (it != conn.pending->entries.end()) {
      replaced.emplace(std::move(it->second));
      conn.pending->entries.erase(it);
    }
    // Entered before the frame is written; a fast answer could otherwise arrive before there is an
    // entry to match it.
    conn.pending->entries.emplace(id, PendingShellyRequest{method_name, std::move(channel.first)});
  }
  std::expected<void, std::string> written;
  {
    // Held until the write has finished, so frames of concurrent requests go out one after
    // another. It is released before the wait for the reply, which lets several requests be in
    // flight together.
    auto guard = co_await conn.writer->lock.lock();
    auto write = conn.writer->socket->write_text(std::move(*frame));
    written = co_await std::move(write);
  }
  written_once();
  if (!written) {
    co_return std::unexpected(
        ShellyRpcError::transport(std::string(kShellySendFailedPrefix) + method_name + "': " + written.error()));
  }
  // The time limit starts after the write, so waiting for the writer lock does not use it up.
  const SteadyTime deadline = conn.clock->steady_now() + kShellyResponseDeadline;
  auto reply = channel.second.recv();
  auto timer = conn.clock->sleep_until_unless_cancelled(deadline);
  // The first to finish cancels the other; index 0 is the reply and index 1 the deadline.
  auto first = co_await (std::move(reply) || std::move(timer));
  if (first.index() == 1) {
    co_return std::unexpected(ShellyRpcError::protocol(std::string(kShellyTimedOutPrefix) + method_name));
  }
  auto outcome = std::get<0>(std::move(first));
  // Two layers: an empty outer result means the channel closed without an answer, while the inner
  // outcome may itself be an error from the plug.
  if (!outcome)
    co_return std::unexpected(ShellyRpcError::transport("Shelly websocket request channel closed while waiting for '" +
                                                        method_name + "'"));
  co_return std::move(*outcome);
}

ShellySwitchFailureKind classify_shelly_switch_error(const ShellyRpcError& error) {
  switch (error.kind) {
    case ShellyRpcError::Kind::Transport:
      return ShellySwitchFailureKind::not_connected;
    case ShellyRpcError::Kind::Protocol:
      // A timeout is also of kind Protocol, so only its text separates it from a faulty answer.
      if (error.text.starts_with(kShellyTimedOutPrefix)) return ShellySwitchFailureKind::no_answer;
      return ShellySwitchFailureKind::error_answer;
    default:
      return ShellySwitchFailureKind::error_answer;
  }
}

Task<std::expected<void, ShellySwitchFailure>> switch_shelly_output(app::Application& app, std::string device_id,
                                                                    bool on, std::function<void()> written) {
  auto connection = shelly_connection_handle(app, device_id);
  if (!connection) {
    // No request is made on this path, so the callback has to be called by hand.
    if (written) written();
    co_return std::unexpected(ShellySwitchFailure{ShellySwitchFailureKind::not_connected,
                                                  "Shelly device '" + device_id + "' is not connected."});
  }
  Json params = Json::object();
  params["id"] = 0u;
  params["on"] = on;
  auto request = send_shelly_request(*connection, "Switch.Set", std::move(params), std::move(written));
  auto outcome = co_await std::move(request);
  if (!outcome) {
    const ShellyRpcError& error = outcome.error();
    // An encoding error or a failed write counts as not sent, making the last field of the failure
    // false. After a timeout or a closed channel it is true, since the plug may have switched
    // although no answer came.
    const bool unsent = error.kind == ShellyRpcError::Kind::Json ||
                        (error.kind == ShellyRpcError::Kind::Transport && error.text.starts_with(kShellySendFailedPrefix));
    co_return std::unexpected(ShellySwitchFailure{classify_shelly_switch_error(error), error.display(), !unsent});
  }
  co_return std::expected<void, ShellySwitchFailure>{};
}

Task<std::expected<void, std::string>> set_shelly_switch(app::Application& app, std::string device_id, bool on) {
  auto switching = switch_shelly_output(app, std::move(device_id), on);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(std::move(switched.error().text));
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, ShellyRpcError>> close_shelly_websocket(ShellyConnection connection) {
  const ShellyConnection conn = std::move(connection);
  std::expected<void, std::string> closed;
  {
    // Takes the same lock as the requests, so the close frame can't cut into a frame still being
    // written.
    auto guard = co_await conn.writer->lock.lock();
    auto close = conn.writer->socket->close();
    closed = co_await std::move(close);
  }
  if (!closed) co_return std::unexpected(ShellyRpcError::transport("Failed to send Shelly websocket close frame: " + closed.error()));
  co_return std::expected<void, ShellyRpcError>{};
}

void fail_pending_shelly_requests(ShellyConnection::Pending& pending, const std::string& reason) {
  std::unordered_map<std::uint64_t, PendingShellyRequest> taken;
  {
    std::lock_guard l(pending.m);
    // The table is emptied under the lock and the replies are sent after it is released, because
    // each request that wakes takes this mutex again in remove_entry. A request entered after the
    // swap is not failed here.
    taken.swap(pending.entries);
  }
  for (auto& entry : taken) (void)entry.second.reply.send(std::unexpected(ShellyRpcError::transport(reason)));
}

}  // namespace corvane::shelly
