#pragma once
// One connection task per device: it connects by device kind, runs the session, logs how the
// attempt ended and, unless the end was forced, starts the reconnect in Recovery mode.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/disconnect_reasons.hpp"
#include "devices/connection_types.hpp"

namespace corvane::devices {

inline constexpr std::chrono::seconds RECOVERY_DEADLINE_DELAY{10};
inline constexpr std::chrono::seconds kForcedDisconnectGrace{2};

struct ReconnectRequest {
  app::DeviceEntry record;
  std::optional<SteadyTime> recovery_deadline;
  DisconnectReason reason = DisconnectReason::unknown;
};

// A random version 4 UUID in lower-case hyphenated form.
std::string make_connection_id();

// Starts and registers the device's connection task unless one is still running (false).
// With `successor_of` it takes the place of that task instead, and only while that task is
// still registered: a forced disconnect that took it meanwhile is not undone (false).
bool spawn_device_connection_task_inner(std::shared_ptr<app::Application> app, app::DeviceEntry record,
                                        std::optional<app::DeviceConnectionState> state, DeviceConnectionMode mode,
                                        std::optional<SteadyTime> start_at,
                                        std::optional<std::uint64_t> successor_of = std::nullopt);

// Removes the device's task and signal entries, but only while they belong to `task_id`.
void unregister_device_connection_task(app::Application& app, const std::string& device_id, std::uint64_t task_id);

// The next attempt after the task `task_id` ended; false when that task no longer holds the
// device (a forced disconnect took it), and nothing then starts.
bool start_reconnect_attempt(std::shared_ptr<app::Application> app, ReconnectRequest request, std::uint64_t task_id);

// One attempt: transport by device kind within the attempt budget, then the session.
Task<std::expected<DisconnectReason, ConnectionError>> connect_device_by_kind(
    app::DeviceEntry record, std::optional<app::ForcedDisconnectReceiver> forced_disconnect,
    std::shared_ptr<app::Application> app, SteadyTime attempt_start, DeviceConnectionMode mode, Json context);

// Ends the device's link from outside, within 2 s or by force, cleans up and optionally
// reconnects at once.
Task<void> force_disconnect_device(std::shared_ptr<app::Application> app, std::string device_id, std::string reason,
                                   bool reconnect_immediately);

}  // namespace corvane::devices
