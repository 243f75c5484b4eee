#pragma once
// The application's side of the diagnostics: AppState and the build, read for the start
// record, the snapshots and the device diagnostic state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/application_diagnostics.hpp"

namespace corvane::app {

class Application;

class AppStateDiagnosticsSource final : public diagnostics::AppDiagnosticsSource {
 public:
  // Holds the application weakly when it is shared, so a running scan does not keep it alive.
  explicit AppStateDiagnosticsSource(Application& app);

  std::string app_version() const override;
  std::string architecture() const override;
  std::string controller_id() override;
  std::optional<diagnostics::AppSnapshotParts> snapshot_parts() override;
  std::optional<std::expected<Json, std::string>> remembered_devices() override;
  diagnostics::DeviceStateParts device_state_parts(std::string_view device_id) override;

 private:
  // The application while it lives; null once a shared one is gone.
  Application* app() const;

  Application* app_;
  std::weak_ptr<Application> weak_;
  bool shared_;
};

// The diagnostics' start: the start record, the "startup" snapshot and the interface scan on
// the application's runtime, blocking pool and clock.
void start_application_diagnostics(Application& app);

}  // namespace corvane::app
