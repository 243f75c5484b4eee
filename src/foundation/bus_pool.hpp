#pragma once
// Threads for calls that wait on another process (D-Bus services, the Secret Service), apart
// from the disk pool: a hung service can hold at most these threads, and once every thread
// is taken a new call is refused at once rather than queued behind the hung ones. Calls still
// in flight at the end are abandoned, never waited for at exit.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// What a call refused by a full pool answers: the bus's own "no reply" error.
inline constexpr const char* kBusNoReply = "org.freedesktop.DBus.Error.NoReply: Did not receive a reply";

class BusPool {
 public:
  explicit BusPool(std::size_t threads);
  ~BusPool();  // stop(), then waits for every thread (the owner outlives its calls)
  BusPool(const BusPool&) = delete;
  BusPool& operator=(const BusPool&) = delete;

  // Runs `job` on a free thread; false (and `job` untouched) when every thread is taken or
  // the pool has stopped.
  bool try_run(std::move_only_function<void()>& job);
  // Takes no new calls; idle threads end.
  void stop();
  // Waits for the threads that are idle; those on a call are left to end on their own.
  void release_idle();
  // Calls accepted and not yet ended.
  std::size_t busy() const;
  std::size_t capacity() const noexcept { return capacity_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace corvane
