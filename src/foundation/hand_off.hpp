#pragma once
// What a runtime thread hands on while one of its handlers runs (a post, a strand's turn, a
// woken task) is kept by that thread and started when the run ends, on the same thread: a chain
// of steps then wakes no other thread. Should a run last, a watcher starts what it kept so a free
// thread takes it, and wakes a free thread for the rest of the shared queue: the socket and timer
// wait, and what the run's thread queued there without waking anyone, never wait long behind a
// busy one. The watcher sleeps on one timer a thread, set while that thread is in a handler run,
// so it wakes only for a run that lasts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "foundation/handler_run_end.hpp"

namespace corvane {

class HandOff {
 public:
  using Start = std::move_only_function<void()>;
  struct Slot;

  // `grace`: how long a run may last before the watcher starts what it kept and wakes a free
  // thread; what falls due meanwhile is at most that late.
  explicit HandOff(std::chrono::microseconds grace = std::chrono::microseconds(1000));
  ~HandOff();  // stop(); what is still kept is dropped
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  void stop();
  // The calling thread runs `io` for this hand-off: what it hands on there may be kept. False
  // when the thread's timer could not be made: it then keeps nothing.
  bool enter_thread(boost::asio::io_context& io);
  void leave_thread() noexcept;

  // The calling thread's slot when what it hands on to `io` now can be kept: one of ours, in a
  // handler run, not in a run-end call.
  static Slot* keeping_slot(const boost::asio::execution_context& io) noexcept;
  static void keep(Slot& slot, Start start);

 private:
  void watch();
  static void rescue(Slot& slot);

  const std::chrono::microseconds grace_;
  int epoll_ = -1;
  int stop_event_ = -1;
  std::mutex m_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread watcher_;
};

struct HandOff::Slot {
  Slot(HandOff& o, boost::asio::io_context& c, int timer_fd) : owner(o), io(&c), timer(timer_fd), end(&flush, this) {}
  ~Slot();
  static void flush(void* self) noexcept;
  static void run_begins(void* self) noexcept;
  static void run_ended(void* self) noexcept;

  HandOff& owner;
  boost::asio::io_context* io;
  const int timer;  // set to the grace while the thread is in a run
  std::mutex m;
  std::vector<Start> kept;
  // The watcher took the run's kept work: what it keeps later needs the timer set again.
  bool rescued = false;
  HandlerRunEnd end;
};

// An io_context executor whose hand-ons from the runtime's own threads are kept (above).
template <class Inner>
class HandingExecutor {
 public:
  explicit HandingExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> HandingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return HandingExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(boost::asio::require(inner_, p));
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> HandingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return HandingExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(boost::asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    namespace ex = boost::asio::execution;
    // What may block runs at once where the io_context runs, as the inner executor does it.
    if (boost::asio::query(inner_, ex::blocking) != ex::blocking.never && inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    if (HandOff::Slot* slot = HandOff::keeping_slot(boost::asio::query(inner_, ex::context))) {
      HandOff::keep(*slot, [inner = boost::asio::require(inner_, ex::blocking.never),
                            f = std::decay_t<F>(std::forward<F>(f))]() mutable { inner.execute(std::move(f)); });
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const HandingExecutor& a, const HandingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const HandingExecutor& a, const HandingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

using RuntimeIoExecutor = HandingExecutor<boost::asio::io_context::executor_type>;

}  // namespace corvane
