#pragma once
// Stand-ins for what the modules above the core register in the program, for suites that run
// the core's set-up or open a scope without those modules. Each does the least that is true:
// nothing claims to have opened, started or stopped what does not exist. Registration keeps
// the first value, so modules or fakes registered before fill their own places.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "app/mutation_queue.hpp"
#include "app/scope_services.hpp"
#include "app/setup.hpp"

namespace corvane::test_support {

// What the sync, network and sign-in modules register at set-up; these hold nothing.
struct ExperienceSyncManager {};
struct NetworkCredentialManager {};
struct WifiScanner {};
struct AuthManager {};

// The set-up environment with a fixed controller identifier and the stand-in registrations.
inline app::SetupEnvironment stand_in_environment(std::string controller_id) {
  using Registered = std::expected<void, std::string>;
  app::SetupEnvironment env;
  env.read_controller_id = [id = std::move(controller_id)] { return std::expected<std::string, std::string>(id); };
  env.register_experience_sync = [](app::Application& a) -> Registered {
    a.manage(std::make_shared<ExperienceSyncManager>());
    return {};
  };
  env.register_network = [](app::Application& a) -> Registered {
    a.manage(std::make_shared<NetworkCredentialManager>());
    a.manage(std::make_shared<WifiScanner>());
    return {};
  };
  env.register_auth_manager = [](app::Application& a) -> Registered {
    a.manage(std::make_shared<AuthManager>());
    return {};
  };
  return env;
}

namespace stand_in {

using namespace app;

// No settings stores: nothing to initialise, and the scope has no rooms.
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

// No discovery or network tasks: none is started.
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
  Task<void> power_off_devices(Application&, std::vector<std::string>, std::string, PlugPassRun) override {
    co_return;
  }
  Task<void> take_over_plugs(Application&, std::vector<std::string>, PlugPassRun) override { co_return; }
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

template <class Interface, class Impl>
void manage(Application& app) {
  app.manage<Interface>(std::make_shared<Impl>());
}

}  // namespace stand_in

// Registers the core's own scope services and a stand-in for every other one still missing,
// including the maintenance slot without maintenance work.
inline void register_stand_in_scope_services(app::Application& app) {
  using namespace stand_in;
  app::install_scope_services(app);
  manage<app::SettingsStoresService, NoSettingsStores>(app);
  manage<app::RememberedDevicesService, NoRememberedDevices>(app);
  manage<app::RoomReconcileService, NoRoomReconcile>(app);
  manage<app::BackgroundServicesService, NoBackgroundServices>(app);
  manage<app::MaintenanceService, app::MaintenanceSlot>(app);
  manage<app::ExperienceSyncService, NoExperienceSync>(app);
  manage<app::RunControlService, MutationQueueRunControl>(app);
  manage<app::ShellyPowerOffService, NoShellyPowerOff>(app);
  manage<app::PostRunCleanupService, TableOnlyPostRunCleanup>(app);
}

}  // namespace corvane::test_support
