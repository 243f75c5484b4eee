#include "app/scope_services.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/diagnostics_source.hpp"
#include "app/experience_store_host.hpp"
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

class AppStateSnapshot final : public DiagnosticSnapshotService {
 public:
  void log_snapshot(Application& app, std::string_view reason) override {
    AppStateDiagnosticsSource source(app);
    diagnostics::log_application_snapshot(source, reason);
  }
};

// Whether an interface is registered, and under which name a missing one is reported.
struct Required {
  std::string_view name;
  bool (*present)(Application&);
};

template <class Interface>
constexpr Required required(std::string_view name) {
  return {name, [](Application& app) { return app.try_state<Interface>() != nullptr; }};
}

}  // namespace

void install_scope_services(Application& app) {
  app.manage<ExperienceStoreService>(std::make_shared<ExperienceStoreOpener>());
  app.manage<DiagnosticSnapshotService>(std::make_shared<AppStateSnapshot>());
}

std::expected<void, std::string> check_scope_services(Application& app) {
  static constexpr Required kRequired[] = {
      required<ExperienceStoreService>("ExperienceStoreService"),
      required<SettingsStoresService>("SettingsStoresService"),
      required<RememberedDevicesService>("RememberedDevicesService"),
      required<RoomReconcileService>("RoomReconcileService"),
      required<BackgroundServicesService>("BackgroundServicesService"),
      required<MaintenanceService>("MaintenanceService"),
      required<ExperienceSyncService>("ExperienceSyncService"),
      required<RunControlService>("RunControlService"),
      required<ShellyPowerOffService>("ShellyPowerOffService"),
      required<PostRunCleanupService>("PostRunCleanupService"),
      required<DiagnosticSnapshotService>("DiagnosticSnapshotService"),
  };
  std::string missing;
  for (const auto& service : kRequired) {
    if (service.present(app)) continue;
    if (!missing.empty()) missing += ", ";
    missing += service.name;
  }
  if (missing.empty()) return {};
  return std::unexpected("no module registered " + missing);
}

}  // namespace corvane::app
