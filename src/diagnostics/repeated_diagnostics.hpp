#pragma once
// Background loops that report the same failure every few seconds: the first occurrence is
// logged, identical repeats are counted, and a "diagnostic.repeated" summary follows after
// at least a minute.

#include <cstdint>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostic_event.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::diagnostics {

inline constexpr std::uint64_t kRepeatedWindowMs = 60'000;

// `event` and `text` must be static text. Repeats are identical event, text and fields after
// redaction and the context merge.
void record_background_diagnostic(Level level, std::string_view event, std::string_view text,
                                  const Json& fields);

// Caller holds the state lock. Removes every entry at least 60000 ms old and returns the
// summaries of those that were repeated; emit them after releasing the lock.
std::vector<DiagnosticEvent> flush_repeated_diagnostics(DiagnosticsRuntimeState& state, std::uint64_t now_ms);

}  // namespace corvane::diagnostics
