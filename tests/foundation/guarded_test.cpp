/*
 * Checks how the mutex-like wrappers Guarded and GuardedRw hand out access to a value and when
 * they become poisoned. An exception leaving a scope that holds an exclusive guard poisons the
 * wrapper, after which ordinary locking yields a failed result. Shared readers, and guards both
 * taken and released during unwinding, leave it usable.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/guarded.hpp"

namespace corvane {
namespace {

TEST(Guarded, SerialisesThreads) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The first * unwraps the lock result, the second reaches the value. The temporary guard
      // lives until the full expression ends, so the increment is covered: 8 threads × 10000 =
      // 80000.
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 80000);
}

TEST(Guarded, ExceptionInCriticalSectionPoisons) {
  Guarded<std::vector<int>> g;
  try {
    // Declared inside the try block so that unwinding destroys it, which is the moment poisoning
    // is decided.
    auto guard = g.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(Poisoned::message, "lock poisoned");
  // Recovery paths can still reach the value.
  EXPECT_EQ(g.lock_ignoring_poison()->size(), 1u);
}

TEST(Guarded, GuardCreatedWhileUnwindingDoesNotPoison) {
  Guarded<int> g(1);
  struct Cleanup {
    Guarded<int>* g;
    ~Cleanup() { **g->lock() = 2; }  // runs during unwinding but finishes normally
  };
  try {
    Cleanup c{&g};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(**g.lock(), 2);
}

TEST(Guarded, WithRunsUnderTheLockAndReportsPoison) {
  Guarded<int> g(5);
  EXPECT_EQ(*g.with([](int& v) { return v * 2; }), 10);
  g.poison_for_test();
  EXPECT_FALSE(g.with([](int& v) { return v; }));
  g.clear_poison();
  // A callback returning void still yields a testable result, here showing that clear_poison
  // restored access.
  EXPECT_TRUE(g.with([](int&) {}));
}

TEST(GuardedDeathTest, LockOrDieAbortsOnPoison) {
  Guarded<int> g(0);
  g.poison_for_test();
  EXPECT_DEATH((void)g.lock_or_die("state lock poisoned"), "state lock poisoned");
}

TEST(GuardedRw, ReadersShareWritersPoison) {
  GuardedRw<int> g(3);
  {
    auto a = g.read();
    auto b = g.read();  // two readers at once
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a + **b, 6);
  }
  try {
    auto r = g.read();
    throw std::runtime_error("reader");
  } catch (...) {
  }
  EXPECT_FALSE(g.is_poisoned());
  try {
    auto w = g.write();
    **w = 4;
    throw std::runtime_error("writer");
  } catch (...) {
  }
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_FALSE(g.read());
  EXPECT_FALSE(g.write());
  // The value written before the throw stays; poisoning doesn't roll it back to 3.
  EXPECT_EQ(*g.read_ignoring_poison(), 4);
}

TEST(GuardedRw, PoisonForTest) {
  GuardedRw<int> g;
  g.poison_for_test();
  EXPECT_FALSE(g.write());
  EXPECT_DEATH((void)g.write_or_die("lock poisoned: test"), "lock poisoned: test");
}

}  // namespace
}  // namespace corvane
