#pragma once
// Letting the other tasks go first, cheaply. asio::post on a type-erased executor rebuilds the
// executor (and every executor it wraps) for each of its prefer/require calls, which costs more
// than a whole no-op step; a task makes its non-blocking executor once and queues on that.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::experience {

// An executor that never runs a function inline, not even from inside its own strand.
using TurnExecutor = boost::asio::any_io_executor;

inline TurnExecutor turn_executor(const boost::asio::any_io_executor& ex) {
  return boost::asio::require(ex, boost::asio::execution::blocking.never);
}

// Resumes the caller after everything queued on `ex` before it; `ex` must be the caller's own
// executor made non-blocking by turn_executor.
inline boost::asio::awaitable<void> next_turn(const TurnExecutor& ex) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&ex](auto handler) { ex.execute(std::move(handler)); }, boost::asio::use_awaitable);
}

}  // namespace corvane::experience
