#pragma once
// Changes of the end-device record, the clean-up around a link's end, and the entries a live
// link registers in the application state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/disconnect_reasons.hpp"
#include "devices/connection_types.hpp"
#include "devices/sensor_state.hpp"
#include "diagnostics/log.hpp"

namespace corvane::devices {

// A copy of the device's record (its client shared), or none.
std::optional<app::DeviceEntry> with_end_device(app::Application& app, const std::string& device_id);

// Applied to the record under the AppState lock; must not wait.
using DeviceChange = std::function<void(app::DeviceEntry&)>;

// Applies `change` when the device is known, logs what changed in its diagnostics, raises
// the snapshot version and publishes the table (also for an unknown device).
void update_device_status(app::Application& app, const std::string& device_id, const DeviceChange& change);

// The same, in one critical section with `admit` (checked first) and `also` (run after the
// change): when `admit` refuses, nothing changes and nothing is published. Returns `admit`'s answer.
bool update_device_status_if(app::Application& app, const std::string& device_id,
                             const std::function<bool(app::AppState&)>& admit, const DeviceChange& change,
                             const std::function<void(app::AppState&)>& also);

// Which connection task a clean-up belongs to (0: none known). A clean-up never touches a
// device for which another connection task is registered and still running.
struct CleanupOwner {
  std::uint64_t task_id = 0;
};
// True when a running connection task other than `owner`'s is registered for the device.
bool superseded(const app::AppState& state, const std::string& device_id, CleanupOwner owner);

using diagnostics::log_lazy;

// --- the update kinds (each runs under the AppState lock, in memory only) ---

// Readings unavailable and not fresh; connection, revision and history stay.
void clear_sensor_readings(app::DeviceSensorState& sensors);
// The sensor session of a new connection (begin_sensor_session).
void attach_sensors_to_connection(app::DeviceSensorState& sensors, std::uint64_t connection_number);
// Capabilities follow the connection; the RFID, switch and touch counts come from the live
// readings only (0 when not live).
void refresh_sensor_capabilities(app::DeviceEntry& record, SteadyTime now);
// The connection-bound fields a spawn with a state other than Connected resets.
void clear_live_connection_data(app::DeviceEntry& record);
// reset_to_disconnected.
void mark_device_disconnected(app::DeviceEntry& record);
// mark_connecting: the client, the experience and room fields and uncertain_lock stay.
void mark_end_device_connecting(app::DeviceEntry& record);
void mark_end_device_connected(app::DeviceEntry& record, const shared::DeviceServiceClient& client);
// apply_device_usage_state: only while connected, never going back in version once known.
void apply_reported_usage_state(app::DeviceEntry& record, const shared::DeviceUsageState& usage);
// True when the snapshot of `connection_number` is fresh but 30 s or more old (or has no time).
bool sensor_snapshot_stale(const app::DeviceEntry& record, std::uint64_t connection_number, SteadyTime now);
// expire_sensor_snapshot: marks such readings unavailable; returns whether it did. Refreshes.
bool expire_stale_sensor_snapshot(app::DeviceEntry& record, std::uint64_t connection_number, SteadyTime now);
// retire_sensor_session: unbinds the readings of that connection only. Refreshes.
void retire_sensor_session(app::DeviceEntry& record, std::uint64_t connection_number, SteadyTime now);

// What a device's status report carries.
struct StatusReport {
  std::uint64_t connection_number = 0;
  shared::BatteryStatus battery;
  shared::CameraAvailability camera = shared::CameraAvailability::None;
  shared::DeviceOrientation orientation = shared::DeviceOrientation::default_;
  std::string default_screen_text;
  std::optional<shared::DeviceCapabilities> capabilities;
  std::optional<shared::WifiSignal> wifi_signal;
};
// Applied only for the record's current connection.
void apply_status_report(app::DeviceEntry& record, const StatusReport& report, SteadyTime now);
// apply_sensor_snapshot on the record's sensors; a success refreshes the capabilities.
std::expected<SensorApplyOutcome, std::string> accept_sensor_snapshot(app::DeviceEntry& record,
                                                                      std::uint64_t connection_number,
                                                                      shared::SensorSnapshot snapshot,
                                                                      SteadyTime now);
void record_experience_lock(app::DeviceEntry& record, const std::string& experience_id, const std::string& owner);
// Clears the lock fields only when they name `experience_id`; lowers uncertain_lock always.
void clear_experience_lock(app::DeviceEntry& record, const std::string& experience_id);
void mark_uncertain_lock(app::DeviceEntry& record);
void rename_device(app::DeviceEntry& record, const std::string& name);
// Only a record holding capabilities takes the back end.
void record_inference_backend(app::DeviceEntry& record, shared::CameraInferenceBackend backend);

// Tablet and AndroidTV, byte for byte.
bool is_display_device(const app::DeviceEntry& record) noexcept;

// The name shown in notifications: a Shelly plug's saved alias, the record's name, or the
// fallback when the device is unknown.
std::string device_display_name(app::Application& app, const std::string& device_id, const std::string& fallback);

// The local clean-up after a link ended (forced end, aborted task, failed reconnect).
void handle_device_disconnected(app::Application& app, const app::DeviceEntry& record, CleanupOwner owner = {});

void handle_connection_setup_error(app::Application& app, const app::DeviceEntry& record, DeviceConnectionMode mode,
                                   ConnectionError error, std::uint64_t elapsed_ms, CleanupOwner owner = {});

// --- per-connection registrations ---

void register_connection_handle(app::Application& app, const std::string& device_id,
                                const shared::DeviceServiceClient& client, app::ConnectionClosedSender closed_signal,
                                std::uint64_t connection_number);
std::shared_ptr<app::CameraBackendState> register_camera_backend_state(app::Application& app,
                                                                       const std::string& device_id);
void unregister_camera_backend_state(app::Application& app, const std::string& device_id,
                                     const std::shared_ptr<app::CameraBackendState>& state);
bool is_connection_closed(const app::DeviceConnectionHandle& handle);

// Released exactly once: by release() or when dropped.
class DeviceConnectionGuard {
 public:
  DeviceConnectionGuard(std::shared_ptr<app::Application> app, std::string device_id, std::uint64_t connection_number);
  DeviceConnectionGuard(const DeviceConnectionGuard&) = delete;
  DeviceConnectionGuard& operator=(const DeviceConnectionGuard&) = delete;
  ~DeviceConnectionGuard() { release(); }
  void release();

 private:
  std::shared_ptr<app::Application> app_;
  std::string device_id_;
  std::uint64_t connection_number_;
  bool released_ = false;
};

// Ties the device's sensor state to one connection and runs its freshness check until released.
class SensorWatch {
 public:
  SensorWatch(std::shared_ptr<app::Application> app, std::string device_id, std::uint64_t connection_number,
              TaskHandle task);
  SensorWatch(const SensorWatch&) = delete;
  SensorWatch& operator=(const SensorWatch&) = delete;
  ~SensorWatch() { release(); }
  void release();

 private:
  std::shared_ptr<app::Application> app_;
  std::string device_id_;
  std::uint64_t connection_number_;
  TaskHandle task_;
  bool released_ = false;
};

std::unique_ptr<SensorWatch> start_sensor_watch(std::shared_ptr<app::Application> app, const std::string& device_id,
                                                std::uint64_t connection_number);

// The freshness loop (1 s ticks); runs until cancelled.
Task<void> check_sensor_freshness(std::shared_ptr<app::Application> app, std::string device_id,
                                  std::uint64_t connection_number);

}  // namespace corvane::devices
