#pragma once
// Injectable clocks: code that waits or time-stamps takes a Clock&, so tests run in virtual
// time with ManualClock instead of sleeping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Completes at `deadline` on the awaiting coroutine's executor. Cancellable: a cancelled
  // sleep throws boost::system::system_error (operation_aborted), like any Asio wait.
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
  boost::asio::awaitable<void> sleep_for(Duration duration);
  // As sleep_until, but false when cancelled: the form for a sleep that loses a race, which
  // must not co_await again once cancelled.
  virtual boost::asio::awaitable<bool> sleep_until_unless_cancelled(SteadyTime deadline) = 0;
};

// The real clocks; sleeps use asio::steady_timer.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  boost::asio::awaitable<bool> sleep_until_unless_cancelled(SteadyTime deadline) override;
};

// Virtual time. Starts at an arbitrary fixed steady instant and the given wall time; time
// moves only through advance(). Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(SystemTime start_system_time);
  ~ManualClock() override;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  boost::asio::awaitable<bool> sleep_until_unless_cancelled(SteadyTime deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has been reached, in
  // deadline order (equal deadlines in the order they went to sleep).
  void advance(Duration duration);
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_system_time(SystemTime time);
  // Sleepers currently parked; lets a test wait until a task is waiting.
  std::size_t sleeper_count() const;
  // Deadline of the earliest parked sleeper, if any.
  std::optional<SteadyTime> next_deadline() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process default (a SystemClock).
Clock& system_clock();

}  // namespace corvane
