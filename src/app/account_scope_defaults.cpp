#include "app/account_scope_defaults.hpp"

#include <memory>
#include <utility>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/diagnostics_source.hpp"
#include "app/experience_store_host.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "app/mutation_queue.hpp"
#include "diagnostics/log.hpp"
#include "experience_storage/experience_storage.hpp"

namespace corvane::app {

namespace {

// Opens the location's experience store of the managed ExperienceStorage.
class ExperienceStoreOpener final : public ExperienceStoreService {
 public:
  ScopeResult open(Application& app) override {
    AppExperienceStoreHost host(app);
    return app.state<experience_storage::ExperienceStorage>().open(host);
  }
};

// No settings stores yet: nothing to initialise, and the scope has no rooms.
class NoSettingsStores final : public SettingsStoresService {
 public:
  ScopeResult initialize(Application&, const storage::StorageScope&, storage::SettingsStoreKind) override {
    return {};
  }
  std::expected<Json, std::string> read_rooms(Application&, const storage::StorageScope&) override {
    return Json::object();
  }
  std::expected<RoomDeviceMap, std::string> read_room_devices(Application&, const storage::StorageScope&) override {
    return RoomDeviceMap{};
  }
};

class NoRememberedDevices final : public RememberedDevicesService {
 public:
  ScopeResult initialize_and_publish(Application&, const storage::StorageScope&) override { return {}; }
};

// Without the rooms module there is no desired room map to reconcile.
class NoRoomReconcile final : public RoomReconcileService {
 public:
  void schedule_reconcile(Application&, std::optional<std::string>, std::string_view) override {}
};

// The discovery and network tasks are not built: none is started.
class NoBackgroundServices final : public BackgroundServicesService {
 public:
  void start(Application&, BackgroundService) override {}
};

// No sync worker exists, so there is none to start, stop or wake.
class NoExperienceSync final : public ExperienceSyncService {
 public:
  Task<void> activate(Application&) override { co_return; }
  Task<void> deactivate(Application&) override { co_return; }
  Task<void> wake(Application&, bool, bool) override { co_return; }
};

// Unlocks go to the mutation worker, which answers for itself; no run engine exists to stop.
class MutationQueueRunControl final : public RunControlService {
 public:
  Task<ScopeResult> release_run(Application& app, std::string experience_id, std::string run_id) override {
    auto reply = co_await request_experience_unlock(app, std::move(experience_id), std::move(run_id));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return ScopeResult{};
  }
  void stop_workflow(Application&, std::string_view, std::string_view) override {}
};

// No Shelly sessions exist, so there is no plug to switch off.
class NoShellyPowerOff final : public ShellyPowerOffService {
 public:
  Task<void> power_off(Application&, std::string_view) override { co_return; }
  Task<void> power_off_devices(Application&, std::vector<std::string>, std::string) override { co_return; }
};

// No device service to call: the run's leases and registrations are dropped from AppState,
// as they are for devices that are not connected.
class TableOnlyPostRunCleanup final : public PostRunCleanupService {
 public:
  Task<void> cleanup_camera_inference(Application& app, std::string run_id) override {
    auto state = lock_app_state(app);
    std::erase_if(state->camera_inference_leases, [&](const auto& entry) { return entry.second.run_id == run_id; });
    co_return;
  }
  Task<void> cleanup_tracking(Application& app, std::string run_id) override {
    auto state = lock_app_state(app);
    auto& claims = state->face_tracking_claims;
    for (auto it = claims.begin(); it != claims.end();) {
      std::erase_if(it->second, [&](const auto& claim) { return claim.second.run_id == run_id; });
      it = it->second.empty() ? claims.erase(it) : std::next(it);
    }
    co_return;
  }
};

class AppStateSnapshot final : public DiagnosticSnapshotService {
 public:
  void log_snapshot(Application& app, std::string_view reason) override {
    AppStateDiagnosticsSource source(app);
    diagnostics::log_application_snapshot(source, reason);
  }
};

template <class Interface, class Impl>
void manage_default(Application& app) {
  app.manage<Interface>(std::make_shared<Impl>());
}

}  // namespace

void register_default_scope_services(Application& app) {
  manage_default<ExperienceStoreService, ExperienceStoreOpener>(app);
  manage_default<SettingsStoresService, NoSettingsStores>(app);
  manage_default<RememberedDevicesService, NoRememberedDevices>(app);
  manage_default<RoomReconcileService, NoRoomReconcile>(app);
  manage_default<BackgroundServicesService, NoBackgroundServices>(app);
  manage_default<MaintenanceService, MaintenanceSlot>(app);
  manage_default<ExperienceSyncService, NoExperienceSync>(app);
  manage_default<RunControlService, MutationQueueRunControl>(app);
  manage_default<ShellyPowerOffService, NoShellyPowerOff>(app);
  manage_default<PostRunCleanupService, TableOnlyPostRunCleanup>(app);
  manage_default<DiagnosticSnapshotService, AppStateSnapshot>(app);
}

}  // namespace corvane::app
