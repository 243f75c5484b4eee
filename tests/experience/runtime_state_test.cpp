/*
 * Drives the experience runtime from the outside, with no branch task ever running, and checks the
 * state it keeps for each branch. The Runtime struct builds a plan from a short graph text, hands
 * the sending ends of both event channels to the runtime and keeps the receiving ends. A test
 * starts the branch of step 0, feeds reports straight into handle_event, and then reads the
 * runtime's tables, the engine events and the captured log records. Because nothing runs in the
 * background, a status changes only inside a call the test makes. The last test leaves the runtime
 * aside and exercises the branch event channel alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "diagnostics/log_capture.hpp"
#include "experience/engine_harness.hpp"

namespace corvane::experience {
namespace {

using test::graph;

// A runtime driven by hand: branch tasks are spawned on an io_context that never runs, so every
// report is written by the test.
struct Runtime {
  // Each channel factory returns a sender and a receiver. The receivers stay here so that tests
  // can read what was sent, while the senders move into the runtime. The runtime is built last
  // because it takes the plan, both senders, the step context and the executor, all of which have
  // to exist by then.
  explicit Runtime(const test::Graph& g) : plan(test::plan_of(g)) {
    auto events = make_branch_event_channel();
    branch_rx.emplace(std::move(events.second));
    auto sink = make_engine_event_channel();
    sink_rx.emplace(std::move(sink.second));
    auto trace = std::make_shared<std::vector<std::string>>();
    host = std::make_shared<test::FakeHost>(trace, clock);
    auto steps = std::make_shared<test::ScriptedSteps>(trace);
    auto ctx = StepContext::create(host, steps, clock, "run-1", "exp-1", std::nullopt, std::nullopt);
    rt.emplace(plan, std::move(events.first), std::move(sink.first), ctx, io.get_executor());
  }
  // Both lookups dereference their result unchecked, so the id must name a step of the graph, and
  // for branch() one that begins a branch. In "start>a a>x a>y" the step "a" belongs to branch 0
  // and begins none.
  BranchIndex branch(const char* initial) const { return *plan->branch_starting_at(initial); }
  StepIndex step(const char* id) const { return *plan->find_step(id); }
  // Calls handle_event directly instead of going through branch_rx, so a test can look at the
  // effects as soon as it returns. Without a generation the report carries the branch's current
  // one and counts as fresh, also right after a restart. A test passes a number to make a stale
  // report.
  ExperienceRuntime::Result report(BranchIndex b, auto body, std::optional<std::uint64_t> generation = {}) {
    return rt->handle_event(BranchEvent{b, generation.value_or(rt->generations[b]), std::move(body)});
  }
  // Drains the sink: each event is returned once, and a second call yields only what was sent
  // since. Calling it and dropping the result gives a test an empty list to start from.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = sink_rx->try_recv()) out.push_back(test::event_text(*e));
    return out;
  }
  // Takes the running branch's stop receiver away, as if its task had ended.
  void drop_receivers() { rt->branch_tasks.clear(); io.~io_context(); new (&io) boost::asio::io_context(); }

  ManualClock clock;
  // Members are destroyed in reverse order, so rt, declared last, goes before the io_context whose
  // executor it was given and before the receivers of its channels. Keep that order when adding
  // members.
  boost::asio::io_context io;
  std::shared_ptr<const ExperienceEngine> plan;
  std::shared_ptr<test::FakeHost> host;
  std::optional<BranchEventReceiver> branch_rx;
  std::optional<EngineEventReceiver> sink_rx;
  std::optional<ExperienceRuntime> rt;
};

using S = BranchStatus;

TEST(RuntimeState, StaleReportsAreDroppedAndAStaleRepeatGetsNoRepeat) {
  Runtime r(graph("start a end", "start>a a>end r=a~a*5"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  // The start gave the branch generation 1, so a report stamped 0 belongs to no current run. Such
  // a report still returns success: it is ignored, not treated as a failure of the run.
  EXPECT_EQ(r.rt->generations[0], 1u);
  ASSERT_TRUE(r.report(0, branch_event::StepChange{kNoIndex, r.step("a"), AwaitingTrigger{"a"}}, 0));
  ASSERT_TRUE(r.report(7, branch_event::StepChange{kNoIndex, r.step("a"), AwaitingTrigger{"a"}}, 1));
  EXPECT_FALSE(r.rt->current_steps[0]);
  EXPECT_TRUE(r.events().empty());
  // A repeat request carries the sender of a one-shot reply on which the asking side depends.
  // Dropping the request silently would leave it without a decision, so even a stale one is
  // answered, with NoRepeat, and no repeat is counted.
  auto channel = make_oneshot<RepeatDecision>();
  ASSERT_TRUE(r.report(0, branch_event::RepeatRequested{r.step("a"), std::make_shared<RepeatReply>(std::move(channel.first))}, 0));
  auto answer = channel.second.try_recv();
  // The outer check says that something arrived, the inner one that it holds a value. The decision
  // itself is only reached with the second dereference.
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(std::holds_alternative<NoRepeat>(**answer));
  EXPECT_TRUE(r.rt->repeat_counters.empty());
  // A start of a Running branch spawns nothing.
  ASSERT_TRUE(r.rt->start_executable_branch_at(0, 0, false));
  // A start that went through would have raised the generation to 2, which would also turn the
  // running task's own reports stale.
  EXPECT_EQ(r.rt->generations[0], 1u);
  EXPECT_EQ(r.rt->branch_tasks.size(), 1u);
}

// A finished branch is left alone by an unforced start, unless it is in restart_branches, and that
// start uses the entry up. The restart takes the branch out of completed_branches and gives it the
// next generation, 1 to 2, so late reports of the first run no longer match.
TEST(RuntimeState, AFinishedBranchRestartsOnlyWhenForcedOrInTheRestartSet) {
  diagnostics::LogCapture capture;
  Runtime r(graph("start a end", "start>a a>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeCompleted{}}));
  EXPECT_EQ(r.rt->statuses[0], S::Completed);
  ASSERT_TRUE(r.rt->start_executable_branch_at(0, 0, false));
  EXPECT_EQ(r.rt->statuses[0], S::Completed);
  EXPECT_EQ(r.rt->generations[0], 1u);
  r.rt->restart_branches.insert(0);
  ASSERT_TRUE(r.rt->start_executable_branch_at(0, 0, false));
  EXPECT_FALSE(r.rt->restart_branches.contains(0));
  EXPECT_EQ(r.rt->statuses[0], S::Running);
  EXPECT_FALSE(r.rt->completed_branches.contains(0));
  EXPECT_EQ(r.rt->generations[0], 2u);
  // One below the maximum leaves room for a single increase. The first forced restart reaches the
  // maximum and the second has to stay there; wrapping to 0 would give the branch a generation
  // lower than those already used. The finish report that follows still counts, since report()
  // reads the changed value.
  r.rt->generations[0] = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeCompleted{}}));
  ASSERT_TRUE(r.rt->start_executable_branch_at(0, 0, true));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeCompleted{}}));
  ASSERT_TRUE(r.rt->start_executable_branch_at(0, 0, true));
  EXPECT_EQ(r.rt->generations[0], std::numeric_limits<std::uint64_t>::max());
  std::vector<std::string> messages;
  for (const auto& rec : capture.with_event("experience_engine.start_executable_branch_at")) messages.push_back(rec.message);
  // The first start logs one line and each of the three effective restarts logs two, 1 + 3 * 2 =
  // 7. The unforced start of the completed branch logs none.
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting experience branch", "Restarting experience branch",
                                                "Starting experience branch", "Restarting experience branch",
                                                "Starting experience branch", "Restarting experience branch",
                                                "Starting experience branch"}));
}

TEST(RuntimeState, TerminatingStepsAreNotAnnouncedAndFinishesStillGoOut) {
  Runtime r(graph("start a j:any end", "start>a start>j a>j j>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::StepChange{kNoIndex, r.step("a"), AwaitingTrigger{"a"}}));
  // The three values are the step that ended, the step entered and its wait state. This report
  // ends "end", which was not announced before, and "-end" still goes out while announced_steps
  // keeps "a".
  ASSERT_TRUE(r.report(0, branch_event::StepChange{r.step("end"), kNoIndex, std::nullopt}));
  EXPECT_EQ(r.rt->announced_steps[0], r.step("a"));
  r.rt->statuses[0] = S::Terminating;
  ASSERT_TRUE(r.report(0, branch_event::StepChange{kNoIndex, r.step("j"), AwaitingTrigger{"j"}}));
  // Entering "j" moves the current step even while the branch is terminating, but it is not
  // announced and its wait state is not stored. wait_states is empty because the end report above
  // had already cleared the one of "a".
  EXPECT_EQ(r.rt->current_steps[0], r.step("j"));
  EXPECT_EQ(r.rt->announced_steps[0], r.step("a"));
  EXPECT_FALSE(r.rt->wait_states[0]);
  EXPECT_EQ(test::updates_text({}), "[]");
  EXPECT_EQ(r.events(), (std::vector<std::string>{"+a", "-end"}));
}

// A task's step report ends the step it announced and enters the next, announcing it with its
// wait state: each part changes the runtime, its events and its lines as the branch's state
// allows. "a" was entered and announced with its wait state before each case.
TEST(RuntimeState, AStepReportEndsAndEntersStepsAsTheBranchStateAllows) {
  struct Case {
    const char* name;
    S status;
    bool finished;  // ends the announced step "a"
    bool entered;   // enters "b"
    bool waits;     // "b" has a wait state
    // The current step, the announced one, the wait state and the events.
    const char* state;
    std::vector<std::string> lines;  // set_branch_step_status, after the one for "a"
  };
  // The lines are built from dumped JSON, so a status text appears in quotes with its inner quotes
  // escaped, and a cleared status appears as null.
  const std::string set_b = R"(Branch step status set 0 "AwaitingTrigger { step_id: \"b\" }")";
  const std::string cleared = "Branch step status cleared 0 null";
  // The rows show which part each status lets through. Running: the end clears the wait state and
  // sends "-a", then the entry stores the new one and sends "+b". Terminating: the end goes
  // through, the entry only moves the current step. Completed: only the current step moves. An
  // entry without a wait state is not announced even when Running, so "a" stays the announced
  // step.
  const Case cases[] = {
      {"end and enter, running", S::Running, true, true, true,
       R"(2 announced 2 AwaitingTrigger { step_id: "b" } -a +b)", {cleared, set_b}},
      {"end and enter, terminating", S::Terminating, true, true, true, "2 none no wait -a", {cleared}},
      {"end and enter, completed", S::Completed, true, true, true,
       R"(2 announced 1 AwaitingTrigger { step_id: "a" })", {}},
      {"end only", S::Running, true, false, false, "1 none no wait -a", {cleared}},
      {"enter without a wait", S::Running, false, true, false, R"(2 announced 1 AwaitingTrigger { step_id: "a" })",
       {}},
      {"enter with a wait, terminating", S::Terminating, false, true, true,
       R"(2 announced 1 AwaitingTrigger { step_id: "a" })", {}},
  };
  // Writes the branch's state as one line, for example "1 none no wait -a": current step 1,
  // nothing announced, no wait state, one event. It drains the events, so it can be called only
  // once per case.
  auto state_of = [](Runtime& r) {
    std::string out = r.rt->current_steps[0] ? std::to_string(*r.rt->current_steps[0]) : "-";
    out += r.rt->announced_steps[0] ? " announced " + std::to_string(*r.rt->announced_steps[0]) : " none";
    out += r.rt->wait_states[0] ? " " + to_text(*r.rt->wait_states[0]) : " no wait";
    for (const auto& e : r.events()) out += " " + e;
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the report for "a" below, since the first expected line is
    // the one that report writes.
    diagnostics::LogCapture capture;
    Runtime r(graph("start a b end", "start>a a>b b>end"));
    ASSERT_TRUE(r.rt->start_branch_for_step(0));
    const StepIndex a = r.step("a"), b = r.step("b");
    // The expected texts spell the step numbers out, so the test first pins them down: a is 1 and
    // b is 2 in this graph.
    ASSERT_EQ(a, 1u);
    ASSERT_EQ(b, 2u);
    ASSERT_TRUE(r.report(0, branch_event::StepChange{kNoIndex, a, AwaitingTrigger{"a"}}));
    // Throws away the "+a" of the setup so that the case sees only its own events. The status is
    // then written directly, which sends no event and leaves the steps and the wait state as they
    // are.
    r.events();
    r.rt->statuses[0] = c.status;
    std::optional<WaitState> wait;
    if (c.waits) wait = AwaitingTrigger{"b"};
    ASSERT_TRUE(r.report(0, branch_event::StepChange{c.finished ? a : kNoIndex, c.entered ? b : kNoIndex, wait}));
    EXPECT_EQ(state_of(r), c.state);
    std::vector<std::string> lines;
    for (const auto& rec : capture.with_event("experience_engine.set_branch_step_status"))
      lines.push_back(rec.message + " " + rec.kv().value("branch_id", Json()).dump() + " " +
                      rec.kv().value("status", Json()).dump());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"(Branch step status set 0 "AwaitingTrigger { step_id: \"a\" }")");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
  }
}

TEST(RuntimeState, ATerminationRequestForABranchWhoseTaskIsGoneEndsItAtOnce) {
  diagnostics::LogCapture capture;
  Runtime r(graph("start a b j:join end", "start>a start>b a>j b>j j>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  // A split report ends the start branch and starts one branch per successor, and the join that
  // both lead to begins to wait. The active count of 3 is a, b and the waiting join; the start
  // branch no longer counts.
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeSplit{r.step("start"), r.plan->successors(r.step("start"))}}));
  const auto a = r.branch("a"), b = r.branch("b"), j = r.branch("j");
  EXPECT_EQ(r.rt->statuses[a], S::Running);
  EXPECT_EQ(r.rt->statuses[j], S::Waiting);
  EXPECT_EQ(r.rt->active_branch_count, 3u);
  // The pending list is in ascending branch order, whichever of a and b the plan numbered first.
  EXPECT_EQ(std::get<AwaitingJoin>(*r.rt->wait_state(j)).pending_branch_ids, (std::vector<BranchIndex>{std::min(a, b), std::max(a, b)}));
  // With its task gone, a could no longer report its end, so the request has to finish the branch
  // itself. It goes straight to Terminated, where a branch with a live task would stay Terminating
  // until its report. The all-join can then no longer be met and ends too, which takes the active
  // count from 3 to 1.
  r.drop_receivers();
  // All-join: a dependency terminated ends the join, the other branch keeps running.
  ASSERT_TRUE(r.rt->request_branch_termination_with_reason(a, BranchStopReason::TerminatedByJoin));
  EXPECT_EQ(r.rt->statuses[a], S::Terminated);
  EXPECT_EQ(r.rt->statuses[j], S::Terminated);
  EXPECT_EQ(r.rt->statuses[b], S::Running);
  EXPECT_EQ(r.rt->active_branch_count, 1u);
  EXPECT_EQ(capture.with_event("experience_engine.evaluate_all_join").size(), 1u);
}

// The all-join's pending list at each evaluation, in its record and its wait state, while a
// dependency completes, is restarted, completes again and sends a late second end report.
TEST(RuntimeState, AnAllJoinsPendingListFollowsEveryEvaluation) {
  diagnostics::LogCapture capture;
  Runtime r(graph("start a b c j:join end", "start>a start>b start>c a>j b>j c>j j>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeSplit{r.step("start"), r.plan->successors(r.step("start"))}}));
  const auto a = r.branch("a"), b = r.branch("b"), c = r.branch("c"), j = r.branch("j");
  // Takes the ids by value and sorts them, so a case can list them in any order while the text it
  // is compared with is ascending.
  auto text = [](std::vector<BranchIndex> ids) {
    std::sort(ids.begin(), ids.end());
    return to_text(AwaitingJoin{"j", std::move(ids)});
  };
  auto reached = [&](BranchIndex d) { return r.report(d, branch_event::Finished{OutcomeReachedJoin{r.step("j")}}); };
  // The final true forces the start, because a completed branch is otherwise left alone.
  auto restart = [&](BranchIndex d) {
    return r.rt->start_executable_branch_at(d, *r.plan->find_step(r.plan->branches[d].initial_step_id), true);
  };
  struct Case {
    const char* what;
    std::function<ExperienceRuntime::Result()> act;
    std::vector<BranchIndex> pending;  // as the last evaluation wrote it
    S join_status;
    // False when the action must leave no log record at all.
    bool writes = true;
  };
  // The actions share one runtime and build on each other: a done leaves {b, c}, its restart puts
  // it back for {a, b, c}, and its second end removes it again. The repeated end report of b
  // carries the current generation, so it is not stale by number; it still has to be ignored
  // without a log record. The end of c empties the list and starts the join.
  const std::vector<Case> cases = {
      {"a completes", [&] { return reached(a); }, {b, c}, S::Waiting},
      {"a restarts", [&] { return restart(a); }, {a, b, c}, S::Waiting},
      {"a completes again", [&] { return reached(a); }, {b, c}, S::Waiting},
      {"b completes", [&] { return reached(b); }, {c}, S::Waiting},
      {"b reports its end twice", [&] { return reached(b); }, {c}, S::Waiting, false},
      {"c completes", [&] { return reached(c); }, {}, S::Running},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto before = capture.records().size();
    ASSERT_TRUE(k.act());
    EXPECT_EQ(capture.records().size() > before, k.writes);
    EXPECT_EQ(r.rt->statuses[j], k.join_status);
    // Goes through all records so far and keeps the last one that set the join's status. Records
    // of a clearing are skipped, because the last action writes an empty list and the wait state
    // is gone when the join starts; the list could then not be compared.
    std::string written;
    for (const auto& rec : capture.with_event("experience_engine.set_branch_step_status"))
      if (rec.message == "Branch step status set" && rec.kv()["branch_id"] == j) written = rec.kv()["status"];
    EXPECT_EQ(written, text(k.pending));
    if (k.join_status == S::Waiting) {
      ASSERT_TRUE(r.rt->wait_state(j));
      EXPECT_EQ(to_text(*r.rt->wait_state(j)), text(k.pending));
      EXPECT_EQ(r.rt->pending_of(j), [&] { auto p = k.pending; std::sort(p.begin(), p.end()); return p; }());
    } else {
      // A started join waits for nothing, so the empty list can be seen only in the log.
      EXPECT_FALSE(r.rt->wait_state(j));
      EXPECT_TRUE(r.rt->pending_of(j).empty());
    }
  }
  EXPECT_EQ(capture.with_event("experience_engine.start_join_branch").size(), 1u);
}

// A jump resets the join and restarts one of its dependencies: the join's list is built afresh
// from the state after the jump, not carried over from before it.
TEST(RuntimeState, AfterAJumpAJoinWaitsForWhatIsLeft) {
  Runtime r(graph("start a b c j:join end", "start>a start>b start>c a>j b>j c>j j>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeSplit{r.step("start"), r.plan->successors(r.step("start"))}}));
  const auto a = r.branch("a"), b = r.branch("b"), c = r.branch("c"), j = r.branch("j");
  auto reached = [&](BranchIndex d) { return r.report(d, branch_event::Finished{OutcomeReachedJoin{r.step("j")}}); };
  auto pending = [&] { return std::get<AwaitingJoin>(*r.rt->wait_state(j)).pending_branch_ids; };
  auto sorted = [](std::vector<BranchIndex> v) { std::sort(v.begin(), v.end()); return v; };
  ASSERT_TRUE(reached(b));
  EXPECT_EQ(pending(), sorted({a, c}));
  auto reply = make_oneshot<JumpReply>();
  // "a" cannot start afresh while its old run is still going. begin_jump therefore only asks it to
  // stop, and the restart comes with its end report below.
  ASSERT_TRUE(r.rt->begin_jump("a", std::move(reply.first)));
  EXPECT_EQ(r.rt->statuses[a], S::Terminating);
  EXPECT_EQ(r.rt->statuses[c], S::Running);  // spared
  ASSERT_TRUE(r.report(a, branch_event::Finished{OutcomeTerminated{}}));
  // Three layers are checked: a message arrived, it holds a reply, and the reply reports success.
  auto answer = reply.second.try_recv();
  ASSERT_TRUE(answer && *answer && **answer);
  EXPECT_EQ(r.rt->statuses[a], S::Running);
  EXPECT_EQ(r.rt->statuses[j], S::Waiting);
  // The end of b from before the jump still counts, so the list is a and c and not all three.
  EXPECT_EQ(pending(), sorted({a, c}));
  ASSERT_TRUE(reached(c));
  EXPECT_EQ(pending(), (std::vector<BranchIndex>{a}));
  // report() picks up the generation that the restart gave to a, so this end belongs to the new
  // run.
  ASSERT_TRUE(reached(a));
  EXPECT_EQ(r.rt->statuses[j], S::Running);
}

TEST(RuntimeState, AJumpReasonReplacesAJoinsButNotTheWorkflows) {
  Runtime r(graph("start a end", "start>a a>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  // The task still holds its stop receiver here, so the request only marks the branch and leaves
  // the end to a later report.
  ASSERT_TRUE(r.rt->request_branch_termination_with_reason(0, BranchStopReason::TerminatedByJoin));
  EXPECT_EQ(r.rt->statuses[0], S::Terminating);
  ASSERT_TRUE(r.rt->request_branch_termination_with_reason(0, BranchStopReason::Jump));
  EXPECT_EQ(r.rt->control_cells[0]->get(), BranchStopReason::Jump);
  // Workflow is the reason that stop() leaves behind; here it is written straight into the cell. A
  // later jump request must not replace it, although it did replace the join's reason above.
  r.rt->control_cells[0]->set(BranchStopReason::Workflow);
  ASSERT_TRUE(r.rt->request_branch_termination_with_reason(0, BranchStopReason::Jump));
  EXPECT_EQ(r.rt->control_cells[0]->get(), BranchStopReason::Workflow);
  // A Completed report of a Terminating branch counts as Terminated.
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeCompleted{}}));
  EXPECT_EQ(r.rt->statuses[0], S::Terminated);
  EXPECT_FALSE(r.rt->completed_branches.contains(0));
  EXPECT_EQ(r.rt->active_branch_count, 0u);
}

TEST(RuntimeState, ARepeatWhileAnotherScopeBranchRunsFailsTheRun) {
  Runtime r(graph("start a x y j:join b end", "start>a a>x a>y x>j y>j j>b b>end r=j~a*1"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeSplit{r.step("a"), r.plan->successors(r.step("a"))}}));
  const auto x = r.branch("x");
  ASSERT_EQ(r.rt->statuses[x], S::Running);
  // Only the join branch (j, b, end) may ask for the repeat; make its request with x running.
  const auto j = r.branch("j");
  // A join starts by itself once x and y are through, and then neither is left running. Setting
  // its status by hand creates the conflict that the request has to detect.
  r.rt->statuses[j] = S::Running;
  auto channel = make_oneshot<RepeatDecision>();
  auto result = r.report(j, branch_event::RepeatRequested{r.step("j"), std::make_shared<RepeatReply>(std::move(channel.first))});
  // The failure goes out on two ways: the asking side gets RepeatFailed, and handle_event returns
  // the error text.
  ASSERT_FALSE(result);
  auto answer = channel.second.try_recv();
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(std::holds_alternative<RepeatFailed>(**answer));
  // x and y are both still running, and the message names the one with the lower branch number,
  // whichever of the two that is.
  const std::string expected_y = "Repeat scope still has an active branch '" + r.plan->branches[std::min(x, r.branch("y"))].initial_step_id + "'";
  EXPECT_EQ(result.error(), expected_y);
  EXPECT_TRUE(r.events().empty());
}

TEST(RuntimeState, AnAnyJoinWhoseDependenciesAllEndTerminatedGivesUp) {
  diagnostics::LogCapture capture;
  Runtime r(graph("start a b j:any end", "start>a start>b a>j b>j j>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::Finished{OutcomeSplit{r.step("start"), r.plan->successors(r.step("start"))}}));
  const auto a = r.branch("a"), b = r.branch("b"), j = r.branch("j");
  r.rt->control_cells[a]->set(BranchStopReason::TerminatedByJoin);
  ASSERT_TRUE(r.report(a, branch_event::Finished{OutcomeTerminated{}}));
  // One terminated dependency is not enough to end an any-join, since b could still reach it. Once
  // b has ended the same way nothing can, so the join ends and no branch is active. The two ends
  // together leave one evaluation record.
  EXPECT_EQ(r.rt->statuses[j], S::Waiting);
  r.rt->control_cells[b]->set(BranchStopReason::TerminatedByJoin);
  ASSERT_TRUE(r.report(b, branch_event::Finished{OutcomeTerminated{}}));
  EXPECT_EQ(r.rt->statuses[j], S::Terminated);
  EXPECT_EQ(r.rt->active_branch_count, 0u);
  EXPECT_EQ(capture.with_event("experience_engine.evaluate_any_join").size(), 1u);
}

TEST(RuntimeState, AStopTerminatesEverythingAndASecondStopSendsNothing) {
  diagnostics::LogCapture capture;
  Runtime r(graph("start a end", "start>a a>end"));
  ASSERT_TRUE(r.rt->start_branch_for_step(0));
  ASSERT_TRUE(r.report(0, branch_event::StepChange{kNoIndex, r.step("a"), AwaitingTrigger{"a"}}));
  // stop() ends the branch without waiting for a report: the announced step gets its "-a" and the
  // status is Terminated at once. The second call finds no active branch, so it sends no further
  // event.
  r.rt->stop();
  r.rt->stop();
  EXPECT_EQ(r.events(), (std::vector<std::string>{"+a", "-a"}));
  auto stops = capture.with_event("experience_engine.stop");
  ASSERT_EQ(stops.size(), 2u);
  // The count is the one found on entry, before the branch is ended, hence 1 and then 0.
  EXPECT_EQ(stops[0].kv()["active_branch_count"], 1);
  EXPECT_EQ(stops[1].kv()["active_branch_count"], 0);
  EXPECT_EQ(r.rt->statuses[0], S::Terminated);
  EXPECT_EQ(r.rt->control_cells[0]->get(), BranchStopReason::Workflow);
}

TEST(RuntimeState, WaitStateTextsAndRecords) {
  EXPECT_EQ(to_text(AwaitingTimer{"t", std::chrono::seconds(5)}), R"(AwaitingTimer { step_id: "t", duration: 5s })");
  EXPECT_EQ(to_text(AwaitingJoin{"j", {1, 3}}), R"(AwaitingJoin { join_step_id: "j", pending_branch_ids: [1, 3] })");
  EXPECT_EQ(to_text(AwaitingScreen{"s", "D1"}), R"(AwaitingScreen { step_id: "s", device: "D1" })");
  diagnostics::LogCapture capture;
  Runtime r(graph("start end", "start>end"));
  // Clearing a wait state that is not there must not log, so this call leaves no record; the same
  // call after a set does.
  r.rt->set_branch_step_status(0, std::nullopt);
  EXPECT_TRUE(capture.with_event("experience_engine.set_branch_step_status").empty());
  r.rt->set_branch_step_status(0, AwaitingTrigger{"x"});
  r.rt->set_branch_step_status(0, std::nullopt);
  auto records = capture.with_event("experience_engine.set_branch_step_status");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Branch step status set");
  EXPECT_EQ(records[0].kv()["status"], R"(AwaitingTrigger { step_id: "x" })");
  EXPECT_EQ(records[1].message, "Branch step status cleared");
}

// The runtime event channel: every sender's reports in sending order, one wake-up per wait, and
// the close that the last sender's end or the reader's close makes.
TEST(RuntimeEventChannel, KeepsOrderWakesTheReaderAndCloses) {
  auto [first, rx] = make_branch_event_channel();
  // A copy of a sender feeds the same queue and counts as a sender of its own: the channel stays
  // open until both are gone.
  auto second = first;
  auto step_of = [](const BranchEvent& e) { return std::get<branch_event::StepChange>(e.body).entered; };
  int woken = 0;
  // The queue is empty, so the wait is kept and answered by the next send. The callback adds 1
  // only for a true answer; an empty or false one would not count.
  rx.when_ready(1, [&](std::optional<bool> ready) { woken += ready.value_or(false); });
  EXPECT_EQ(woken, 0);
  ASSERT_TRUE(first.try_send(BranchEvent{0, 1, branch_event::StepChange{kNoIndex, 10}}));
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(second.try_send(BranchEvent{1, 1, branch_event::StepChange{kNoIndex, 20}}));
  ASSERT_TRUE(first.try_send(BranchEvent{0, 1, branch_event::StepChange{kNoIndex, 11}}));
  EXPECT_EQ(woken, 1);  // the wait was answered once
  std::vector<BranchEvent> batch;
  // Takes everything queued, in sending order across both senders: 10, 20, 11.
  rx.take_all(batch);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ((std::vector<StepIndex>{step_of(batch[0]), step_of(batch[1]), step_of(batch[2])}),
            (std::vector<StepIndex>{10, 20, 11}));
  // What comes later is appended behind what the reader still holds.
  ASSERT_TRUE(second.try_send(BranchEvent{1, 1, branch_event::StepChange{kNoIndex, 21}}));
  rx.take_all(batch);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(step_of(batch[3]), 21u);
  // A forgotten wait is not called; a wait on a closed channel is answered at once.
  rx.when_ready(2, [&](std::optional<bool>) { ++woken; });
  rx.forget_waiter(2);
  ASSERT_TRUE(first.try_send(BranchEvent{0, 1, branch_event::StepChange{kNoIndex, 12}}));
  EXPECT_EQ(woken, 1);
  // Report 12 is still queued and both senders are alive, so neither condition for the end is met.
  EXPECT_FALSE(rx.is_closed_and_drained());
  { auto gone = std::move(first); }
  EXPECT_FALSE(rx.is_closed_and_drained());
  rx.when_ready(3, [&](std::optional<bool> ready) { woken += ready.value_or(false); });
  EXPECT_EQ(woken, 2);  // a report is still queued
  { auto gone = std::move(second); }
  EXPECT_FALSE(rx.is_closed_and_drained());  // closed, but the last report is still there
  // Takes report 12, the last one. The reader is finished only when both senders are gone and the
  // queue is empty.
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.is_closed_and_drained());
  // After the reader's close a send fails and nothing is queued.
  auto [sender, reader] = make_branch_event_channel();
  reader.close();
  EXPECT_FALSE(sender.try_send(BranchEvent{0, 1, branch_event::StepChange{kNoIndex, 1}}));
  EXPECT_TRUE(reader.is_closed_and_drained());
}

}  // namespace
}  // namespace corvane::experience
