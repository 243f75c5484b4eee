#pragma once
// Threads for calls that wait on another process (D-Bus services, the Secret Service), apart
// from the disk pool: a hung service can hold at most these threads, and once every thread
// is taken a new call is refused at once rather than queued behind the hung ones. Calls still
// in flight at the end are abandoned, never waited for at exit.
// A call that has answered (answered()) no longer takes its thread: a call accepted then waits
// only for that thread to finish what follows its answer, never for a hung one.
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
  // Called by a job on its bus thread just before it hands its answer over, when nothing it does
  // after can wait: the call no longer counts as taken, so its caller's next call is not refused
  // while this thread is still on its way back. Does nothing anywhere else.
  static void answered() noexcept;
  // Calls accepted and not yet answered or ended.
  std::size_t busy() const;
  std::size_t capacity() const noexcept { return capacity_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace corvane
