#pragma once
// The logging facade every module reports through. Light on purpose: include it anywhere.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/json_fwd.hpp"

namespace corvane::diagnostics {

// From most to least severe.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// This subsystem's own target; other modules use "tamberlo_lib::<module>".
inline constexpr std::string_view kDiagnosticsTarget = "tamberlo_lib::diagnostics";
// The library's general target, shared by every module that logs without a target of its own.
inline constexpr std::string_view kLibTarget = "tamberlo_lib";
inline constexpr std::string_view kFrontendTarget = "frontend";

namespace detail {
// The most verbose level the installed logger admits for any target; 0 with no logger.
extern std::atomic<int> max_enabled_level;
bool target_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

// True when the level is at least as severe as the most verbose level the installed
// logger admits for any target (info with the fixed filter). False with no logger. Inline, as
// lines nobody reads are asked about on every step of a run.
inline bool level_enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_enabled_level.load(std::memory_order_relaxed);
}

// True when a record of this level and target passes the installed logger's filter.
inline bool enabled(Level level, std::string_view target) noexcept {
  return level_enabled(level) && detail::target_enabled(level, target);
}

// Reports one event: merges `fields` with the diagnostic context, and when the level is
// enabled hands the logger a record with the key-values "fields" then "event".
// Never throws and never fails towards the caller.
void log_event(Level level, std::string_view target, std::string_view event,
               std::string_view text, const Json& fields) noexcept;
// As above, taking `fields` rather than copying them: a large record is not copied whole.
void log_event(Level level, std::string_view target, std::string_view event,
               std::string_view text, Json&& fields) noexcept;

// log_event for a line whose fields cost something to build: `fields()` (returning the Json)
// runs once, and only when the line is written. `text` is a string, or a callable returning one
// when the text too is built. Takes no allocation when the line is not written.
template <class Text, class Fields>
void log_lazy(Level level, std::string_view target, std::string_view event, Text&& text, Fields&& fields) {
  if (!enabled(level, target)) return;
  if constexpr (std::is_invocable_v<Text&>) {
    log_event(level, target, event, text(), fields());
  } else {
    log_event(level, target, event, std::string_view(text), fields());
  }
}

// An empty field object, for a line with no fields of its own.
const Json& no_fields() noexcept;

// log_lazy for a line with no fields of its own.
template <class Text>
void log_lazy(Level level, std::string_view target, std::string_view event, Text&& text) {
  log_lazy(level, target, event, std::forward<Text>(text), []() -> const Json& { return no_fields(); });
}

struct DiagnosticEvent;  // diagnostic_event.hpp

// log_event with the target "tamberlo_lib::diagnostics".
void emit_diagnostic(const DiagnosticEvent& event) noexcept;

// Flushes every writer of the installed logger.
void flush_logger() noexcept;

}  // namespace corvane::diagnostics
