#pragma once
// Helpers for coroutine tests: run an awaitable to its end on a given context.
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::test {

namespace asio = boost::asio;

// Runs `task` on a single-threaded io_context until it and everything it posted are done.
// `task` is a callable returning an awaitable (kept alive while it runs).
template <class F>
auto run(asio::io_context& io, F task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// Waits for a future fed by another thread pool, failing instead of hanging.
template <class T>
T wait(std::future<T>& fut, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return fut.get();
}

inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Lets posted handlers run until `done()` holds or nothing is left to run.
template <class Pred>
bool poll_until(asio::io_context& io, Pred done, int rounds = 10000) {
  for (int i = 0; i < rounds && !done(); ++i) {
    io.restart();
    if (io.poll() == 0 && !done()) return done();
  }
  return done();
}

}  // namespace corvane::test
