#include "diagnostics/runtime_state.hpp"

#include <algorithm>
#include <atomic>

#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {
namespace {

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? *v : Json();
}

}  // namespace

void RunningSteps::add(Entry entry) {
  entry->listed_at_ = entries_.size();
  entries_.push_back(std::move(entry));
}

void RunningSteps::remove(const RunningContext& entry) noexcept {
  const std::size_t at = entry.listed_at_;
  if (at >= entries_.size() || entries_[at].get() != &entry) return;
  if (at + 1 != entries_.size()) {
    entries_[at] = std::move(entries_.back());
    entries_[at]->listed_at_ = at;
  }
  entries_.pop_back();
}

const RunningContext* RunningSteps::find(std::string_view operation_id) const noexcept {
  for (const auto& e : entries_)
    if (e->operation_id() == operation_id) return e.get();
  return nullptr;
}

std::vector<const RunningContext*> RunningSteps::in_order() const {
  std::vector<const RunningContext*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.get());
  std::sort(out.begin(), out.end(),
            [](const RunningContext* a, const RunningContext* b) { return a->operation_id() < b->operation_id(); });
  return out;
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

namespace {
std::atomic<std::uint64_t> g_scope_generation{1};
}  // namespace

std::uint64_t diagnostics_scope_generation() noexcept { return g_scope_generation.load(std::memory_order_acquire); }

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
    state.active_steps.clear();
    state.repeated.clear();
    state.services.erase("experience_sync");
    g_scope_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  state.process_context = std::move(value);
  state.process_context_shared =
      state.process_context.is_null() ? nullptr : std::make_shared<const Json>(state.process_context);
  g_context_version.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace corvane::diagnostics
