// The page's events a run's forwarder makes of the engine's, with its debug lines and the run's
// active steps.
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "runs/engine_events.hpp"

namespace corvane::runs {
namespace {

namespace ev = experience::runtime_event;
using experience::RepeatCounterUpdate;

TEST(EngineEventForwarder, MakesThePagesEventKeepsTheActiveStepsAndLogs) {
  struct Case {
    experience::ExperienceRuntimeEvent event;
    std::string_view name;
    std::string payload;
    std::string log_text;
    std::string active;  // branch:step after the event
  };
  // The order of the cases matters: they share one set of active steps, so "start:a" from the
  // first event must outlast both repeat events until step-finished clears it. That last event
  // names only step "a", so its branch has to be found from the step.
  const Case cases[] = {
      {ev::StepStarted{"start", "a"}, "step-started", R"({"experienceId":"exp","runId":"run","stepId":"a"})",
       "Emitting step-started from experience engine", "start:a"},
      {ev::RepeatFired{"r", {RepeatCounterUpdate{"in", 2}, RepeatCounterUpdate{"r", std::nullopt}}, std::nullopt},
       "repeat-fired",
       R"({"experienceId":"exp","runId":"run","edgeId":"r","remainingCount":null,"counterUpdates":[{"edgeId":"in","remainingCount":2},{"edgeId":"r","remainingCount":null}]})",
       "Emitting repeat-fired from experience engine", "start:a"},
      {ev::RepeatCountersUpdated{{RepeatCounterUpdate{"in", 1}}}, "repeat-counters-updated",
       R"({"experienceId":"exp","runId":"run","counterUpdates":[{"edgeId":"in","remainingCount":1}]})",
       "Emitting repeat-counters-updated from experience engine", "start:a"},
      {ev::StepFinished{"a"}, "step-finished", R"({"experienceId":"exp","runId":"run","stepId":"a"})",
       "Emitting step-finished from experience engine", ""},
  };
  ActiveSteps active;
  for (const auto& c : cases) {
    // Made anew for each event, so that the count of one line below covers this event alone.
    diagnostics::LogCapture capture("debug");
    auto page = forward_engine_event(c.event, "exp", "run", active);
    EXPECT_EQ(page.name, c.name);
    // Compared as text, so the order of the keys counts too, and a counter without a value must
    // show as null, not be left out.
    EXPECT_EQ(page.payload.dump(), c.payload) << c.name;
    auto lines = capture.with_event("lib.start_workflow_inner");
    // Stops the test here on a mismatch, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, c.log_text);
    EXPECT_EQ(lines[0].kv()["run_id"], "run");
    std::string now;
    // Entries are joined without a separator; no case has more than one active.
    for (const auto& [branch, step] : active.by_branch()) now += branch + ":" + step;
    EXPECT_EQ(now, c.active) << c.name;
  }
}

}  // namespace
}  // namespace corvane::runs
