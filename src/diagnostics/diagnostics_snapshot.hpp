#pragma once
// The JSON picture of the diagnostics state, and the projections of run records that the
// device diagnostic state and the application snapshot list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/runtime_state.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

// {"discovery", "signals", "connections", "uploads", "active_steps", "services"}; caller holds
// the state lock.
Json diagnostics_snapshot(const DiagnosticsRuntimeState& state, std::uint64_t now_ms);

// What the projections read of one run record; the caller fills it under the AppState lock,
// reading the active-step map under the run's own lock.
struct RunDiagnosticView {
  std::string experience_id;
  std::string run_id;
  Json diagnostic_context = Json::object();  // the run's context object ("experience_name", ...)
  std::string_view state = "preparing";       // "preparing", "running" or "stopping"
  std::optional<std::string> source_device_id;
  std::vector<std::string> locked_device_ids;
  std::vector<std::pair<std::string, std::string>> active_steps;
  bool stop_requested = false;
  Json timer_snapshot;  // the run's TimerSnapshot, passed on unread
};

// experience_id, run_id, experience_name, state, source_device_id, locked_device_ids,
// active_steps, stop_requested.
Json run_entries(std::span<const RunDiagnosticView> runs);
// experience_id, run_id, experience_name, state, active_steps; only runs that lock the device.
Json affected_run_entries(std::span<const RunDiagnosticView> runs, std::string_view device_id);

struct WorkflowRuntimeStatus {
  std::string experience_id;
  std::string run_id;
  std::string state;
  std::optional<std::string> source_device_id;
  Json timers;
};
std::vector<WorkflowRuntimeStatus> runtime_status_entries(std::span<const RunDiagnosticView> runs);

// {"room_id", "device_id"} per pair; `pairs` yields (room id, device id).
template <class Pairs>
Json room_assignment_entries(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [room_id, device_id] : pairs) {
    Json entry = Json::object();
    entry["room_id"] = room_id;
    entry["device_id"] = device_id;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace corvane::diagnostics
