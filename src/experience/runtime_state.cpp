/*
 * Drives the branches of one run through their states and keeps the figures that joins, jumps and
 * repeat loops decide on. A start moves a branch to Running and spawns a task under a new
 * generation number; the task reports back through handle_event, which drops reports of older
 * generations and passes the others to completion, step status, stop or repeat handling. The
 * reason for a stop travels in the branch's control cell, beside the signal that wakes its task.
 * Status and completion changes also update counters of the dependent joins, so callers must not
 * write those fields directly. Errors come back as text in Result.
 */
#include "experience/runtime_state.hpp"

#include <algorithm>
#include <limits>

#include "diagnostics/log.hpp"
#include "experience/branch_task.hpp"
#include "experience/runtime_log.hpp"

namespace corvane::experience {

// branch_run_ copies the members plan and step_context, not the moved-from parameters. That works
// because both are declared before it in the class and members are initialised in declaration
// order.
ExperienceRuntime::ExperienceRuntime(std::shared_ptr<const ExperienceEngine> plan_in, BranchEventSender branch_events,
                                     std::optional<EngineEventSender> sink, StepContext context, Executor spawn_on,
                                     std::shared_ptr<TaskGroup> tasks, std::shared_ptr<BranchTaskTracker> tracker)
    : step_context(std::move(context)),
      plan(std::move(plan_in)),
      branch_event_sender(std::move(branch_events)),
      event_sink(std::move(sink)),
      branch_run_(std::make_shared<const BranchRunState>(BranchRunState{plan, step_context})),
      spawn_on_(std::move(spawn_on)),
      tasks_(std::move(tasks)),
      tracker_(std::move(tracker)) {
  const std::size_t n = plan->branches.size();
  // These tables hold pointers into the plan's own maps. They stay valid because the plan is const
  // and this object shares its ownership.
  dependent_joins_.assign(n, nullptr);
  join_dependencies_.assign(n, nullptr);
  for (const auto& [b, joins] : plan->dependent_joins)
    if (b < n) dependent_joins_[b] = &joins;
  for (const auto& [j, deps] : plan->join_dependencies)
    if (j < n) join_dependencies_[j] = &deps;
  // An initial step id that the plan can't resolve leaves kNoIndex here; the error is raised only
  // when start_branch_for_step is asked to start that branch.
  initial_steps_.assign(n, kNoIndex);
  for (BranchIndex b = 0; b < n; ++b)
    if (auto step = plan->find_step(plan->branches[b].initial_step_id)) initial_steps_[b] = *step;
  const std::size_t steps = plan->graph.step_count();
  branch_starting_at_step_.assign(steps, kNoIndex);
  for (const auto& [id, b] : plan->branch_by_initial_step)
    if (auto step = plan->find_step(id)) branch_starting_at_step_[*step] = b;
  join_branch_of_step_.assign(steps, kNoIndex);
  for (const auto& [id, j] : plan->join_branch_by_step)
    if (auto step = plan->find_step(id)) join_branch_of_step_[*step] = j;
  statuses.assign(n, BranchStatus::Dormant);
  wait_states.resize(n);
  generations.assign(n, 0);
  current_steps.resize(n);
  announced_steps.resize(n);
  stop_signals.resize(n);
  control_cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) control_cells.push_back(std::make_shared<ControlCell>());
  terminated_deps_.assign(n, 0);
  completed_deps_.assign(n, 0);
  all_join_pending_built_.assign(n, 0);
  completed_since_built_.resize(n);
  join_wait_in_pending_.assign(n, 0);
  pending_dependencies.resize(n);
  dependency_positions_.resize(n);
  for (BranchIndex b = 0; b < n; ++b)
    if (const auto* joins = dependent_joins_of(b)) dependency_positions_[b].assign(joins->size(), 0);
  // Stores, beside each dependent join of a branch, where the branch stands in that join's ordered
  // dependency set. If join 5 depends on {2, 4, 7} and branch 4 has the joins {3, 5}, then
  // dependency_positions_[4][1] becomes 1. mark_completed can then name the dependency without
  // searching the set.
  for (const auto& [j, deps] : plan->join_dependencies) {
    std::uint32_t at = 0;
    for (BranchIndex d : deps) {
      if (const auto* joins = dependent_joins_of(d))
        for (std::size_t i = 0; i < joins->size(); ++i)
          if ((*joins)[i] == j) dependency_positions_[d][i] = at;
      ++at;
    }
  }
  // Sized once: growing them while a run has many branches is a large allocation, which makes
  // the allocator sweep every small block freed so far.
  completed_branches.reserve(n);
  restart_branches.reserve(n);
  // spawn_branch prunes this list when it is full, so the capacity set here also decides when the
  // first pruning happens.
  branch_tasks.reserve(n);
}

