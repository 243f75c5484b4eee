#pragma once
// One device link over an opened byte stream: the multiplexed session and its substreams, the
// preface, the identity check, the console's service, the heartbeat, and the wait for its end.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/disconnect_reasons.hpp"
#include "devices/connection_types.hpp"
#include "devices/link_services.hpp"
#include "foundation/runtime.hpp"
#include "shared/byte_stream.hpp"
#include "shared/rpc_call.hpp"
#include "shared/yamux.hpp"

namespace corvane::devices {

inline constexpr std::uint32_t DEVICE_PROTOCOL_VERSION = 3;
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

// The next connection number (process-wide, from 1).
std::uint64_t next_connection_number() noexcept;

// Live counts, for leak checks.
struct LinkCounters {
  std::atomic<std::int64_t> sessions{0};
  std::atomic<std::uint64_t> sessions_started{0};  // total, over the process's life
  std::atomic<std::int64_t> connection_tasks{0};
  std::atomic<std::int64_t> session_tasks{0};  // driver, server, heartbeat, freshness, request tasks
};
LinkCounters& link_counters() noexcept;

// Canonical device id: trimmed, 8/12/16 hex digits, upper case.
std::optional<std::string> parse_device_id(std::string_view text);

Task<std::expected<shared::DeviceServiceClient, ConnectionError>> setup_device_client(
    std::shared_ptr<app::Application> app, app::DeviceEntry record, shared::YamuxStream substream,
    DeviceConnectionMode mode);

Task<void> post_connect_setup(std::shared_ptr<app::Application> app, app::DeviceEntry record,
                              shared::DeviceServiceClient client);

Task<DisconnectReason> run_device_heartbeat(std::string device_id, shared::DeviceServiceClient client,
                                            std::uint64_t connection_number, Clock& clock);

Task<DisconnectReason> yamux_driver_task(std::shared_ptr<shared::YamuxSession> session, std::string device_id,
                                         std::uint64_t connection_number);

Task<void> controller_server_task(shared::YamuxStream substream, std::shared_ptr<ControllerServer> server);

Task<std::expected<DisconnectReason, ConnectionError>> run_device_connection_over_stream(
    std::unique_ptr<shared::ByteStream> stream, app::DeviceEntry record,
    std::optional<app::ForcedDisconnectReceiver> forced_disconnect, std::shared_ptr<app::Application> app,
    SteadyTime attempt_start, DeviceConnectionMode mode);

// Why a finished task failed, in the words the link's log records use ("task was cancelled",
// "task panicked with message ..."); empty for a task that ended well.
std::string join_failure_text(const TaskHandle& task);

}  // namespace corvane::devices
