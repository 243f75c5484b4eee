#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/log_capture.hpp"
#include "experience/engine_harness.hpp"

namespace corvane::experience {
namespace {

using test::EngineRun;
using test::graph;
using test::Lines;
using test::joined;
using test::end_reason;
using test::executed;

std::string completed(const EngineRun& run) {
  std::lock_guard l(run.host->completed->m);
  Lines ids(run.host->completed->ids.begin(), run.host->completed->ids.end());
  std::sort(ids.begin(), ids.end());
  return joined(ids);
}

TEST(EngineJump, RefusesBadTargetsAndLeavesTheRunAlone) {
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a end u", "start>a a>end"));
  run.take_events();
  run.jump("nope");
  run.jump("end");
  run.jump("u");
  EXPECT_EQ(run.jump_answer(0), "Jump target step does not exist.");
  EXPECT_EQ(run.jump_answer(1), "Cannot jump to an end step");
  EXPECT_EQ(run.jump_answer(2), "Jump target step is not connected to the experience graph.");
  EXPECT_TRUE(run.steps->running("a"));
  EXPECT_TRUE(run.take_events().empty());
  run.release("a");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, ToStartResetsEverythingAndRunsFromTheBeginning) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("b");
  run.start(graph("start a b end", "start>a a>b b>end r=b~a*3"));
  run.release("b");  // the loop fires once: 2 left
  EXPECT_EQ(joined(run.take_events()), "+a | -a | +b | -b | repeat r 2 [r:2] | +a | -a | +b");
  run.jump("start");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-b | counters [r:3] | +a | -a | +b");
  EXPECT_EQ(completed(run), "a | start");
  EXPECT_EQ(joined(executed(*run.trace)), "start | a | b | a | b | b! | clear b | start | a | b");
  Lines starts;
  for (const auto& r : capture.with_event("experience_engine.start_executable_branch_at")) starts.push_back(r.message);
  // The jump puts the branch back to Dormant first, so it starts afresh rather than restarts.
  EXPECT_EQ(joined(starts), "Starting experience branch | Starting experience branch");
  for (int i = 0; i < 4; ++i) run.release("b");
  EXPECT_TRUE(run.done());
  EXPECT_EQ(run.tracker->alive.load(), 0u);
}

TEST(EngineJump, MidBranchMarksTheStepsBeforeAndUnmarksTheRest) {
  EngineRun run;
  run.steps->hold("a");
  run.steps->hold("c");
  run.start(graph("start a b c end", "start>a a>b b>c c>end"));
  run.jump("b");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "+a | -a | +b | -b | +c");
  EXPECT_EQ(completed(run), "a | b | start");
  EXPECT_EQ(joined(executed(*run.trace)), "start | a | a! | clear a | b | c");
  // The same step again: cancelled, then started anew at that step.
  run.jump("c");
  EXPECT_EQ(run.jump_answer(1), "ok");
  EXPECT_EQ(joined(run.take_events()), "-c | +c");
  EXPECT_EQ(completed(run), "a | b | start");
  run.release("c");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, IntoAJoinBranchCancelsItsDependenciesAndStartsWithoutWaiting) {
  EngineRun run;
  run.steps->hold("a");
  run.steps->hold("b");
  run.steps->hold("c");
  run.start(graph("start a b j:join c end", "start>a start>b a>j b>j j>c c>end"));
  EXPECT_EQ(joined(run.take_events()), "+b | +a");
  run.jump("c");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-b | -a | +c");
  EXPECT_EQ(joined(executed(*run.trace)), "start | b | a | b! | clear b | a! | clear a | c");
  EXPECT_EQ(completed(run), "a | b | j | start");
  run.release("c");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, OntoAJoinStepLeavesItUnmarkedUntilItsBranchRunsIt) {
  EngineRun run;
  run.steps->hold("a");
  run.steps->hold("j");
  run.start(graph("start a b j:join c end", "start>a start>b a>j b>j j>c c>end"));
  EXPECT_EQ(joined(run.take_events()), "+b | +a | -b");  // b done, the join waits for a
  run.jump("j");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-a");
  // The join branch runs its join step: it is not marked completed before that.
  EXPECT_TRUE(run.steps->running("j"));
  EXPECT_EQ(completed(run), "a | b | start");
  run.release("j");
  EXPECT_EQ(joined(run.take_events()), "+c | -c");
  EXPECT_EQ(joined(executed(*run.trace)), "start | b | a | a! | clear a | j | c | end");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, ASecondRequestIsRefusedWhileTheFirstWaitsForACancelledBranch) {
  EngineRun run;
  run.steps->hold_stubbornly("a");
  run.start(graph("start a b end", "start>a a>b b>end"));
  run.jump("b");
  EXPECT_EQ(run.jump_answer(0), "pending");
  run.jump("start");
  EXPECT_EQ(run.jump_answer(1), "Another jump is already pending.");
  run.release("a");  // a completes; its branch was asked to stop, so it ends Terminated
  EXPECT_EQ(run.jump_answer(0), "ok");
  EXPECT_EQ(joined(run.take_events()), "+a | -a | +b | -b");
  EXPECT_EQ(joined(executed(*run.trace)), "start | a | clear a | b | end");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, AStopAnswersAPendingJumpAndAppliesNoneOfIt) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold_stubbornly("a");
  run.start(graph("start a b end", "start>a a>b b>end"));
  run.jump("b");
  run.stop_workflow();
  EXPECT_EQ(run.jump_answer(), "Workflow stopped before jump completed.");
  EXPECT_FALSE(run.done());  // the run waits for its deaf branch task
  run.release("a");
  EXPECT_TRUE(run.done());
  EXPECT_EQ(joined(run.take_events()), "+a | -a");
  EXPECT_EQ(joined(executed(*run.trace)), "start | a");
  EXPECT_EQ(completed(run), "");
  EXPECT_EQ(run.tracker->alive.load(), 0u);
}