// Join counters move only when the branch crosses into or out of Terminated. Setting Terminated
// twice counts once, which lets stop() apply it to branches that already ended.
void ExperienceRuntime::set_status(BranchIndex b, BranchStatus status) {
  const bool was = statuses[b] == BranchStatus::Terminated;
  const bool now = status == BranchStatus::Terminated;
  statuses[b] = status;
  if (was == now) return;
  if (const auto* joins = dependent_joins_of(b))
    for (BranchIndex j : *joins) {
      if (now) ++terminated_deps_[j];
      else if (terminated_deps_[j] > 0) --terminated_deps_[j];
    }
}

// A second completion of the same branch ends at the insert, so no join counts it twice.
void ExperienceRuntime::mark_completed(BranchIndex b) {
  if (!completed_branches.insert(b)) return;
  if (const auto* joins = dependent_joins_of(b))
    for (std::size_t i = 0; i < joins->size(); ++i) {
      const BranchIndex j = (*joins)[i];
      ++completed_deps_[j];
      // The position is queued, not applied to the pending flags at once. A join with no built
      // entry needs no queue.
      if (all_join_pending_built_[j]) completed_since_built_[j].push_back(dependency_positions_[b][i]);
    }
}

// The queue of a join can only take dependencies out of its pending entry, never put one back. A
// withdrawn completion therefore marks the entry as not built and drops what was queued.
void ExperienceRuntime::unmark_completed(BranchIndex b) {
  if (!completed_branches.erase(b)) return;
  if (const auto* joins = dependent_joins_of(b))
    for (BranchIndex j : *joins) {
      if (completed_deps_[j] > 0) --completed_deps_[j];
      all_join_pending_built_[j] = 0;
      completed_since_built_[j].clear();
    }
}

void ExperienceRuntime::decrement_active() {
  // The count is unsigned, so a decrement at zero would wrap to a huge number.
  if (active_branch_count > 0) --active_branch_count;
}

void ExperienceRuntime::finish_current_step(BranchIndex b) {
  current_steps[b].reset();
  // The exchange empties the announcement as it reads it, so a second call sends nothing. A step
  // that was entered but never announced as started gives no StepFinished either.
  if (auto step = std::exchange(announced_steps[b], std::nullopt))
    if (event_sink) emit_runtime_event(runtime_event::StepFinished{plan->step(*step).id});
}

void ExperienceRuntime::release_branch(BranchIndex b) {
  // Status, generation and current step are left to the caller. A caller that still needs the stop
  // reason must read it before this call, since the cell is emptied here.
  stop_signals[b].reset();
  control_cells[b]->set(std::nullopt);
  set_branch_step_status(b, std::nullopt);
}

std::vector<std::string> ExperienceRuntime::owned_step_ids(BranchIndex b) const {
  std::vector<std::string> out;
  for (const auto& id : plan->branches[b].step_ids) {
    // A step can be listed in a branch that does not own it, so the plan's owner decides. The
    // order of step_ids is kept.
    auto owner = plan->branch_owning(id);
    if (owner && *owner == b) out.push_back(id);
  }
  return out;
}

void ExperienceRuntime::emit_runtime_event(ExperienceRuntimeEvent event) {
  if (!event_sink) return;
  (void)event_sink->try_send(std::move(event));
}

// --- branch lifecycle ------------------------------------------------------------------------

