#pragma once
// Diagnostic context: a JSON object of fields (operation id, command, ...) that follows a task
// across awaits, thread hops and into blocking work, and never leaks into another task.
//
// The task context lives in a thread-local slot. Asynchronous code gets it through
// ContextExecutor, which installs the task's value before each of its handlers runs and puts
// the previous value back afterwards; synchronous code uses DiagnosticScope.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "foundation/await_on.hpp"
#include "foundation/handler_run_end.hpp"
#include "foundation/json.hpp"

namespace corvane {

// A task context whose object is built the first time it is read, by whichever thread reads
// it first; a value that nobody logs with is never built.
class DeferredJson {
 public:
  explicit DeferredJson(Json value) : value_(std::move(value)), built_(true) {}
  virtual ~DeferredJson() = default;
  DeferredJson(const DeferredJson&) = delete;
  DeferredJson& operator=(const DeferredJson&) = delete;

  const Json& get() const {
    if (!built_.load(std::memory_order_acquire)) {
      std::lock_guard l(m_);
      if (!built_.load(std::memory_order_relaxed)) {
        value_ = build();
        built_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }
  bool is_built() const noexcept { return built_.load(std::memory_order_acquire); }

 protected:
  DeferredJson() = default;
  // Runs at most once; must not read the task context of the calling thread.
  virtual Json build() const { return Json(); }

 private:
  mutable std::mutex m_;
  mutable Json value_;
  mutable std::atomic<bool> built_{false};
};

// A DeferredJson built by calling `build`.
template <class Build>
class DeferredJsonOf final : public DeferredJson {
 public:
  explicit DeferredJsonOf(Build build) : build_(std::move(build)) {}

 private:
  Json build() const override { return build_(); }
  Build build_;
};

// An installed task context; nullptr means "no task context".
using ContextValue = std::shared_ptr<const DeferredJson>;

inline ContextValue make_context_value(Json value) { return std::make_shared<const DeferredJson>(std::move(value)); }
template <class Build>
ContextValue make_deferred_context(Build build) {
  return std::make_shared<const DeferredJsonOf<Build>>(std::move(build));
}

namespace detail {
class DeferredSlotScope;
}

// The context a task's handlers install. It belongs to the executor copies of one task, so a
// scope inside that task can change it without starting a task of its own.
class ContextSlot {
 public:
  explicit ContextSlot(ContextValue value, bool owned = false) noexcept : value_(std::move(value)), owned_(owned) {}
  // On the thread of a deferred scope of this slot (detail::DeferredSlotScope) its value, as if
  // it had been written already.
  ContextValue load() const noexcept;
  // Writes a deferred scope's value of this thread first.
  ContextValue exchange(ContextValue value) noexcept;
  // Made by with_diagnostic_scope for the one task it starts.
  bool owned() const noexcept { return owned_; }

 private:
  friend class detail::DeferredSlotScope;
  std::atomic<ContextValue> value_;
  const bool owned_;
};

class DiagnosticContext {
 public:
  // The task context as an object; an empty object when none is installed.
  static Json current();
  // The task context itself; nullptr when none is installed.
  static const Json* task_context() noexcept;
  // A handle to the installed value, for carrying it to another thread.
  static ContextValue capture() noexcept;
  // The installed value itself, to compare with, without a handle.
  static const DeferredJson* installed() noexcept;

  // Supplies the process-wide layer merged by with_diagnostic_context (null when unset).
  using ProcessContextSource = Json (*)();
  static void set_process_context_source(ProcessContextSource source) noexcept;
  static Json process_context();
  // The same layer as a shared value that stays as it was when taken (null when unset).
  using ProcessContextHandleSource = std::shared_ptr<const Json> (*)();
  static void set_process_context_handle_source(ProcessContextHandleSource source) noexcept;
  static std::shared_ptr<const Json> process_context_handle();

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
// The same merge over given layers (each may be null).
Json merge_context_layers(const Json* process, const Json* task, const Json& fields);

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

// Executor adapter: every function it runs sees the slot's context as the task context.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, ContextValue context)
      : inner_(std::move(inner)), slot_(std::make_shared<ContextSlot>(std::move(context))) {}
  ContextExecutor(Inner inner, std::shared_ptr<ContextSlot> slot) noexcept
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  const Inner& inner() const noexcept { return inner_; }
  ContextValue context() const noexcept { return slot_->load(); }
  const std::shared_ptr<ContextSlot>& slot() const noexcept { return slot_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), slot_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), slot_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Installer<std::decay_t<F>>{slot_, std::forward<F>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.slot_ == b.slot_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Installer {
    std::shared_ptr<ContextSlot> slot;
    F f;
    void operator()() {
      detail::HandlerRunScope run;
      // Read when the handler runs: a scope of the task may have changed it since.
      DiagnosticScope scope(slot->load());
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<ContextSlot> slot_;
};

// `ex` with `context` as the task context of everything run through it.
boost::asio::any_io_executor make_context_executor(const boost::asio::any_io_executor& ex, ContextValue context);

// `ex` for a task of its own: the same inner executor with a new slot holding `context`.
boost::asio::any_io_executor make_owned_context_executor(const boost::asio::any_io_executor& ex,
                                                         ContextValue context);
// The slot of `ex` when it is a context executor's, else null.
ContextSlot* context_slot_of(const boost::asio::any_io_executor& ex) noexcept;

// Runs `task` with `context` as its task context; the result (or exception) is the task's.
// Cancellation of the caller reaches the task.
template <class T>
boost::asio::awaitable<T> with_diagnostic_scope(ContextValue context, boost::asio::awaitable<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await await_on(make_owned_context_executor(ex, std::move(context)), std::move(task));
}
template <class T>
boost::asio::awaitable<T> with_diagnostic_scope(Json context, boost::asio::awaitable<T> task) {
  return with_diagnostic_scope(make_context_value(std::move(context)), std::move(task));
}

namespace detail {
// Sets a slot and the thread's context for its lifetime; both get their previous values back.
class SlotScope {
 public:
  SlotScope(ContextSlot& slot, ContextValue value) noexcept
      : slot_(slot),
        mine_(value.get()),
        previous_slot_(slot.exchange(value)),
        previous_thread_(DiagnosticContext::exchange(std::move(value))) {}
  ~SlotScope() {
    slot_.exchange(std::move(previous_slot_));
    // A frame dropped outside its task's handlers leaves that thread's context alone.
    if (DiagnosticContext::installed() == mine_) DiagnosticContext::exchange(std::move(previous_thread_));
  }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  ContextSlot& slot_;
  const DeferredJson* mine_;
  ContextValue previous_slot_;
  ContextValue previous_thread_;
};

// A SlotScope that writes the slot only when the handler run it was made in ends (where the
// task waits), and not at all for work that ends before: until then this thread's reads of the
// slot see its value. Only for a task whose handlers run one at a time (on a strand): another
// thread sees the slot's earlier value until the task waits.
class DeferredSlotScope {
 public:
  // With `defer` false it writes the slot at once, as SlotScope does.
  DeferredSlotScope(ContextSlot& slot, ContextValue value, bool defer = true) noexcept;
  ~DeferredSlotScope();
  DeferredSlotScope(const DeferredSlotScope&) = delete;
  DeferredSlotScope& operator=(const DeferredSlotScope&) = delete;

 private:
  friend class corvane::ContextSlot;
  // This thread's deferred scope of `slot`, if any (at most one).
  static DeferredSlotScope* of(const ContextSlot& slot) noexcept;
  // Writes the value into the slot and stops deferring.
  void write() noexcept;
  void stop_deferring() noexcept;

  ContextSlot& slot_;
  ContextValue value_;
  ContextValue previous_slot_;
  ContextValue previous_thread_;
  // The deferred scopes of this thread, latest first.
  DeferredSlotScope* next_ = nullptr;
  HandlerRunEnd at_run_end_;
  bool deferred_ = false;
  bool written_ = false;
};
}  // namespace detail

// with_diagnostic_scope inside the calling task, without starting one, when the caller runs in
// a task of its own made by with_diagnostic_scope: its handlers install `context` until `task`
// ends. A task started with co_spawn on the caller's executor meanwhile sees the same changes;
// spawn_task and TaskGroup start theirs with a copy. Elsewhere it starts a task as
// with_diagnostic_scope does.
template <class T>
boost::asio::awaitable<T> with_task_diagnostic_scope(ContextValue context, boost::asio::awaitable<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  ContextSlot* slot = context_slot_of(ex);
  if (!slot || !slot->owned())
    co_return co_await await_on(make_owned_context_executor(ex, std::move(context)), std::move(task));
  detail::SlotScope scope(*slot, std::move(context));
  co_return co_await std::move(task);
}

}  // namespace corvane
