#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "foundation/test_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Runtime, SpawnReportsExceptionsToTheHandler) {
  Runtime rt({.threads = 2});
  std::promise<std::string> seen;
  rt.set_exception_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen.set_value(ex.what());
    }
  });
  rt.spawn([]() -> asio::awaitable<void> {
    co_await test::yield();
    throw std::runtime_error("task failed here");
  });
  auto f = seen.get_future();
  EXPECT_EQ(test::wait(f), "task failed here");
}

TEST(Runtime, SpawnBlockingReturnsValuesAndRethrows) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  auto fut = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<std::string> {
    const auto caller = std::this_thread::get_id();
    auto where = co_await rt.spawn_blocking([] { return std::this_thread::get_id(); });
    int value = co_await rt.spawn_blocking([] { return 41 + 1; });
    co_await rt.spawn_blocking([] {});
    std::string error;
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_return std::to_string(value) + (where != caller ? " elsewhere " : " same ") + error;
  }, asio::use_future);
  EXPECT_EQ(test::wait(fut), "42 elsewhere disk full");
}

// Calls that hang on another process hold bus threads only: once those are taken a new call
// answers the bus's "no reply" at once, disk work goes on beside them, and the end of the
// runtime waits for none of them.
TEST(Runtime, HungBusCallsFillOnlyTheBusPoolAndTheEndAbandonsThem) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1, .bus_threads = 2});
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  using Reply = std::expected<int, std::string>;
  std::vector<std::future<Reply>> hung;
  // Waited for until both run: a call accepted but not yet started is dropped by the stop.
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i)
    hung.push_back(asio::co_spawn(rt->executor(), [&, i]() -> asio::awaitable<Reply> {
      auto call = [answered, started, i]() -> Reply {
        ++*started;
        answered.wait();
        return i;
      };
      co_return co_await rt->spawn_on_bus(std::move(call));
    }, asio::use_future));
  while (*started < 2) std::this_thread::yield();

  auto refused = asio::co_spawn(rt->executor(), [&]() -> asio::awaitable<Reply> {
    co_return co_await rt->spawn_on_bus([]() -> Reply { return 7; });
  }, asio::use_future);
  EXPECT_EQ(test::wait(refused), Reply(std::unexpected(std::string(kBusNoReply))));
  auto disk = asio::co_spawn(rt->executor(), [&]() -> asio::awaitable<int> {
    co_return co_await rt->spawn_blocking([] { return 5; });
  }, asio::use_future);
  EXPECT_EQ(test::wait(disk), 5);

  rt->stop();
  rt->join();  // returns with both calls still in flight
  EXPECT_EQ(rt->bus_pool().busy(), 2u);
  answer.set_value();
  rt.reset();  // the owner itself waits for them
  for (auto& f : hung) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Runtime, StopAndJoinAreIdempotent) {
  Runtime rt({.threads = 3});
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) rt.spawn([&]() -> asio::awaitable<void> { ++ran; co_return; });
  while (ran < 10) std::this_thread::yield();
  rt.stop();
  rt.join();
  rt.join();
  EXPECT_EQ(ran.load(), 10);
}

// The runtime's threads keep what they hand on, yet work from outside still finds an idle
// thread while another is busy in a handler.
TEST(Runtime, WorkFromOutsideRunsWhileAnotherThreadIsBusy) {
  Runtime rt({.threads = 2});
  std::atomic<bool> busy{false}, other_ran{false}, busy_saw_it{false};
  std::promise<void> done;
  asio::post(rt.executor(), [&] {
    busy = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!other_ran && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    busy_saw_it = other_ran.load();
    done.set_value();
  });
  while (!busy) std::this_thread::yield();
  asio::post(rt.executor(), [&] { other_ran = true; });
  done.get_future().wait();
  EXPECT_TRUE(busy_saw_it);
}