ExperienceRuntime::Result ExperienceRuntime::start_executable_branch_at(BranchIndex b, StepIndex step,
                                                                       bool force_restart) {
  const auto& branch = plan->branches[b];
  // Decides whether the branch may start from its present state. Dormant and finished branches
  // join the active count; a Waiting branch is already in it and must not be added again.
  switch (statuses[b]) {
    case BranchStatus::Dormant:
      restart_branches.erase(b);
      set_status(b, BranchStatus::Running);
      ++active_branch_count;
      break;
    case BranchStatus::Waiting:
      restart_branches.erase(b);
      set_status(b, BranchStatus::Running);
      break;
    case BranchStatus::Running:
    // A start of a branch whose task has not ended yet counts as success and changes nothing.
    case BranchStatus::Terminating: return {};
    case BranchStatus::Completed:
    case BranchStatus::Terminated:
      // Without force, a finished branch runs again only if it is marked in restart_branches, and
      // the mark is used up here, so one mark gives one restart.
      if (!force_restart) {
        if (!restart_branches.contains(b)) return {};
        restart_branches.erase(b);
      }
      engine_log(step_context, "experience_engine.start_executable_branch_at", "Restarting experience branch", [&] {
        Json f = Json::object();
        f["branch_id"] = b;
        f["initial_step_id"] = branch.initial_step_id;
        f["final_step_id"] = branch.final_step_id;
        f["force_restart"] = force_restart;
        return f;
      });
      // The old completion is withdrawn before the branch runs again, so its joins count it as
      // outstanding. Leaving Terminated in set_status below lowers their terminated counts in the
      // same way.
      unmark_completed(b);
      pending_dependencies.erase(b);
      release_branch(b);
      set_status(b, BranchStatus::Running);
      ++active_branch_count;
      break;
  }
  // The joins are dealt with before the task is spawned, so an error here returns without a new
  // task.
  if (const auto* joins = dependent_joins_of(b))
    for (BranchIndex j : *joins)
      if (auto r = ensure_join_waiting(j); !r) return r;
  // Handling the joins may have changed this branch's status, so it is tested again before a task
  // is created.
  if (statuses[b] != BranchStatus::Running) return {};
  engine_log(step_context, "experience_engine.start_executable_branch_at", "Starting experience branch", [&] {
    Json f = Json::object();
    f["branch_id"] = b;
    f["initial_step_id"] = branch.initial_step_id;
    f["start_step_id"] = plan->step(step).id;
    f["final_step_id"] = branch.final_step_id;
    return f;
  });
  spawn_branch(b, step);
  return {};
}

// The receiver is taken before the sender moves into stop_signals, and the generation rises before
// the inputs are built. If a task of generation 3 is replaced, the new one reports with 4 and a
// late report carrying 3 is dropped in handle_event.
void ExperienceRuntime::spawn_branch(BranchIndex b, StepIndex step) {
  StopSender signal(kStopSignalCapacity);
  auto receiver = signal.subscribe();
  control_cells[b]->set(std::nullopt);
  stop_signals[b] = std::move(signal);  // the previous sender goes, closing its channel
  // Stops at the largest value instead of wrapping to 0, which would let numbers of earlier tasks
  // come up again.
  if (generations[b] != std::numeric_limits<std::uint64_t>::max()) ++generations[b];
  // Closes a step that the previous task left announced, before the new task can announce its own.
  finish_current_step(b);
  BranchTaskInputs inputs{branch_run_,         b,        generations[b], step, branch_event_sender, control_cells[b],
                          std::move(receiver), tracker_, LiveBranchTask(live_branch_tasks_)};
  // Counted before the spawn, so a task that ends at once can't be seen as ended before it was
  // counted as started.
  if (tracker_) tracker_->started.fetch_add(1);
  // A run that keeps restarting branches (jumps, loops) would otherwise keep the handle of every
  // task it ever started. Ended tasks that failed stay, for the run's end to report.
  if (branch_tasks.size() == branch_tasks.capacity()) {
    std::erase_if(branch_tasks, [](const TaskHandle& t) { return t.is_finished() && !t.error(); });
    // Doubling when more than half remains keeps the sweep from running again after a few spawns.
    // With a capacity of 8, five kept handles raise it to at least 16, while four leave it as it
    // is.
    if (branch_tasks.size() > branch_tasks.capacity() / 2) branch_tasks.reserve(2 * branch_tasks.capacity());
  }
  branch_tasks.push_back(spawn_branch_task(std::move(inputs), tasks_.get(), spawn_on_));
}

