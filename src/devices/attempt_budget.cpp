/*
 * Measures how long a connection attempt has run, tells how much of its budget is left, and words
 * the errors for an attempt or phase that timed out or failed, with times counted from the
 * attempt's start.
 */
#include "devices/attempt_budget.hpp"

namespace corvane::devices {

std::uint64_t elapsed_ms(const Clock& clock, SteadyTime since) { return whole_ms(clock.steady_now() - since); }

ConnectionError attempt_timed_out_error(const Clock& clock, SteadyTime attempt_start) {
  return ConnectionError::of("connection attempt timed out after " + std::to_string(elapsed_ms(clock, attempt_start)) +
                             "ms");
}

std::expected<Duration, ConnectionError> remaining_connect_budget(const Clock& clock, SteadyTime attempt_start) {
  // 12 s elapsed leave 3 s, 16 s give the error. The error reads the clock again, so its figure
  // can be slightly above this one.
  const Duration elapsed = clock.steady_now() - attempt_start;
  if (elapsed > CONNECT_ATTEMPT_BUDGET) return std::unexpected(attempt_timed_out_error(clock, attempt_start));
  return Duration(CONNECT_ATTEMPT_BUDGET) - elapsed;
}

ConnectionError phase_timed_out_error(const Clock& clock, SteadyTime attempt_start, std::string_view phase) {
  return ConnectionError::of("connection attempt timed out during " + std::string(phase) + " after " +
                             std::to_string(elapsed_ms(clock, attempt_start)) + "ms");
}

ConnectionError phase_failed_error(const Clock& clock, SteadyTime attempt_start, std::string_view phase,
                                   const ConnectionError& error) {
  // The inner message ends the new text, so this one line names the phase, the time and the cause.
  return error.wrapped("connection attempt failed during " + std::string(phase) + " after " +
                       std::to_string(elapsed_ms(clock, attempt_start)) + "ms: " + error.message);
}

}  // namespace corvane::devices
