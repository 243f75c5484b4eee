#pragma once
// The mutable state of one run beside its immutable plan: per branch its status, generation,
// wait state, current step, stop signal and control cell, plus the run-wide sets that joins,
// jumps and repeat loops work on. Owned and changed only by the run task; no operation waits.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "experience/branch_task.hpp"
#include "experience/engine_types.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/step_context.hpp"
#include "experience/stop_signal.hpp"
#include "foundation/async.hpp"

namespace corvane::experience {

// A set of branch indices with constant-time membership: joins test it for every dependency
// at every evaluation.
class BranchSet {
 public:
  bool contains(BranchIndex b) const { return b < flags_.size() && flags_[b]; }
  bool insert(BranchIndex b) {
    if (b >= flags_.size()) flags_.resize(b + 1, 0);
    if (flags_[b]) return false;
    flags_[b] = 1;
    ++size_;
    return true;
  }
  bool erase(BranchIndex b) {
    if (!contains(b)) return false;
    flags_[b] = 0;
    --size_;
    return true;
  }
  void clear() {
    flags_.assign(flags_.size(), 0);
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for the indices below n, so that inserting them never allocates.
  void reserve(std::size_t n) {
    if (flags_.size() < n) flags_.resize(n, 0);
  }

 private:
  std::vector<char> flags_;
  std::size_t size_ = 0;
};

// What one join still waits for: flags over the positions of its ascending dependency list and
// their count, so a dependency leaves it at a constant cost; the ascending list is built only
// for a record or a reader that shows it.
struct PendingDependencies {
  std::vector<char> flags;
  std::size_t count = 0;
};

// The pending-dependency map, indexed by join branch.
class PendingDependencyMap {
 public:
  void resize(std::size_t n) {
    entries_.resize(n);
    present_.resize(n, 0);
  }
  PendingDependencies* find(BranchIndex j) { return present_[j] ? &entries_[j] : nullptr; }
  const PendingDependencies* find(BranchIndex j) const { return present_[j] ? &entries_[j] : nullptr; }
  // An empty entry for `j` with room for `n` dependencies (its storage is kept across uses).
  PendingDependencies& reset(BranchIndex j, std::size_t n) {
    auto& e = entries_[j];
    e.flags.assign(n, 0);
    e.count = 0;
    present_[j] = 1;
    return e;
  }
  void erase(BranchIndex j) { present_[j] = 0; }
  void clear() { present_.assign(present_.size(), 0); }

 private:
  std::vector<PendingDependencies> entries_;
  std::vector<char> present_;
};

struct DeferredCompletion {
  BranchIndex branch = 0;
  std::uint64_t generation = 0;
  BranchOutcome outcome;
};

struct PendingJump {
  StepIndex target_step = kNoIndex;
  BranchIndex target_branch = 0;
  std::set<BranchIndex> reset_branches;
  std::set<BranchIndex> cancel_branches;
  std::set<BranchIndex> awaiting_branches;
  std::set<BranchIndex> force_completed_branches;
  std::map<BranchIndex, std::set<BranchIndex>> any_join_exclusions;
  std::set<std::string> completed_steps;
  std::set<std::string> reset_steps;
  std::set<StepIndex> reset_repeat_loops;
  std::vector<RepeatCounterUpdate> repeat_counter_updates;
  std::vector<DeferredCompletion> deferred_completions;
  OneShot<JumpReply>::Sender reply;
};

struct ExperienceRuntime {
  using Result = std::expected<void, std::string>;

  // `spawn_on` runs the branch tasks; `tasks` (may be null) keeps them so the run can cancel
  // what is left; `tracker` (may be null) counts them.
  ExperienceRuntime(std::shared_ptr<const ExperienceEngine> plan, BranchEventSender branch_events,
                    std::optional<EngineEventSender> sink, StepContext context, Executor spawn_on,
                    std::shared_ptr<TaskGroup> tasks = nullptr, std::shared_ptr<BranchTaskTracker> tracker = nullptr);

  // --- branch lifecycle ------------------------------------------------------------------
  Result start_executable_branch_at(BranchIndex b, StepIndex step, bool force_restart);
  Result start_branch_for_step(BranchIndex b);
  Result request_branch_termination_with_reason(BranchIndex b, BranchStopReason reason);
  Result terminate_branch_now(BranchIndex b);
  void stop();
  void set_branch_step_status(BranchIndex b, std::optional<WaitState>&& status);
  void emit_runtime_event(ExperienceRuntimeEvent event);

  // --- reports of branch tasks and repeat loops -----------------------------------------
  Result handle_event(BranchEvent&& event);
  void stop_from_end(BranchIndex b, const std::string& step_id);
  RepeatDecision next_repeat_target(BranchIndex b, StepIndex origin);
  Result reset_repeat_scope(BranchIndex b, StepIndex origin);

