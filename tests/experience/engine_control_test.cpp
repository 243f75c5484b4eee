/*
 * Drives whole engine runs in virtual time and checks how they stop and how timer steps keep time.
 * A test holds chosen steps, starts a graph and lets the run settle in a wait; it then stops the
 * run, cancels it or moves the clock, and compares the runtime events, the step trace and the
 * logged end reason. The stop tests finish with a shared check that no branch task, step execution
 * or sleep guard is left. The timer tests also use the registry and the deadline wait directly,
 * each with its own manual clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "diagnostics/log_capture.hpp"
#include "experience/engine_harness.hpp"

namespace corvane::experience {
namespace {

using namespace std::chrono_literals;
using test::EngineRun;
using test::graph;
using test::Lines;
using test::joined;
using test::end_reason;
using test::executed;

// To be called once the run has settled. The counters show that the tasks and guards were really
// released, and the last emitted event shows that the finish got as far as telling the page.
void expect_clean_end(EngineRun& run, const char* name) {
  EXPECT_TRUE(run.done()) << name;
  EXPECT_EQ(run.tracker->alive.load(), 0u) << name;
  EXPECT_EQ(run.steps->executing(), 0u) << name;
  EXPECT_EQ(run.host->sleep_guards, 0) << name;
  // back() on an empty vector is undefined, so this leaves the helper first. It ends only the
  // helper, not the calling test.
  ASSERT_FALSE(run.host->emitted.empty()) << name;
  EXPECT_EQ(run.host->emitted.back().first, "workflow-stopped") << name;
}

// --- stopping in every wait state -----------------------------------------------------------------

struct StopCase {
  const char* name;
  const char* nodes;
  const char* edges;
  // Ids of the steps to hold before the start; a timer needs no entry, since it waits by itself.
  std::vector<std::string> held;
  const char* before;  // runtime events before the stop
  const char* after;   // runtime events the stop adds
  // The expected trace, where "a!" means that a was interrupted and "clear a" that it was cleaned
  // up after its branch was ended.
  const char* steps;
};

TEST(EngineStop, StopsInEveryWaitState) {
  // Joins give no runtime events. In "awaiting join" j is not executed at all, as a has not
  // arrived; in "a join step held" it runs and is interrupted, yet the stop adds no event. In the
  // "any" row b reaches j first, so a is interrupted by the join and only c is left for the stop.
  const StopCase cases[] = {
      {"awaiting trigger", "start a end", "start>a a>end", {"a"}, "+a", "-a", "start | a | a!"},
      {"awaiting screen", "start s:story end", "start>s s>end", {"s"}, "+s", "-s", "start | s | s!"},
      {"awaiting timer", "start t:timer30 end", "start>t t>end", {}, "+t", "-t", "start | t | t!"},
      {"awaiting join", "start a b j:join end", "start>a start>b a>j b>j j>end", {"a"}, "+b | +a | -b", "-a",
       "start | b | a | a!"},
      // Branch 1 (b) comes before branch 2 (a).
      {"two branches waiting", "start a b end1 end2", "start>a start>b a>end1 b>end2", {"a", "b"}, "+b | +a",
       "-b | -a", "start | b | a | b! | a!"},
      {"a join step held", "start a j:join end", "start>a a>j j>end", {"j"}, "+a | -a", "", "start | a | j | j!"},
      {"after a split, before the join", "start a b j:any c end", "start>a start>b a>j b>j j>c c>end", {"a", "c"},
       "+b | +a | -b | -a | +c", "-c", "start | b | a | a! | clear a | j | c | c!"},
  };
  for (const auto& c : cases) {
    diagnostics::LogCapture capture;
    EngineRun run;
    for (const auto& id : c.held) run.steps->hold(id);
    run.start(graph(c.nodes, c.edges));
    // start() has already settled the run, so an unfinished run here is truly waiting and not just
    // short of a turn.
    EXPECT_FALSE(run.done()) << c.name;
    EXPECT_EQ(joined(run.take_events()), c.before) << c.name;
    run.stop_workflow();
    EXPECT_EQ(joined(run.take_events()), c.after) << c.name;
    EXPECT_EQ(joined(executed(*run.trace)), c.steps) << c.name;
    EXPECT_EQ(end_reason(capture), "termination_requested") << c.name;
    expect_clean_end(run, c.name);
  }
}

// The repeat edge has no count, so its remaining count shows as null however often it fires. Each
// release of a carries the run through b and the repeat back to a, where it is held again: two
// releases make two firings and a third start of a.
TEST(EngineStop, ALoopUntilTheExperienceEndsFiresUntilStopped) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a b end", "start>a a>b b>end r=b~a"));
  run.release("a");
  run.release("a");
  EXPECT_EQ(joined(run.take_events()),
            "+a | -a | +b | -b | repeat r null [r:null] | +a | -a | +b | -b | repeat r null [r:null] | +a");
  run.stop_workflow();
  EXPECT_EQ(joined(run.take_events()), "-a");
  // The last record belongs to the second firing, hence iteration 2.
  EXPECT_EQ(capture.with_event("experience_engine.next_repeat_target").back().kv()["iteration"], 2);
  expect_clean_end(run, "until ends");
}

TEST(EngineStop, ATerminationSignalIsTakenBeforeAReadyBranchReport) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a b end", "start>a a>b b>end"));
  // Called on the steps and not through run.release(), which would settle and let the run complete
  // before the signal is sent.
  run.steps->release("a");  // a's reports are on their way ...
  run.triggers.send(WorkflowTrigger::termination());  // ... and so is the signal
  run.settle();
  // Had the end step's stop request been taken first, the reason would be branches_completed.
  EXPECT_EQ(end_reason(capture), "termination_requested");
  expect_clean_end(run, "priority");
}

// The branch task waits for an answer that a stopping run no longer gives. The clean end shows
// that the task still finishes, and the logged message that it did so by giving up the request.
TEST(EngineStop, ARepeatRequestLeftUnansweredByAStoppedRunDoesNotHoldItsBranchTask) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.steps->hold("a");
  run.start(graph("start a end", "start>a a>end r=a~a"));
  run.steps->release("a");  // a completes and its task asks whether to repeat ...
  run.triggers.send(WorkflowTrigger::termination());  // ... while the run stops first
  run.settle();
  EXPECT_EQ(end_reason(capture), "termination_requested");
  expect_clean_end(run, "repeat at stop");
  bool warned = false;
  for (const auto& r : capture.with_event("experience_engine.run_branch"))
    warned |= r.message == "Experience branch repeat request failed";
  EXPECT_TRUE(warned);
}

// The 30 s wait is slept in slices of 250 ms, with a look at the host in between. At 249 ms the
// first slice is still running; at 250 ms it ends and the timer finds the run inactive.
TEST(EngineStop, ATimerNoticesAnInactiveRunWithinASlice) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.start(graph("start t:timer30 end", "start>t t>end"));
  // Not stop_workflow(), which would also send the signal.
  run.host->active = false;  // no termination signal reaches the run
  run.advance(249ms);
  EXPECT_FALSE(run.done());
  run.advance(1ms);
  EXPECT_EQ(joined(run.take_events()), "+t | -t");
  EXPECT_EQ(end_reason(capture), "run_inactive");
  expect_clean_end(run, "inactive");
}

// Both steps ignore the stop signal, so cancellation alone can end them. The inputs are put
// together by hand because EngineRun::start() binds no cancellation slot.
TEST(EngineStop, CancellingTheRunTaskCancelsEveryBranchTask) {
  EngineRun run;
  run.steps->hold_stubbornly("a");
  run.steps->hold_stubbornly("b");
  auto plan = test::plan_of(graph("start a b end1 end2", "start>a start>b a>end1 b>end2"));
  RunInputs in;
  in.host = run.host;
  in.steps = run.steps;
  in.clock = &run.clock;
  in.plan = plan;
  in.run_id = "run-1";
  in.experience_id = "exp-1";
  in.trigger_sender = run.triggers;
  in.step_broadcast_sender = run.broadcast;
  in.engine_events = std::move(run.event_sender);
  in.jump_requests = std::move(run.jump_receiver);
  in.tracker = run.tracker;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(run.io, run_experience(std::move(in)),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  run.settle();
  // The branch from start is over once it has split, so two tasks are left alive of the three
  // counted as started below.
  EXPECT_EQ(run.tracker->alive.load(), 2u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  run.settle();
  // expect_clean_end() doesn't fit here: the run was spawned without the harness's watch(), so
  // done() stays false.
  EXPECT_EQ(run.tracker->started.load(), 3u);
  EXPECT_EQ(run.tracker->alive.load(), 0u);
  EXPECT_EQ(run.steps->executing(), 0u);
  EXPECT_EQ(run.host->sleep_guards, 0);
}

// --- timers ------------------------------------------------------------------------------------------

TEST(EngineTimers, AFreshRegistryListsEveryTimerStepWaitingInIdOrder) {
  ManualClock clock;
  // The ids are ordered as text, so t10 comes before t2 although the graph names t2 first. Nodes
  // that are not timers get no entry.
  auto g = graph("start t2:timer5 t10:timer1 a end", "start>end");
  auto registry = ExperienceTimerRegistry::for_nodes(clock, g.nodes);
  auto snapshot = to_json(registry->snapshot());
  EXPECT_EQ(snapshot.dump(),
            R"({"revision":0,"sampledAtMs":0.0,"timers":[{"stepId":"t10","durationMs":1000.0,"state":"waiting"},)"
            R"({"stepId":"t2","durationMs":5000.0,"state":"waiting"}]})");
}

TEST(EngineTimers, ATimerStepGoesActiveThenFinishedWithTwoRevisions) {
  EngineRun run;
  run.clock.advance(2s);  // the registry's base instant stays at creation
  // Set before the start, because start() makes a registry only when the host has none. Its times
  // count from this moment, 2 s into the clock.
  run.host->timers = ExperienceTimerRegistry::for_nodes(run.clock, graph("t:timer5", "").nodes);
  auto revisions = run.host->timers->subscribe();
  run.clock.advance(1s);
  run.start(graph("start t:timer5 end", "start>t t>end"));
  auto active = run.host->timers->snapshot();
  ASSERT_EQ(active.timers.size(), 1u);
  EXPECT_EQ(active.revision, 1u);
  EXPECT_EQ(active.timers[0].state, ExperienceTimerState::Active);
  // The step starts 1 s after the registry was made and lasts 5 s: 1000 + 5000 = 6000 ms. The 2 s
  // from before the registry don't count.
  EXPECT_EQ(active.timers[0].deadline_ms, 6000.0);
  EXPECT_EQ(active.timers[0].execution_id.size(), 36u);
  EXPECT_EQ(active.sampled_at_ms, 1000.0);
  auto json = to_json(active);
  EXPECT_EQ(json["timers"][0]["deadlineMs"], 6000.0);
  EXPECT_EQ(json["timers"][0]["executionId"], active.timers[0].execution_id);
  EXPECT_TRUE(revisions.has_changed());
  run.advance(4999ms);
  EXPECT_FALSE(run.done());
  run.advance(1ms);
  EXPECT_TRUE(run.done());
  auto finished = run.host->timers->snapshot();
  // One revision for the start and one for the finish; the slices slept in between add none.
  EXPECT_EQ(finished.revision, 2u);
  EXPECT_EQ(finished.timers[0].state, ExperienceTimerState::Finished);
  // A finished entry no longer carries a deadline or an execution id in its JSON.
  EXPECT_EQ(to_json(finished)["timers"][0].dump(), R"({"stepId":"t","durationMs":5000.0,"state":"finished"})");
  EXPECT_EQ(revisions.borrow_and_update(), 2u);
  EXPECT_EQ(joined(run.take_events()), "+t | -t");
}

TEST(EngineTimers, ARestartReplacesTheEntryAndTheOldReleaseChangesNothing) {
  ManualClock clock;
  auto registry = ExperienceTimerRegistry::create(clock);
  // Optional, so that the test can destroy the old registration at a chosen moment, after the
  // second one has taken over the entry.
  std::optional<TimerRegistration> first(registry->start_timer("t", 5s));
  const auto first_id = first->execution_id();
  clock.advance(1s);
  auto second = registry->start_timer("t", 5s);
  EXPECT_NE(second.execution_id(), first_id);
  EXPECT_EQ(registry->revision(), 2u);
  first.reset();
  // The old registration no longer owns the entry. Were its release counted, the revision would be
  // 3 and the running timer might show as finished.
  EXPECT_EQ(registry->revision(), 2u);
  auto snap = registry->snapshot();
  EXPECT_EQ(snap.timers[0].state, ExperienceTimerState::Active);
  EXPECT_EQ(snap.timers[0].deadline_ms, 6000.0);
}

// One repeat means two executions with two revisions each. After the first second the count is 3:
// start, finish, and the start of the second execution; its finish makes 4.
TEST(EngineTimers, ARepeatedTimerStepCountsEveryStartAndFinish) {
  EngineRun run;
  run.start(graph("start t:timer1 end", "start>t t>end r=t~t*1"));
  run.advance(1s);
  EXPECT_EQ(run.host->timers->revision(), 3u);
  run.advance(1s);
  EXPECT_TRUE(run.done());
  EXPECT_EQ(run.host->timers->revision(), 4u);
  EXPECT_EQ(joined(run.take_events()), "+t | -t | repeat r 0 [r:0] | +t | -t");
}


// Passes the result out through a reference, as a detached spawn drops it. Empty means still
// waiting, true that the deadline was reached, false that the wait was broken off. The arguments
// are references too and have to outlive the wait.
Task<void> wait_and_note(const TimerRegistration& registration, const StepContext& context, StopReceiver* stop,
                         std::optional<bool>& elapsed) {
  elapsed = co_await wait_for_deadline(registration, context, stop);
}

TEST(EngineTimers, AShortDeadlineIsSleptExactlyAndAStopSignalEndsTheWaitAtOnce) {
  EngineRun run;
  run.start(graph("start t:timer30 end", "start>t t>end"));
  // A long timer sleeps one slice at a time; the 100 ms deadline below is shorter than a slice and
  // is slept in one go.
  EXPECT_EQ(*run.clock.next_deadline() - run.clock.steady_now(), 250ms);

  // A clock and io_context of its own, so the wait can be stepped without moving the run above.
  // That run only lends its host, which still reports itself active.
  ManualClock clock;
  auto registry = ExperienceTimerRegistry::create(clock);
  auto registration = registry->start_timer("x", 100ms);
  StepContext context;
  context.host = run.host;
  StopSender stop(kStopSignalCapacity);
  auto receiver = stop.subscribe();
  std::optional<bool> elapsed;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, wait_and_note(registration, context, &receiver, elapsed), boost::asio::detached);
  io.poll();
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), 100ms);
  clock.advance(100ms);
  // poll() leaves the context stopped once it is out of work, and a stopped context runs nothing
  // until it is restarted.
  io.restart();
  io.poll();
  EXPECT_EQ(elapsed, true);

  auto second = registry->start_timer("x", 10s);
  elapsed.reset();
  boost::asio::co_spawn(io, wait_and_note(second, context, &receiver, elapsed), boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(elapsed);
  stop.send(StopSignal{});
  io.restart();
  io.poll();
  // The clock has not moved since the wait began, so the signal alone ended it, with 10 s still to
  // go.
  EXPECT_EQ(elapsed, false);
  // The sleep that was broken off must also be taken off the clock.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

}  // namespace
}  // namespace corvane::experience
