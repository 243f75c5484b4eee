// Branch completion and the all-join and any-join rules.
#include <algorithm>

#include "experience/runtime_log.hpp"
#include "experience/runtime_state.hpp"

namespace corvane::experience {

namespace {
// Settles what follows when a branch ends: its status and bookkeeping are updated first, then its
// successors are started and the joins that depend on it are looked at again. A join branch is
// first put into Waiting and then evaluated, and evaluation leaves it waiting, starts it or
// terminates it. An all-join decides from counts of completed and terminated dependencies, while
// an any-join reads the status of each dependency it considers. The status tables, the completed
// set and the pending lists are shared by all these steps, so a branch's own state must be updated
// before any join is evaluated. Errors come back as the unexpected value and end the work at that
// point.
Json stop_reason_json(std::optional<BranchStopReason> r) { return r ? Json(name_of(*r)) : Json(nullptr); }
}  // namespace

// Runs once per branch run: a second report for a finished branch changes nothing. Completed,
// reached-join and split outcomes all count as completion and go on to the dependent joins at the
// end; a terminated outcome returns earlier.
ExperienceRuntime::Result ExperienceRuntime::complete_branch(BranchIndex b, BranchOutcome outcome) {
  if (is_finished(statuses[b])) return {};
  // A branch already being terminated may still report a normal end. Overriding the outcome keeps
  // it from starting successors or counting as completed.
  if (statuses[b] == BranchStatus::Terminating) outcome = OutcomeTerminated{};
  // Read before the status change and release_branch, so the logs and the Jump test below use the
  // reason the branch ended with.
  const auto reason = control_cells[b]->get();
  const bool terminated = std::holds_alternative<OutcomeTerminated>(outcome);
  const auto before = statuses[b];
  set_status(b, terminated ? BranchStatus::Terminated : BranchStatus::Completed);
  // Must precede the join work below, because the joins look for this branch in the completed set.
  if (!terminated) mark_completed(b);
  // Tests the status held before set_status; by now the current one is already a finished one.
  if (is_active(before)) decrement_active();
  release_branch(b);
  finish_current_step(b);

  const auto& branch = plan->branches[b];
  auto base = [&] {
    Json f = Json::object();
    f["branch_id"] = b;
    f["branch_generation"] = generations[b];
    f["stop_reason"] = stop_reason_json(reason);
    f["initial_step_id"] = branch.initial_step_id;
    return f;
  };
  constexpr std::string_view kEvent = "experience_engine.complete_branch";
  if (std::holds_alternative<OutcomeCompleted>(outcome)) {
    engine_log(step_context, kEvent, "Experience branch completed", [&] {
      Json f = base();
      f["final_step_id"] = branch.final_step_id;
      return f;
    });
  } else if (const auto* join = std::get_if<OutcomeReachedJoin>(&outcome)) {
    engine_log(step_context, kEvent, "Experience branch reached join dependency", [&] {
      Json f = base();
      f["join_step_id"] = plan->step(join->join_step).id;
      return f;
    });
    if (auto r = ensure_join_waiting_for_step(join->join_step); !r) return r;
  } else if (const auto* split = std::get_if<OutcomeSplit>(&outcome)) {
    engine_log(step_context, kEvent, "Experience branch split", [&] {
      Json f = base();
      f["split_step_id"] = plan->step(split->split_step).id;
      Json children = Json::array();
      for (StepIndex s : split->successors) children.push_back(plan->step(s).id);
      f["children"] = std::move(children);
      return f;
    });
    // A split has two kinds of successor. A join is only made to wait, since other branches may
    // still have to reach it; any other step has a branch of its own, which starts now.
    for (StepIndex s : split->successors) {
      if (plan->is_join_step(s)) {
        if (auto r = ensure_join_waiting_for_step(s); !r) return r;
        continue;
      }
      const BranchIndex child = branch_starting_at_step_[s];
      if (child == kNoIndex) return std::unexpected("Step '" + plan->step(s).id + "' does not have a runtime branch");
      if (auto r = start_branch_for_step(child); !r) return r;
    }
  } else {
    engine_log(step_context, kEvent, "Experience branch terminated", [&] {
      Json f = base();
      f["final_step_id"] = branch.final_step_id;
      return f;
    });
    // After a jump the dependent joins are not evaluated from here; for other reasons, those
    // already waiting are.
    if (reason == BranchStopReason::Jump) return {};
    return evaluate_dependent_joins(b);
  }
  // Completion also wakes dormant joins, unlike termination, which goes through
  // evaluate_dependent_joins and touches only waiting ones.
  if (const auto* joins = dependent_joins_of(b))
    for (BranchIndex j : *joins) {
      if (auto r = ensure_join_waiting(j); !r) return r;
      // ensure_join_waiting may already have started or terminated the join, so its status is read
      // afresh.
      if (statuses[j] == BranchStatus::Waiting)
        if (auto r = evaluate_join(j); !r) return r;
    }
  return {};
}

// Brings a join to Waiting from whatever state it is in and evaluates it. It can be called once
// per arriving branch: a join already waiting is only evaluated again, and one that is running or
// terminating is left alone.
ExperienceRuntime::Result ExperienceRuntime::ensure_join_waiting(BranchIndex j) {
  const auto& join_id = plan->branches[j].initial_step_id;
  constexpr std::string_view kEvent = "experience_engine.ensure_join_waiting";
  switch (statuses[j]) {
    case BranchStatus::Waiting: return evaluate_join(j);
    case BranchStatus::Running:
    case BranchStatus::Terminating:
      engine_log(step_context, kEvent, "Join branch already started", [&] {
        Json f = Json::object();
        f["join_branch_id"] = j;
        f["join_step_id"] = join_id;
        f["status"] = name_of(statuses[j]);
        return f;
      });
      return {};
    // A first start is no restart, so a leftover restart mark is dropped here.
    case BranchStatus::Dormant: restart_branches.erase(j); break;
    case BranchStatus::Completed:
    case BranchStatus::Terminated:
      // A finished join runs again only if it was marked for restart, and the mark is used up by
      // doing so.
      if (!restart_branches.contains(j)) return {};
      restart_branches.erase(j);
      engine_log(step_context, kEvent, "Restarting join branch after repeat reset", [&] {
        Json f = Json::object();
        f["join_branch_id"] = j;
        f["join_step_id"] = join_id;
        f["previous_status"] = name_of(statuses[j]);
        return f;
      });
      // The earlier run must no longer count: joins depending on this one would otherwise still
      // find it completed. With the pending entry erased, evaluate_all_join builds a new list
      // instead of updating the old one.
      unmark_completed(j);
      pending_dependencies.erase(j);
      release_branch(j);
      break;
  }
  // Set before evaluating, because a join that is not Waiting is not terminated by the evaluation.
  set_status(j, BranchStatus::Waiting);
  ++active_branch_count;
  engine_log(step_context, kEvent, "Join branch waiting", [&] {
    Json f = Json::object();
    f["join_branch_id"] = j;
    f["join_step_id"] = join_id;
    return f;
  });
  return evaluate_join(j);
}

ExperienceRuntime::Result ExperienceRuntime::ensure_join_waiting_for_step(StepIndex join_step) {
  const BranchIndex j = join_branch_of_step_[join_step];
  if (j == kNoIndex) return std::unexpected("Join step '" + plan->step(join_step).id + "' does not have a runtime branch");
  return ensure_join_waiting(j);
}

// Dormant joins are skipped; they meet the terminated dependency when they are evaluated later.
ExperienceRuntime::Result ExperienceRuntime::evaluate_dependent_joins(BranchIndex b) {
  const auto* joins = dependent_joins_of(b);
  if (!joins) return {};
  for (BranchIndex j : *joins)
    if (statuses[j] == BranchStatus::Waiting)
      if (auto r = evaluate_join(j); !r) return r;
  return {};
}

// Works from the plan alone, looking the step up by its id. A starting step that is not a Join
// node gives the mode all.
std::expected<JoinMode, std::string> ExperienceRuntime::join_mode_of_branch(const ExperienceEngine& plan,
                                                                            BranchIndex j) {
  const auto& id = plan.branches[j].initial_step_id;
  auto step = plan.find_step(id);
  if (!step) return std::unexpected("Join branch starts at unknown step '" + id + "'");
  if (const auto* join = std::get_if<NodeType::Join>(&plan.step(*step).kind.value)) return join->mode;
  return JoinMode::all;
}

ExperienceRuntime::Result ExperienceRuntime::evaluate_join(BranchIndex j) {
  auto mode = join_mode_of(j);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return *mode == JoinMode::any ? evaluate_any_join(j) : evaluate_all_join(j);
}

std::expected<JoinMode, std::string> ExperienceRuntime::join_mode_of(BranchIndex j) const {
  const StepIndex step = initial_steps_[j];
  // Without a stored step index, the lookup by id either finds the mode or supplies the error
  // text.
  if (step == kNoIndex) return join_mode_of_branch(*plan, j);
  if (const auto* join = std::get_if<NodeType::Join>(&plan->step(step).kind.value)) return join->mode;
  return JoinMode::all;
}

ExperienceRuntime::Result ExperienceRuntime::evaluate_all_join(BranchIndex j) {
  // The counts kept with every status and completed-set change decide the join; the pending
  // list is built once and then only loses the dependencies that complete, so an evaluation
  // costs the same however many branches the join waits for.
  static const std::set<BranchIndex> kNone;
  const auto* deps_ptr = join_dependencies_of(j);
  const std::set<BranchIndex>& deps = deps_ptr ? *deps_ptr : kNone;
  // One terminated dependency is enough, even while others still run or have completed.
  if (terminated_deps_[j] > 0) {
    engine_log(step_context, "experience_engine.evaluate_all_join",
               "Terminating all-join branch because a dependency was terminated", [&] {
                 Json f = Json::object();
                 f["join_branch_id"] = j;
                 f["join_step_id"] = plan->branches[j].initial_step_id;
                 return f;
               });
    if (statuses[j] == BranchStatus::Waiting) return terminate_branch_now(j);
    return {};
  }
  // With dependencies {2, 5, 7}, two completions leave the join waiting and the third makes this
  // true. No dependencies at all give 0 >= 0, so the join starts at once.
  const bool none = completed_deps_[j] >= deps.size();
  auto* held = pending_dependencies.find(j);
  if (all_join_pending_built_[j] && held && join_wait_in_pending_[j]) {
    // Entries are positions in the ascending dependency set, not branch indexes. Testing the flag
    // first keeps a repeated position from lowering the count twice.
    for (std::uint32_t at : completed_since_built_[j])
      if (at < held->flags.size() && held->flags[at]) {
        held->flags[at] = 0;
        --held->count;
      }
    completed_since_built_[j].clear();
    log_join_status_set(j);
  } else {
    std::vector<BranchIndex> pending;
    // The min keeps the unsigned subtraction from wrapping if more completions are counted than
    // there are dependencies.
    pending.reserve(deps.size() - std::min(deps.size(), completed_deps_[j]));
    for (BranchIndex d : deps)
      if (!completed_branches.contains(d)) pending.push_back(d);
    set_join_pending(j, pending);
    // Has to follow set_join_pending, which clears this flag; only a list built here may be
    // updated in place next time.
    all_join_pending_built_[j] = 1;
  }
  if (none) return start_join_branch(j);
  return {};
}

// Once every considered dependency has left Dormant and Waiting and one has completed, the ones
// still running are asked to stop, and the join starts when none is left. With 2 completed and 5
// running, 5 gets the request and is pending; when it ends as terminated, the next evaluation
// finds nothing pending and starts the join.
ExperienceRuntime::Result ExperienceRuntime::evaluate_any_join(BranchIndex j) {
  std::set<BranchIndex> excluded;
  if (auto it = jump_excluded_dependencies.find(j); it != jump_excluded_dependencies.end()) excluded = it->second;
  std::set<BranchIndex> considered;
  if (const auto* deps = join_dependencies_of(j))
    for (BranchIndex d : *deps)
      if (!excluded.contains(d)) considered.insert(d);
  // True both for a join without dependencies and for one whose dependencies are all excluded by
  // jumps.
  if (considered.empty()) {
    set_join_pending(j, {});
    return start_join_branch(j);
  }
  bool any_completed = false;
  bool any_not_started = false;
  bool any_unterminated = false;
  for (BranchIndex d : considered) {
    any_completed |= completed_branches.contains(d);
    any_not_started |= statuses[d] == BranchStatus::Dormant || statuses[d] == BranchStatus::Waiting;
    any_unterminated |= statuses[d] != BranchStatus::Terminated;
  }
  // A dependency not yet started holds the join back even if another has completed. Otherwise the
  // join waits only while nothing has completed and something may still do so.
  if (any_not_started || (!any_completed && any_unterminated)) {
    std::vector<BranchIndex> pending;
    for (BranchIndex d : considered)
      if (!completed_branches.contains(d) && statuses[d] != BranchStatus::Terminated) pending.push_back(d);
    set_join_pending(j, pending);
    return {};
  }
  if (any_completed) {
    std::vector<BranchIndex> pending;
    for (BranchIndex d : considered) {
      if (statuses[d] == BranchStatus::Terminating) {
        pending.push_back(d);
      } else if (statuses[d] == BranchStatus::Running) {
        if (auto r = request_branch_termination_with_reason(d, BranchStopReason::TerminatedByJoin); !r) return r;
        // The termination request can lead back to this join and settle it, so the loop must not
        // go on with a join that has left Waiting.
        if (statuses[j] != BranchStatus::Waiting) return {};
        pending.push_back(d);
      }
    }
    const bool none = pending.empty();
    set_join_pending(j, pending);
    if (none) return start_join_branch(j);
    return {};
  }
  engine_log(step_context, "experience_engine.evaluate_any_join",
             "Terminating any-join branch because all dependencies were terminated before any completed", [&] {
               Json f = Json::object();
               f["join_branch_id"] = j;
               f["join_step_id"] = plan->branches[j].initial_step_id;
               return f;
             });
  if (statuses[j] == BranchStatus::Waiting) return terminate_branch_now(j);
  return {};
}

// Records which dependencies are still awaited, as one flag per dependency plus a count. `pending`
// must be ascending and contain only dependencies of j, or the walk stops matching: for {2, 5, 7}
// with {5, 7} pending, the flags are 0, 1, 1 and the count is 2.
void ExperienceRuntime::set_join_pending(BranchIndex j, const std::vector<BranchIndex>& pending) {
  static const std::set<BranchIndex> kNone;
  const auto* deps_ptr = join_dependencies_of(j);
  const std::set<BranchIndex>& deps = deps_ptr ? *deps_ptr : kNone;
  // Both ascending: one walk marks the positions of the pending ones.
  auto& entry = pending_dependencies.reset(j, deps.size());
  auto next = pending.begin();
  std::size_t at = 0;
  for (BranchIndex d : deps) {
    if (next == pending.end()) break;
    if (*next == d) {
      entry.flags[at] = 1;
      ++entry.count;
      ++next;
    }
    ++at;
  }
  all_join_pending_built_[j] = 0;
  completed_since_built_[j].clear();
  log_join_status_set(j);
  const auto& id = plan->branches[j].initial_step_id;
  auto* held = wait_states[j] ? std::get_if<AwaitingJoin>(&*wait_states[j]) : nullptr;
  // An existing wait state for the same join step is kept; a new one carries an empty list, as the
  // awaited branches are held in pending_dependencies.
  if (!held || !join_wait_in_pending_[j] || held->join_step_id != id) wait_states[j] = AwaitingJoin{id, {}};
  join_wait_in_pending_[j] = 1;
}

ExperienceRuntime::Result ExperienceRuntime::start_join_branch(BranchIndex j) {
  const auto& id = plan->branches[j].initial_step_id;
  engine_log(step_context, "experience_engine.start_join_branch", "Join branch dependencies satisfied", [&] {
    Json f = Json::object();
    f["join_branch_id"] = j;
    f["join_step_id"] = id;
    return f;
  });
  // The join's waiting state and pending entry are cleared before its first step starts.
  set_branch_step_status(j, std::nullopt);
  pending_dependencies.erase(j);
  const StepIndex step = initial_steps_[j];
  if (step == kNoIndex) return std::unexpected("Branch starts at unknown step '" + id + "'");
  return start_executable_branch_at(j, step, false);
}

}  // namespace corvane::experience
