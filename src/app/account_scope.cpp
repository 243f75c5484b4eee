/*
 * Opens and closes the working state of one account and location. Activation runs synchronously:
 * it activates the storage scope, loads stores and settings, publishes the rooms to AppState, then
 * starts background services and schedules a reconcile. Maintenance and experience sync are
 * started by a separate coroutine. Shutdown stops those two, winds down the runs, empties the
 * AppState tables and clears the storage scope last. AppState is locked only in short blocks that
 * end before the next co_await.
 */
#include "app/account_scope.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "diagnostics/log.hpp"

namespace corvane::app {

using diagnostics::kLibTarget;

namespace {

constexpr std::string_view kShutdownEvent = "lib.shutdown_authenticated_scope";

// Owns its strings, so a row stays valid after the AppState lock is released and the run has left
// the table.
struct RunRow {
  std::string experience_id;
  std::string run_id;
  WorkflowRuntimeState state;
};

void warn_release_failed(std::string_view text, const RunRow& run, const std::string& error) {
  diagnostics::log_lazy(diagnostics::Level::warn, kLibTarget, kShutdownEvent, text, [&] {
    return Json{{"run_id", run.run_id}, {"experience_id", run.experience_id}, {"error", error}};
  });
}

// Steps 2 to 7 of the activation; any error is returned for the caller's failure path.
ScopeResult load_scope(Application& app, storage::StorageManager& storage) {
  const storage::StorageHost& host = scope_storage_host(app);

  if (auto opened = app.state<ExperienceStoreService>().open(app); !opened) return opened;

  auto& settings = app.state<SettingsStoresService>();
  {
    auto scope = storage.current_scope(host);
    if (!scope) return std::unexpected(std::move(scope.error()));
    for (storage::SettingsStoreKind store : kScopeSettingsStores) {
      if (auto done = settings.initialize(app, *scope, store); !done) return done;
    }
    if (auto remembered = app.state<RememberedDevicesService>().initialize_and_publish(app, *scope); !remembered) {
      return remembered;
    }
  }

  auto scope = storage.current_scope(host);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Both reads finish before anything is published, so a failure in either leaves the rooms and
  // the map in AppState as they were.
  auto rooms = settings.read_rooms(app, *scope);
  if (!rooms) return std::unexpected(std::move(rooms.error()));
  auto room_devices = settings.read_room_devices(app, *scope);
  if (!room_devices) return std::unexpected(std::move(room_devices.error()));
  return publish_scope_settings(app, *scope, std::move(*rooms), std::move(*room_devices));
}

}  // namespace

std::string_view to_string(BackgroundService service) noexcept {
  switch (service) {
    case BackgroundService::mdns_browser: return "run_mdns_browser";
    case BackgroundService::ble_scanner: return "start_ble_scanner";
    case BackgroundService::network_monitor: return "run_network_monitor";
    case BackgroundService::scan_worker: return "scan_worker";
    case BackgroundService::auto_reconnect: return "start_auto_reconnect_task";
  }
  return "unknown";
}

// Looks for a registered host on each call, so one registered later replaces the fallback. The
// fallback is static, which keeps the returned reference valid after the call.
const storage::StorageHost& scope_storage_host(Application& app) {
  if (auto* host = app.try_state<storage::StorageHost>()) return *host;
  static const storage::StorageHost fallback = storage::default_storage_host();
  return fallback;
}

ScopeResult publish_scope_settings(Application& app, const storage::StorageScope& scope, Json rooms,
                                   RoomDeviceMap room_devices) {
  auto& storage = app.state<storage::StorageManager>();
  auto& shared = app.state<SharedAppState>();
  // Scope lock (shared) first, AppState inside it: the one lock order of the program.
  return storage.with_current_scope(scope, [&]() -> ScopeResult {
    // One lock covers both assignments; a reader holding AppState can't see new rooms beside the
    // old device map.
    auto state = shared.lock();
    if (!state) return std::unexpected(std::string("app state lock poisoned"));
    (*state)->rooms = std::move(rooms);
    (*state)->room_device_map = std::move(room_devices);
    return {};
  });
}

ScopeResult activate_auth_scope(Application& app, std::string_view user_id, std::string_view display_label,
                                std::string_view location_id) {
  auto& storage = app.state<storage::StorageManager>();
  if (auto activated = storage.activate_scope(scope_storage_host(app), user_id, display_label, location_id);
      !activated) {
    return activated;
  }
  if (auto loaded = load_scope(app, storage); !loaded) {
    // Needed only from here on: when activate_scope itself fails, the function returns above
    // without clearing.
    storage.clear_scope();
    return loaded;
  }
  // Reached only after a successful load, so a failed activation leaves the flag untouched and a
  // later one can still start the services.
  if (!storage.exchange_background_services_started()) {
    auto& services = app.state<BackgroundServicesService>();
    auto* additional = app.try_state<AdditionalBackgroundServices>();
    for (BackgroundService service : kBackgroundServiceOrder) {
      services.start(app, service);
      if (additional && additional->services) additional->services->start(app, service);
    }
  }
  // Comes after load_scope has published the rooms, so a reconcile that reads AppState finds the
  // new scope's map.
  app.state<RoomReconcileService>().schedule_reconcile(app, std::nullopt, kReconcileReasonAuthScope);
  return {};
}

Task<void> start_authenticated_services(Application& app) {
  co_await app.state<MaintenanceService>().start_maintenance(app);
  co_await app.state<ExperienceSyncService>().activate(app);
}

Task<void> shutdown_authenticated_scope(Application& app) {
  auto& storage = app.state<storage::StorageManager>();
  auto& runs = app.state<RunControlService>();
  auto& cleanup = app.state<PostRunCleanupService>();
  Clock& clock = app.clock();

  // Logged before anything is stopped, while the tables still show the scope's runs.
  app.state<DiagnosticSnapshotService>().log_snapshot(app, kSnapshotReasonBeforeCleanup);
  diagnostics::log_event(diagnostics::Level::info, kLibTarget, "account.scope_stopping",
                         "Stopping work in the current account scope", Json::object());

  co_await app.state<MaintenanceService>().stop_maintenance(app);
  co_await app.state<ExperienceSyncService>().deactivate(app);

  // The runs are copied because the loop below suspends, and releasing a run may change the table.
  // Iterating it directly would mean holding the lock across co_await.
  std::vector<RunRow> snapshot;
  {
    auto state = lock_app_state(app);
    snapshot.reserve(state->workflow_runtimes.size());
    for (const auto& [experience_id, run] : state->workflow_runtimes) {
      snapshot.push_back(RunRow{experience_id, run.run_id, run.state});
    }
  }

  // With no runs in the table, the plug power-off and the wait are skipped as well.
  if (!snapshot.empty()) {
    for (const RunRow& run : snapshot) {
      switch (run.state) {
        // A preparing run is released directly. A failure is only logged; if the run is still in
        // the table after the wait, it gets a second attempt below.
        case WorkflowRuntimeState::preparing: {
          auto released = co_await runs.release_run(app, run.experience_id, run.run_id);
          if (!released) {
            warn_release_failed("Failed to release preparing run during authentication scope change", run,
                                released.error());
          }
          break;
        }
        // stop_workflow returns nothing to await, so the polling loop below gives the run time to
        // finish. A run already stopping is simply waited for.
        case WorkflowRuntimeState::running:
          runs.stop_workflow(app, run.run_id, run.experience_id);
          break;
        case WorkflowRuntimeState::stopping:
          break;
      }
    }

    co_await app.state<ShellyPowerOffService>().power_off(app, kScopeChangeReason);

    // The bound starts after the power-off, whose duration doesn't count. With 5000 ms and a 100
    // ms poll there are about 50 checks, the first before any sleep, so an already empty table
    // costs no delay.
    const SteadyTime deadline = clock.steady_now() + kRunWaitBound;
    while (clock.steady_now() < deadline) {
      if (lock_app_state(app)->workflow_runtimes.empty()) break;
      co_await clock.sleep_for(kRunWaitPoll);
    }

    // Read afresh rather than reusing the first copy: runs that ended meanwhile drop out, and one
    // added since is included.
    std::vector<RunRow> remaining;
    {
      auto state = lock_app_state(app);
      for (const auto& [experience_id, run] : state->workflow_runtimes) {
        remaining.push_back(RunRow{experience_id, run.run_id, run.state});
      }
    }
    // Each leftover run has its camera and tracking work cleaned up before its release. A failed
    // release is logged and the loop goes on to the next run.
    for (const RunRow& run : remaining) {
      co_await cleanup.cleanup_camera_inference(app, run.run_id);
      co_await cleanup.cleanup_tracking(app, run.run_id);
      auto released = co_await runs.release_run(app, run.experience_id, run.run_id);
      if (!released) {
        warn_release_failed("Failed to release run during authentication scope change", run, released.error());
      }
    }
  }

  {
    // Clears everything under one lock, including runs whose release failed, so no entry carries
    // over into the next scope.
    auto state = lock_app_state(app);
    state->room_device_map = RoomDeviceMap{};
    state->rooms = Json::object();
    state->workflow_runtimes.clear();
    state->face_tracking_claims.clear();
    state->camera_inference_leases.clear();
    state->camera_object_rule_feedback_consumers.clear();
  }
  // Called once the AppState guard is gone, in keeping with the order of scope lock before
  // AppState, and after the awaited steps that work on the old scope.
  storage.clear_scope();
}

}  // namespace corvane::app
