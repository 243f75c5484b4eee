/*
 * Shared-state machinery behind the coroutine primitives: a wait tests its condition, then parks a
 * completion in the state's wait queue under that state's mutex. Whoever changes the state takes
 * the due completions out under the lock and calls them after releasing it, so a woken coroutine
 * can use the same primitive again. Cancellation removes the entry by its waiter id and completes
 * it with none. Tasks build on the same queues: start_task runs a coroutine on a strand, and its
 * completion handler records the outcome, wakes the joiners and lets a TaskGroup drop its entry.
 */
#include "foundation/async.hpp"

#include "foundation/diagnostic_context.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/system/system_error.hpp>

namespace corvane {
namespace detail {

// Relaxed order is enough because the ids need only differ; nothing else is published through the
// counter. Counting starts at 1, so 0, the initial value in initiating_waiter, is not an id handed
// out here.
std::uint64_t next_waiter_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Returns a reference to the calling thread's own slot, for reading and writing. A coroutine may
// resume on another thread, so the reference must not be kept across a co_await.
std::uint64_t& initiating_waiter() noexcept {
  thread_local std::uint64_t current = 0;
  return current;
}

// An exception_ptr can be inspected only by rethrowing it. A system_error with another code is a
// real failure and gives false, as does a null pointer.
bool is_cancellation(std::exception_ptr error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

namespace {

// Waits until `done` holds for the state, parked in one of its wait queues; false when the
// wait is cancelled. `done` is a plain function so that no lambda temporary sits in a co_await.
template <class S>
boost::asio::awaitable<bool> wait_until_done_unless_cancelled(std::shared_ptr<S> s, bool (*done)(const S&),
                                                              detail::WaitQueue<bool> S::*queue) {
  // The cancel callback gets only a weak reference, so it does not keep the state alive by itself;
  // if the state is gone, there is no entry left to remove.
  std::weak_ptr<S> weak = s;
  {
    // Fast path without parking. Its answer may be outdated once the lock is dropped, which is why
    // park_enqueue asks again.
    std::lock_guard l(s->m);
    if (done(*s)) co_return true;
  }
  auto park_enqueue = [s, done, queue](std::uint64_t id, detail::Completion<bool> c) {
    // Test and push share one lock. Had the state changed after the first test, its waiters would
    // already have been taken, and an entry pushed now without a second test could wait forever.
    std::unique_lock l(s->m);
    if (done(*s)) {
      l.unlock();
      c(true);
      return;
    }
    ((*s).*queue).push(id, std::move(c));
  };
  auto park_cancel = [weak, queue](std::uint64_t id) {
    auto st = weak.lock();
    if (!st) return;
    std::unique_lock l(st->m);
    // Whoever removes the entry under the lock is the one to complete it. If a wake-up took it
    // first, remove finds nothing and the cancellation does nothing here.
    auto e = ((*st).*queue).remove(id);
    l.unlock();
    if (e) e->complete(std::nullopt);
  };
  // An empty result means cancelled; a wake-up carries true, whose value is not looked at.
  const auto woken = co_await detail::park_unless_cancelled<bool>(std::move(park_enqueue), std::move(park_cancel));
  co_return woken.has_value();
}

// As wait_until_done_unless_cancelled, but a cancelled wait throws, like every Asio wait.
template <class S>
boost::asio::awaitable<void> wait_until_done(std::shared_ptr<S> s, bool (*done)(const S&),
                                             detail::WaitQueue<bool> S::*queue) {
  // Named first: GCC 12 loses a coroutine parameter moved into a call inside co_await.
  auto wait = wait_until_done_unless_cancelled(std::move(s), done, queue);
  if (!co_await std::move(wait)) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

// --- AsyncMutex -------------------------------------------------------------------------------

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

// Moving state_ out first makes a second unlock, or the destructor after an early unlock, do
// nothing.
void AsyncMutex::Guard::unlock() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock l(s->m);
  auto next = s->waiters.pop_front();
  // The flag drops only when nobody waits. On a hand-over it stays true, so a try_lock arriving
  // before the next waiter resumes cannot overtake it.
  if (!next) {
    s->locked = false;
    return;
  }
  l.unlock();
  // Ownership passes straight to the next in line, which keeps the order fair.
  next->complete(Guard(std::move(s)));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard l(state_->m);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

// Tries without parking first. When the lock is taken, the result comes either from the recheck in
// park_enqueue or from the Guard that a later unlock passes on.
boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  if (auto g = try_lock()) co_return std::move(*g);
  auto s = state_;
  std::weak_ptr<State> weak = s;
  auto park_enqueue = [s](std::uint64_t id, detail::Completion<Guard> c) {
        std::unique_lock l(s->m);
        // The holder may have unlocked since try_lock failed, finding an empty queue. Nobody would
        // then wake this waiter, so it takes the free lock itself.
        if (!s->locked) {
          s->locked = true;
          l.unlock();
          c(Guard(s));
          return;
        }
        s->waiters.push(id, std::move(c));
      };
  auto park_cancel = [weak](std::uint64_t id) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock l(st->m);
        auto e = st->waiters.remove(id);
        l.unlock();
        if (e) e->complete(std::nullopt);
      };
  co_return co_await detail::park<Guard>(std::move(park_enqueue), std::move(park_cancel));
}

bool AsyncMutex::is_locked() const {
  std::lock_guard l(state_->m);
  return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard l(state_->m);
  return state_->waiters.size();
}

// --- Semaphore --------------------------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

// The caller must hold the state's mutex. Granting stops at the first request that does not fit,
// even if a later one would: with 3 permits and requests for 2, 2 and 1, the first is granted, 1
// permit remains, and the other two keep waiting. This keeps large requests from being starved by
// small ones.
std::vector<std::pair<detail::Completion<std::expected<Semaphore::Permit, SemaphoreClosed>>, std::size_t>>
Semaphore::State::grant(const std::shared_ptr<State>&) {
  std::vector<std::pair<detail::Completion<std::expected<Permit, SemaphoreClosed>>, std::size_t>> out;
  while (!waiters.empty() && waiters.front().extra.n <= permits) {
    auto e = waiters.pop_front();
    permits -= e->extra.n;
    out.emplace_back(std::move(e->complete), e->extra.n);
  }
  return out;
}

void Semaphore::release_permits(const std::shared_ptr<State>& s, std::size_t n) noexcept {
  std::unique_lock l(s->m);
  s->permits += n;
  auto granted = s->grant(s);
  l.unlock();
  // The permits were already deducted in grant. A completion may drop its Permit at once, which
  // comes back into release_permits, so the mutex must be free by now.
  for (auto& [c, count] : granted) c(std::expected<Permit, SemaphoreClosed>(Permit(s, count)));
}

void Semaphore::Permit::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  // Zeroing the count along with the moved state makes repeated releases harmless, and an
  // acquisition of 0 permits returns nothing.
  const auto n = std::exchange(count_, 0);
  if (n > 0) release_permits(s, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard l(state_->m);
  // A waiting line blocks newcomers even when permits are free: if the head wants 8 and 5 are
  // available, try_acquire(1) still fails.
  if (state_->closed || !state_->waiters.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return Permit(state_, n);
}

boost::asio::awaitable<std::expected<Semaphore::Permit, SemaphoreClosed>> Semaphore::acquire(std::size_t n) const {
  using Result = std::expected<Permit, SemaphoreClosed>;
  {
    std::lock_guard l(state_->m);
    if (state_->closed) co_return std::unexpected(SemaphoreClosed{});
    if (state_->waiters.empty() && state_->permits >= n) {
      state_->permits -= n;
      co_return Permit(state_, n);
    }
  }
  auto s = state_;
  std::weak_ptr<State> weak = s;
  auto park_enqueue = [s, n](std::uint64_t id, detail::Completion<Result> c) {
        std::unique_lock l(s->m);
        if (s->closed) {
          l.unlock();
          c(Result(std::unexpected(SemaphoreClosed{})));
          return;
        }
        // Joins the line first and then grants, rather than testing for room. This covers permits
        // released since the check above and keeps the order; the completion just pushed may be
        // among those granted.
        s->waiters.push(id, std::move(c), Request{n});
        auto granted = s->grant(s);
        l.unlock();
        for (auto& [g, count] : granted) g(Result(Permit(s, count)));
      };
  auto park_cancel = [weak](std::uint64_t id) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock l(st->m);
        auto e = st->waiters.remove(id);
        // A large request leaving the head of the line may let smaller ones through.
        auto granted = st->grant(st);
        l.unlock();
        if (e) e->complete(std::nullopt);
        for (auto& [g, count] : granted) g(Result(Permit(st, count)));
      };
  co_return co_await detail::park<Result>(std::move(park_enqueue), std::move(park_cancel));
}

// Not tied to any Permit, so it can raise the total above the number given at construction.
void Semaphore::add_permits(std::size_t n) const { release_permits(state_, n); }

// The flag is set in the same locked step that empties the line, so no waiter can join afterwards.
// Permits already held stay valid and still return to the count when released.
void Semaphore::close() const {
  std::unique_lock l(state_->m);
  state_->closed = true;
  auto waiters = state_->waiters.take_all();
  l.unlock();
  for (auto& e : waiters) e.complete(std::expected<Permit, SemaphoreClosed>(std::unexpected(SemaphoreClosed{})));
}

bool Semaphore::is_closed() const {
  std::lock_guard l(state_->m);
  return state_->closed;
}

// A nonzero count does not promise that try_acquire succeeds: the semaphore may be closed, or
// others may be waiting in line.
std::size_t Semaphore::available() const {
  std::lock_guard l(state_->m);
  return state_->permits;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard l(state_->m);
  return state_->waiters.size();
}

// --- CancellationSignal -----------------------------------------------------------------------

CancellationSignal::CancellationSignal() : state_(std::make_shared<State>()) {}

// The first call takes waiters, children and callbacks in one locked step; later calls see the
// flag and return, so each callback runs at most once. Waiters are completed first, then callbacks
// run, then children are cancelled recursively, all with this state's lock released.
void CancellationSignal::cancel_state(const std::shared_ptr<State>& s) {
  detail::WaitQueue<bool>::Entries waiters;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard l(s->m);
    if (s->cancelled) return;
    s->cancelled = true;
    waiters = s->waiters.take_all();
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  for (auto& e : waiters) e.complete(true);
  for (auto& cb : callbacks) cb();
  for (auto& weak : children)
    if (auto c = weak.lock()) cancel_state(c);
}

void CancellationSignal::cancel() const { cancel_state(state_); }

bool CancellationSignal::is_cancelled() const {
  std::lock_guard l(state_->m);
  return state_->cancelled;
}

boost::asio::awaitable<void> CancellationSignal::cancelled() const {
  bool (*done)(const State&) = [](const State& st) { return st.cancelled; };
  auto s = state_;
  co_await wait_until_done(std::move(s), done, &State::waiters);
}

boost::asio::awaitable<bool> CancellationSignal::cancelled_unless_cancelled() const {
  bool (*done)(const State&) = [](const State& st) { return st.cancelled; };
  auto s = state_;
  co_return co_await wait_until_done_unless_cancelled(std::move(s), done, &State::waiters);
}

// The flag is read and the child registered under the parent's lock, so a concurrent cancel either
// finds the child in the list or has already set the flag that the child copies.
CancellationSignal CancellationSignal::child() const {
  auto c = std::make_shared<State>();
  std::lock_guard l(state_->m);
  if (state_->cancelled) {
    c->cancelled = true;
  } else {
    // The parent holds children weakly. Clearing expired entries here keeps a long-lived parent
    // from collecting one for every short-lived child.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(c);
  }
  return CancellationSignal(std::move(c));
}

// There is no way to unregister: whatever `fn` captures is held until cancellation or the end of
// the state. The late call happens outside the lock, on the caller's thread.
void CancellationSignal::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard l(state_->m);
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// --- tasks ------------------------------------------------------------------------------------

struct TaskHandle::State {
  // Guards finished, error, joiners and on_finish; the strand is set before the task starts and
  // not changed afterwards.
  std::mutex m;
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used only on the strand
  bool finished = false;
  std::exception_ptr error;
  detail::WaitQueue<bool> joiners;
  std::function<void()> on_finish;
};

namespace {

// With `own_context` the task runs on a slot of its own holding it (as with_diagnostic_scope's
// task does); else it keeps the context its spawner's executor holds now, whatever scopes of
// the spawning task come and go later.
std::shared_ptr<TaskHandle::State> start_task(const boost::asio::any_io_executor& ex,
                                              boost::asio::awaitable<void> task, TaskErrorHandler on_error,
                                              std::function<void()> on_finish,
                                              std::optional<ContextValue> own_context = std::nullopt) {
  auto state = std::make_shared<TaskHandle::State>();
  ContextSlot* slot = context_slot_of(ex);
  boost::asio::any_io_executor runs_on;
  if (own_context) {
    using Wrapped = ContextExecutor<boost::asio::any_io_executor>;
    // With a context of its own, the task's strand is built over the executor inside the spawner's
    // context wrapper, if there is one, and the new context is wrapped around that strand.
    const auto* wrapped = ex.target<Wrapped>();
    state->strand = boost::asio::make_strand(wrapped ? wrapped->inner() : ex);
    runs_on = make_owned_context_executor(state->strand, std::move(*own_context));
  } else {
    // The slot is read now, at spawn time, so the task keeps this context even if the spawner's
    // slot changes later.
    state->strand = boost::asio::make_strand(slot ? make_context_executor(ex, slot->load()) : ex);
    runs_on = state->strand;
  }
  state->on_finish = std::move(on_finish);
  // The completion handler owns a reference to the state, so the signal and its slot outlive the
  // running task even when every TaskHandle has been dropped.
  boost::asio::co_spawn(
      runs_on, std::move(task),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(), [state, on_error = std::move(on_error)](std::exception_ptr e) mutable {
            detail::WaitQueue<bool>::Entries joiners;
            std::function<void()> on_finish;
            {
              // Setting finished and taking the joiners in one locked step leaves no gap: a joiner
              // is either in the taken list or sees finished when it checks.
              std::lock_guard l(state->m);
              state->finished = true;
              state->error = e;
              joiners = state->joiners.take_all();
              on_finish = std::move(state->on_finish);
            }
            if (e && on_error && !detail::is_cancellation(e)) {
              // An exception from the error handler is swallowed so that the joiners still wake
              // and on_finish still runs. Both come after the handler, so a joiner resumes only
              // once the error has been reported.
              try {
                on_error(e);
              } catch (...) {
              }
            }
            for (auto& j : joiners) j.complete(true);
            if (on_finish) on_finish();
          }));
  return state;
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  auto s = state_;
  // The signal belongs to the task's strand; emitting from there never races the task.
  boost::asio::post(s->strand, [s] {
    {
      std::lock_guard l(s->m);
      if (s->finished) return;
    }
    // Terminal is the cancellation type that Asio coroutines react to by default; a weaker type
    // would be filtered out.
    s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// An empty handle counts as finished, which matches join returning at once for it.
bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard l(state_->m);
  return state_->finished;
}

// Null both while the task runs and after a normal end; is_finished tells the two apart.
std::exception_ptr TaskHandle::error() const {
  if (!state_) return nullptr;
  std::lock_guard l(state_->m);
  return state_->error;
}

// Does not rethrow the task's exception, which is read through error(). An operation_aborted
// thrown from here means that the join itself was cancelled.
boost::asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  bool (*done)(const State&) = [](const State& st) { return st.finished; };
  auto s = state_;
  co_await wait_until_done(std::move(s), done, &State::joiners);
}

TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      TaskErrorHandler on_error) {
  return TaskHandle(start_task(ex, std::move(task), std::move(on_error), {}));
}

// No error handler is installed, so a failure shows only in the handle's error().
TaskHandle spawn_task_in_context(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                                 ContextValue context) {
  return TaskHandle(start_task(ex, std::move(task), {}, {}, std::move(context)));
}

// Tasks refer to this state weakly, so they do not keep it alive after the group is gone; their
// callbacks then do nothing.
struct TaskGroup::Shared {
  std::mutex m;
  // By spawn order; a task leaving takes out only its own entry, whatever the group's size.
  std::map<std::uint64_t, TaskHandle> running;
  std::uint64_t next = 0;
  detail::WaitQueue<bool> waiters;
  TaskErrorHandler on_error;
};

TaskGroup::TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() { cancel_all(); }

TaskHandle TaskGroup::spawn(boost::asio::awaitable<void> task) { return spawn_with(std::move(task), std::nullopt); }

TaskHandle TaskGroup::spawn_in_context(boost::asio::awaitable<void> task, ContextValue context) {
  return spawn_with(std::move(task), std::move(context));
}

TaskHandle TaskGroup::spawn_with(boost::asio::awaitable<void> task, std::optional<ContextValue> context) {
  std::weak_ptr<Shared> weak = shared_;
  // The handler is looked up when a task fails, not when it starts, so set_error_handler also
  // covers tasks already running. It is called on a copy, unlocked, and may therefore use the
  // group.
  TaskErrorHandler on_error = [weak](std::exception_ptr e) {
    auto sh = weak.lock();
    if (!sh) return;
    TaskErrorHandler h;
    {
      std::lock_guard l(sh->m);
      h = sh->on_error;
    }
    if (h) h(e);
  };
  // Register before starting so a task that ends at once is still seen leaving.
  std::unique_lock l(shared_->m);
  // The lock is held from here until the entry is stored. A task that ends meanwhile must wait for
  // it in its finish callback, so erase cannot run before emplace and leave a dead entry behind.
  const std::uint64_t id = shared_->next++;
  auto state = start_task(ex_, std::move(task), std::move(on_error), [weak, id] {
    auto sh = weak.lock();
    if (!sh) return;
    detail::WaitQueue<bool>::Entries woken;
    {
      std::lock_guard l(sh->m);
      sh->running.erase(id);
      // Only the departure that empties the group wakes wait_all; with three tasks running, the
      // first two to end wake nobody.
      if (sh->running.empty()) woken = sh->waiters.take_all();
    }
    for (auto& w : woken) w.complete(true);
  }, std::move(context));
  TaskHandle handle(state);
  shared_->running.emplace(id, handle);
  return handle;
}

// Works on copies of the handles so that no abort runs under the lock. Entries stay in the map
// until their tasks really end, and tasks spawned later are not affected.
void TaskGroup::cancel_all() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard l(shared_->m);
    tasks.reserve(shared_->running.size());
    for (const auto& [id, task] : shared_->running) tasks.push_back(task);
  }
  for (auto& t : tasks) t.abort();
}

// Waits for a moment when the group is empty, so tasks spawned during the wait prolong it. It
// holds the shared state itself and does not touch the group object after parking.
boost::asio::awaitable<void> TaskGroup::wait_all() {
  bool (*done)(const Shared&) = [](const Shared& st) { return st.running.empty(); };
  auto s = shared_;
  co_await wait_until_done(std::move(s), done, &Shared::waiters);
}

// Aborted tasks still count until they have ended.
std::size_t TaskGroup::running() const {
  std::lock_guard l(shared_->m);
  return shared_->running.size();
}

void TaskGroup::set_error_handler(TaskErrorHandler handler) {
  std::lock_guard l(shared_->m);
  shared_->on_error = std::move(handler);
}

}  // namespace corvane
