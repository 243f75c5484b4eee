/*
 * Checks what happens around the end of a run: the order of the clean-up, what it reports when a
 * part fails, and which disturbances end a run or leave it going. Each test sets the fake host's
 * answers before the start, since a graph with no held step runs to its finish inside start(). The
 * host's trace gives the order of the finish, its emitted list the event for the page, and the log
 * capture the reasons and fields.
 */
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
using test::finish_lines;

// The plug p2 has no edge and p1 is not reached either, yet both are powered off: the plugs come
// from the node list in the run record, not from the steps that were executed.
TEST(EngineFinish, CleansUpInOrderAndPowersOffTheRunsPlugs) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.start(graph("start p1:plug a end p2:plug", "start>a a>end"));
  ASSERT_TRUE(run.done());
  // The sleep guard is taken before the first step, so its line leads the trace.
  EXPECT_EQ(run.trace->front(), "awake: Pellatrope experience 'exp-1' is running");
  EXPECT_EQ(finish_lines(*run.trace), (Lines{"camera cleanup", "tracking cleanup", "power off (workflow_stop): p1 p2",
                                             "unlock", "workflow-stopped", "reload rooms"}));
  ASSERT_EQ(run.host->emitted.size(), 1u);
  EXPECT_EQ(run.host->emitted[0].second.dump(), R"({"experienceId":"exp-1","runId":"run-1"})");
  auto stopped = capture.with_event("experience.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].kv()["device_locks_released"], true);
  EXPECT_EQ(stopped[0].target, diagnostics::kLibTarget);
  // The step a was reported as completed during the run; no id may be left in the host's set after
  // the finish.
  EXPECT_TRUE(run.host->completed->ids.empty());
}

TEST(EngineFinish, AFailedUnlockStillTellsTheFrontEnd) {
  diagnostics::LogCapture capture;
  EngineRun run;
  // Has to be set before start(), which takes this graph through its whole finish.
  run.host->unlock_result = std::unexpected(std::string("Mutation worker queue closed"));
  run.start(graph("start end", "start>end"));
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.host->emitted.back().first, "workflow-stopped");
  auto failed = capture.with_event("lib.finish_experience_engine_run");
  // Several records can share the event name, so the one about the locks is found by its message.
  bool logged = false;
  for (const auto& r : failed)
    if (r.message == "Failed to release experience device locks") {
      logged = true;
      EXPECT_EQ(r.kv()["error"], "Mutation worker queue closed");
    }
  EXPECT_TRUE(logged);
  EXPECT_EQ(capture.with_event("experience.stopped").at(0).kv()["device_locks_released"], false);
}

// The run itself executes normally in both cases; what differs is the answer when the finish
// claims the run record. Without an owned record nothing is cleaned up or emitted, and only a
// stale one is logged.
TEST(EngineFinish, AStaleOrMissingRecordGetsNoCleanUp) {
  for (auto kind : {RunRecordClaim::Kind::Stale, RunRecordClaim::Kind::Missing}) {
    diagnostics::LogCapture capture;
    EngineRun run;
    run.host->record = kind;
    run.start(graph("start end", "start>end"));
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(finish_lines(*run.trace).empty());
    EXPECT_TRUE(run.host->emitted.empty());
    bool stale_logged = false;
    for (const auto& r : capture.with_event("lib.finish_experience_engine_run"))
      stale_logged |= r.message == "Ignoring stale experience engine completion";
    EXPECT_EQ(stale_logged, kind == RunRecordClaim::Kind::Stale);
  }
}

