#pragma once
// The asynchronous runtime: one io_context driven by a small thread pool, plus a pool for
// blocking work (storage, file I/O).
//
// GCC 12 coroutine bug: inside a coroutine, a temporary lambda or aggregate that appears in a
// co_await expression is destroyed twice (captured shared_ptrs lose a count, strings are freed
// twice). Bind it to a named local first:
//   auto job = [this, id] { return load(id); };
//   auto r = co_await runtime.spawn_blocking(std::move(job));
// Class types with their own constructors (std::string, Json, shared_ptr) are not affected.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/diagnostic_context.hpp"

namespace corvane {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// Called with the exception that ended a detached task. Never lets it reach std::terminate.
using ExceptionHandler = std::function<void(std::exception_ptr)>;

namespace detail {
// Result slot for a blocking call: a value or the exception it threw.
template <class R>
struct BlockingResult {
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `fn` on `pool` with the caller's diagnostic context and resumes the caller on its own
// executor with fn's result; an exception thrown by fn is rethrown in the caller. Once
// submitted the call runs to its end even when the awaiting task goes away.
template <class F>
auto spawn_blocking_on(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto context = DiagnosticContext::capture();
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [&pool, result, context, fn = std::move(fn)](auto handler) mutable {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [result, context = std::move(context), fn = std::move(fn),
                                 handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            DiagnosticScope scope(std::move(context));
            if constexpr (std::is_void_v<R>) {
              fn();
              result->value.emplace('\0');
            } else {
              result->value.emplace(fn());
            }
          } catch (...) {
            result->error = std::current_exception();
          }
          auto ex = work.get_executor();
          boost::asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

class Runtime {
 public:
  struct Options {
    std::size_t threads = 4;
    std::size_t blocking_threads = 4;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stop() and join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor; tasks spawned on it start without a diagnostic context.
  Executor executor() const;
  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Starts a detached task. An exception that ends it goes to the exception handler.
  void spawn(boost::asio::awaitable<void> task);
  template <class T>
  void spawn(boost::asio::awaitable<T> task) {
    spawn([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { (void)co_await std::move(t); }(
        std::move(task)));
  }

  // A callable returning an awaitable; it lives as long as its task (safe for capturing lambdas).
  template <class F>
    requires std::is_invocable_v<F&>
  void spawn(F f) {
    spawn([](F owned) -> boost::asio::awaitable<void> { (void)co_await owned(); }(std::move(f)));
  }

  template <class F>
  auto spawn_blocking(F fn) {
    return spawn_blocking_on(blocking_, std::move(fn));
  }

  void set_exception_handler(ExceptionHandler handler);
  // Reports an exception to the handler (the default handler writes it to stderr).
  void report_exception(std::exception_ptr error) noexcept;

  // Stops the io_context (pending handlers are abandoned) and the blocking pool.
  void stop();
  // Waits for every thread of both pools. Must not be called from one of them.
  void join();
  bool running_in_this_runtime() const noexcept;

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ExceptionHandler> handler_;
  mutable std::mutex handler_mutex_;
  std::once_flag joined_;
};

// Spawns a detached task on any executor; an exception that ends it goes to `on_error`
// (dropped when empty) instead of std::terminate.
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task, ExceptionHandler on_error = {});

}  // namespace corvane
