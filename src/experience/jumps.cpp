// Jumps: the operator moves a running experience to another step.
#include <deque>

#include "experience/runtime_log.hpp"
#include "experience/runtime_state.hpp"

namespace corvane::experience {

ExperienceRuntime::Result ExperienceRuntime::begin_jump(std::string step_id, OneShot<JumpReply>::Sender reply) {
  auto refuse = [&](std::string text) -> Result {
    (void)reply.send(std::unexpected(std::move(text)));
    return {};
  };
  if (pending_jump) return refuse("Another jump is already pending.");
  auto target = plan->find_step(step_id);
  if (!target) return refuse("Jump target step does not exist.");
  if (plan->is_end_step(*target)) return refuse("Cannot jump to an end step");
  auto target_branch = plan->branch_owning(step_id);
  if (!target_branch) return refuse("Jump target step is not connected to the experience graph.");

  const bool to_start = step_id == "start";
  const auto& graph = plan->graph;
  const std::size_t branch_count = plan->branches.size();

  std::vector<char> in_region(graph.step_count(), 0);
  if (to_start) {
    in_region.assign(graph.step_count(), 1);
  } else {
    std::deque<StepIndex> queue{*target};
    in_region[*target] = 1;
    while (!queue.empty()) {
      const StepIndex s = queue.front();
      queue.pop_front();
      graph.for_each_successor(s, [&](StepIndex next) {
        if (in_region[next]) return;
        in_region[next] = 1;
        queue.push_back(next);
      });
    }
  }

  PendingJump jump;
  jump.target_step = *target;
  jump.target_branch = *target_branch;
  std::set<BranchIndex> affected{*target_branch};
  for (StepIndex s = 0; s < graph.step_count(); ++s)
    if (in_region[s])
      if (auto owner = plan->branch_owning(graph.node(s).id)) affected.insert(*owner);
  if (to_start) {
    for (BranchIndex b = 0; b < branch_count; ++b) jump.reset_branches.insert(b);
    for (StepIndex s = 0; s < graph.step_count(); ++s) jump.reset_steps.insert(graph.node(s).id);
  } else {
    jump.reset_branches = affected;
    for (BranchIndex b : jump.reset_branches) {
      const auto& ids = plan->branches[b].step_ids;
      std::size_t from = 0;
      if (b == *target_branch)
        while (from < ids.size() && ids[from] != step_id) ++from;
      for (std::size_t i = from; i < ids.size(); ++i) jump.reset_steps.insert(ids[i]);
    }
    for (const auto& id : plan->branches[*target_branch].step_ids) {
      if (id == step_id) break;
      jump.completed_steps.insert(id);
    }
  }

  // A branch's own steps only: the join step that ends a dependency branch belongs to its join
  // branch, which runs it later, so it is never marked on a dependency's account.
  auto mark_branch_steps = [&](BranchIndex b) {
    for (auto& id : owned_step_ids(b)) jump.completed_steps.insert(std::move(id));
  };
  std::set<BranchIndex> spared;
  for (BranchIndex j : affected) {
    const StepIndex join_step = initial_steps_[j];
    if (join_step == kNoIndex || !plan->is_join_step(join_step)) continue;
    const auto* deps = join_dependencies_of(j);
    if (!deps) continue;
    if (j == *target_branch) {
      for (BranchIndex d : *deps)
        if (is_active(statuses[d])) jump.cancel_branches.insert(d);
      continue;
    }
    auto mode = join_mode_of_branch(*plan, j);
    if (!mode) return refuse(std::move(mode.error()));
    for (BranchIndex d : *deps) {
      if (affected.contains(d)) continue;
      if (statuses[d] == BranchStatus::Running) {
        spared.insert(d);
        continue;
      }
      mark_branch_steps(d);
      if (*mode == JoinMode::any) jump.any_join_exclusions[j].insert(d);
      else jump.force_completed_branches.insert(d);
    }
  }
  for (BranchIndex b = 0; b < branch_count; ++b)
    if (is_active(statuses[b]) && !jump.reset_branches.contains(b) && !jump.cancel_branches.contains(b) &&
        !jump.force_completed_branches.contains(b))
      spared.insert(b);
  for (BranchIndex b = 0; b < branch_count; ++b)
    if (!affected.contains(b) && !spared.contains(b)) mark_branch_steps(b);
  for (BranchIndex b = 0; b < branch_count; ++b)
    if (is_active(statuses[b]) && !spared.contains(b)) jump.cancel_branches.insert(b);

  std::vector<StepIndex> reset_indices;
  for (const auto& id : jump.reset_steps)
    if (auto s = plan->find_step(id)) reset_indices.push_back(*s);
  for (const auto& [origin, loop] : plan->repeats) {
    if (!to_start && loop.scope.contains(*target)) {
      bool busy = false;
      for (BranchIndex b = 0; b < branch_count && !busy; ++b) {
        if (statuses[b] == BranchStatus::Running || statuses[b] == BranchStatus::Terminating)
          busy = current_steps[b] && loop.scope.contains(*current_steps[b]);
        else if (statuses[b] == BranchStatus::Waiting)
          if (const StepIndex first = initial_steps_[b]; first != kNoIndex) busy = loop.scope.contains(first);
      }
      if (busy) continue;
    }
    bool touched = to_start;
    for (std::size_t i = 0; i < reset_indices.size() && !touched; ++i) touched = loop.scope.contains(reset_indices[i]);
    if (!touched) continue;
    jump.reset_repeat_loops.insert(origin);
    if (loop.edge_id)
      jump.repeat_counter_updates.push_back(RepeatCounterUpdate{
          *loop.edge_id, loop.mode == RepeatMode::number_of_times ? std::optional(loop.repeat_count) : std::nullopt});
  }

  engine_log(step_context, "experience_engine.begin_jump", "Experience jump requested", [&] {
    Json f = Json::object();
    f["target_step_id"] = step_id;
    f["target_branch_id"] = *target_branch;
    f["cancel_branch_count"] = jump.cancel_branches.size();
    f["reset_branch_count"] = jump.reset_branches.size();
    return f;
  });
  jump.awaiting_branches = jump.cancel_branches;
  jump.reply = std::move(reply);
  const auto cancel = jump.cancel_branches;
  pending_jump = std::move(jump);
  for (BranchIndex b : cancel)
    if (auto r = request_branch_termination_with_reason(b, BranchStopReason::Jump); !r) return r;
  return complete_pending_jump();
}

ExperienceRuntime::Result ExperienceRuntime::complete_pending_jump() {
  if (!pending_jump) return {};
  for (BranchIndex b : pending_jump->awaiting_branches)
    if (statuses[b] == BranchStatus::Running || statuses[b] == BranchStatus::Terminating) return {};
  PendingJump jump = std::move(*pending_jump);
  pending_jump.reset();

  for (BranchIndex b : jump.reset_branches) {
    if (is_active(statuses[b])) decrement_active();
    unmark_completed(b);
    pending_dependencies.erase(b);
    jump_excluded_dependencies.erase(b);
    release_branch(b);
    finish_current_step(b);
    set_status(b, BranchStatus::Dormant);
  }
  for (StepIndex origin : jump.reset_repeat_loops) repeat_counters.erase(origin);
  const std::vector<std::string> reset(jump.reset_steps.begin(), jump.reset_steps.end());
  const std::vector<std::string> marked(jump.completed_steps.begin(), jump.completed_steps.end());
  unmark_completed_steps(step_context, reset);
  mark_completed_steps(step_context, marked);
  for (const auto& [j, deps] : jump.any_join_exclusions) {
    auto& entry = jump_excluded_dependencies[j];
    for (BranchIndex d : deps) {
      unmark_completed(d);
      entry.insert(d);
      if (is_finished(statuses[d])) set_status(d, BranchStatus::Dormant);
    }
  }
  for (BranchIndex b : jump.force_completed_branches) {
    if (is_active(statuses[b])) decrement_active();
    release_branch(b);
    finish_current_step(b);
    set_status(b, BranchStatus::Completed);
    mark_completed(b);
    pending_dependencies.erase(b);
  }
  if (!jump.repeat_counter_updates.empty())
    emit_runtime_event(runtime_event::RepeatCountersUpdated{std::move(jump.repeat_counter_updates)});
  auto started = start_executable_branch_at(jump.target_branch, jump.target_step, true);
  if (started) (void)jump.reply.send(JumpReply{});
  else (void)jump.reply.send(std::unexpected(started.error()));
  if (!started) return started;
  for (auto& deferred : jump.deferred_completions) {
    if (deferred.generation != generations[deferred.branch]) continue;
    if (auto r = complete_branch(deferred.branch, std::move(deferred.outcome)); !r) return r;
  }
  return {};
}

}  // namespace corvane::experience