// What a runtime thread hands on just before a long handler (a post, a woken task) is ready
// work: another thread takes it at once instead of leaving it behind the busy one.
TEST(Runtime, WorkHandedOnBeforeALongHandlerRunsOnAnotherThread) {
  Runtime rt({.threads = 2});
  auto [wake, woken] = OneShot<int>::make();
  std::promise<std::chrono::steady_clock::time_point> posted_ran, task_ran;
  rt.spawn([&, rx = std::move(woken)]() mutable -> asio::awaitable<void> {
    (void)co_await rx.recv();
    task_ran.set_value(std::chrono::steady_clock::now());
  });
  std::promise<std::chrono::steady_clock::time_point> handed_on;
  std::promise<void> held;
  asio::post(rt.executor(), [&] {
    // Give the task time to park first.
    std::this_thread::sleep_for(20ms);
    handed_on.set_value(std::chrono::steady_clock::now());
    asio::post(rt.executor(), [&] { posted_ran.set_value(std::chrono::steady_clock::now()); });
    wake.send(1);
    auto posted = posted_ran.get_future();
    auto task = task_ran.get_future();
    // Held until both ran elsewhere, or for 2 s.
    const bool both = posted.wait_for(2s) == std::future_status::ready && task.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(both) << "work handed on waited for the busy thread";
    if (both) {
      const auto at = handed_on.get_future().get();
      EXPECT_LT(posted.get() - at, 50ms);
      EXPECT_LT(task.get() - at, 50ms);
    }
    held.set_value();
  });
  held.get_future().wait();
  // Ended here: nothing still queued may outlive the promises.
  rt.stop();
  rt.join();
}

// A long handler holds one runtime thread only: a timer that falls due and a socket whose byte
// arrives while it runs complete on a free thread before it ends, whatever started the long
// handler (a post from outside, a socket read or a timer it completes, a task resumed by its
// read, or work such a completion handed on).
enum class BusyFrom { outside_post, socket_completion, timer_completion, resumed_task, handed_on_by_completion };
enum class Probe { timer, socket };

struct LoopbackPair {
  asio::ip::tcp::socket ours;  // read on the runtime
  asio::ip::tcp::socket peer;  // written to directly
};

LoopbackPair loopback_pair(Runtime& rt) {
  asio::ip::tcp::acceptor acceptor(rt.io_context(), {asio::ip::address_v4::loopback(), 0});
  LoopbackPair pair{asio::ip::tcp::socket(rt.executor()), asio::ip::tcp::socket(rt.io_context())};
  pair.peer.connect(acceptor.local_endpoint());
  acceptor.accept(pair.ours);
  return pair;
}

void send_byte(asio::ip::tcp::socket& peer) {
  const char byte = 'x';
  asio::write(peer, asio::buffer(&byte, 1));
}

