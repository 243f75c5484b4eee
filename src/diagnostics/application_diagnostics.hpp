#pragma once
// Diagnostics of the whole application: the start event, the snapshot of everything the
// console knows, the device diagnostic state, and the periodic interface scan.
//
// The application core owns AppState and the storage scope; it hands them to these routines
// through AppDiagnosticsSource, which it implements once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "diagnostics/service_diagnostics.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::uint64_t kPeriodicDutiesMs = 60'000;
inline constexpr auto kInterfaceScanInterval = std::chrono::seconds(5);

// What the snapshot reads of AppState, taken under one AppState lock.
struct AppSnapshotParts {
  std::string controller_id;
  Json devices = Json::array();            // device_diagnostic_fields of every device record
  Json bluetooth_devices = Json::array();  // each BluetoothDevice, provisioning_cooldown set (bluetooth_device_entry)
  Json experiences = Json::array();        // run_entries
  Json room_assignments = Json::array();   // room_assignment_entries
};

// What the device diagnostic state reads of AppState, taken under one AppState lock.
struct DeviceStateParts {
  std::optional<Json> device_fields;  // device_diagnostic_fields; none when the device is unknown
  Json affected_runs = Json::array();  // affected_run_entries
};

class AppDiagnosticsSource {
 public:
  virtual ~AppDiagnosticsSource() = default;
  // The build's version text ("0.1.0").
  virtual std::string app_version() const = 0;
  // The machine's architecture as uname reports it ("x86_64", "aarch64").
  virtual std::string architecture() const = 0;
  // The controller identifier in AppState; a missing or poisoned AppState is fatal there.
  virtual std::string controller_id() = 0;
  // None when AppState is not registered or its lock is poisoned (no snapshot then).
  virtual std::optional<AppSnapshotParts> snapshot_parts() = 0;
  // None when no account scope is active or its lock is poisoned; otherwise the read of the
  // remembered devices (device id to OfflineDevice) or its error text.
  virtual std::optional<std::expected<Json, std::string>> remembered_devices() = 0;
  virtual DeviceStateParts device_state_parts(std::string_view device_id) = 0;
};

// `device` with "provisioning_cooldown" set in place (appended when missing).
Json bluetooth_device_entry(Json device, bool provisioning_cooldown);

struct InterfaceScanOptions {
  Clock* clock = nullptr;  // the system clock when null
  AdapterEnumerator enumerate;
  boost::asio::thread_pool* blocking_pool = nullptr;  // where the enumeration runs
};

// Logs "application.snapshot" with the reason. Never fails.
void log_application_snapshot(AppDiagnosticsSource& source, std::string_view reason);

// Sets the process-wide context for the start, logs "application.started", seeds the service
// table, logs the "startup" snapshot and spawns the interface scan on `executor` (not when the
// options lack an enumerator or a pool).
void log_application_started(std::shared_ptr<AppDiagnosticsSource> source, const boost::asio::any_io_executor& executor,
                             InterfaceScanOptions options);

// The device's diagnostic fields (or just its id), the runs that hold it and its signals.
Json device_diagnostic_state(AppDiagnosticsSource& source, std::string_view device_id);

// Every 5 s: enumerate the adapters, log "network.interfaces_changed" on a change, store
// "local_interfaces"; at least 60 s apart, the "periodic" snapshot and the flush of repeated
// diagnostics. Runs until cancelled.
boost::asio::awaitable<void> run_interface_scan(std::shared_ptr<AppDiagnosticsSource> source, InterfaceScanOptions options);

}  // namespace corvane::diagnostics
