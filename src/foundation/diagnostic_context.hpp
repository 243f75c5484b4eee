#pragma once
// Diagnostic context: a JSON object of fields (operation id, command, ...) that follows a task
// across awaits, thread hops and into blocking work, and never leaks into another task.
//
// The task context lives in a thread-local slot. Asynchronous code gets it through
// ContextExecutor, which installs the task's value before each of its handlers runs and puts
// the previous value back afterwards; synchronous code uses DiagnosticScope.
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/json.hpp"

namespace corvane {

// An installed task context; nullptr means "no task context".
using ContextValue = std::shared_ptr<const Json>;

class DiagnosticContext {
 public:
  // The task context as an object; an empty object when none is installed.
  static Json current();
  // The task context itself; nullptr when none is installed.
  static const Json* task_context() noexcept;
  // A handle to the installed value, for carrying it to another thread.
  static ContextValue capture() noexcept;

  // Supplies the process-wide layer merged by with_diagnostic_context (null when unset).
  using ProcessContextSource = Json (*)();
  static void set_process_context_source(ProcessContextSource source) noexcept;
  static Json process_context();

  // Low level: swaps the thread's slot, returning what was there.
  static ContextValue exchange(ContextValue value) noexcept;
};

// Installs a task context on this thread for its lifetime; scopes nest.
class DiagnosticScope {
 public:
  explicit DiagnosticScope(Json context);
  explicit DiagnosticScope(ContextValue context) noexcept;
  ~DiagnosticScope();
  DiagnosticScope(const DiagnosticScope&) = delete;
  DiagnosticScope& operator=(const DiagnosticScope&) = delete;

 private:
  ContextValue previous_;
};

// `fields` merged over the task context, merged over the process-wide context; later layers
// win on equal keys, order is kept (first appearance). Always an object; never fails.
Json with_diagnostic_context(Json fields);

// Runs `work` on this thread with `context` as the task context and restores the previous
// one afterwards, also when `work` throws.
template <class F>
decltype(auto) run_with_diagnostic_context(ContextValue context, F&& work) {
  DiagnosticScope scope(std::move(context));
  return std::forward<F>(work)();
}
template <class F>
decltype(auto) run_with_diagnostic_context(Json context, F&& work) {
  DiagnosticScope scope(std::move(context));
  return std::forward<F>(work)();
}

// Executor adapter: every function it runs sees `context` as the task context.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, ContextValue context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const ContextValue& context() const noexcept { return context_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), context_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), context_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Installer<std::decay_t<F>>{context_, std::forward<F>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Installer {
    ContextValue context;
    F f;
    void operator()() {
      DiagnosticScope scope(std::move(context));
      std::move(f)();
    }
  };

  Inner inner_;
  ContextValue context_;
};

// `ex` with `context` as the task context of everything run through it.
boost::asio::any_io_executor make_context_executor(const boost::asio::any_io_executor& ex, ContextValue context);

// Runs `task` with `context` as its task context; the result (or exception) is the task's.
// Cancellation of the caller reaches the task.
template <class T>
boost::asio::awaitable<T> with_diagnostic_scope(Json context, boost::asio::awaitable<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      make_context_executor(ex, std::make_shared<const Json>(std::move(context))), std::move(task),
      boost::asio::use_awaitable);
}

}  // namespace corvane
