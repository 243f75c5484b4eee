/*
 * Runs one looped graph through run_experience on four threads, five rounds in all, each with its
 * own runtime, clock, host, tracker and event channel. The plan is built once and shared by the
 * rounds. The run is awaited first, and the tracker, the events and the host's emitted list are
 * read afterwards.
 */
#include <gtest/gtest.h>

#include <future>

#include "experience/engine_harness.hpp"
#include "foundation/runtime.hpp"
#include "foundation/test_async.hpp"

namespace corvane::experience {
namespace {

// The whole engine on a multi-threaded runtime, with steps that only report themselves.
TEST(EngineThreads, AWideLoopedJoinRunsToItsEndOnManyThreads) {
  std::string nodes = "start s j:join x end";
  std::string edges = "start>s j>x x>end r=x~s*3";
  // s fans out to b0 to b199, which all lead into j, and the edge r leads from x back to s.
  for (int i = 0; i < 200; ++i) {
    const std::string b = "b" + std::to_string(i);
    nodes += " " + b;
    edges += " s>" + b + " " + b + ">j";
  }
  auto g = test::graph(nodes, edges);
  auto plan = test::plan_of(g);
  ASSERT_TRUE(plan);
  for (int round = 0; round < 5; ++round) {
    Runtime runtime({.threads = 4});
    ManualClock clock;
    auto trace = std::make_shared<std::vector<std::string>>();
    auto host = std::make_shared<test::FakeHost>(trace, clock);
    host->nodes = g.nodes;
    auto tracker = std::make_shared<BranchTaskTracker>();
    auto events = make_engine_event_channel();
    RunInputs in;
    in.host = host;
    in.steps = std::make_shared<test::ReportingStepExecutor>();
    in.clock = &clock;
    in.plan = plan;
    in.run_id = "run";
    in.experience_id = "exp";
    in.trigger_sender.emplace(kTriggerChannelCapacity);
    in.step_broadcast_sender.emplace(kStepBroadcastCapacity);
    in.engine_events = std::move(events.first);
    in.tracker = tracker;
    // use_future keeps an exception from the coroutine in the future, which lets the wait below
    // turn it into a test failure.
    auto done = boost::asio::co_spawn(runtime.executor(), run_experience(std::move(in)), boost::asio::use_future);
    ASSERT_NO_THROW(corvane::test::wait(done));
    // No branch may still be alive once the run's future is ready.
    EXPECT_EQ(tracker->alive.load(), 0u);
    // 1 start branch, then per pass 200 branches and the join: four passes.
    EXPECT_EQ(tracker->started.load(), 1u + 4u * 201u);
    std::size_t started = 0, fired = 0;
    while (auto e = events.second.try_recv()) {
      started += std::holds_alternative<runtime_event::StepStarted>(*e);
      fired += std::holds_alternative<runtime_event::RepeatFired>(*e);
    }
    // Three repeats after the first pass make four passes, hence 1 + 4 * 201 = 805 branches and 4
    // * 202 = 808 steps.
    EXPECT_EQ(fired, 3u);
    EXPECT_EQ(started, 4u * 202u);  // s, the 200 branch steps and x, four times
    EXPECT_EQ(host->emitted.back().first, "workflow-stopped");
  }
}

}  // namespace
}  // namespace corvane::experience
