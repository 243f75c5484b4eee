/*
 * Supplies time and cancellable sleeps, either from the system clocks or from a virtual clock
 * moved by hand. The throwing sleeps are built on sleep_until_unless_cancelled, which each clock
 * implements. In the virtual clock a sleeper parks a completion in a map under the mutex, and
 * advance(), a cancellation or the destructor takes it out. Whoever removes the entry completes
 * it, after releasing the mutex, so a sleeper is completed once.
 */
#include "foundation/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/wait_queue.hpp"

namespace corvane {

boost::asio::awaitable<void> Clock::sleep_until(SteadyTime deadline) {
  const bool reached = co_await sleep_until_unless_cancelled(deadline);
  if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}

boost::asio::awaitable<void> Clock::sleep_for(Duration duration) {
  // The deadline is computed when the coroutine starts running, which for an Asio awaitable is
  // when it is awaited.
  co_await sleep_until(steady_now() + duration);
}

SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

boost::asio::awaitable<bool> SystemClock::sleep_until_unless_cancelled(SteadyTime deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // as_tuple hands the error back as a value, so a cancelled wait becomes false instead of an
  // exception.
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

struct ManualClock::State {
  mutable std::mutex m;
  SteadyTime steady;
  SystemTime system;
  // Ordered by deadline, then by the order of going to sleep.
  std::map<std::pair<SteadyTime, std::uint64_t>, detail::Completion<bool>> sleepers;
};

ManualClock::ManualClock() : ManualClock(SystemTime(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(SystemTime start_system_time) : state_(std::make_shared<State>()) {
  state_->steady = SteadyTime(std::chrono::hours(1000));
  state_->system = start_system_time;
}

ManualClock::~ManualClock() {
  // Sleepers still parked are woken as cancelled rather than left hanging.
  std::map<std::pair<SteadyTime, std::uint64_t>, detail::Completion<bool>> rest;
  {
    std::lock_guard l(state_->m);
    rest.swap(state_->sleepers);
  }
  // Called without the mutex, so that a completion which comes back to this state does not
  // deadlock.
  for (auto& [_, c] : rest) c(std::nullopt);
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard l(state_->m);
  return state_->steady;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard l(state_->m);
  return state_->system;
}

boost::asio::awaitable<bool> ManualClock::sleep_until_unless_cancelled(SteadyTime deadline) {
  // Keeps the State alive in the coroutine frame, even if the clock is destroyed during the sleep.
  auto s = state_;
  std::weak_ptr<State> weak = s;
  {
    std::lock_guard l(s->m);
    if (deadline <= s->steady) co_return true;
  }
  auto park_enqueue = [s, deadline](std::uint64_t id, detail::Completion<bool> c) {
        std::unique_lock l(s->m);
        // Checked again because advance() may have run since the first check. With a deadline 10 s
        // ahead and an advance of 10 s in between, the sleeper would otherwise park with its time
        // already past and wait for another advance.
        if (deadline <= s->steady) {
          l.unlock();
          c(true);
          return;
        }
        s->sleepers.emplace(std::pair{deadline, id}, std::move(c));
      };
  auto park_cancel = [weak, deadline](std::uint64_t id) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock l(st->m);
        auto it = st->sleepers.find(std::pair{deadline, id});
        // No entry means the sleeper was already completed, or is about to be, by whoever removed
        // it.
        if (it == st->sleepers.end()) return;
        auto c = std::move(it->second);
        st->sleepers.erase(it);
        l.unlock();
        c(std::nullopt);
      };
  // A value means the deadline was reached, an empty optional that the sleep was cancelled.
  co_return (co_await detail::park_unless_cancelled<bool>(std::move(park_enqueue), std::move(park_cancel))).has_value();
}

void ManualClock::advance(Duration duration) {
  std::vector<detail::Completion<bool>> due;
  {
    std::lock_guard l(state_->m);
    // A zero or negative duration moves neither clock.
    if (duration > Duration::zero()) {
      state_->steady += duration;
      // The wall clock may tick more coarsely than the steady one, hence the cast.
      state_->system += std::chrono::duration_cast<SystemTime::duration>(duration);
    }
    // The map's first key is the earliest deadline, so the loop can stop at the first one still
    // ahead.
    while (!state_->sleepers.empty() && state_->sleepers.begin()->first.first <= state_->steady) {
      due.push_back(std::move(state_->sleepers.begin()->second));
      state_->sleepers.erase(state_->sleepers.begin());
    }
  }
  for (auto& c : due) c(true);
}

void ManualClock::set_system_time(SystemTime time) {
  std::lock_guard l(state_->m);
  state_->system = time;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard l(state_->m);
  return state_->sleepers.size();
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard l(state_->m);
  if (state_->sleepers.empty()) return std::nullopt;
  return state_->sleepers.begin()->first.first;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace corvane
