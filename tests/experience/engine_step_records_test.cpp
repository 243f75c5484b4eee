// Every step of a run keeps its operation record, its lines and its diagnostic context, whether
// or not a logger writes them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "diagnostics/log_capture.hpp"
#include "diagnostics/runtime_state.hpp"
#include "experience/engine_harness.hpp"
#include "foundation/diagnostic_context.hpp"

namespace corvane::experience {
namespace {

namespace asio = boost::asio;

// Notes the task context a step sees when it starts and, for the held step, once more after it
// was resumed; names one device per step.
class ContextSeeingSteps : public StepExecutor {
 public:
  std::vector<Json> seen;
  std::string hold;
  CancellationSignal gate;
  bool held = false;

  Task<StepOutcome> execute_step(StopReceiver*, const Node& step, const StepContext&) override {
    seen.push_back(DiagnosticContext::current());
    if (step.id == hold) {
      held = true;
      co_await gate.cancelled();
      seen.push_back(DiagnosticContext::current());
    }
    co_return step_kind_of(step.kind) == StepKind::end ? StepOutcome::end_reached : StepOutcome::completed;
  }
  Task<void> cleanup_branch_terminated_step(const Node&, const StepContext&) override { co_return; }
  Json node_device_ids(const Node& step) override { return Json::array({"dev-" + step.id}); }
};

struct StepRun {
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ContextSeeingSteps> steps = std::make_shared<ContextSeeingSteps>();
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>(trace, clock);

  void start(const test::Graph& g) {
    RunInputs in;
    in.host = host;
    in.steps = steps;
    in.clock = &clock;
    in.plan = test::plan_of(g);
    in.run_id = "run-1";
    in.experience_id = "exp-1";
    in.trigger_sender.emplace(kTriggerChannelCapacity);
    in.step_broadcast_sender.emplace(kStepBroadcastCapacity);
    asio::co_spawn(io, run_experience(std::move(in)), asio::detached);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

std::size_t listed_steps() { return diagnostics::running_steps().size(); }

std::string text(const Json& object, const char* key) {
  const Json* v = find_member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string("-");
}

TEST(EngineStepRecords, EachStepHasItsRecordContextAndLines) {
  // With lines written and without any logger the step sees the same context.
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "no logger");
    std::optional<diagnostics::LogCapture> capture;
    if (logged) capture.emplace();
    // Other suites' runs may leave records behind; only this run's are counted.
    const std::size_t before = listed_steps();
    StepRun run;
    run.steps->hold = "a";
    run.start(test::graph("start a b end", "start>a a>b b>end"));

    // Held in its step, "a" is listed as running with its whole context.
    ASSERT_TRUE(run.steps->held);
    ASSERT_EQ(run.steps->seen.size(), 2u);
    const std::string held_id = text(run.steps->seen[1], "operation_id");
    {
      EXPECT_EQ(diagnostics::running_steps().size(), before + 1);
      const auto held = diagnostics::running_steps().find(held_id);
      ASSERT_NE(held, nullptr);
      const Json listed = held->copy();
      EXPECT_EQ(text(listed, "step_id"), "a");
      EXPECT_EQ(text(listed, "operation_id"), held_id);
      EXPECT_EQ(text(listed, "run_id"), "run-1");
      EXPECT_EQ(listed["device_ids"], Json::array({"dev-a"}));
    }
    run.steps->gate.cancel();
    run.settle();
    EXPECT_EQ(listed_steps(), before);

    // start, a (twice: before and after its wait), b, end.
    ASSERT_EQ(run.steps->seen.size(), 5u);
    std::vector<std::string> ids;
    for (const auto& c : run.steps->seen) {
      ids.push_back(text(c, "step_id"));
      EXPECT_EQ(text(c, "run_id"), "run-1");
      EXPECT_EQ(text(c, "experience_id"), "exp-1");
      EXPECT_EQ(text(c, "branch_start_id"), "start");
      EXPECT_EQ(c["branch_id"], 0);
      EXPECT_EQ(c["branch_generation"], 1);
      EXPECT_EQ(text(c, "operation_id").size(), 36u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"start", "a", "a", "b", "end"}));
    // One record per step: the held step keeps its id across the wait, the others differ.
    const auto& seen = run.steps->seen;
    EXPECT_EQ(seen[1]["operation_id"], seen[2]["operation_id"]);
    EXPECT_NE(seen[0]["operation_id"], seen[1]["operation_id"]);
    EXPECT_NE(seen[2]["operation_id"], seen[3]["operation_id"]);

    if (!logged) continue;
    auto started = capture->with_event("experience.step.started");
    auto finished = capture->with_event("experience.step.finished");
    ASSERT_EQ(started.size(), 4u);
    ASSERT_EQ(finished.size(), 4u);
    std::vector<std::string> outcomes;
    std::vector<std::string> finished_ids;
    for (std::size_t i = 0; i < finished.size(); ++i) {
      const Json& kv = finished[i].kv();
      outcomes.push_back(text(kv, "outcome"));
      finished_ids.push_back(text(kv, "step_id"));
      EXPECT_EQ(text(kv, "operation_id"), text(started[i].kv(), "operation_id"));
      EXPECT_TRUE(kv.contains("stop_reason"));
      EXPECT_EQ(kv["device_ids"].size(), 1u);
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"completed", "completed", "completed", "end_reached"}));
    EXPECT_EQ(finished_ids, (std::vector<std::string>{"start", "a", "b", "end"}));
    EXPECT_EQ(text(started[1].kv(), "operation_id"), text(seen[1], "operation_id"));
  }
}

}  // namespace
}  // namespace corvane::experience
