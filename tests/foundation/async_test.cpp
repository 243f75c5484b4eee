/*
 * Exercises coroutine primitives: mutex, semaphore, channels, queues, cancellation signals and
 * task groups. Single-threaded tests step an io_context by hand: a poll parks a coroutine, the
 * test thread acts on the primitive, and a further poll shows who woke, so the order is exact.
 * Threaded tests spawn coroutines on a Runtime and collect futures, checking totals and limits
 * that must hold in any interleaving. Cancellation is tested with a signal emitted between polls
 * or by losing a race, and then the primitive is checked for leftover waiters or lost values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "foundation/test_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::yield;

// Starts `task` on `io` with a cancellation signal we control; records how it ended.
struct Cancellable {
  // The spawned coroutine is bound to this signal's slot, so the signal has to exist for as long
  // as the coroutine can still be cancelled.
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::atomic<bool> aborted{false};
  template <class F>
  void start(asio::io_context& io, F task) {
    // The completion handler writes through `this`, so the struct must stay at its address until
    // the handler has run. A task that ends normally passes a null exception pointer; a cancelled
    // one passes the error that is_cancellation recognises.
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                     done = true;
                     aborted = detail::is_cancellation(e);
                   }));
  }
};

// ---------------------------------------------------------------------------------------------

TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt({.threads = 4});
  AsyncMutex m;
  // These are plain integers on purpose: the mutex is their only protection, so the final totals
  // depend on its exclusion working across threads.
  int inside = 0, max_inside = 0;
  long counter = 0;
  std::vector<std::future<void>> futs;
  for (int t = 0; t < 16; ++t) {
    futs.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto g = co_await m.lock();
            max_inside = std::max(max_inside, ++inside);
            // The read and the write sit on either side of a suspension. If two coroutines were
            // inside together, both could read 7 and both write 8, losing one increment and
            // leaving the total below 3200.
            const long before = counter;
            co_await yield();  // another thread may run meanwhile
            counter = before + 1;
            --inside;
          }
        },
        asio::use_future));
  }
  // The coroutines refer to locals of this test, so all of them must have finished before those
  // locals are destroyed.
  for (auto& f : futs) test::wait(f);
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  // An uncontended try_lock succeeds without a coroutine, which lets the test own the lock while
  // it builds a queue behind it.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      // The guard lives across this suspension, so the lock is still owned while other coroutines
      // get a turn.
      co_await yield();
    }, asio::detached);
    // A poll that runs out of work marks the context stopped, and a stopped context runs nothing
    // more until restart is called. Hence the restart before each later poll or run.
    io.restart();
    io.poll();  // park waiter i before the next one
  }
  EXPECT_EQ(m.waiter_count(), 4u);
  // A newcomer's try_lock must not jump the line when the lock is handed over.
  held.reset();
  // The release passed ownership to waiter 0, although its coroutine has not run yet. If the lock
  // were free in that gap, this call would take it ahead of four earlier arrivals.
  EXPECT_FALSE(m.try_lock());
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesNothingBehind) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  Cancellable c;
  bool got_lock = false;
  // If the wait is cancelled, the co_await throws, so the line that sets got_lock is never
  // reached.
  c.start(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    got_lock = true;
  });
  io.poll();
  // Confirms that the coroutine is really parked, so the signal below hits a waiting lock and not
  // one that has yet to start.
  EXPECT_EQ(m.waiter_count(), 1u);
  c.signal.emit(asio::cancellation_type::terminal);
  // The emit only starts the wake-up; the coroutine unwinds and its completion handler runs in
  // this next poll.
  io.restart();
  io.poll();
  EXPECT_TRUE(c.done);
  EXPECT_TRUE(c.aborted);
  EXPECT_FALSE(got_lock);
  EXPECT_EQ(m.waiter_count(), 0u);
  held.reset();
  EXPECT_FALSE(m.is_locked());  // not handed to the cancelled waiter
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LockRacingATimeoutThroughAwaitableOperators) {
  asio::io_context io;
  ManualClock clock;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The variant index names the operand that finished first: 0 for the lock, 1 for the sleep.
    // The lock stays held, so only the sleep can win.
    auto r = co_await (m.lock() || clock.sleep_for(5s));
    winner = r.index();
  }, asio::detached);
  // The sleep must be registered before the clock moves. If the clock advanced first, the five
  // seconds would be counted from the new time and the sleep would never end.
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.sleeper_count() == 1; }));
  clock.advance(5s);
  io.restart();
  // The `||` completes only after both operands have ended, so run can return only if the parked
  // lock gives way to the cancellation.
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(m.waiter_count(), 0u);
  held.reset();
  EXPECT_FALSE(m.is_locked());
}

// ---------------------------------------------------------------------------------------------

TEST(Semaphore, LimitsConcurrencyAcrossThreads) {
  Runtime rt({.threads = 4});
  Semaphore sem(2);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::future<void>> futs;
  for (int t = 0; t < 12; ++t)
    futs.push_back(asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto p = co_await sem.acquire();
        EXPECT_TRUE(p);
        int now = ++inside;
        int prev = max_inside.load();
        // Raises the recorded maximum without a lock. On failure the exchange reloads prev: with
        // now = 2 and prev = 1, if another thread stores 2 first, prev becomes 2 and the loop ends
        // without a write.
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        co_await yield();
        --inside;
      }
    }, asio::use_future));
  for (auto& f : futs) test::wait(f);
  // An upper bound and not an equality, since scheduling does not guarantee that two coroutines
  // ever overlap.
  EXPECT_LE(max_inside.load(), 2);
  // Each permit goes back when `p` leaves scope, so after the last coroutine ends both are
  // available again.
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, FifoCloseAndCancelledHead) {
  asio::io_context io;
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  std::vector<std::string> log;
  Cancellable big;
  big.start(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(3);  // cannot be satisfied by one permit
    log.push_back("big");
  });
  io.poll();
  // Spawned after the big request has parked, so it queues second even though a single permit
  // would satisfy it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    log.push_back(p ? "small" : "small-closed");
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(sem.waiter_count(), 2u);
  // Letting the small request pass here would break arrival order and could starve large requests
  // for as long as small ones keep coming.
  first.reset();  // one permit back: the head needs three, so nobody runs
  io.restart();
  io.poll();
  EXPECT_TRUE(log.empty());
  // Removing a waiter must also look at the queue again: no permit is released at this point, so
  // the departure of the head is the only event that can wake the small request.
  big.signal.emit(asio::cancellation_type::terminal);  // the head leaves; the small one fits
  io.restart();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"small"}));
  // The small coroutine has finished and its permit was returned on the way out. The cancelled
  // request for three took nothing.
  EXPECT_EQ(sem.available(), 1u);

  // Takes the single permit again, so the next coroutine has to park and is still waiting when the
  // semaphore closes.
  auto hold = sem.try_acquire();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    log.push_back(p ? "late" : "late-closed");
  }, asio::detached);
  io.restart();
  io.poll();
  // Closing wakes the waiter with an empty permit instead of an exception, which is why the
  // coroutine tests `p` before choosing its log entry.
  sem.close();
  io.restart();
  io.poll();
  EXPECT_EQ(log.back(), "late-closed");
  EXPECT_FALSE(sem.try_acquire());
}

// ---------------------------------------------------------------------------------------------

TEST(BroadcastChannel, LaggingReceiverLearnsHowManyItLost) {
  asio::io_context io;
  // With room for two messages, sending 0 to 4 leaves only 3 and 4. The receiver has missed 0, 1
  // and 2, so its first receive reports a lag of 3 and the next two return what is left.
  BroadcastChannel<int> ch(2);
  auto rx = ch.subscribe();
  // The result of send is the number of receivers subscribed at that moment.
  EXPECT_EQ(ch.send(0), 1u);
  for (int i = 1; i < 5; ++i) ch.send(i);
  auto results = test::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await rx.recv();
      out.push_back(r ? std::to_string(*r) : r.error().is_lagged() ? "lagged " + std::to_string(r.error().skipped)
                                                                   : "closed");
    }
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"lagged 3", "3", "4"}));
  // Empty is a separate error from closed: the channel still exists and there is simply nothing
  // new to read.
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(BroadcastChannel, ReceiversSeeOnlyLaterMessagesAndCloseAfterDrain) {
  asio::io_context io;
  // Held in an optional so that the sending side can be destroyed in the middle of the test while
  // both receivers live on.
  std::optional<BroadcastChannel<std::string>> ch(std::in_place, 8);
  EXPECT_EQ(ch->send("nobody"), 0u);
  auto a = ch->subscribe();
  auto b = ch->subscribe();
  EXPECT_EQ(ch->receiver_count(), 2u);
  EXPECT_EQ(ch->send("x"), 2u);
  auto got = test::run(io, [&]() -> asio::awaitable<std::string> {
    auto r = co_await b.recv();
    co_return r ? *r : "error";
  });
  EXPECT_EQ(got, "x");
  ch.reset();  // last sender gone
  // Receiver `b` has already read "x", but each receiver has its own position, so `a` still gets
  // it. Closure shows up only after the unread message is taken.
  auto first = a.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "x");
  auto end = a.try_recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_closed());
}

TEST(BroadcastChannel, WaitingReceiversWakeOnSendFromAnotherThread) {
  Runtime rt({.threads = 4});
  // The capacity exceeds the 500 messages sent, so even a receiver that never runs during the
  // sending cannot lag. A lag would end its loop early and fail the is_closed check.
  BroadcastChannel<int> ch(1000);
  constexpr int kReceivers = 4, kMessages = 500;
  std::vector<BroadcastChannel<int>::Receiver> rxs;
  // The vector is filled before any coroutine takes a reference into it, because growing it later
  // would move the receivers. Subscribing before the sender starts also means none misses a
  // message.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(ch.subscribe());
  std::vector<std::future<long>> sums;
  for (auto& rx : rxs)
    sums.push_back(asio::co_spawn(rt.executor(), [&rx]() -> asio::awaitable<long> {
      long sum = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          EXPECT_TRUE(r.error().is_closed());
          co_return sum;
        }
        sum += *r;
      }
    }, asio::use_future));
  std::thread sender([&] {
    for (int i = 1; i <= kMessages; ++i) ch.send(i);
    // Closing is what ends the receive loops; without it their futures would never become ready.
    ch.close();
  });
  sender.join();
  // Each receiver gets its own copy of the whole stream, so each sum is 500 * 501 / 2 = 125250.
  for (auto& s : sums) EXPECT_EQ(test::wait(s), long(kMessages) * (kMessages + 1) / 2);
}

TEST(BroadcastChannel, CancelledRecvLeavesNoWaiter) {
  asio::io_context io;
  BroadcastChannel<int> ch(4);
  auto rx = ch.subscribe();
  Cancellable c;
  c.start(io, [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); });
  io.poll();
  c.signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(c.aborted);
  ch.send(7);  // nobody is woken; the message waits for the next recv
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

// A wait that loses a race is cancelled; its value form ends with "none" instead of throwing.
TEST(LosingWaits, CancelledValueFormsEndWithoutAnException) {
  BroadcastChannel<int> ch(4);
  auto rx = ch.subscribe();
  auto [tx, one_rx] = make_oneshot<int>();
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(1);
  // Never cancelled, just as the manual clock is never advanced, so these waits can only end
  // through the slot's signal.
  CancellationSignal cancel;
  ManualClock manual;
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> wait;  // true when it ended with a value
  };
  // The lambdas are coroutines that reach their captures through the closure object. The array
  // keeps those closures in place until each case has finished.
  const Case cases[] = {
      {"broadcast", [&]() -> asio::awaitable<bool> { co_return (co_await rx.recv_unless_cancelled()).has_value(); }},
      {"oneshot", [&]() -> asio::awaitable<bool> { co_return (co_await one_rx.recv_unless_cancelled()).has_value(); }},
      {"bounded queue",
       [&]() -> asio::awaitable<bool> { co_return (co_await queue_rx.recv_unless_cancelled()).has_value(); }},
      {"cancellation signal", [&]() -> asio::awaitable<bool> { co_return co_await cancel.cancelled_unless_cancelled(); }},
      {"manual clock",
       [&]() -> asio::awaitable<bool> { co_return co_await manual.sleep_until_unless_cancelled(manual.steady_now() + 1h); }},
      {"system clock", [&]() -> asio::awaitable<bool> {
         co_return co_await system_clock().sleep_until_unless_cancelled(system_clock().steady_now() + 1h);
       }},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::cancellation_signal signal;
    // `thrown` and `valued` start at the opposite of the expected result, so the checks pass only
    // if the handler has really written them.
    bool done = false, thrown = true, valued = true;
    asio::co_spawn(io, c.wait(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool v) {
                     done = true;
                     thrown = e != nullptr;
                     valued = v;
                   }));
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(test::poll_until(io, [&] { return done; })) << c.what;
    EXPECT_FALSE(thrown) << c.what;
    EXPECT_FALSE(valued) << c.what;
  }
  // Nothing is left parked: the channels still deliver to the next receive.
  ch.send(7);
  // The fallback 0 differs from each value sent, so a missing message cannot look like a delivered
  // one.
  EXPECT_EQ(rx.try_recv().value_or(0), 7);
  EXPECT_EQ(manual.sleeper_count(), 0u);
  tx.send(3);
  // Two layers are unwrapped: an empty outer result means no reply yet and is turned into a closed
  // error, and the closed error is turned into 0. Only a delivered 3 passes.
  EXPECT_EQ(one_rx.try_recv().value_or(std::unexpected(OneShotClosed{})).value_or(0), 3);
  EXPECT_TRUE(queue_tx.try_send(5).has_value());
  EXPECT_EQ(queue_rx.try_recv().value_or(0), 5);
}

// A value that comes as another wait wins the race stays for the next receive: the losing
// receive, woken but cancelled before it ran, takes nothing.
TEST(LosingWaits, AValueThatComesWithTheWinnerStaysForTheNextReceive) {
  BroadcastChannel<int> ch(4);
  auto rx = ch.subscribe();
  auto [one_tx, one_rx] = make_oneshot<int>();
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(1);
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> wait;  // true when it ended with a value
    std::function<void()> send;
    // Checks by taking the value, so a passing case also leaves its channel empty.
    std::function<bool()> still_there;
  };
  const Case cases[] = {
      {"broadcast", [&]() -> asio::awaitable<bool> { co_return (co_await rx.recv_unless_cancelled()).has_value(); },
       [&] { ch.send(7); }, [&] { return rx.try_recv().value_or(0) == 7; }},
      {"oneshot", [&]() -> asio::awaitable<bool> { co_return (co_await one_rx.recv_unless_cancelled()).has_value(); },
       [&] { one_tx.send(3); },
       [&] { return one_rx.try_recv().value_or(std::unexpected(OneShotClosed{})).value_or(0) == 3; }},
      {"bounded queue",
       [&]() -> asio::awaitable<bool> { co_return (co_await queue_rx.recv_unless_cancelled()).has_value(); },
       [&] { (void)queue_tx.try_send(5); }, [&] { return queue_rx.try_recv().value_or(0) == 5; }},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    CancellationSignal winner;
    std::optional<std::size_t> won;
    // The receive is operand 0 and the signal operand 1, so a win for the signal gives index 1.
    // The value of the race is not needed, only which side ended first.
    asio::co_spawn(io, c.wait() || winner.cancelled_unless_cancelled(),
                   [&](std::exception_ptr, std::variant<bool, bool> r) { won = r.index(); });
    io.poll();
    // Both wake in one turn, the winner first.
    winner.cancel();
    // Runs while the context is idle. The receive is therefore woken, but its coroutine has not
    // resumed when the race cancels it, and a value removed at wake time would be lost.
    c.send();
    ASSERT_TRUE(test::poll_until(io, [&] { return won.has_value(); })) << c.what;
    EXPECT_EQ(*won, 1u) << c.what;
    EXPECT_TRUE(c.still_there()) << c.what;
  }
}

// A dispatching park resumes a waiter woken with a value on the waker's stack when the waiter's
// executor allows; a wake during its own initiation, a wake from outside the context and a
// cancellation are posted, as the plain park posts every wake.
TEST(DispatchingPark, AWakeRunsTheWaiterAtOnceOnlyWhereThatIsSafe) {
  // The places a wake can come from: a handler running on the context, the enqueue callback
  // itself, the test thread while the context is not running, or the cancellation slot.
  enum class Wake { handler, initiation, outside, cancel };
  struct Case {
    const char* what;
    bool dispatching;
    Wake wake;
    bool at_once;  // the waiter ran before the waker went on
  };
  const Case cases[] = {
      {"dispatching, woken from a handler", true, Wake::handler, true},
      {"plain, woken from a handler", false, Wake::handler, false},
      {"dispatching, woken while parking", true, Wake::initiation, false},
      {"dispatching, woken outside the context", true, Wake::outside, false},
      {"dispatching, cancelled", true, Wake::cancel, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::cancellation_signal signal;
    // Holds the waiter's completion between parking and waking. It is emptied with std::exchange
    // before being called, so no completion is used twice, even if the call resumes the waiter at
    // once.
    std::optional<detail::Completion<bool>> parked;
    bool resumed = false, done = false, thrown = false;
    // Called by park with the completion that wakes the waiter. For an initiation wake it is
    // called right here, while the coroutine is still suspending, so the waiter must not have
    // resumed when the call returns.
    auto enqueue = [&](std::uint64_t, detail::Completion<bool> k) {
      if (c.wake == Wake::initiation) {
        k(true);
        EXPECT_FALSE(resumed) << c.what;
        return;
      }
      parked.emplace(std::move(k));
    };
    // Completing with nullopt means cancelled, and the co_await then throws instead of returning a
    // value. The guard covers a completion that was already used.
    auto cancel = [&](std::uint64_t) {
      if (parked) std::exchange(parked, std::nullopt).value()(std::nullopt);
    };
    auto waiter = [&]() -> asio::awaitable<void> {
      // The resumption mode is a template argument, so a runtime flag has to choose between two
      // separate calls.
      if (c.dispatching)
        (void)co_await detail::park<bool, detail::Resumption::dispatched>(enqueue, cancel);
      else
        (void)co_await detail::park<bool>(enqueue, cancel);
      resumed = true;
    };
    asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     done = true;
                     thrown = e != nullptr;
                   }));
    io.poll();
    bool ran_at_once = false;
    switch (c.wake) {
      case Wake::handler:
        // Posting puts the wake on the context's own thread of execution. Reading `resumed`
        // straight after the call tells whether the waiter ran inside it or was queued for later.
        asio::post(io, [&] {
          std::exchange(parked, std::nullopt).value()(true);
          ran_at_once = resumed;
        });
        break;
      case Wake::outside:
        // The poll has returned, so this thread is outside the context. Running the waiter here
        // would execute its code off its executor.
        std::exchange(parked, std::nullopt).value()(true);
        ran_at_once = resumed;
        break;
      case Wake::cancel:
        signal.emit(asio::cancellation_type::terminal);
        // A cancelled waiter throws before it can set `resumed`, so `done` is the flag that shows
        // whether it ran during the emit.
        ran_at_once = done;
        break;
      // The wake has already happened inside enqueue, where its timing was checked, so
      // `ran_at_once` stays false.
      case Wake::initiation:
        break;
    }
    ASSERT_TRUE(test::poll_until(io, [&] { return done; })) << c.what;
    EXPECT_EQ(ran_at_once, c.at_once) << c.what;
    EXPECT_EQ(thrown, c.wake == Wake::cancel) << c.what;
    EXPECT_EQ(resumed, c.wake != Wake::cancel) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WatchChannel, ChangedSeesLatestAndCloses) {
  asio::io_context io;
  // The optional lets the test destroy the sender later. A new receiver counts the initial value 1
  // as seen, so has_changed is false and changed has to wait.
  std::optional<WatchChannel<int>> tx(std::in_place, 1);
  auto rx = tx->subscribe();
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  std::vector<int> seen;
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.changed();
      if (!r) {
        closed = true;
        co_return;
      }
      seen.push_back(rx.borrow_and_update());
    }
  }, asio::detached);
  io.poll();
  tx->send(2);
  tx->send(3);  // both before the receiver runs: it sees only the latest
  io.restart();
  io.poll();
  // A modifier that returns false must not notify. A wake here would make the receiver record 3 a
  // second time.
  tx->send_if_modified([](int&) { return false; });
  io.restart();
  io.poll();
  EXPECT_EQ(seen, (std::vector<int>{3}));
  tx->send_if_modified([](int& v) { v = 9; return true; });
  io.restart();
  io.poll();
  // With the sender gone, changed returns an error, the loop ends, and the run below can finish.
  tx.reset();
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{3, 9}));
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------------------------------------

TEST(OneShot, DeliversOrReportsClosed) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<std::string>();
    // The send may happen before or after the receive parks; the reply must arrive in either
    // order.
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
    auto r = test::run(io, [&rx] { return rx.recv(); });
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "reply");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The outer optional tells whether recv has returned at all; the inner expected tells a value
    // from a closed channel. Both levels are needed to see "still waiting" before the sender is
    // dropped.
    std::optional<std::expected<int, OneShotClosed>> got;
    asio::co_spawn(io, [&rx, &got]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    io.restart();
    io.poll();
    EXPECT_FALSE(got);
    { auto drop = std::move(tx); }
    io.restart();
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(rx.try_recv().has_value());
    { auto drop = std::move(rx); }
    // With the receiver destroyed nobody can take a value, so send reports failure instead of
    // storing it.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    OneShot<int>::Sender tx;  // empty halves, as kept in a slot before a call is made
    OneShot<int>::Receiver rx;
    // Empty halves share no channel: send fails and recv ends with an error at once, where waiting
    // would hang the test.
    EXPECT_FALSE(tx.send(1));
    auto r = test::run(io, [&rx] { return rx.recv(); });
    EXPECT_FALSE(r);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(BoundedQueue, SendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(std::holds_alternative<QueueFull<int>>(full.error()));
  bool sent = false;
  // The coroutine gets its own copy of the sender, while `sent` is captured by reference and read
  // by the test between polls.
  asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
    auto r = co_await tx.send(3);
    sent = r.has_value();
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(sent);
  // Taking 1 frees a slot, and the waiting send finishes on the next poll. Its value goes in
  // behind 2, so the order stays 1, 2, 3.
  EXPECT_EQ(rx.try_recv(), 1);
  io.restart();
  io.poll();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(BoundedQueue, RecvEndsWhenAllSendersGone) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::string>(4);
  // A copied sender counts as another producer. The queue ends only when the copy and the original
  // are both gone.
  std::optional<BoundedQueue<std::string>::Sender> tx2(tx);
  EXPECT_TRUE(tx.try_send("a"));
  { auto drop = std::move(tx); }
  EXPECT_TRUE(tx2->try_send("b"));
  tx2.reset();
  auto got = test::run(io, [&rx]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(BoundedQueue, ClosingHandsWaitingValuesBack) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::string>(1);
  EXPECT_TRUE(tx.try_send("kept"));
  std::optional<std::string> returned;
  asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
    // The queue is full, so this parks. When the receiver closes, the error carries the unsent
    // string back, so the caller does not lose it.
    auto r = co_await tx.send("waiting");
    if (!r) returned = r.error().value;
  }, asio::detached);
  io.poll();
  rx.close();
  io.restart();
  io.run();
  EXPECT_EQ(returned, "waiting");
  auto late = tx.try_send("late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(std::holds_alternative<QueueClosed<std::string>>(late.error()));
  EXPECT_EQ(rx.try_recv(), "kept");  // what was queued can still be taken
}

TEST(BoundedQueue, CancelledSenderDoesNotQueue) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  Cancellable c;
  c.start(io, [tx = tx]() mutable -> asio::awaitable<void> { (void)co_await tx.send(2); });
  io.poll();
  c.signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(c.aborted);
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking 1 freed the only slot, yet 2 does not appear: the cancelled send left the line along
  // with its value.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersOneConsumer) {
  Runtime rt({.threads = 4});
  // A capacity of 3 against six producers keeps the queue full much of the time, so sends park and
  // wake often.
  auto [tx, rx] = make_bounded_queue<int>(3);
  constexpr int kProducers = 6, kEach = 300;
  auto consumer = asio::co_spawn(rt.executor(), [&rx]() -> asio::awaitable<long> {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }, asio::use_future);
  // Each producer owns a sender copy that goes away with its coroutine. Together with dropping the
  // original below, this is what lets the consumer's loop end.
  for (int p = 0; p < kProducers; ++p)
    rt.spawn([s = tx]() mutable -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(co_await s.send(i));
    });
  { auto drop = std::move(tx); }
  // Each producer contributes 300 * 301 / 2 = 45150, and six of them give 270900.
  EXPECT_EQ(test::wait(consumer), long(kProducers) * kEach * (kEach + 1) / 2);
}

// ---------------------------------------------------------------------------------------------

TEST(CancellationSignal, ChildrenFollowTheParent) {
  CancellationSignal parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto other = parent.child();
  // Cancellation travels only downwards: neither the parent nor the sibling may notice this.
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  int callbacks = 0;
  // Registered two levels below the signal that is cancelled, and counted right after cancel
  // returns, so the callback has to run within that call.
  grandchild.on_cancel([&] { ++callbacks; });
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
}

TEST(CancellationSignal, CancelledWakesLoopsOnOtherThreads) {
  Runtime rt({.threads = 4});
  CancellationSignal root;
  std::vector<std::future<int>> loops;
  for (int i = 0; i < 8; ++i)
    loops.push_back(asio::co_spawn(rt.executor(), [token = root.child()]() -> asio::awaitable<int> {
      co_await token.cancelled();
      co_return 1;
    }, asio::use_future));
  // A loop that starts late finds its token already cancelled, and one already parked is woken, so
  // both must return 1.
  std::this_thread::sleep_for(10ms);  // not timing-critical: the loops may or may not be parked yet
  root.cancel();
  int n = 0;
  for (auto& f : loops) n += test::wait(f);
  EXPECT_EQ(n, 8);
}

// ---------------------------------------------------------------------------------------------

TEST(TaskGroup, CancelAllStopsParkedTasksAndWaitAllReturns) {
  Runtime rt({.threads = 4});
  ManualClock clock;
  TaskGroup group(rt.executor());
  std::atomic<int> aborted{0};
  for (int i = 0; i < 5; ++i)
    group.spawn([&]() -> asio::awaitable<void> {
      try {
        co_await clock.sleep_for(1h);
      } catch (const boost::system::system_error&) {
        // The cancellation arrives as an exception. It is counted and then thrown on, so the task
        // still ends as cancelled.
        ++aborted;
        throw;
      }
    });
  while (clock.sleeper_count() < 5) std::this_thread::yield();
  // All five tasks are asleep by now. The clock is never advanced, so only cancel_all can end
  // them.
  EXPECT_EQ(group.running(), 5u);
  group.cancel_all();
  auto done = asio::co_spawn(rt.executor(), group.wait_all(), asio::use_future);
  test::wait(done);
  EXPECT_EQ(aborted.load(), 5);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(TaskGroup, AbortFromInsideATaskDoesNotDeadlock) {
  Runtime rt({.threads = 2});
  TaskGroup group(rt.executor());
  CancellationSignal never;
  std::promise<void> returned;
  group.spawn([&]() -> asio::awaitable<void> {
    group.cancel_all();  // includes this very task
    // Reached only if cancel_all returns without waiting for the tasks to end, since its caller is
    // one of them.
    returned.set_value();
    co_await never.cancelled();  // the cancellation arrives here
  });
  auto f = returned.get_future();
  test::wait(f);
  auto done = asio::co_spawn(rt.executor(), group.wait_all(), asio::use_future);
  test::wait(done);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, ErrorsGoToTheHandlerNotTerminate) {
  Runtime rt({.threads = 2});
  TaskGroup group(rt.executor());
  std::promise<std::string> error;
  group.set_error_handler([&](std::exception_ptr e) {
    try {
      // Rethrowing is the way to read the message from an exception_ptr. The promise accepts one
      // value, so the handler suits a single failing task.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error.set_value(ex.what());
    }
  });
  auto h = group.spawn([]() -> asio::awaitable<void> {
    // Suspends first, so the exception is thrown after a resumption and not during the task's
    // first step.
    co_await yield();
    throw std::runtime_error("boom");
  });
  auto f = error.get_future();
  EXPECT_EQ(test::wait(f), "boom");
  auto joined = asio::co_spawn(rt.executor(), h.join(), asio::use_future);
  test::wait(joined);
  EXPECT_TRUE(h.is_finished());
  // The handle keeps the error even though the group's handler has already received it.
  EXPECT_TRUE(h.error());
}

TEST(TaskHandle, AbortAndJoin) {
  Runtime rt({.threads = 2});
  CancellationSignal never;
  auto h = spawn_task(rt.executor(), [&]() -> asio::awaitable<void> { co_await never.cancelled(); });
  // The signal is never cancelled, so the task cannot finish by itself and this check does not
  // depend on timing.
  EXPECT_FALSE(h.is_finished());
  // The task may not have started yet or may already be parked; in both cases join must complete
  // and the stored error must be a cancellation.
  h.abort();
  auto joined = asio::co_spawn(rt.executor(), h.join(), asio::use_future);
  test::wait(joined);
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(detail::is_cancellation(h.error()));
}

}  // namespace
}  // namespace corvane
