/*
 * Builds JSON from two sources: the shared diagnostics state, and run views the caller has already
 * filled in. diagnostics_snapshot assembles six sections and relies on the caller's lock while it
 * reads `state`, though its active steps come from running_steps() instead. The run projections
 * touch only their arguments and copy what they read, keeping the order of the views.
 */
#include "diagnostics/diagnostics_snapshot.hpp"

#include <algorithm>

#include "diagnostics/device_observations.hpp"

namespace corvane::diagnostics {
namespace {

Json map_object(const std::map<std::string, Json>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// Keyed by operation id; should two steps share an id, the later one in in_order() replaces the
// earlier.
Json map_object(const RunningSteps& steps) {
  Json out = Json::object();
  for (const auto& step : steps.in_order()) out[std::string(step->operation_id())] = step->copy();
  return out;
}

// A context without the key gives null, so entries carry "experience_name" either way; the value
// passes on with whatever JSON type it has.
Json experience_name(const RunDiagnosticView& run) {
  const Json* name = find_member(run.diagnostic_context, "experience_name");
  return name ? *name : Json();
}

// The pairs become object members, so a repeated key keeps its last value: ("a", "x") then ("a",
// "y") gives {"a": "y"}.
Json steps_object(const RunDiagnosticView& run) {
  Json out = Json::object();
  for (const auto& [key, value] : run.active_steps) out[key] = value;
  return out;
}

}  // namespace

Json diagnostics_snapshot(const DiagnosticsRuntimeState& state, std::uint64_t now_ms) {
  Json out = Json::object();
  out["discovery"] = discovery_entries(state, now_ms);
  out["signals"] = signal_entries(state, now_ms);
  out["connections"] = map_object(state.connections);
  out["uploads"] = map_object(state.uploads);
  out["active_steps"] = map_object(running_steps());
  out["services"] = map_object(state.services);
  return out;
}

Json run_entries(std::span<const RunDiagnosticView> runs) {
  Json out = Json::array();
  for (const auto& run : runs) {
    Json entry = Json::object();
    entry["experience_id"] = run.experience_id;
    entry["run_id"] = run.run_id;
    entry["experience_name"] = experience_name(run);
    entry["state"] = std::string(run.state);
    entry["source_device_id"] = optional_json(run.source_device_id);
    entry["locked_device_ids"] = run.locked_device_ids;
    entry["active_steps"] = steps_object(run);
    entry["stop_requested"] = run.stop_requested;
    out.push_back(std::move(entry));
  }
  return out;
}

Json affected_run_entries(std::span<const RunDiagnosticView> runs, std::string_view device_id) {
  Json out = Json::array();
  for (const auto& run : runs) {
    // The match is on the exact id. A run that only names the device as its source_device_id is
    // left out.
    if (std::find(run.locked_device_ids.begin(), run.locked_device_ids.end(), device_id) ==
        run.locked_device_ids.end())
      continue;
    Json entry = Json::object();
    entry["experience_id"] = run.experience_id;
    entry["run_id"] = run.run_id;
    entry["experience_name"] = experience_name(run);
    entry["state"] = std::string(run.state);
    entry["active_steps"] = steps_object(run);
    out.push_back(std::move(entry));
  }
  return out;
}

// One status per view, in the same order; timer_snapshot is copied without being looked at.
std::vector<WorkflowRuntimeStatus> runtime_status_entries(std::span<const RunDiagnosticView> runs) {
  std::vector<WorkflowRuntimeStatus> out;
  out.reserve(runs.size());
  for (const auto& run : runs)
    out.push_back({run.experience_id, run.run_id, std::string(run.state), run.source_device_id, run.timer_snapshot});
  return out;
}

}  // namespace corvane::diagnostics
