#include "diagnostics/runtime_state.hpp"

#include <atomic>

#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {
namespace {

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? *v : Json();
}

}  // namespace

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

std::shared_ptr<const Json> global_diagnostic_context_handle() {
  auto guard = diagnostics_runtime_state().lock();
  if (!guard) return nullptr;
  return (*guard)->process_context_shared;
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
  return true;
}

}  // namespace corvane::diagnostics