TEST(Runtime, TimersAndSocketsCompleteWhileAnotherThreadIsBusy) {
  const std::pair<BusyFrom, const char*> sources[] = {
      {BusyFrom::outside_post, "a post from outside"},
      {BusyFrom::socket_completion, "a socket completion"},
      {BusyFrom::timer_completion, "a timer completion"},
      {BusyFrom::resumed_task, "a task resumed by its read"},
      {BusyFrom::handed_on_by_completion, "a post from a socket completion"},
  };
  for (const auto& [from, from_name] : sources)
    for (const Probe probe : {Probe::timer, Probe::socket}) {
      SCOPED_TRACE(std::string(probe == Probe::timer ? "timer" : "socket") + " probe, busy handler from " + from_name);
      Runtime rt;
      auto busy_link = loopback_pair(rt);
      auto probe_link = loopback_pair(rt);
      asio::steady_timer busy_timer(rt.executor()), probe_timer(rt.executor());
      std::atomic<bool> probed{false};
      std::promise<bool> saw_probe;
      // Spins until the probe completed elsewhere; the bound only keeps a failure short.
      auto busy = [&] {
        if (probe == Probe::timer) {
          probe_timer.expires_after(10ms);
          probe_timer.async_wait([&](boost::system::error_code) { probed = true; });
        }
        const auto start = std::chrono::steady_clock::now();
        bool sent = probe == Probe::timer;
        while (!probed && std::chrono::steady_clock::now() - start < 5s) {
          if (!sent && std::chrono::steady_clock::now() - start >= 10ms) {
            send_byte(probe_link.peer);
            sent = true;
          }
        }
        saw_probe.set_value(probed.load());
      };
      char probe_byte = 0, busy_byte = 0;
      if (probe == Probe::socket)
        probe_link.ours.async_read_some(asio::buffer(&probe_byte, 1),
                                        [&](boost::system::error_code, std::size_t) { probed = true; });
      switch (from) {
        case BusyFrom::outside_post:
          asio::post(rt.executor(), busy);
          break;
        case BusyFrom::socket_completion:
          busy_link.ours.async_read_some(asio::buffer(&busy_byte, 1), [&](boost::system::error_code, std::size_t) { busy(); });
          send_byte(busy_link.peer);
          break;
        case BusyFrom::timer_completion:
          busy_timer.expires_after(0ms);
          busy_timer.async_wait([&](boost::system::error_code) { busy(); });
          break;
        case BusyFrom::resumed_task:
          rt.spawn([&]() -> asio::awaitable<void> {
            (void)co_await busy_link.ours.async_read_some(asio::buffer(&busy_byte, 1), asio::use_awaitable);
            busy();
          });
          // Time for the task to park on its read, so that the byte resumes it from there.
          std::this_thread::sleep_for(20ms);
          send_byte(busy_link.peer);
          break;
        case BusyFrom::handed_on_by_completion:
          busy_link.ours.async_read_some(asio::buffer(&busy_byte, 1), [&](boost::system::error_code, std::size_t) {
            asio::post(rt.executor(), busy);
          });
          send_byte(busy_link.peer);
          break;
      }
      auto seen = saw_probe.get_future();
      EXPECT_TRUE(test::wait(seen)) << "the probe waited for the busy handler to end";
      // Ended here: nothing still queued may outlive what it refers to.
      rt.stop();
      rt.join();
    }
}

TEST(ManualClock, AdvanceWakesSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  const auto start = clock.steady_now();
  const auto wall = clock.system_now();
  std::vector<int> order;
  for (int d : {30, 10, 20, 10}) {
    asio::co_spawn(io, [&, d]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(d));
      order.push_back(d);
    }, asio::detached);
  }
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.sleeper_count() == 4; }));
  EXPECT_EQ(clock.next_deadline(), start + 10s);
  clock.advance(15s);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{10, 10}));
  EXPECT_EQ(clock.sleeper_count(), 2u);
  clock.advance(1h);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20, 30}));
  EXPECT_EQ(clock.steady_now(), start + 15s + 1h);
  EXPECT_EQ(clock.system_now(), wall + 15s + 1h);
}

TEST(ManualClock, PastDeadlineDoesNotPark) {
  asio::io_context io;
  ManualClock clock;
  test::run(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until(clock.steady_now());
    co_await clock.sleep_for(-5s);
  });
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, CancelledSleepLeavesNoSleeper) {
  asio::io_context io;
  ManualClock clock;
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1s); },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   aborted = detail::is_cancellation(e);
                 }));
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.sleeper_count() == 1; }));
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, TimeoutPatternRunsInVirtualTime) {
  // A back-off loop: three attempts 2 s, 4 s, 8 s apart, entirely in virtual time.
  asio::io_context io;
  ManualClock clock;
  std::vector<std::chrono::seconds> at;
  const auto start = clock.steady_now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto delay = 2s;
    for (int i = 0; i < 3; ++i) {
      co_await clock.sleep_for(delay);
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start));
      delay *= 2;
    }
  }, asio::detached);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::poll_until(io, [&] { return clock.sleeper_count() == 1; }));
    clock.advance(*clock.next_deadline() - clock.steady_now());
  }
  io.restart();
  io.poll();
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{2s, 6s, 14s}));
}

TEST(ManualClock, SetSystemTimeMovesOnlyTheWallClock) {
  ManualClock clock;
  const auto steady = clock.steady_now();
  clock.set_system_time(SystemTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.system_now(), SystemTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.steady_now(), steady);
}

TEST(SystemClock, SleepsForReal) {
  asio::io_context io;
  auto& clock = system_clock();
  const auto before = clock.steady_now();
  test::run(io, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1ms); });
  EXPECT_GE(clock.steady_now() - before, 1ms);
}

}  // namespace
}  // namespace corvane
