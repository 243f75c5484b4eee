#include "foundation/bus_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace corvane {
namespace {

// A call that has answered leaves its thread to the next call, which waits only for that
// thread to come back; a call that has not answered holds its thread, and the next is refused.
TEST(BusPool, AnAnsweredCallLeavesItsThreadToTheNextAndAnUnansweredOneHoldsIt) {
  BusPool pool(1);
  BusPool::answered();  // off a bus thread: nothing
  EXPECT_EQ(pool.busy(), 0u);

  std::promise<void> answered;
  std::promise<void> back;
  std::move_only_function<void()> first = [&answered, tail = back.get_future()]() mutable {
    BusPool::answered();
    BusPool::answered();  // once only
    answered.set_value();
    tail.wait();  // still on its way back
  };
  ASSERT_TRUE(pool.try_run(first));
  answered.get_future().wait();
  EXPECT_EQ(pool.busy(), 0u);

  std::promise<void> second_ran;
  std::move_only_function<void()> second = [&second_ran] {
    BusPool::answered();
    second_ran.set_value();
  };
  ASSERT_TRUE(pool.try_run(second));
  EXPECT_EQ(pool.busy(), 1u);
  auto ran = second_ran.get_future();
  back.set_value();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  std::promise<void> started;
  std::promise<void> reply;
  std::move_only_function<void()> hung = [&started, held = reply.get_future()]() mutable {
    started.set_value();
    held.wait();
  };
  ASSERT_TRUE(pool.try_run(hung));
  started.get_future().wait();
  std::move_only_function<void()> refused = [] {};
  EXPECT_FALSE(pool.try_run(refused));
  EXPECT_TRUE(refused);  // left to its caller
  EXPECT_EQ(pool.busy(), 1u);
  reply.set_value();
}

}  // namespace
}  // namespace corvane
