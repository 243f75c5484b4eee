#include "diagnostics/repeated_diagnostics.hpp"

#include <string>

#include "diagnostics/log_line.hpp"
#include "diagnostics/redaction.hpp"
#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {

void record_background_diagnostic(Level level, std::string_view event, std::string_view text,
                                  const Json& fields) {
  // The merge reads the process-wide context under the state lock, so it comes first.
  Json merged = with_diagnostic_context(redact_value(fields, 0));
  std::string key;
  key.reserve(event.size() + text.size() + 2);
  key.append(event).append(":").append(text).append(":").append(dump_compact(merged));
  {
    auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    const std::uint64_t now = app_elapsed_ms();
    if (auto it = state->repeated.find(key); it != state->repeated.end()) {
      ++it->second.suppressed_count;
      return;
    }
    // A full table tracks nothing new: such a diagnostic is logged every time.
    if (state->repeated.size() < kMaxRepeatedDiagnostics)
      state->repeated.emplace(std::move(key), RepeatedDiagnostic{level, merged, std::string(event), std::string(text), now, 0});
  }
  emit_diagnostic(DiagnosticEvent{level, std::move(merged), event, text});
}

std::vector<DiagnosticEvent> flush_repeated_diagnostics(DiagnosticsRuntimeState& state, std::uint64_t now_ms) {
  std::vector<DiagnosticEvent> out;
  for (auto it = state.repeated.begin(); it != state.repeated.end();) {
    const RepeatedDiagnostic& entry = it->second;
    const std::uint64_t age = now_ms >= entry.first_seen_ms ? now_ms - entry.first_seen_ms : 0;
    if (age < kRepeatedWindowMs) {
      ++it;
      continue;
    }
    if (entry.suppressed_count > 0) {
      Json extra = Json::object();
      extra["original_event"] = entry.event;
      extra["suppressed_count"] = entry.suppressed_count;
      extra["window_ms"] = age;
      out.push_back(DiagnosticEvent{entry.level, merge_fields(entry.fields, extra), "diagnostic.repeated",
                                    "Background diagnostic repeated"});
    }
    it = state.repeated.erase(it);
  }
  return out;
}

}  // namespace corvane::diagnostics
