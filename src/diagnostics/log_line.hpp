#pragma once
// One log record and the JSON line it becomes.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

// What reaches the logger. Records made by log_event carry "fields" then "event".
struct LogRecord {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::vector<std::pair<std::string_view, Json>> key_values;
};

// The process session: fixed at first use of either function, never changed.
std::string_view app_session_id();
std::uint64_t app_elapsed_ms();

// A random version-4 UUID, 36 lower-case characters (8-4-4-4-12).
std::string make_uuid_v4();
// The same in place, without an allocation.
std::array<char, 36> make_uuid_v4_text();
// A unique id in the same form, for records that only need to be told apart: a random base
// per thread with a counter in its last twelve digits. Predictable from an earlier one, so
// never for a token.
std::array<char, 36> make_unique_id_text();

// For tests: while alive, app_elapsed_ms advances with `clock` instead of the real monotonic
// clock, continuing from the value it had when installed (it never goes back).
class ScopedElapsedClock {
 public:
  explicit ScopedElapsedClock(const Clock& clock);
  ~ScopedElapsedClock();
  ScopedElapsedClock(const ScopedElapsedClock&) = delete;
  ScopedElapsedClock& operator=(const ScopedElapsedClock&) = delete;

  struct Source;

 private:
  std::shared_ptr<const Source> previous_;
};

// UTC, RFC 3339 with the nanoseconds cut of trailing zeros; "" outside the years 0..9999.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// The LogLine object {"timestamp", "level", "text", "kv"} of one record, redacted.
Json format_log_line(const LogRecord& record);
Json format_log_line(const LogRecord& record, std::chrono::system_clock::time_point now);

// Compact JSON text of the line; the file writer adds the line end itself.
std::string format_file_line(const LogRecord& record);
// The same text followed by "\n".
std::string format_stderr_line(const LogRecord& record);

// Hands one record to the installed logger, which applies its filter. Never throws.
void dispatch_record(const LogRecord& record) noexcept;

}  // namespace corvane::diagnostics
