#include "diagnostics/runtime_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {
namespace {

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? *v : Json();
}

}  // namespace

RunningSteps::Shard& RunningSteps::own_shard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void RunningSteps::remove(const RunningContext& entry) noexcept {
  const std::size_t s = entry.listed_shard_;
  if (s >= kShards) return;
  Shard& shard = shards_[s];
  std::lock_guard l(shard.m);
  auto& entries = shard.entries;
  const std::size_t at = entry.listed_at_;
  if (at >= entries.size() || entries[at].get() != &entry) return;
  if (at + 1 != entries.size()) {
    entries[at] = std::move(entries.back());
    entries[at]->listed_at_ = at;
  }
  entries.pop_back();
}

void RunningSteps::rescope(std::shared_ptr<const Json> process_context, bool clear) {
  // Every shard at once, so no step is admitted against the old context after the emptying.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].m);
  for (auto& shard : shards_) {
    shard.process_context = process_context;
    if (clear) shard.entries.clear();
  }
  if (clear) generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t RunningSteps::size() const noexcept {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard l(shard.m);
    n += shard.entries.size();
  }
  return n;
}

RunningSteps::Entry RunningSteps::find(std::string_view operation_id) const {
  for (const auto& shard : shards_) {
    std::lock_guard l(shard.m);
    for (const auto& e : shard.entries)
      if (e->operation_id() == operation_id) return e;
  }
  return nullptr;
}

std::vector<RunningSteps::Entry> RunningSteps::in_order() const {
  std::vector<Entry> out;
  for (const auto& shard : shards_) {
    std::lock_guard l(shard.m);
    out.insert(out.end(), shard.entries.begin(), shard.entries.end());
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a->operation_id() < b->operation_id(); });
  return out;
}

RunningSteps& running_steps() {
  // Never destroyed, as the state it belongs to.
  static auto* steps = new RunningSteps();
  return *steps;
}

Guarded<DiagnosticsRuntimeState>& diagnostics_runtime_state() {
  // Never destroyed: records may still be logged while the process exits.
  static auto* state = [] {
    auto* s = new Guarded<DiagnosticsRuntimeState>();
    DiagnosticContext::set_process_context_source(&global_diagnostic_context);
    DiagnosticContext::set_process_context_handle_source(&global_diagnostic_context_handle);
    return s;
  }();
  return *state;
}

std::uint64_t diagnostics_scope_generation() noexcept { return running_steps().generation(); }

Json global_diagnostic_context() {
  auto guard = diagnostics_runtime_state().lock();
  if (!guard) return Json();
  return (*guard)->process_context;
}

namespace {
// Raised under the state lock after every change of the process-wide context, so a thread can
// keep the handle it last read until the next change without taking the lock.
std::atomic<std::uint64_t> g_context_version{0};
struct HandleCache {
  std::uint64_t version = ~std::uint64_t{0};
  std::shared_ptr<const Json> handle;
};
thread_local HandleCache tl_handle;
}  // namespace

std::shared_ptr<const Json> global_diagnostic_context_handle() {
  if (tl_handle.version == g_context_version.load(std::memory_order_acquire)) return tl_handle.handle;
  auto guard = diagnostics_runtime_state().lock();
  if (!guard) return nullptr;
  tl_handle.version = g_context_version.load(std::memory_order_relaxed);
  tl_handle.handle = (*guard)->process_context_shared;
  return tl_handle.handle;
}

bool set_global_diagnostic_context(DiagnosticsRuntimeState& state, Json value) {
  if (json_equal(value, state.process_context)) return false;
  const bool scope_changed =
      !json_equal(member_or_null(value, "user_id"), member_or_null(state.process_context, "user_id")) ||
      !json_equal(member_or_null(value, "location_id"),
                  member_or_null(state.process_context, "location_id"));
  if (scope_changed) {
    state.discovery.clear();
    state.signals.clear();
    state.connections.clear();
    state.uploads.clear();
    state.repeated.clear();
    state.services.erase("experience_sync");
  }
  state.process_context = std::move(value);
  state.process_context_shared =
      state.process_context.is_null() ? nullptr : std::make_shared<const Json>(state.process_context);
  running_steps().rescope(state.process_context_shared, scope_changed);
  g_context_version.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace corvane::diagnostics
