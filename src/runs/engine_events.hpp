#pragma once
// The page's events of a run, made from the engine's: the engine reports steps and repeats in
// its own terms, and run control tells the page.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "experience/engine_types.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "runs/active_steps.hpp"

namespace corvane::runs {

struct PageEvent {
  std::string_view name;
  Json payload;  // `experienceId` and `runId` first
};

// {"edgeId", "remainingCount"}
Json to_json(const experience::RepeatCounterUpdate& update);
Json to_json(const std::vector<experience::RepeatCounterUpdate>& updates);

// What the forwarder does with one engine event, in this order: its debug line, the run's
// active steps, and the page's event, which it returns.
PageEvent forward_engine_event(const experience::ExperienceRuntimeEvent& event, const std::string& experience_id,
                               const std::string& run_id, ActiveSteps& active);

// The run's forwarder: every engine event in order, until the channel closes or the page can no
// longer be told.
Task<void> forward_engine_events(std::shared_ptr<app::Application> app, std::string experience_id,
                                 std::string run_id, experience::EngineEventReceiver events,
                                 std::shared_ptr<ActiveSteps> active);

// The finish's reports of a run's end: its debug line once the finish holds the run record, and
// the page told once the devices are released (a warning when it cannot be: no application, or
// the shell refused).
void log_run_stopping(std::string_view experience_id, std::string_view run_id);
void emit_run_stopped(app::Application* app, std::string_view experience_id, std::string_view run_id);

}  // namespace corvane::runs
