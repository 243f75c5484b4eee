#pragma once
// The shared handle of one live Shelly WebSocket session, and every exchange over it: finding
// a plug's session, one request and its response, switching the plug's output.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/device_entry.hpp"
#include "shelly/shelly_rpc.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/settings_records.hpp"

namespace corvane::app {
class Application;
struct AppState;
}  // namespace corvane::app

namespace corvane::shelly {

class ShellySocket;

inline constexpr std::string_view kShellyWsTarget = "tamberlo_lib::shelly_ws_rpc";
inline constexpr std::chrono::seconds kShellyResponseDeadline{10};

using ShellyOutcome = std::expected<Json, ShellyRpcError>;
// The Wi-Fi status a plug reports of itself; `state` is one of "disconnected", "connecting",
// "connected", "got ip". A present value has at least one field.
using ShellyWifiStatus = app::ReportedWifi;

struct PendingShellyRequest {
  std::string method;
  OneShot<ShellyOutcome>::Sender reply;
};

// Cloned by sharing: every copy refers to the same cells. The pending table and the two
// small value cells are guarded by plain mutexes that are never held across a wait, so a
// cancelled session can still empty them from a destructor.
class ShellyConnection {
 public:
  struct Writer {
    AsyncMutex lock;  // held for one frame and its flush
    std::shared_ptr<ShellySocket> socket;
  };
  struct Pending {
    std::mutex m;
    std::unordered_map<std::uint64_t, PendingShellyRequest> entries;
  };
  struct UiNamespaceCell {
    mutable std::mutex m;
    std::optional<storage::ShellyUiNamespace> value;
  };
  struct WifiCell {
    std::mutex m;
    std::optional<ShellyWifiStatus> value;
  };

  ShellyConnection(std::shared_ptr<ShellySocket> socket, Clock& clock);

  std::shared_ptr<Writer> writer;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<UiNamespaceCell> ui_namespace;
  std::shared_ptr<WifiCell> wifi_status;
  // Moves on with every complete status report the reader applies.
  WatchChannel<std::uint64_t> status_reports;
  Clock* clock = nullptr;  // the response deadline's clock

  // Same session: the very same Wi-Fi cell.
  bool same_session(const ShellyConnection& other) const noexcept { return wifi_status == other.wifi_status; }
  std::optional<storage::ShellyUiNamespace> current_ui_namespace() const;
  void set_ui_namespace(std::optional<storage::ShellyUiNamespace> value) const;
  std::size_t pending_count() const;
};

// The registered Shelly sessions by device identifier; changed only by the sessions themselves
// (their registration and their end). A change, and a check that a session is still the
// registered one, takes the locked AppState: the registration and the device record's connection
// state and reported Wi-Fi change together. Lock order: the AppState, then this table.
class ShellySessions {
 public:
  // A clone of the session registered under exactly `device_id` (no trimming, no case change).
  std::optional<ShellyConnection> find(std::string_view device_id) const;
  std::size_t size() const;
  std::vector<std::string> device_ids() const;

  // False, and nothing registered, when the device has a session already.
  bool add(app::AppState& locked, const std::string& device_id, std::shared_ptr<const ShellyConnection> session);
  // The removed entry (to be dropped after the locks), or null when `session` is not the registered one.
  std::shared_ptr<const ShellyConnection> remove(app::AppState& locked, const std::string& device_id,
                                                 const ShellyConnection& session);
  bool is_registered(const app::AppState& locked, const std::string& device_id,
                     const ShellyConnection& session) const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<const ShellyConnection>> by_device_;
};

void install_shelly_sessions(app::Application& app);
// The installed table; a missing installation is a programming error.
ShellySessions& shelly_sessions(app::Application& app);

// A clone of the session registered under exactly `device_id`; none without the table.
std::optional<ShellyConnection> shelly_connection_handle(app::Application& app, std::string_view device_id);

// One request and its outcome: the result, or the error delivered by the reader, the send, the
// 10 s response deadline after the write, or the session's end.
// Arguments are taken by value: the coroutine may start after the caller's temporaries are gone.
// `written`, when set, is called once the frame has gone out or could not (before the wait for the
// answer), so that a caller may give up a lock that only the write needs.
Task<ShellyOutcome> send_shelly_request(ShellyConnection connection, std::string method, std::optional<Json> params,
                                        std::function<void()> written = {});

// Why a switch did not happen, as the operator is told: no session (or it ended, or the frame
// could not go out), no answer within the deadline, or an answer that is an error.
enum class ShellySwitchFailureKind : std::uint8_t { not_connected, no_answer, error_answer };
struct ShellySwitchFailure {
  ShellySwitchFailureKind kind = ShellySwitchFailureKind::not_connected;
  std::string text;  // set_shelly_switch's display text
  // The request reached the plug's link before it failed: the plug may have switched.
  bool sent = false;
};
ShellySwitchFailureKind classify_shelly_switch_error(const ShellyRpcError& error);

// Switch.Set {"id":0,"on":on} on the plug's registered session; the error is a display text
// ("Shelly device '<id>' is not connected." without a session).
Task<std::expected<void, std::string>> set_shelly_switch(app::Application& app, std::string device_id, bool on);
// The same, with what went wrong.
// The same, with what went wrong; `written` as for send_shelly_request (also called when there is
// no session to write to).
Task<std::expected<void, ShellySwitchFailure>> switch_shelly_output(app::Application& app, std::string device_id,
                                                                    bool on, std::function<void()> written = {});

// A Close message without code or reason, under the writer lock.
Task<std::expected<void, ShellyRpcError>> close_shelly_websocket(ShellyConnection connection);

// Takes every entry out and completes each with Transport `reason`.
void fail_pending_shelly_requests(ShellyConnection::Pending& pending, const std::string& reason);

}  // namespace corvane::shelly
