/*
 * Turns the engine's runtime events into the events the page receives, and reports the end of a
 * run. The forwarding coroutine takes one event at a time from the engine's channel and passes it
 * through a visitor, which logs it, updates the run's shared ActiveSteps where a step starts or
 * finishes, and builds the page event. The coroutine then emits that event through the
 * application. The two functions for the end of a run stand apart from this loop and touch neither
 * the channel nor the active steps.
 */
#include "runs/engine_events.hpp"

#include "diagnostics/log.hpp"
#include "app/page_events.hpp"

namespace corvane::runs {

using diagnostics::kLibTarget;

namespace es = experience;
using diagnostics::Level;

namespace {

// Log fields use snake_case keys, while payloads for the page use camelCase; the two sets are
// built separately and must not be swapped.
Json run_fields(std::string_view experience_id, std::string_view run_id) {
  return Json{{"run_id", run_id}, {"experience_id", experience_id}};
}

bool emit_event(app::Application& app, std::string_view name, const Json& payload) {
  return app.emit(name, payload.dump()).has_value();
}

// One alternative of the engine's events each; the debug line's fields are built only when it
// is written.
struct Forward {
  // These are references to the caller's values, so a Forward must not outlive the call that
  // builds it; here it lives only for one visit.
  const std::string& experience_id;
  const std::string& run_id;
  ActiveSteps& active;

  // The callback adds the event's own fields after the two IDs, inside the lazy builder, so it
  // must not carry side effects: it may not run.
  template <class Fields>
  void log(std::string_view text, Fields&& fields) const {
    diagnostics::log_lazy(Level::debug, kLibTarget, "lib.start_workflow_inner", text, [&] {
      Json f{{"run_id", run_id}, {"experience_id", experience_id}};
      fields(f);
      return f;
    });
  }
  PageEvent page(std::string_view name) const {
    return {name, Json{{"experienceId", experience_id}, {"runId", run_id}}};
  }

  PageEvent operator()(const es::runtime_event::StepStarted& e) const {
    log("Emitting step-started from experience engine", [&](Json& f) { f["step_id"] = e.step_id; });
    // A start is recorded under its branch, whereas a finish is looked up by step ID alone.
    active.started(e.branch_start_id, e.step_id);
    auto out = page(page_events::kStepStarted);
    out.payload["stepId"] = e.step_id;
    return out;
  }
  PageEvent operator()(const es::runtime_event::StepFinished& e) const {
    log("Emitting step-finished from experience engine", [&](Json& f) { f["step_id"] = e.step_id; });
    active.finished(e.step_id);
    auto out = page(page_events::kStepFinished);
    out.payload["stepId"] = e.step_id;
    return out;
  }
  PageEvent operator()(const es::runtime_event::RepeatFired& e) const {
    log("Emitting repeat-fired from experience engine", [&](Json& f) {
      f["edge_id"] = e.edge_id;
      // The log spells the optional count as text: 3 becomes "Some(3)" and no value "None". The
      // page payload below goes through optional_json instead.
      f["remaining_count"] =
          e.remaining_count ? "Some(" + std::to_string(*e.remaining_count) + ")" : std::string("None");
    });
    auto out = page(page_events::kRepeatFired);
    out.payload["edgeId"] = e.edge_id;
    out.payload["remainingCount"] = optional_json(e.remaining_count);
    out.payload["counterUpdates"] = to_json(e.counter_updates);
    return out;
  }
  PageEvent operator()(const es::runtime_event::RepeatCountersUpdated& e) const {
    log("Emitting repeat-counters-updated from experience engine",
        [&](Json& f) { f["update_count"] = e.counter_updates.size(); });
    auto out = page(page_events::kRepeatCountersUpdated);
    out.payload["counterUpdates"] = to_json(e.counter_updates);
    return out;
  }
};

}  // namespace

Json to_json(const es::RepeatCounterUpdate& update) {
  Json out = Json::object();
  out["edgeId"] = update.edge_id;
  out["remainingCount"] = optional_json(update.remaining_count);
  return out;
}

Json to_json(const std::vector<es::RepeatCounterUpdate>& updates) {
  Json out = Json::array();
  for (const auto& u : updates) out.push_back(to_json(u));
  return out;
}

PageEvent forward_engine_event(const es::ExperienceRuntimeEvent& event, const std::string& experience_id,
                               const std::string& run_id, ActiveSteps& active) {
  // The visitor must accept every alternative of the variant, so a new engine event needs its own
  // overload in Forward before this compiles.
  return std::visit(Forward{experience_id, run_id, active}, event);
}

// The strings and shared pointers are taken by value because the coroutine runs on after its
// caller has returned; its own frame must keep them alive.
Task<void> forward_engine_events(std::shared_ptr<app::Application> app, std::string experience_id,
                                 std::string run_id, es::EngineEventReceiver events,
                                 std::shared_ptr<ActiveSteps> active) {
  while (true) {
    auto event = co_await events.recv();
    if (!event) break;
    // The active steps are already updated here, even if telling the page then fails.
    auto page = forward_engine_event(*event, experience_id, run_id, *active);
    if (!emit_event(*app, page.name, page.payload)) {
      Json f = run_fields(experience_id, run_id);
      f["event"] = page.name;
      diagnostics::log_event(Level::error, kLibTarget, "lib.forward_engine_events",
                             "Failed to emit experience engine event", f);
      // The event that failed is not retried, and later ones are not read, so this forwarder stops
      // updating the active steps too.
      break;
    }
  }
}

void log_run_stopping(std::string_view experience_id, std::string_view run_id) {
  diagnostics::log_lazy(Level::debug, kLibTarget, "lib.finish_experience_engine_run",
                        "Emitting workflow-stopped for owner experience engine run",
                        [&] { return run_fields(experience_id, run_id); });
}

void emit_run_stopped(app::Application* app, std::string_view experience_id, std::string_view run_id) {
  // A null application short-circuits the test and falls through to the warning, just as a refused
  // emit does.
  if (app && emit_event(*app, page_events::kWorkflowStopped, Json{{"experienceId", experience_id}, {"runId", run_id}})) return;
  diagnostics::log_event(Level::warn, kLibTarget, "lib.finish_experience_engine_run", "Failed to emit workflow-stopped",
                         run_fields(experience_id, run_id));
}

}  // namespace corvane::runs
