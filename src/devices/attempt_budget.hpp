#pragma once
// One 15 s budget for every set-up phase of a connection attempt, counted from its start.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "devices/disconnect_reasons.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"

namespace corvane::devices {

inline constexpr std::chrono::seconds CONNECT_ATTEMPT_BUDGET{15};

// "connection attempt timed out after {ms}ms"
ConnectionError attempt_timed_out_error(const Clock& clock, SteadyTime attempt_start);
// What is left of the budget (zero at exactly 15 s), or the time-out error past it.
std::expected<Duration, ConnectionError> remaining_connect_budget(const Clock& clock, SteadyTime attempt_start);
std::uint64_t elapsed_ms(const Clock& clock, SteadyTime since);

ConnectionError phase_timed_out_error(const Clock& clock, SteadyTime attempt_start, std::string_view phase);
ConnectionError phase_failed_error(const Clock& clock, SteadyTime attempt_start, std::string_view phase,
                                   const ConnectionError& error);

// Runs one set-up phase within what is left of the budget. `op` yields
// std::expected<T, ConnectionError>; it is started before the deadline is looked at.
template <class T>
Task<std::expected<T, ConnectionError>> run_budgeted_phase(Clock& clock, SteadyTime attempt_start,
                                                            std::string_view phase,
                                                            Task<std::expected<T, ConnectionError>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto remaining = remaining_connect_budget(clock, attempt_start);
  if (!remaining) co_return std::unexpected(std::move(remaining).error());
  const std::string phase_name(phase);
  const SteadyTime deadline = clock.steady_now() + *remaining;
  auto timer = clock.sleep_until_unless_cancelled(deadline);
  auto outcome = co_await (std::move(op) || std::move(timer));
  if (outcome.index() == 1) co_return std::unexpected(phase_timed_out_error(clock, attempt_start, phase_name));
  auto result = std::get<0>(std::move(outcome));
  if (!result) co_return std::unexpected(phase_failed_error(clock, attempt_start, phase_name, result.error()));
  co_return std::move(*result);
}

}  // namespace corvane::devices
