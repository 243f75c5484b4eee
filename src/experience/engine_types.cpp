#include "experience/engine_types.hpp"

#include <cstdio>

#include "platform/page_events.hpp"

namespace corvane::experience {

std::string_view name_of(BranchStatus status) {
  switch (status) {
    case BranchStatus::Dormant: return "Dormant";
    case BranchStatus::Waiting: return "Waiting";
    case BranchStatus::Running: return "Running";
    case BranchStatus::Terminating: return "Terminating";
    case BranchStatus::Completed: return "Completed";
    case BranchStatus::Terminated: return "Terminated";
  }
  return "Dormant";
}

std::string_view name_of(BranchStopReason reason) {
  switch (reason) {
    case BranchStopReason::Workflow: return "Workflow";
    case BranchStopReason::TerminatedByJoin: return "TerminatedByJoin";
    case BranchStopReason::Jump: return "Jump";
  }
  return "Workflow";
}

std::string_view name_of(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::completed: return "completed";
    case StepOutcome::interrupted: return "interrupted";
    case StepOutcome::end_reached: return "end_reached";
  }
  return "completed";
}

namespace {
std::string quoted(const std::string& text) { return Json(text).dump(); }

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  char buf[64];
  if (ns % 1'000'000'000 == 0) std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ns / 1'000'000'000));
  else if (ns % 1'000'000 == 0) std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ns / 1'000'000));
  else std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(ns) / 1e9);
  return buf;
}
}  // namespace

std::string to_text(const WaitState& state) {
  struct Visitor {
    std::string operator()(const AwaitingJoin& s) const {
      std::string ids;
      for (std::size_t i = 0; i < s.pending_branch_ids.size(); ++i)
        ids += (i ? ", " : "") + std::to_string(s.pending_branch_ids[i]);
      return "AwaitingJoin { join_step_id: " + quoted(s.join_step_id) + ", pending_branch_ids: [" + ids + "] }";
    }
    std::string operator()(const AwaitingTimer& s) const {
      return "AwaitingTimer { step_id: " + quoted(s.step_id) + ", duration: " + duration_text(s.duration) + " }";
    }
    std::string operator()(const AwaitingTrigger& s) const {
      return "AwaitingTrigger { step_id: " + quoted(s.step_id) + " }";
    }
    std::string operator()(const AwaitingScreen& s) const {
      return "AwaitingScreen { step_id: " + quoted(s.step_id) + ", device: " + quoted(s.device) + " }";
    }
  };
  return std::visit(Visitor{}, state);
}

Json to_json(const RepeatCounterUpdate& update) {
  Json out = Json::object();
  out["edgeId"] = update.edge_id;
  out["remainingCount"] = optional_json(update.remaining_count);
  return out;
}

Json to_json(const std::vector<RepeatCounterUpdate>& updates) {
  Json out = Json::array();
  for (const auto& u : updates) out.push_back(to_json(u));
  return out;
}

FrontendEvent to_frontend_event(const ExperienceRuntimeEvent& event, std::string_view experience_id,
                                std::string_view run_id) {
  FrontendEvent out;
  out.payload = Json::object();
  out.payload["experienceId"] = std::string(experience_id);
  out.payload["runId"] = std::string(run_id);
  if (const auto* e = std::get_if<runtime_event::StepStarted>(&event)) {
    out.name = page_events::kStepStarted;
    out.payload["stepId"] = e->step_id;
  } else if (const auto* e = std::get_if<runtime_event::StepFinished>(&event)) {
    out.name = page_events::kStepFinished;
    out.payload["stepId"] = e->step_id;
  } else if (const auto* e = std::get_if<runtime_event::RepeatFired>(&event)) {
    out.name = page_events::kRepeatFired;
    out.payload["edgeId"] = e->edge_id;
    out.payload["remainingCount"] = optional_json(e->remaining_count);
    out.payload["counterUpdates"] = to_json(e->counter_updates);
  } else if (const auto* e = std::get_if<runtime_event::RepeatCountersUpdated>(&event)) {
    out.name = page_events::kRepeatCountersUpdated;
    out.payload["counterUpdates"] = to_json(e->counter_updates);
  }
  return out;
}

}  // namespace corvane::experience