TEST(EngineJump, ASparedBranchThatReachesItsEndStopsTheRunAndTheJump) {
  EngineRun run;
  run.steps->hold_stubbornly("a");
  run.steps->hold("b");
  run.steps->hold("a2");
  // Branch 1: b, end2; branch 2: a, a2, end1.
  run.start(graph("start a a2 b end1 end2", "start>a start>b a>a2 a2>end1 b>end2"));
  run.jump("a2");
  EXPECT_EQ(run.jump_answer(), "pending");
  run.release("b");  // b is outside the jump: it goes on, and its end step stops the run
  EXPECT_EQ(run.jump_answer(), "Workflow stopped before jump completed.");
  EXPECT_FALSE(run.done());
  run.release("a");  // stopped by the whole run: no report, no screen clearing
  EXPECT_EQ(joined(executed(*run.trace)), "start | b | a | end2");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, ADeferredBranchEndIsAppliedAfterTheTargetStarts) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold_stubbornly("a");
  run.steps->hold("b");
  run.steps->hold("a2");
  // b's branch completes instead of ending the run.
  run.start(graph("start a a2 b end1", "start>a start>b a>a2 a2>end1"));
  run.jump("a2");
  run.release("b");
  EXPECT_EQ(joined(run.take_events()), "+b | +a | -b");
  run.release("a");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-a | +a2");
  EXPECT_EQ(completed(run), "a | b | start");
  // b's end was held back until the target branch had been started.
  std::optional<std::size_t> target_started, b_completed;
  const auto records = capture.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.message == "Starting experience branch" && r.kv()["start_step_id"] == "a2") target_started = i;
    if (r.message == "Experience branch completed" && r.kv()["initial_step_id"] == "b") b_completed = i;
  }
  ASSERT_TRUE(target_started && b_completed);
  EXPECT_LT(*target_started, *b_completed);
  run.release("a2");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, InsideABusyLoopKeepsItsCounterAndToStartResetsIt) {
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a b end", "start>a a>b b>end r=b~a*2"));
  run.release("a");  // fires: 1 left; a runs again
  EXPECT_EQ(joined(run.take_events()), "+a | -a | +b | -b | repeat r 1 [r:1] | +a");
  run.jump("b");  // inside the loop with a branch on a: the counter stays
  EXPECT_EQ(run.jump_answer(0), "ok");
  EXPECT_EQ(joined(run.take_events()), "-a | +b | -b | repeat r 0 [r:0] | +a");
  run.jump("start");
  EXPECT_EQ(run.jump_answer(1), "ok");
  EXPECT_EQ(joined(run.take_events()), "-a | counters [r:2] | +a");
}

TEST(EngineJump, AJumpOutsideALoopResetsTheLoopsItsStepsReach) {
  EngineRun run;
  run.steps->hold("x");
  run.start(graph("start a b x end", "start>a a>b b>x x>end r=b~a*2"));
  EXPECT_EQ(joined(run.take_events()), "+a | -a | +b | -b | repeat r 1 [r:1] | +a | -a | +b | -b | repeat r 0 [r:0] | +a | -a | +b | -b | +x");
  run.jump("a");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-x | counters [r:2] | +a | -a | +b | -b | repeat r 1 [r:1] | +a | -a | +b | -b | repeat r 0 [r:0] | +a | -a | +b | -b | +x");
  run.release("x");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, JumpsToAnAnyJoinBranchExcludeFinishedDependencies) {
  EngineRun run;
  run.steps->hold("a");
  run.steps->hold("c");
  // Branch 1: b (completes), branch 2: a (held); j any-join, jump to c after it.
  run.start(graph("start a b j:any c end", "start>a start>b a>j b>j j>c c>end"));
  EXPECT_EQ(joined(run.take_events()), "+b | +a | -b | -a | +c");  // b completed: a cancelled, join ran
  run.jump("c");
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-c | +c");
  run.release("c");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, AJumpToALaterJoinMarksAllJoinDependenciesOutsideTheRegionCompleted) {
  EngineRun run;
  run.steps->hold("a");
  run.steps->hold("b");
  run.steps->hold("d");
  // a and b feed j (all); d comes after j. Jump to j's successor region from inside a: a2.
  run.start(graph("start a a2 b j:join d end", "start>a start>b a>a2 a2>j b>j j>d d>end"));
  EXPECT_EQ(joined(run.take_events()), "+b | +a");
  run.jump("a2");  // b is a dependency outside the region and Running: spared, the join waits for it
  EXPECT_EQ(run.jump_answer(), "ok");
  EXPECT_EQ(joined(run.take_events()), "-a | +a2 | -a2");
  EXPECT_FALSE(run.steps->running("d"));
  run.release("b");
  EXPECT_EQ(joined(run.take_events()), "-b | +d");
  run.release("d");
  EXPECT_TRUE(run.done());
}

TEST(EngineJump, ARunThatKeepsJumpingKeepsNoHandleOfItsEndedBranchTasks) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("b");
  run.start(graph("start a b end", "start>a a>b b>end"));
  for (int i = 0; i < 200; ++i) {
    run.jump("a");
    ASSERT_EQ(run.jump_answer(i), "ok");
  }
  run.stop_workflow();
  ASSERT_TRUE(run.done());
  auto waiting = capture.with_event("experience_engine.await_branch_tasks");
  ASSERT_FALSE(waiting.empty());
  EXPECT_LE(waiting[0].kv()["task_count"].get<int>(), 4);
}

}  // namespace
}  // namespace corvane::experience
