#pragma once
// The narrow interfaces through which opening and closing an account scope reach the modules
// that own each step. Each is registered as managed state under its interface type; tests
// register recording fakes, production registers the owning module's adapter.
#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/settings_store.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

class Application;

using ScopeResult = std::expected<void, std::string>;

// The seven settings stores, in the order a new scope initialises them.
inline constexpr std::array<storage::SettingsStoreKind, 7> kScopeSettingsStores = {
    storage::SettingsStoreKind::rooms,
    storage::SettingsStoreKind::room_devices,
    storage::SettingsStoreKind::rfid_tag_names,
    storage::SettingsStoreKind::shelly_device_names,
    storage::SettingsStoreKind::shelly_identify_recovery,
    storage::SettingsStoreKind::preferences,
    storage::SettingsStoreKind::network_credentials};

// Opens the experience store of the active scope's location.
class ExperienceStoreService {
 public:
  virtual ~ExperienceStoreService() = default;
  virtual ScopeResult open(Application& app) = 0;
};

// The scope's settings stores.
class SettingsStoresService {
 public:
  virtual ~SettingsStoresService() = default;
  // One "initialize" transaction on the store; its content is dropped.
  virtual ScopeResult initialize(Application& app, const storage::StorageScope& scope,
                                 storage::SettingsStoreKind store) = 0;
  // "read" of the rooms store: room identifier to room, in saved order.
  virtual std::expected<Json, std::string> read_rooms(Application& app, const storage::StorageScope& scope) = 0;
  // "read" of the room-devices store, both directions.
  virtual std::expected<RoomDeviceMap, std::string> read_room_devices(Application& app,
                                                                      const storage::StorageScope& scope) = 0;
};

// Initialises the remembered devices of the scope and announces them when they changed.
class RememberedDevicesService {
 public:
  virtual ~RememberedDevicesService() = default;
  virtual ScopeResult initialize_and_publish(Application& app, const storage::StorageScope& scope) = 0;
};

// Queues a room-assignment reconcile (none: all devices); never fails.
class RoomReconcileService {
 public:
  virtual ~RoomReconcileService() = default;
  virtual void schedule_reconcile(Application& app, std::optional<std::string> device_id,
                                  std::string_view reason) = 0;
};

// The process-lifetime background tasks, started once by the first scope activation.
enum class BackgroundService : std::uint8_t {
  mdns_browser,
  ble_scanner,
  network_monitor,
  scan_worker,
  auto_reconnect
};

// In start order.
inline constexpr std::array<BackgroundService, 5> kBackgroundServiceOrder = {
    BackgroundService::mdns_browser, BackgroundService::ble_scanner, BackgroundService::network_monitor,
    BackgroundService::scan_worker, BackgroundService::auto_reconnect};

// "run_mdns_browser", "start_ble_scanner", "run_network_monitor", "scan_worker",
// "start_auto_reconnect_task".
std::string_view to_string(BackgroundService service) noexcept;

class BackgroundServicesService {
 public:
  virtual ~BackgroundServicesService() = default;
  // Spawns the task with a copy of the handle and drops its handle; nobody stops it.
  virtual void start(Application& app, BackgroundService service) = 0;
};

// A second module's background services (the network subsystem's), started after the first's.
struct AdditionalBackgroundServices {
  std::shared_ptr<BackgroundServicesService> services;
};

// The last accepted lifecycle wake (monotonic), behind a plain mutex.
struct LifecycleWakeInstant {
  std::mutex mutex;
  std::optional<SteadyTime> instant;
};

// The sign-in maintenance loop's slot.
class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
  // Starts the loop when the slot is empty; a running loop is left alone.
  virtual Task<void> start_maintenance(Application& app) = 0;
  // Empties the slot; the loop has ended when this returns, unless the caller runs on the
  // loop's own task, which is only told to stop.
  virtual Task<void> stop_maintenance(Application& app) = 0;
  // Offers one wake signal without waiting (a full or closed channel drops it).
  // False when no loop runs.
  virtual Task<bool> offer_wake(Application& app) = 0;
  virtual LifecycleWakeInstant& last_wake() = 0;
};

// The saved-account writes of the sign-in module, for the orderly exit: it waits for those
// under way so that a quit right after a sign-in keeps the account.
class AccountSavesService {
 public:
  virtual ~AccountSavesService() = default;
  // Safe from any thread, without waiting.
  virtual bool saves_outstanding() const = 0;
  // Ends once no save is under way, or after the saves' own bound (logged when it passes).
  virtual Task<void> settle_saves() = 0;
};

// Experience sync for the active scope.
class ExperienceSyncService {
 public:
  virtual ~ExperienceSyncService() = default;
  virtual Task<void> activate(Application& app) = 0;
  // The worker has ended (or, on its own task, been told to stop) and the state is reset.
  virtual Task<void> deactivate(Application& app) = 0;
  // Offers one wake request without waiting; dropped when no worker runs or its queue is full.
  virtual Task<void> wake(Application& app, bool force_catalog_refresh, bool reset_upload_backoff) = 0;
};

// What the scope shutdown asks of run control.
class RunControlService {
 public:
  virtual ~RunControlService() = default;
  // The experience-unlock request through the mutation worker, awaited.
  virtual Task<ScopeResult> release_run(Application& app, std::string experience_id, std::string run_id) = 0;
  // Asks a running run to terminate; logs its own outcome.
  virtual void stop_workflow(Application& app, std::string_view run_id, std::string_view experience_id) = 0;
};

// The run whose start or end a plug pass is.
struct PlugPassRun {
  std::string experience_id;
  std::string run_id;
};

// Switches Shelly plugs off, best effort; logs its own failures and never blocks a thread.
class ShellyPowerOffService {
 public:
  virtual ~ShellyPowerOffService() = default;
  // The plugs of every run still recorded, whatever its state.
  virtual Task<void> power_off(Application& app, std::string_view reason) = 0;
  // The given plugs at a run's end, all at once; identifiers are normalised here. A plug not
  // reached is owed its switch-off until it is back, and the page is told.
  virtual Task<void> power_off_devices(Application& app, std::vector<std::string> device_ids, std::string reason,
                                       PlugPassRun run = {}) = 0;
  // A run's start: its plugs are switched off, all at once and waited for at most one response
  // deadline; each stays owed its switch-off until it has been switched off.
  virtual Task<void> take_over_plugs(Application& app, std::vector<std::string> device_ids, PlugPassRun run = {}) = 0;
};

// The post-run clean-up of step execution; logs its own failures.
class PostRunCleanupService {
 public:
  virtual ~PostRunCleanupService() = default;
  virtual Task<void> cleanup_camera_inference(Application& app, std::string run_id) = 0;
  virtual Task<void> cleanup_tracking(Application& app, std::string run_id) = 0;
};

// One `application.snapshot` record; never fails.
// Rebuilds and pushes the menus of the idle room displays this console owns; registered by
// the end-device service.
class RoomDisplayService {
 public:
  virtual ~RoomDisplayService() = default;
  virtual void reload_room_displays(Application& app) = 0;
};

class DiagnosticSnapshotService {
 public:
  virtual ~DiagnosticSnapshotService() = default;
  virtual void log_snapshot(Application& app, std::string_view reason) = 0;
};

// The core's own: the location's experience store opener and the application snapshot.
void install_scope_services(Application& app);

// After set-up: every interface above but the room displays has its module's adapter; the
// error names the missing ones, and the start fails with it.
std::expected<void, std::string> check_scope_services(Application& app);

}  // namespace corvane::app
