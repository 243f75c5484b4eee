/*
 * Runs blocking calls on a fixed set of detached threads that share one State under one mutex. A
 * call is counted in busy when try_run accepts it, and that count is given back once, by
 * answered() or by serve() when the job returns. Ending the pool takes stop() first, since the
 * threads leave their loop only after it.
 */
#include "foundation/bus_pool.hpp"

namespace corvane {

struct BusPool::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t busy = 0;   // accepted, not yet answered or ended
  std::size_t alive = 0;  // threads not yet ended
  bool stopping = false;
};

namespace {

// The call this bus thread is on, and whether it has answered.
struct Call {
  BusPool::State* state = nullptr;
  bool answered = false;
};
thread_local Call current;

void serve(const std::shared_ptr<BusPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    // An empty queue here means stopping, as the wait ends for no other reason.
    if (state->jobs.empty()) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    current = Call{state.get(), false};
    job();
    // Destroys what the job captured before the mutex is taken again, so those destructors run
    // unlocked.
    job = nullptr;
    lock.lock();
    if (!current.answered) --state->busy;
    current = Call{};
  }
  --state->alive;
  state->ended.notify_all();
}

}  // namespace

BusPool::BusPool(std::size_t threads) : state_(std::make_shared<State>()), capacity_(threads == 0 ? 1 : threads) {
  state_->alive = capacity_;
  // Each thread holds its own reference to the State, so it does not depend on the pool object.
  for (std::size_t i = 0; i < capacity_; ++i) std::thread([state = state_] { serve(state); }).detach();
}

BusPool::~BusPool() {
  stop();
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->alive == 0; });
}

bool BusPool::try_run(std::move_only_function<void()>& job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->busy >= capacity_) return false;
  ++state_->busy;
  state_->jobs.push_back(std::move(job));
  state_->wake.notify_one();
  return true;
}

void BusPool::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  // Calls accepted but not started are dropped with the pool, their callers never resumed.
  state_->busy -= state_->jobs.size();
  state_->jobs.clear();
  state_->wake.notify_all();
}

void BusPool::answered() noexcept {
  if (!current.state || current.answered) return;
  std::lock_guard lock(current.state->mutex);
  --current.state->busy;
  current.answered = true;
}

void BusPool::release_idle() {
  std::unique_lock lock(state_->mutex);
  // With 4 threads and 1 unanswered call, this returns once alive has dropped to 1.
  state_->ended.wait(lock, [&] { return state_->alive <= state_->busy; });
}

std::size_t BusPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}

}  // namespace corvane
