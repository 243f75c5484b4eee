/*
 * Reads the application's state into the plain values that the diagnostics turn into JSON. The
 * source object first checks that the application still lives, then looks up the managed state it
 * needs and copies what it reads while the AppState lock is held. The free functions take an
 * AppState the caller has already locked, and the source's own methods use them too, so both give
 * the same picture of runs and rooms. Entries are sorted before they are handed on, because the
 * tables promise no order.
 */
#include "app/diagnostics_source.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "experience/step_timers.hpp"
#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/diagnostics_snapshot.hpp"
#include "foundation/runtime.hpp"
#include "platform/network_interfaces.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
namespace {

// What a projection reads of a run record besides its identifiers.
enum class RunRead { steps, timers };

// Fills only what the chosen reading needs. The timers reading returns early, without the
// diagnostic context, the locked devices, the stop flag or the active steps. An empty source
// device id leaves the view's field as it was created.
diagnostics::RunDiagnosticView run_view(const std::string& experience_id, const WorkflowRuntime& run, RunRead read) {
  diagnostics::RunDiagnosticView view;
  view.experience_id = experience_id;
  view.run_id = run.run_id;
  view.state = to_string(run.state);
  if (!run.source_device_id.empty()) view.source_device_id = run.source_device_id;
  // Each run's own lock is taken and released here, under the AppState lock and never the
  // other way round.
  if (read == RunRead::timers) {
    // A run without timers still gets a snapshot, with revision 0 and an empty list, so a reader
    // need not treat it apart.
    view.timer_snapshot = run.timers ? experience::to_json(run.timers->snapshot())
                                     : Json{{"revision", 0}, {"sampledAtMs", 0}, {"timers", Json::array()}};
    return view;
  }
  view.diagnostic_context = run.diagnostic_fields;
  view.locked_device_ids.assign(run.locked_device_ids.begin(), run.locked_device_ids.end());
  view.stop_requested = run.stop_requested;
  if (run.active_steps) view.active_steps = run.active_steps->by_branch();
  return view;
}

// The runs in experience order (the table itself has none), optionally only those that lock
// `holding`.
std::vector<diagnostics::RunDiagnosticView> run_views(const AppState& state, RunRead read,
                                                      std::optional<std::string_view> holding = std::nullopt) {
  // Made once here, not once per run inside the loop. Without `holding` it stays empty and is not
  // looked at.
  const std::string device = holding ? std::string(*holding) : std::string();
  // Pointers into the table are sorted so that no run record is copied. They hold only while the
  // table is unchanged, which the caller's AppState lock ensures until the views are built.
  std::vector<const std::pair<const std::string, WorkflowRuntime>*> runs;
  runs.reserve(state.workflow_runtimes.size());
  for (const auto& entry : state.workflow_runtimes)
    if (!holding || entry.second.locked_device_ids.contains(device)) runs.push_back(&entry);
  std::ranges::sort(runs, [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<diagnostics::RunDiagnosticView> views;
  views.reserve(runs.size());
  for (const auto* entry : runs) views.push_back(run_view(entry->first, entry->second, read));
  return views;
}

// The result points into `map`: it must not outlive the map or be used after an entry was erased.
// Taking the map as const also matters for the device table, whose mutable walk would mark every
// record as changed.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  for (const auto& entry : map) out.push_back(&entry);
  std::ranges::sort(out, [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

// `weak_from_this` gives an empty pointer for an application that no shared_ptr owns. Whether it
// was owned is noted now, because later an empty pointer and an expired one look the same.
AppStateDiagnosticsSource::AppStateDiagnosticsSource(Application& app)
    : app_(&app), weak_(app.weak_from_this()), shared_(!weak_.expired()) {}

// An application that was not shared is returned without a check, so it has to outlive this
// source.
Application* AppStateDiagnosticsSource::app() const {
  if (shared_ && weak_.expired()) return nullptr;
  return app_;
}

std::string AppStateDiagnosticsSource::app_version() const {
  Application* a = app();
  // Once the application is gone, the version of default settings stands in.
  return a ? a->settings().version : AppSettings{}.version;
}

std::string AppStateDiagnosticsSource::architecture() const { return platform::machine_architecture(); }

std::string AppStateDiagnosticsSource::controller_id() {
  Application* a = app();
  // The return type has no room for "none", so unlike the snapshot this read cannot go on without
  // an application.
  if (!a) fatal_error("application diagnostics read after the application ended");
  return lock_app_state(*a)->controller_id;
}

std::optional<diagnostics::AppSnapshotParts> AppStateDiagnosticsSource::snapshot_parts() {
  Application* a = app();
  if (!a) return std::nullopt;
  auto* shared = a->try_state<SharedAppState>();
  if (!shared) return std::nullopt;
  // Read once, so that all cooldowns are judged against the same moment.
  const SteadyTime now = a->clock().steady_now();
  auto locked = shared->lock();
  if (!locked) return std::nullopt;
  // Const on purpose: the lookups and walks below then use the device table's const accessors and
  // leave no marks for the next publication.
  const AppState& state = **locked;
  diagnostics::AppSnapshotParts parts;
  parts.controller_id = state.controller_id;
  for (const auto* entry : sorted_entries(state.devices))
    parts.devices.push_back(diagnostics::device_diagnostic_fields(diagnostic_record(entry->second)));
  for (const auto* entry : sorted_entries(state.bluetooth_devices)) {
    auto cd = state.provisioning_cooldowns.find(entry->first);
    // A cooldown that ends exactly at `now` is already over; entries past their time may still be
    // in the table and count as not cooling.
    const bool cooling = cd != state.provisioning_cooldowns.end() && cd->second > now;
    parts.bluetooth_devices.push_back(diagnostics::bluetooth_device_entry(to_json(entry->second), cooling));
  }
  parts.experiences = run_entries(state);
  parts.room_assignments = room_assignment_entries(state);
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
  // The two layers of the result differ: an empty optional means there was nothing to ask, while
  // an error inside it means that a store was asked and the read failed.
  if (!read) return std::unexpected(std::move(read.error()));
  return storage::to_json(read->snapshot)["devices"];
}

// Without an application, its state or the lock, the parts come back as created. A device without
// a record leaves `device_fields` unset, but the runs that hold it are still listed. Both are read
// under one lock, so they describe the same moment.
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
  parts.affected_runs = affected_run_entries(state, device_id);
  return parts;
}

Json run_entries(const AppState& state) { return diagnostics::run_entries(run_views(state, RunRead::steps)); }

Json affected_run_entries(const AppState& state, std::string_view device_id) {
  return diagnostics::affected_run_entries(run_views(state, RunRead::steps, device_id), device_id);
}

std::vector<diagnostics::WorkflowRuntimeStatus> runtime_status_entries(const AppState& state) {
  return diagnostics::runtime_status_entries(run_views(state, RunRead::timers));
}

Json room_assignment_entries(const AppState& state) {
  std::vector<std::pair<std::string, std::string>> rooms;
  // The pair is turned round to room first, so the sort goes by room and then by device: d2 in
  // kitchen, d1 in kitchen and d3 in attic come out as attic d3, kitchen d1, kitchen d2.
  for (const auto& entry : state.room_device_map.device_to_room) rooms.emplace_back(entry.second, entry.first);
  std::ranges::sort(rooms);
  return diagnostics::room_assignment_entries(rooms);
}

Json device_diagnostic_state(Application& app, std::string_view device_id) {
  AppStateDiagnosticsSource source(app);
  return diagnostics::device_diagnostic_state(source, device_id);
}

void start_application_diagnostics(Application& app) {
  diagnostics::InterfaceScanOptions options;
  // The options carry plain addresses of the application's clock and blocking pool, so both must
  // live for as long as the scan uses them.
  options.clock = &app.clock();
  options.enumerate = [] { return platform::enumerate_network_adapters(); };
  options.blocking_pool = &app.runtime().blocking_pool();
  diagnostics::log_application_started(std::make_shared<AppStateDiagnosticsSource>(app), app.runtime().executor(),
                                       std::move(options));
}

}  // namespace corvane::app
