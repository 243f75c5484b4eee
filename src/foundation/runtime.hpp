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
#include <expected>
#include <string>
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

#include "foundation/bus_pool.hpp"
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

// The one way off a runtime thread. `submit` takes the job (a move-only callable) and answers
// whether its pool accepted it; the job runs `fn` there with the caller's diagnostic context
// and resumes the caller on its own executor (an exception thrown by fn is rethrown in the
// caller). Once accepted the call runs to its end even when the awaiting task goes away.
// Answers false when the pool refused the job, which then never ran.
template <class Submit, class F>
auto run_off_runtime(Submit submit, F fn, detail::BlockingResult<std::invoke_result_t<F&>>& out)
    -> boost::asio::awaitable<bool> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto context = DiagnosticContext::capture();
  auto accepted = std::make_shared<bool>(true);
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [&submit, accepted, result, context, fn = std::move(fn)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto ex = work.get_executor();
    // The handler stays outside the job until the pool took it, so a refusal can still resume.
    auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    std::move_only_function<void()> job = [result, context = std::move(context), fn = std::move(fn), slot,
                                           work = std::move(work)]() mutable {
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
      boost::asio::post(ex, [slot]() mutable { std::move(**slot)(); });
    };
    if (submit(job)) return;
    *accepted = false;
    boost::asio::post(ex, [slot]() mutable { std::move(**slot)(); });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
  if (!*accepted) co_return false;
  if (result->error) std::rethrow_exception(result->error);
  // Constructed, not assigned: some results (an open file) can move but not be assigned.
  if (result->value) out.value.emplace(std::move(*result->value));
  co_return true;
}

// Disk work (storage, file I/O) on `pool`, queued when every thread is busy.
template <class F>
auto off_runtime(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto submit = [&pool](std::move_only_function<void()>& job) {
    boost::asio::post(pool, std::move(job));
    return true;
  };
  detail::BlockingResult<R> out;
  (void)co_await run_off_runtime(submit, std::move(fn), out);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

// A call that can wait on another process, on the bus pool. When every bus thread is taken it
// is not made: the answer is `refused()`.
template <class F, class Refused>
auto off_runtime(BusPool& pool, F fn, Refused refused) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto submit = [&pool](std::move_only_function<void()>& job) { return pool.try_run(job); };
  detail::BlockingResult<R> out;
  if (!co_await run_off_runtime(submit, std::move(fn), out)) co_return refused();
  co_return std::move(*out.value);
}

// The same for a call answering an error text: refused, it answers the bus's "no reply" error.
template <class F>
auto off_runtime(BusPool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto refused = [] { return R(std::unexpected(std::string(kBusNoReply))); };
  co_return co_await off_runtime(pool, std::move(fn), std::move(refused));
}

// The disk pool's form, kept for its many callers.
template <class F>
auto spawn_blocking_on(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return off_runtime(pool, std::move(fn));
}

class HandOff;

class Runtime {
 public:
  struct Options {
    std::size_t threads = 4;
    std::size_t blocking_threads = 4;
    // Calls that wait on other processes (D-Bus services, the Secret Service).
    std::size_t bus_threads = 24;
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
  BusPool& bus_pool() noexcept { return bus_; }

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
    return off_runtime(blocking_, std::move(fn));
  }
  template <class F>
  auto spawn_on_bus(F fn) {
    return off_runtime(bus_, std::move(fn));
  }
  template <class F, class Refused>
  auto spawn_on_bus(F fn, Refused refused) {
    return off_runtime(bus_, std::move(fn), std::move(refused));
  }

  void set_exception_handler(ExceptionHandler handler);
  // Reports an exception to the handler (the default handler writes it to stderr).
  void report_exception(std::exception_ptr error) noexcept;

  // Stops the io_context (pending handlers are abandoned) and both pools.
  void stop();
  // Waits for the runtime's threads and the disk pool's; a bus call still in flight is
  // abandoned (the destructor waits for it). Must not be called from one of them.
  void join();
  bool running_in_this_runtime() const noexcept;

 private:
  boost::asio::io_context io_;
  // After io_: what it still keeps goes before io_ does.
  std::unique_ptr<HandOff> hand_off_;
  boost::asio::thread_pool blocking_;
  // After io_: its threads end (in the destructor) before io_ goes, as their calls post there.
  BusPool bus_;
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
