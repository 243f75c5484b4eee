#pragma once
// The application's side of the diagnostics: AppState and the build, read for the start
// record, the snapshots and the device diagnostic state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/application_diagnostics.hpp"
#include "diagnostics/diagnostics_snapshot.hpp"

namespace corvane::app {

class Application;
struct AppState;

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

// The one reading of AppState's run records and room map for every diagnostic picture of them:
// the snapshot's run and room entries, the runs that hold a device, and the runtime status
// query's entries. The caller holds the AppState lock; each run's active-step or timer lock is
// taken inside it, one at a time. Runs come in experience order.
Json run_entries(const AppState& state);
Json affected_run_entries(const AppState& state, std::string_view device_id);
std::vector<diagnostics::WorkflowRuntimeStatus> runtime_status_entries(const AppState& state);
Json room_assignment_entries(const AppState& state);

// The device's diagnostic fields (or only its id when AppState has no record), the runs that
// hold it and its signal entries; what the connection records and their log lines carry. Takes
// the AppState lock, then the diagnostics state's: the caller holds neither.
Json device_diagnostic_state(Application& app, std::string_view device_id);

// The diagnostics' start: the start record, the "startup" snapshot and the interface scan on
// the application's runtime, blocking pool and clock.
void start_application_diagnostics(Application& app);

}  // namespace corvane::app
