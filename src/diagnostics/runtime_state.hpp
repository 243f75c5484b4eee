#pragma once
// The process-wide diagnostics state: the process-wide context and the diagnostic tables.
// Hold its lock only to read or change it, never while logging.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "foundation/guarded.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

inline constexpr std::size_t kMaxRepeatedDiagnostics = 256;

struct RepeatedDiagnostic {
  Level level = Level::info;
  Json fields;
  // Owned: a caller's event and text may be built for the one call.
  std::string event;
  std::string text;
  std::uint64_t first_seen_ms = 0;
  std::uint64_t suppressed_count = 0;
};

struct DiscoveryEntry {
  Json metadata;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t changed_ms = 0;
  bool present = false;
};

struct SignalObservation {
  std::uint64_t observed_ms = 0;
  std::uint64_t changed_ms = 0;
  std::optional<std::int16_t> current;
  std::optional<std::int16_t> logged;
};

// (device id, source), ordered byte-wise.
using DeviceSourceKey = std::pair<std::string, std::string>;

// A running step's context as the list holds it: copied out only when a snapshot is made.
class RunningContext {
 public:
  virtual ~RunningContext() = default;
  virtual Json copy() const = 0;
  virtual std::string_view operation_id() const noexcept = 0;

 private:
  friend class RunningSteps;
  mutable std::size_t listed_at_ = 0;  // its place in the list, valid while listed
};

// The running steps in no particular order: a step joins and leaves in constant time, and
// only a snapshot puts them in operation-id order. Used under the state's lock.
class RunningSteps {
 public:
  using Entry = std::shared_ptr<const RunningContext>;
  // `entry` must not be listed already.
  void add(Entry entry);
  // `entry` must be listed.
  void remove(const RunningContext& entry) noexcept;
  void clear() noexcept { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // The entry under `operation_id`, null when none.
  const RunningContext* find(std::string_view operation_id) const noexcept;
  // Every entry, ordered by operation id.
  std::vector<const RunningContext*> in_order() const;

 private:
  std::vector<Entry> entries_;
};

struct DiagnosticsRuntimeState {
  Json process_context;  // null until set
  std::shared_ptr<const Json> process_context_shared;  // the same, for holders that outlive a change
  std::unordered_map<std::string, RepeatedDiagnostic> repeated;
  std::map<DeviceSourceKey, DiscoveryEntry> discovery;
  std::map<DeviceSourceKey, SignalObservation> signals;
  std::map<std::string, Json> connections;
  std::map<std::string, Json> uploads;
  RunningSteps active_steps;
  std::map<std::string, Json> services;
};

// The one instance, created on first use and kept until exit.
Guarded<DiagnosticsRuntimeState>& diagnostics_runtime_state();

// Raised (under the state lock) each time a change of user or location empties the per-scope
// tables; a running record listed under the current value is still in its list.
std::uint64_t diagnostics_scope_generation() noexcept;

// A copy of the process-wide context; null when the lock is poisoned.
Json global_diagnostic_context();
// The process-wide context as it stands, shared (null when unset or the lock is poisoned).
std::shared_ptr<const Json> global_diagnostic_context_handle();

// Caller holds the state lock. False (nothing changed) when `value` equals the current
// context; a change of user_id or location_id first empties the per-scope tables.
bool set_global_diagnostic_context(DiagnosticsRuntimeState& state, Json value);

}  // namespace corvane::diagnostics
