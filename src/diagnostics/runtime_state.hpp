#pragma once
// The process-wide diagnostics state: the process-wide context and the diagnostic tables.
// Hold its lock only to read or change it, never while logging.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  // Its shard and its place there, valid while listed (under that shard's lock).
  mutable std::size_t listed_at_ = 0;
  mutable std::uint32_t listed_shard_ = 0;
};

// The running steps in no particular order, in shards that each have their own lock: a step
// joins and leaves in constant time under the lock of its thread's shard, never under the
// state's lock, so steps of many branches on many threads do not wait for each other. Only a
// snapshot puts them in operation-id order. Each shard holds the process-wide context as last
// set, so a step is admitted against the same context that the emptying for a new scope sees.
class RunningSteps {
 public:
  using Entry = std::shared_ptr<const RunningContext>;
  RunningSteps() = default;
  RunningSteps(const RunningSteps&) = delete;
  RunningSteps& operator=(const RunningSteps&) = delete;

  // Lists `entry` (not listed already) when `admit(process_context)` holds for the
  // process-wide context (null when unset); returns the scope generation it is listed under,
  // 0 when it was refused.
  template <class Admit>
  std::uint64_t add(Entry entry, Admit&& admit) {
    Shard& shard = own_shard();
    std::lock_guard l(shard.m);
    if (!admit(shard.process_context.get())) return 0;
    entry->listed_shard_ = static_cast<std::uint32_t>(&shard - shards_);
    entry->listed_at_ = shard.entries.size();
    shard.entries.push_back(std::move(entry));
    return generation_.load(std::memory_order_relaxed);
  }
  // Takes `entry` out when it is listed.
  void remove(const RunningContext& entry) noexcept;
  // Caller holds the state lock. Every shard takes the new process-wide context; `clear`
  // empties them and raises the scope generation.
  void rescope(std::shared_ptr<const Json> process_context, bool clear);
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // The entry under `operation_id`, null when none.
  Entry find(std::string_view operation_id) const;
  // Every entry, ordered by operation id.
  std::vector<Entry> in_order() const;
  // Raised by every rescope that empties the lists; a record listed under the current value
  // is still listed.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex m;
    std::vector<Entry> entries;
    std::shared_ptr<const Json> process_context;
  };
  Shard& own_shard() noexcept;
  Shard shards_[kShards];
  std::atomic<std::uint64_t> generation_{1};
};

// The one list of running steps, created on first use and kept until exit.
RunningSteps& running_steps();

struct DiagnosticsRuntimeState {
  Json process_context;  // null until set
  std::shared_ptr<const Json> process_context_shared;  // the same, for holders that outlive a change
  std::unordered_map<std::string, RepeatedDiagnostic> repeated;
  std::map<DeviceSourceKey, DiscoveryEntry> discovery;
  std::map<DeviceSourceKey, SignalObservation> signals;
  std::map<std::string, Json> connections;
  std::map<std::string, Json> uploads;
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