  // --- completion and joins ---------------------------------------------------------------
  Result complete_branch(BranchIndex b, BranchOutcome outcome);
  Result ensure_join_waiting(BranchIndex join);
  Result ensure_join_waiting_for_step(StepIndex join_step);
  Result evaluate_dependent_joins(BranchIndex b);
  Result evaluate_join(BranchIndex join);
  Result evaluate_all_join(BranchIndex join);
  Result evaluate_any_join(BranchIndex join);
  // `pending` ascending, a part of the join's dependencies.
  void set_join_pending(BranchIndex join, const std::vector<BranchIndex>& pending);
  // The dependencies a join still waits for, ascending (empty when it has no entry).
  std::vector<BranchIndex> pending_of(BranchIndex join) const;
  // A branch's wait state with a join's pending list filled in.
  std::optional<WaitState> wait_state(BranchIndex b) const;
  Result start_join_branch(BranchIndex join);
  static std::expected<JoinMode, std::string> join_mode_of_branch(const ExperienceEngine& plan, BranchIndex join);

  // --- jumps ------------------------------------------------------------------------------
  Result begin_jump(std::string step_id, OneShot<JumpReply>::Sender reply);
  Result complete_pending_jump();

  // The handles of every branch task spawned so far, in spawn order; the list is left empty.
  std::vector<TaskHandle> take_branch_tasks() { return std::exchange(branch_tasks, {}); }

  // --- state --------------------------------------------------------------------------------
  StepContext step_context;
  std::shared_ptr<const ExperienceEngine> plan;
  std::vector<BranchStatus> statuses;
  // A join's `AwaitingJoin` is kept here without its list, which lives in the pending entry;
  // `wait_state` shows it whole.
  std::vector<std::optional<WaitState>> wait_states;
  std::vector<std::uint64_t> generations;
  std::vector<std::optional<StepIndex>> current_steps;
  // The step each branch last announced as started and not yet as finished.
  std::vector<std::optional<StepIndex>> announced_steps;
  std::vector<std::optional<StopSender>> stop_signals;
  std::vector<std::shared_ptr<ControlCell>> control_cells;
  std::vector<TaskHandle> branch_tasks;
  std::optional<PendingJump> pending_jump;
  BranchEventSender branch_event_sender;
  std::map<StepIndex, std::uint32_t> repeat_counters;
  PendingDependencyMap pending_dependencies;
  std::map<BranchIndex, std::set<BranchIndex>> jump_excluded_dependencies;
  BranchSet completed_branches;
  BranchSet restart_branches;
  std::optional<EngineEventSender> event_sink;
  std::size_t active_branch_count = 0;

 private:
  void spawn_branch(BranchIndex b, StepIndex step);
  void decrement_active();
  // Clears the current step; an announced step goes out as StepFinished.
  void finish_current_step(BranchIndex b);
  // The parts of a current task's step report (`branch_event::StepChange`).
  void apply_step_started(BranchIndex b, StepIndex step);
  void apply_step_finished(BranchIndex b, StepIndex step);
  void apply_step_status(BranchIndex b, std::optional<WaitState>&& status);
  // Releases the handle, leaves no reason in the cell, clears the wait state.
  void release_branch(BranchIndex b);
  // The step ids a branch owns (a join step ending a dependency branch belongs to its join).
  std::vector<std::string> owned_step_ids(BranchIndex b) const;

  // Status and completed-set changes go through these, so that every join knows how many of
  // its dependencies are Terminated and how many completed without visiting them.
  void set_status(BranchIndex b, BranchStatus status);
  void mark_completed(BranchIndex b);
  void unmark_completed(BranchIndex b);
  void log_status_set(BranchIndex b, const WaitState& status);
  // "Branch step status set" for a join whose list lives in its pending entry.
  void log_join_status_set(BranchIndex j);

  // The plan's lookups by branch and by step, made flat once for the run: a wide split asks
  // them for every one of its branches several times. kNoIndex: none.
  const std::vector<BranchIndex>* dependent_joins_of(BranchIndex b) const { return dependent_joins_[b]; }
  const std::set<BranchIndex>* join_dependencies_of(BranchIndex j) const { return join_dependencies_[j]; }
  std::expected<JoinMode, std::string> join_mode_of(BranchIndex j) const;
  std::vector<const std::vector<BranchIndex>*> dependent_joins_;
  std::vector<const std::set<BranchIndex>*> join_dependencies_;
  std::vector<StepIndex> initial_steps_;
  std::vector<BranchIndex> branch_starting_at_step_;
  std::vector<BranchIndex> join_branch_of_step_;

  // Per join branch (indexed by branch; other entries stay 0).
  std::vector<std::size_t> terminated_deps_;
  std::vector<std::size_t> completed_deps_;
  // The join's pending entry is the all-join's, up to the dependencies that completed since
  // (by position in its dependency list); those are taken out at its next evaluation.
  std::vector<char> all_join_pending_built_;
  std::vector<std::vector<std::uint32_t>> completed_since_built_;
  // Per branch, beside each of its dependent joins: its position in that join's dependencies.
  std::vector<std::vector<std::uint32_t>> dependency_positions_;
  // The branch's wait state is an `AwaitingJoin` whose list is its pending entry.
  std::vector<char> join_wait_in_pending_;

  std::shared_ptr<const BranchRunState> branch_run_;
  Executor spawn_on_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<BranchTaskTracker> tracker_;
  std::shared_ptr<std::atomic<std::size_t>> live_branch_tasks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace corvane::experience