ExperienceRuntime::Result ExperienceRuntime::start_branch_for_step(BranchIndex b) {
  const StepIndex step = initial_steps_[b];
  if (step == kNoIndex) return std::unexpected("Branch starts at unknown step '" + plan->branches[b].initial_step_id + "'");
  return start_executable_branch_at(b, step, false);
}

ExperienceRuntime::Result ExperienceRuntime::request_branch_termination_with_reason(BranchIndex b,
                                                                                   BranchStopReason reason) {
  // A running task is asked to stop and ends through its own Finished report; a branch with no
  // task to ask is terminated on the spot.
  switch (statuses[b]) {
    case BranchStatus::Running: {
      engine_log(step_context, "experience_engine.request_branch_termination_with_reason",
                 "Requesting experience branch termination", [&] {
                   Json f = Json::object();
                   f["branch_id"] = b;
                   f["initial_step_id"] = plan->branches[b].initial_step_id;
                   f["final_step_id"] = plan->branches[b].final_step_id;
                   return f;
                 });
      // Status and reason are in place before the signal goes out, so a task woken by it finds the
      // reason in its shared cell.
      set_status(b, BranchStatus::Terminating);
      control_cells[b]->set(reason);
      // A send that reaches no receiver means that nobody will act on it, so the branch is ended
      // here instead.
      if (stop_signals[b] && stop_signals[b]->send(StopSignal{}) > 0) return {};
      return terminate_branch_now(b);
    }
    case BranchStatus::Terminating: {
      // While a branch is ending, a jump may replace the reason already held, except Workflow,
      // which outranks it. Other later reasons are ignored.
      const auto held = control_cells[b]->get();
      if (reason == BranchStopReason::Jump && held != BranchStopReason::Workflow)
        control_cells[b]->set(BranchStopReason::Jump);
      return {};
    }
    case BranchStatus::Completed:
    case BranchStatus::Terminated: return {};
    case BranchStatus::Dormant:
    case BranchStatus::Waiting:
      // Stored first because terminate_branch_now takes its reason from the cell, not from a
      // parameter.
      control_cells[b]->set(reason);
      return terminate_branch_now(b);
  }
  return {};
}

ExperienceRuntime::Result ExperienceRuntime::terminate_branch_now(BranchIndex b) {
  if (is_finished(statuses[b])) return {};
  // Reason and old status are both read before the lines below overwrite them: release_branch
  // empties the cell, and the active count depends on the status the branch had before.
  const auto reason = control_cells[b]->get();
  const auto before = statuses[b];
  set_status(b, BranchStatus::Terminated);
  if (is_active(before)) decrement_active();
  release_branch(b);
  pending_dependencies.erase(b);
  finish_current_step(b);
  // A branch ended by a jump does not trigger an evaluation of its joins here, though set_status
  // has already raised their terminated counts.
  if (reason != BranchStopReason::Jump) return evaluate_dependent_joins(b);
  return {};
}

// Ends the run's state at once without waiting for tasks. The jump is answered first, so its
// requester is not left without a reply.
void ExperienceRuntime::stop() {
  engine_log(step_context, "experience_engine.stop", "Stopping experience engine runtime", [&] {
    Json f = Json::object();
    f["active_branch_count"] = active_branch_count;
    return f;
  });
  if (pending_jump) {
    auto jump = std::move(*pending_jump);
    pending_jump.reset();
    (void)jump.reply.send(std::unexpected(std::string("Workflow stopped before jump completed.")));
  }
  // All branches are signalled before the next loop drops any sender. The reason goes into the
  // cell before the signal, as for a single stop.
  for (BranchIndex b = 0; b < statuses.size(); ++b) {
    control_cells[b]->set(BranchStopReason::Workflow);
    if (stop_signals[b]) (void)stop_signals[b]->send(StopSignal{});
  }
  // Set directly because set_status never touches this count.
  active_branch_count = 0;
  for (BranchIndex b = 0; b < statuses.size(); ++b) {
    set_status(b, BranchStatus::Terminated);
    // The sender is reset here rather than through release_branch, which would also erase the
    // Workflow reason that a task may still read from its cell. Generations stay unchanged, so
    // later reports are filtered by status.
    stop_signals[b].reset();
    set_branch_step_status(b, std::nullopt);
    finish_current_step(b);
  }
  pending_dependencies.clear();
  jump_excluded_dependencies.clear();
}

