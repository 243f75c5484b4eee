/*
 * Gives the engine's enums and wait states a text form. The name_of functions return views of
 * string literals, which stay valid for the whole program, while to_text builds a new string for
 * each call.
 */
#include "experience/engine_types.hpp"

#include <cstdio>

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
  // Reached only by a value outside the enumerators; the two functions below end in a fallback
  // name in the same way.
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
// Dumping the text as a JSON string adds the quotes and escapes any inside it, so an id a"b cannot
// end its field early.
std::string quoted(const std::string& text) { return Json(text).dump(); }

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  char buf[64];
  // Whole seconds are tested first because they are whole milliseconds too: 5 s gives "5s", not
  // "5000ms". 1500 ms gives "1500ms", and 1.5 ms falls through to "0.0015s", where %g keeps six
  // significant digits.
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
      // The separator goes before each id but the first, so an empty list prints as [].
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
  // std::visit needs an overload for each alternative, so a new wait state does not compile until
  // Visitor covers it.
  return std::visit(Visitor{}, state);
}

}  // namespace corvane::experience
