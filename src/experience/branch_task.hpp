#pragma once
// The task of one generation of one branch: runs the branch's steps in order through step
// execution and reports everything it does to the run task as branch events.
#include <atomic>
#include <cstdint>
#include <memory>

#include "experience/branch_events.hpp"
#include "experience/engine_types.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/step_context.hpp"
#include "experience/stop_signal.hpp"
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"

namespace corvane::experience {

using BranchEventSender = BranchEventChannel::Sender;
using BranchEventReceiver = BranchEventChannel::Receiver;
inline auto make_branch_event_channel() { return BranchEventChannel::make(); }

// Counts the branch tasks of a run: how many were started and how many are still alive.
struct BranchTaskTracker {
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> alive{0};
};

// One branch task of a run, counted from its spawn until its frame goes (whether or not it
// ever ran): a task that knows itself alone may take its instant steps without giving way.
class LiveBranchTask {
 public:
  explicit LiveBranchTask(std::shared_ptr<std::atomic<std::size_t>> count = nullptr) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1, std::memory_order_relaxed);
  }
  LiveBranchTask(LiveBranchTask&& o) noexcept : count_(std::move(o.count_)) {}
  LiveBranchTask& operator=(LiveBranchTask&&) = delete;
  ~LiveBranchTask() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  bool alone() const noexcept { return count_ && count_->load(std::memory_order_relaxed) == 1; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What every branch task of a run reads and nobody changes, made once for the run.
struct BranchRunState {
  std::shared_ptr<const ExperienceEngine> plan;
  StepContext context;
};

struct BranchTaskInputs {
  std::shared_ptr<const BranchRunState> run;
  BranchIndex branch = 0;
  std::uint64_t generation = 0;
  StepIndex start_step = kNoIndex;
  BranchEventSender events;
  std::shared_ptr<ControlCell> control_cell;
  StopReceiver stop;
  std::shared_ptr<BranchTaskTracker> tracker;
  LiveBranchTask live;
};

// Walks the branch from its start step until one of its exits.
Task<void> run_branch(BranchTaskInputs inputs);
// Starts run_branch as a task of `group` (on `ex` when the group is null) whose own diagnostic
// context, for its whole life, is the run's base fields with branch_id and branch_generation.
TaskHandle spawn_branch_task(BranchTaskInputs inputs, TaskGroup* group, const Executor& ex);

}  // namespace corvane::experience