void ExperienceRuntime::log_status_set(BranchIndex b, const WaitState& status) {
  engine_log(step_context, "experience_engine.set_branch_step_status", "Branch step status set", [&] {
    Json f = Json::object();
    f["branch_id"] = b;
    f["status"] = to_text(status);
    return f;
  });
}

void ExperienceRuntime::log_join_status_set(BranchIndex j) {
  engine_log(step_context, "experience_engine.set_branch_step_status", "Branch step status set", [&] {
    Json f = Json::object();
    f["branch_id"] = j;
    // The stored wait state of such a join has no list, so a full one is built for the record from
    // the pending entry.
    f["status"] = to_text(AwaitingJoin{plan->branches[j].initial_step_id, pending_of(j)});
    return f;
  });
}

std::vector<BranchIndex> ExperienceRuntime::pending_of(BranchIndex j) const {
  std::vector<BranchIndex> out;
  const auto* entry = pending_dependencies.find(j);
  const auto* deps = join_dependencies_of(j);
  if (!entry || !deps) return out;
  out.reserve(entry->count);
  std::size_t at = 0;
  // Flags and dependencies are walked in step: dependencies {2, 4, 7} with flags 1, 0, 1 give {2,
  // 7}. Positions beyond the end of the flags count as not pending.
  for (BranchIndex d : *deps)
    if (at < entry->flags.size() && entry->flags[at++]) out.push_back(d);
  return out;
}

std::optional<WaitState> ExperienceRuntime::wait_state(BranchIndex b) const {
  // Works on a copy; the stored state keeps its list out, so completions need not edit two places.
  std::optional<WaitState> out = wait_states[b];
  if (out && join_wait_in_pending_[b])
    if (auto* join = std::get_if<AwaitingJoin>(&*out)) join->pending_branch_ids = pending_of(b);
  return out;
}

void ExperienceRuntime::set_branch_step_status(BranchIndex b, std::optional<WaitState>&& status) {
  // Any new state, even an empty one, makes the join bookkeeping of this branch void. A caller
  // whose AwaitingJoin keeps its list in the pending entry has to set join_wait_in_pending_ after
  // this call, not before.
  all_join_pending_built_[b] = 0;
  completed_since_built_[b].clear();
  join_wait_in_pending_[b] = 0;
  if (!status) {
    if (wait_states[b])
      engine_log(step_context, "experience_engine.set_branch_step_status", "Branch step status cleared", [&] {
        Json f = Json::object();
        f["branch_id"] = b;
        return f;
      });
    wait_states[b].reset();
    return;
  }
  // Checked here: the line is asked about at every step.
  if (diagnostics::level_enabled(diagnostics::Level::info)) log_status_set(b, *status);
  wait_states[b] = std::move(status);
}

// --- reports of branch tasks -------------------------------------------------------------------

