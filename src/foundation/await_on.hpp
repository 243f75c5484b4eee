#pragma once
// Awaiting a task that runs on another executor, with the caller's cancellation carried over.
//
// co_spawn(ex, task, use_awaitable) forwards the caller's cancellation itself, but Asio 1.81
// does it by dispatching to `ex` a plain pointer into the caller's cancellation slot. When the
// caller's signal fires outside `ex` (from another strand) and the task ends before that hop
// runs, the caller resumes, its slot is cleared, and the hop then emits into freed memory.
// Here the caller's slot holds only a hop to `ex` that shares the task's signal, so the signal
// outlives both sides, and the emit reaches Asio's forwarding on `ex`, where it runs inline.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace detail {
// Takes the forwarding hop out of the caller's slot when the await ends, however it ends.
struct ForwardingRelease {
  boost::asio::cancellation_slot slot;
  ~ForwardingRelease() {
    if (slot.is_connected()) slot.clear();
  }
};
}  // namespace detail

// Runs `task` on `ex` and returns its result (or rethrows its exception) in the caller.
template <class T, class Executor>
boost::asio::awaitable<T> await_on(Executor ex, boost::asio::awaitable<T> task) {
  auto caller = co_await boost::asio::this_coro::cancellation_state;
  detail::ForwardingRelease release{caller.slot()};
  if (!release.slot.is_connected())
    co_return co_await boost::asio::co_spawn(ex, std::move(task), boost::asio::use_awaitable);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  release.slot.assign([signal, ex](boost::asio::cancellation_type type) {
    boost::asio::dispatch(ex, [signal, type] { signal->emit(type); });
  });
  co_return co_await boost::asio::co_spawn(ex, std::move(task),
                                           boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
}

}  // namespace corvane