TEST(EngineFinish, APlanWithoutAStartBranchFailsTheRunAndStillFinishes) {
  diagnostics::LogCapture capture;
  EngineRun run;
  auto plan = ExperienceEngine::build(graph("start end", "start>end").nodes, graph("start end", "start>end").edges);
  ASSERT_TRUE(plan);
  // The plan is valid when built and is damaged here, before it becomes const, to reach a failure
  // that a graph alone would not give.
  plan->branch_by_initial_step.clear();
  run.start(std::make_shared<const ExperienceEngine>(std::move(*plan)));
  ASSERT_TRUE(run.done());
  auto failed = capture.with_event("experience.execution_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "Experience engine run failed");
  EXPECT_EQ(failed[0].kv()["error"]["message"], "Start branch 'start' not found");
  // A failed run logs the failure in place of an ordinary end, but still goes through the finish
  // and gives back its sleep guard.
  EXPECT_TRUE(capture.with_event("experience.execution_ended").empty());
  EXPECT_EQ(run.host->emitted.back().first, "workflow-stopped");
  EXPECT_EQ(run.host->sleep_guards, 0);
}

TEST(EngineFinish, ARunRecordThatStopsBeingActiveEndsTheRunAtTheNextMessage) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  // Holding b makes the test sharp: a run that missed the inactive record would go on to b and
  // wait there, and done() would be false.
  run.steps->hold("b");
  run.start(graph("start a b end", "start>a a>b b>end"));
  run.host->active = false;  // stop requested, but the signal is lost
  run.release("a");
  ASSERT_TRUE(run.done());
  EXPECT_EQ(capture.with_event("experience.execution_ended").at(0).kv()["reason"], "run_inactive");
  EXPECT_EQ(run.tracker->alive.load(), 0u);
}

TEST(EngineFinish, OtherTriggersAreDiscardedAndALagIsOnlyLogged) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a end", "start>a a>end"));
  run.triggers.send(WorkflowTrigger::keypad_code({"AABBCCDD", "s1", "1234"}));
  // Settling takes the keypad trigger off the channel, so it doesn't add to the lag counted below.
  run.settle();
  EXPECT_FALSE(run.done());
  // Sent without settling in between, so the run can't keep up: capacity + 3 messages push out the
  // oldest 3, which is the skipped count expected in the log.
  for (std::size_t i = 0; i < kTriggerChannelCapacity + 3; ++i)
    run.triggers.send(WorkflowTrigger::device_changed({"AABBCCDD"}));
  run.settle();
  EXPECT_FALSE(run.done());
  bool lagged = false;
  for (const auto& r : capture.with_event("experience_engine.run"))
    if (r.message == "Experience engine termination listener lagged; skipped trigger events") {
      lagged = true;
      EXPECT_EQ(r.kv()["skipped"], 3);
    }
  EXPECT_TRUE(lagged);
  run.release("a");
  EXPECT_TRUE(run.done());
}

TEST(EngineFinish, AClosedJumpChannelLeavesTheRunGoing) {
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a end", "start>a a>end"));
  // Drops the harness's sender and so closes the queue. The held step shows that the run neither
  // ends on this nor stops taking branch reports.
  run.jump_sender.reset();
  run.settle();
  EXPECT_FALSE(run.done());
  run.release("a");
  EXPECT_TRUE(run.done());
}

TEST(EngineFinish, WritesTheRunRecords) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a end", "start>a a>end"));
  run.stop_workflow();
  ASSERT_TRUE(run.done());
  Lines messages;
  // Keeps the engine's and the library's records, so the same text logged under another target
  // would not count.
  for (const auto& r : capture.records())
    if (r.target == kEngineTarget || r.target == diagnostics::kLibTarget) messages.push_back(r.message);
  auto has = [&](const char* m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("Experience engine workflow termination signal received"));
  EXPECT_TRUE(has("Stopping experience engine runtime"));
  EXPECT_TRUE(has("Waiting for experience branch tasks to finish"));
  EXPECT_TRUE(has("Experience engine execution ended"));
  EXPECT_TRUE(has("Experience run stopped"));
  auto waiting = capture.with_event("experience_engine.await_branch_tasks");
  ASSERT_FALSE(waiting.empty());
  // The held step's branch is the one task still open when the stop arrives.
  EXPECT_EQ(waiting[0].kv()["task_count"], 1);
  EXPECT_EQ(waiting[0].kv()["run_id"], "run-1");
  EXPECT_EQ(waiting[0].kv()["experience_id"], "exp-1");
}

}  // namespace
}  // namespace corvane::experience