ExperienceRuntime::Result ExperienceRuntime::handle_event(BranchEvent&& event) {
  const BranchIndex b = event.branch;
  // The range test comes first because generations is indexed with a number taken from the event.
  const bool current = b < statuses.size() && event.generation == generations[b];
  if (!current) {
    // An outdated task may still be waiting for its answer, so it is told not to repeat instead of
    // being left without a reply.
    if (auto* repeat = std::get_if<branch_event::RepeatRequested>(&event.body))
      if (repeat->reply) (void)repeat->reply->send(NoRepeat{});
    return {};
  }
  if (auto* e = std::get_if<branch_event::Finished>(&event.body)) {
    // During a jump, only the branches it awaits complete at once. If it awaits {1, 3}, a Finished
    // from 3 is handled here, while one from 2 is kept below with its generation.
    if (!pending_jump || pending_jump->awaiting_branches.contains(b)) {
      if (auto r = complete_branch(b, std::move(e->outcome)); !r) return r;
      return complete_pending_jump();
    }
    pending_jump->deferred_completions.push_back(DeferredCompletion{b, event.generation, std::move(e->outcome)});
    return {};
  }
  if (auto* e = std::get_if<branch_event::StepChange>(&event.body)) {
    // One report can end a step and enter the next. The finished part goes first, otherwise
    // clearing its status would wipe the state of the step just entered.
    if (e->finished != kNoIndex) {
      apply_step_status(b, std::nullopt);
      apply_step_finished(b, e->finished);
    }
    if (e->entered != kNoIndex) {
      current_steps[b] = e->entered;
      // A step entered without a wait state becomes the current step but is not announced as
      // started.
      if (e->status) {
        apply_step_status(b, std::move(e->status));
        apply_step_started(b, e->entered);
      }
    }
    return {};
  }
  if (auto* e = std::get_if<branch_event::EndStopRequested>(&event.body)) {
    // A branch that a pending jump is cancelling may no longer end the run, even if its status
    // still reads Running.
    const bool canceled = pending_jump && pending_jump->awaiting_branches.contains(b);
    if (statuses[b] == BranchStatus::Running && !canceled) {
      stop_from_end(b, e->step_id);
      return {};
    }
    engine_log(step_context, "experience_engine.handle_event", "Ignoring stale experience end stop request", [&] {
      Json f = Json::object();
      f["branch_id"] = b;
      f["step_id"] = e->step_id;
      f["status"] = name_of(statuses[b]);
      f["canceled_by_pending_jump"] = canceled;
      return f;
    });
    return {};
  }
  // Only this alternative is left. A new kind of event needs its own test above, or std::get
  // throws here.
  auto& repeat = std::get<branch_event::RepeatRequested>(event.body);
  RepeatDecision decision = next_repeat_target(b, repeat.origin);
  // The task gets its answer before a failure is returned, so it doesn't wait on a run that is
  // ending with an error.
  if (repeat.reply) (void)repeat.reply->send(decision);
  if (const auto* failed = std::get_if<RepeatFailed>(&decision)) return std::unexpected(failed->message);
  return {};
}

void ExperienceRuntime::apply_step_started(BranchIndex b, StepIndex step) {
  if (statuses[b] != BranchStatus::Running) return;
  // Recorded even without a sink, since finish_current_step and apply_step_finished rely on it.
  announced_steps[b] = step;
  if (event_sink) emit_runtime_event(runtime_event::StepStarted{plan->branches[b].initial_step_id, plan->step(step).id});
}

void ExperienceRuntime::apply_step_finished(BranchIndex b, StepIndex step) {
  // Unlike a start, a finish is still accepted while the branch is Terminating. After stop() the
  // status is Terminated and late reports end here.
  if (is_finished(statuses[b])) return;
  // Forgetting the announcement keeps finish_current_step from sending a second StepFinished for
  // this step.
  if (announced_steps[b] == step) announced_steps[b].reset();
  if (event_sink) emit_runtime_event(runtime_event::StepFinished{plan->step(step).id});
}

void ExperienceRuntime::apply_step_status(BranchIndex b, std::optional<WaitState>&& status) {
  if (!status) {
    // Clearing works in any unfinished state, but a new state needs Running, so a Terminating
    // branch can lose its wait state and not gain another.
    if (!is_finished(statuses[b])) set_branch_step_status(b, std::nullopt);
  } else if (statuses[b] == BranchStatus::Running) {
    set_branch_step_status(b, std::move(status));
  }
}

void ExperienceRuntime::stop_from_end(BranchIndex b, const std::string& step_id) {
  engine_log(step_context, "experience_engine.stop_from_end", "Ending point step requested experience stop", [&] {
    Json f = Json::object();
    f["branch_id"] = b;
    f["step_id"] = step_id;
    return f;
  });
  // This ends every branch of the run, not only the one that reached the end step.
  stop();
}

// --- repeat loops ------------------------------------------------------------------------------

