#include "app/diagnostics_source.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/diagnostics_snapshot.hpp"
#include "foundation/runtime.hpp"
#include "platform/network_interfaces.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
namespace {

// The run record holds no locks, steps or stop flag yet: those stay empty.
std::vector<diagnostics::RunDiagnosticView> run_views(const AppState& state) {
  std::vector<diagnostics::RunDiagnosticView> views;
  for (const auto& entry : state.workflow_runtimes) {
    const WorkflowRuntime& run = entry.second;
    diagnostics::RunDiagnosticView view;
    view.experience_id = run.experience_id;
    view.run_id = run.run_id;
    view.state = to_string(run.state);
    if (!run.source_device_id.empty()) view.source_device_id = run.source_device_id;
    view.stop_requested = run.state == WorkflowRuntimeState::stopping;
    views.push_back(std::move(view));
  }
  // Stable output from an unordered table.
  std::ranges::sort(views, {}, &diagnostics::RunDiagnosticView::experience_id);
  return views;
}

template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  for (const auto& entry : map) out.push_back(&entry);
  std::ranges::sort(out, [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

AppStateDiagnosticsSource::AppStateDiagnosticsSource(Application& app)
    : app_(&app), weak_(app.weak_from_this()), shared_(!weak_.expired()) {}

Application* AppStateDiagnosticsSource::app() const {
  if (shared_ && weak_.expired()) return nullptr;
  return app_;
}

std::string AppStateDiagnosticsSource::app_version() const {
  Application* a = app();
  return a ? a->settings().version : AppSettings{}.version;
}

std::string AppStateDiagnosticsSource::architecture() const { return platform::machine_architecture(); }

std::string AppStateDiagnosticsSource::controller_id() {
  Application* a = app();
  if (!a) fatal_error("application diagnostics read after the application ended");
  return lock_app_state(*a)->controller_id;
}

std::optional<diagnostics::AppSnapshotParts> AppStateDiagnosticsSource::snapshot_parts() {
  Application* a = app();
  if (!a) return std::nullopt;
  auto* shared = a->try_state<SharedAppState>();
  if (!shared) return std::nullopt;
  const SteadyTime now = a->clock().steady_now();
  auto locked = shared->lock();
  if (!locked) return std::nullopt;
  const AppState& state = **locked;
  diagnostics::AppSnapshotParts parts;
  parts.controller_id = state.controller_id;
  for (const auto* entry : sorted_entries(state.devices))
    parts.devices.push_back(diagnostics::device_diagnostic_fields(diagnostic_record(entry->second)));
  for (const auto* entry : sorted_entries(state.bluetooth_devices)) {
    auto cd = state.provisioning_cooldowns.find(entry->first);
    const bool cooling = cd != state.provisioning_cooldowns.end() && cd->second > now;
    parts.bluetooth_devices.push_back(diagnostics::bluetooth_device_entry(to_json(entry->second), cooling));
  }
  parts.experiences = diagnostics::run_entries(run_views(state));
  std::vector<std::pair<std::string, std::string>> rooms;
  for (const auto& entry : state.room_device_map.device_to_room) rooms.emplace_back(entry.second, entry.first);
  std::ranges::sort(rooms);
  parts.room_assignments = diagnostics::room_assignment_entries(rooms);
  return parts;
}

// The remembered devices of the active scope; none without a scope (or a store).
std::optional<std::expected<Json, std::string>> AppStateDiagnosticsSource::remembered_devices() {
  Application* a = app();
  if (!a) return std::nullopt;
  auto* manager = a->try_state<storage::StorageManager>();
  auto* host = a->try_state<storage::StorageHost>();
  auto* store = a->try_state<storage::RememberedDeviceStorage>();
  if (!manager || !host || !store) return std::nullopt;
  auto scope = manager->current_scope(*host);
  if (!scope) return std::nullopt;
  auto read = store->run_operation(*manager, *scope, storage::remembered_op::Read{});
  if (!read) return std::unexpected(std::move(read.error()));
  return storage::to_json(read->snapshot)["devices"];
}

diagnostics::DeviceStateParts AppStateDiagnosticsSource::device_state_parts(std::string_view device_id) {
  diagnostics::DeviceStateParts parts;
  Application* a = app();
  if (!a) return parts;
  auto* shared = a->try_state<SharedAppState>();
  if (!shared) return parts;
  auto locked = shared->lock();
  if (!locked) return parts;
  const AppState& state = **locked;
  const std::string id(device_id);
  if (auto it = state.devices.find(id); it != state.devices.end())
    parts.device_fields = diagnostics::device_diagnostic_fields(diagnostic_record(it->second));
  parts.affected_runs = diagnostics::affected_run_entries(run_views(state), device_id);
  return parts;
}

void start_application_diagnostics(Application& app) {
  diagnostics::InterfaceScanOptions options;
  options.clock = &app.clock();
  options.enumerate = [] { return platform::enumerate_network_adapters(); };
  options.blocking_pool = &app.runtime().blocking_pool();
  diagnostics::log_application_started(std::make_shared<AppStateDiagnosticsSource>(app), app.runtime().executor(),
                                       std::move(options));
}

}  // namespace corvane::app
