#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"
#include "app/exit_hooks.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "throw_count.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeFixture;

TEST(MaintenanceStagger, HashesTheControllerIdentifierBigEndianModuloFifteen) {
  struct Case {
    std::string_view id;
    long seconds;
  };
  for (const Case& c : {Case{"Controller-0123456789AB", 1}, Case{"", 7}, Case{"Controller-ABCDEF123456", 10}}) {
    EXPECT_EQ(maintenance_stagger_of(c.id).count(), c.seconds) << c.id;
  }
}

class MaintenanceLoop : public ScopeFixture {
 protected:
  MaintenanceLoop() {
    slot = std::make_shared<MaintenanceSlot>([this](Application&) -> Task<ScopeResult> {
      ++rounds;
      if (gate) co_await gate->cancelled();
      co_return ScopeResult{};
    });
    app->manage<MaintenanceService>(slot);
  }

  // Lets the one-thread runtime run everything that is ready.
  void settle() {
    for (int i = 0; i < 3; ++i) run_now([]() -> Task<void> { co_return; }());
  }
  void start() { run_now(slot->start_maintenance(*app)); settle(); }
  bool offer() {
    bool offered = false;
    run_now([](MaintenanceSlot& s, Application& a, bool& out) -> Task<void> {
      out = co_await s.offer_wake(a);
    }(*slot, *app, offered));
    settle();
    return offered;
  }
  void advance(Duration d) {
    clock->advance(d);
    settle();
  }

  std::shared_ptr<MaintenanceSlot> slot;
  std::atomic<int> rounds{0};
  std::optional<CancellationSignal> gate;
};

TEST_F(MaintenanceLoop, FirstRoundAfterTheStaggerThenEveryFifteenSeconds) {
  start();  // the stagger of this controller is 1 s
  EXPECT_EQ(rounds, 0);
  advance(999ms);
  EXPECT_EQ(rounds, 0);
  advance(1ms);
  EXPECT_EQ(rounds, 1);
  advance(14s);
  EXPECT_EQ(rounds, 1);
  advance(1s);
  EXPECT_EQ(rounds, 2);
}

TEST_F(MaintenanceLoop, WakeRunsARoundAtOnceAndSecondStartKeepsTheLoop) {
  start();
  advance(1s);
  ASSERT_EQ(rounds, 1);
  start();  // a loop is in the slot: left alone
  EXPECT_TRUE(offer());
  EXPECT_EQ(rounds, 2);
  advance(15s);
  EXPECT_EQ(rounds, 3);  // one loop only
}

TEST_F(MaintenanceLoop, WakeWhileOneIsWaitingIsDropped) {
  gate.emplace();
  start();
  advance(1s);
  ASSERT_EQ(rounds, 1);  // blocked inside its round
  EXPECT_TRUE(offer());
  EXPECT_TRUE(offer());  // channel full: dropped, still reported as a running loop
  gate->cancel();
  settle();
  EXPECT_EQ(rounds, 2);  // the one waiting wake
}

TEST_F(MaintenanceLoop, StopEndsTheLoopAndEmptiesTheSlot) {
  start();
  advance(1s);
  run_now(slot->stop_maintenance(*app));
  EXPECT_FALSE(slot->is_running());
  EXPECT_FALSE(offer());
  advance(60s);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(clock->sleeper_count(), 0u);
  run_now(slot->stop_maintenance(*app));  // an empty slot: nothing to do
}

// Each wait of the loop's race loses to another now and then; the losers answer rather than
// throw, so ticks, wakes and the stop cost no exception.
TEST_F(MaintenanceLoop, TicksWakesAndTheStopThrowNothing) {
  start();
  const auto before = bench::exceptions_thrown();
  advance(1s);
  advance(15s);
  EXPECT_TRUE(offer());
  advance(15s);
  run_now(slot->stop_maintenance(*app));
  EXPECT_EQ(rounds, 4);
  EXPECT_EQ(bench::exceptions_thrown() - before, 0u);
}

TEST_F(MaintenanceLoop, StopDuringTheStartOffsetEndsTheLoopBeforeItsFirstRound) {
  start();
  run_now(slot->stop_maintenance(*app));
  advance(20s);
  EXPECT_EQ(rounds, 0);
}

TEST_F(MaintenanceLoop, WakeDuringTheStartOffsetRunsTheFirstRoundAtOnceOnAFixedSchedule) {
  start();
  EXPECT_TRUE(offer());
  EXPECT_EQ(rounds, 1);  // the offset ended early
  advance(14s);
  EXPECT_EQ(rounds, 1);
  advance(1s);
  EXPECT_EQ(rounds, 2);  // 15 s after the first round
  EXPECT_TRUE(offer());
  EXPECT_EQ(rounds, 3);
  advance(15s);
  EXPECT_EQ(rounds, 4);  // the wake did not move the schedule
}

TEST_F(MaintenanceLoop, TicksMissedDuringALongRoundAreSkipped) {
  start();
  advance(1s);
  ASSERT_EQ(rounds, 1);
  gate.emplace();
  advance(15s);
  ASSERT_EQ(rounds, 2);  // this round blocks for 40 s
  advance(40s);
  gate->cancel();
  gate.reset();
  settle();
  EXPECT_EQ(rounds, 2);  // no burst for the missed ticks
  advance(4s);
  EXPECT_EQ(rounds, 2);
  advance(1s);  // the next tick of the unchanged schedule: 1 + 4 * 15 s
  EXPECT_EQ(rounds, 3);
}

// The lifecycle wake through the real slot: a waiting signal does not keep sync from its wake.
TEST_F(MaintenanceLoop, LifecycleWakeStillWakesSyncWhenTheSignalIsDropped) {
  gate.emplace();
  start();
  advance(1s);
  run_now(auth_lifecycle_wake(*app));
  advance(kLifecycleWakeInterval);
  run_now(auth_lifecycle_wake(*app));
  EXPECT_EQ(log.count("sync.wake:11"), 2u);
  gate->cancel();
  settle();
}

}  // namespace
}  // namespace corvane::app