RepeatDecision ExperienceRuntime::next_repeat_target(BranchIndex b, StepIndex origin) {
  if (statuses[b] != BranchStatus::Running) return NoRepeat{};
  const RepeatEdge* loop = plan->repeat_of(origin);
  if (!loop) return NoRepeat{};
  const bool counted = loop->mode == RepeatMode::number_of_times;
  // A first request creates the counter at 0. With a limit of 3, the requests see 0, 1 and 2 and
  // fire, leaving 2, 1 and 0; the fourth sees 3 and gets NoRepeat.
  std::uint32_t& counter = repeat_counters[origin];
  if (counted && counter >= loop->repeat_count) return NoRepeat{};
  // Loops without a limit can go on counting, so the number stays at its maximum instead of
  // wrapping to 0.
  const std::uint32_t n = counter == std::numeric_limits<std::uint32_t>::max() ? counter : counter + 1;
  counter = n;
  std::vector<RepeatCounterUpdate> updates;
  // Loops whose origin lies inside this scope begin afresh on each pass. An inner loop limited to
  // 2 loses its counter and is reported with 2 remaining; one without a limit is reported with no
  // number.
  for (const auto& [other_origin, other] : plan->repeats) {
    if (other_origin == origin || !loop->scope.contains(other_origin)) continue;
    repeat_counters.erase(other_origin);
    if (other.edge_id)
      updates.push_back(RepeatCounterUpdate{
          *other.edge_id, other.mode == RepeatMode::number_of_times ? std::optional(other.repeat_count) : std::nullopt});
  }
  // The scope must be reset before the task is told to go back, otherwise the repeated steps would
  // still be marked as completed.
  if (auto r = reset_repeat_scope(b, origin); !r) return RepeatFailed{std::move(r.error())};
  if (loop->edge_id) {
    std::optional<std::uint32_t> remaining;
    if (counted) remaining = loop->repeat_count > n ? loop->repeat_count - n : 0;
    updates.push_back(RepeatCounterUpdate{*loop->edge_id, remaining});
    if (event_sink) emit_runtime_event(runtime_event::RepeatFired{*loop->edge_id, std::move(updates), remaining});
  }
  engine_log(step_context, "experience_engine.next_repeat_target", "Repeating experience steps", [&] {
    Json f = Json::object();
    f["branch_id"] = b;
    f["origin_step_id"] = plan->step(origin).id;
    f["target_step_id"] = plan->step(loop->target).id;
    f["iteration"] = n;
    return f;
  });
  return RepeatAt{loop->target};
}

ExperienceRuntime::Result ExperienceRuntime::reset_repeat_scope(BranchIndex b, StepIndex origin) {
  // Needs an origin that has a repeat edge; next_repeat_target has checked this before calling.
  const RepeatEdge& loop = *plan->repeat_of(origin);
  // Marks left by an earlier repeat are dropped, so only branches of this scope may restart.
  restart_branches.clear();
  std::vector<std::string> ids;
  ids.reserve(loop.scope.size());
  std::set<BranchIndex> scope_branches;
  for (StepIndex s : loop.scope) {
    ids.push_back(plan->step(s).id);
    // A branch belongs to the reset only if its first step lies in the scope; a scope that begins
    // in the middle of a branch does not include it.
    if (auto owner = plan->branch_starting_at(ids.back())) scope_branches.insert(*owner);
  }
  const std::size_t cleared = unmark_completed_steps(step_context, ids);
  if (cleared > 0)
    engine_log(step_context, "experience_engine.reset_repeat_scope", "Cleared repeat-scope completed step markers",
               [&] {
                 Json f = Json::object();
                 f["branch_id"] = b;
                 f["node_count"] = ids.size();
                 f["cleared_count"] = cleared;
                 return f;
               });
  for (BranchIndex s : scope_branches) {
    restart_branches.insert(s);
    // The requesting branch keeps its task, status and place in the active count, because the same
    // task goes on at the loop's target.
    if (s == b) {
      unmark_completed(s);
      pending_dependencies.erase(s);
      jump_excluded_dependencies.erase(s);
      set_branch_step_status(s, std::nullopt);
      continue;
    }
    // A branch whose task has not ended can't be made Dormant: a later start would spawn a second
    // task beside it.
    if (statuses[s] == BranchStatus::Running || statuses[s] == BranchStatus::Terminating)
      return std::unexpected("Repeat scope still has an active branch '" + plan->branches[s].initial_step_id + "'");
    // A waiting branch gives its place in the active count back here, since a start from Dormant
    // adds one again. Finished branches no longer hold a place.
    if (statuses[s] == BranchStatus::Waiting) decrement_active();
    unmark_completed(s);
    pending_dependencies.erase(s);
    jump_excluded_dependencies.erase(s);
    release_branch(s);
    finish_current_step(s);
    set_status(s, BranchStatus::Dormant);
  }
  return {};
}

}  // namespace corvane::experience
