#include "experience/branch_task.hpp"

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "experience/task_turns.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/handler_run_end.hpp"

namespace corvane::experience {

namespace {

constexpr std::string_view kRunBranch = "experience_engine.run_branch";
// Instant steps a task alone in its run takes before it lets the other tasks go first.
constexpr unsigned kStepsPerTurnAlone = 16;

class AliveGuard {
 public:
  explicit AliveGuard(std::shared_ptr<BranchTaskTracker> t) : tracker_(std::move(t)) {
    if (tracker_) tracker_->alive.fetch_add(1);
  }
  ~AliveGuard() {
    if (tracker_) tracker_->alive.fetch_sub(1);
  }
  AliveGuard(const AliveGuard&) = delete;
  AliveGuard& operator=(const AliveGuard&) = delete;

 private:
  std::shared_ptr<BranchTaskTracker> tracker_;
};

void write_branch_log(diagnostics::Level level, std::string_view text, BranchIndex branch, const std::string& start_id,
                      std::string_view id_key, const std::string& step_id, const std::string* error) {
  Json f = Json::object();
  f["branch_id"] = branch;
  f["branch_start_id"] = start_id;
  f[std::string(id_key)] = step_id;
  if (error) f["error"] = *error;
  diagnostics::log_event(level, kEngineTarget, kRunBranch, text, f);
}

// Checked here, so a step pays no call for the lines nobody reads.
inline void branch_log(diagnostics::Level level, std::string_view text, BranchIndex branch, const std::string& start_id,
                       std::string_view id_key, const std::string& step_id, const std::string* error = nullptr) {
  if (diagnostics::enabled(level, kEngineTarget)) write_branch_log(level, text, branch, start_id, id_key, step_id, error);
}

// A branch task's context, which also keeps what the run's branch tasks share for the step
// records started under it: a record keeps the context it started under.
class BranchContext final : public DeferredJson {
 public:
  BranchContext(Json fields, std::shared_ptr<const BranchRunState> run)
      : DeferredJson(std::move(fields)), run_(std::move(run)) {}
  const std::shared_ptr<const BranchRunState>& run() const noexcept { return run_; }

 private:
  std::shared_ptr<const BranchRunState> run_;
};

// A step record's fields, built from what the run's branch tasks share only when a line is
// written or a snapshot lists the step.
struct StepRecordFields {
  // Kept alive by the branch context the record started under, or else by `owned`.
  const BranchRunState* run = nullptr;
  std::shared_ptr<const BranchRunState> owned;
  BranchIndex branch = 0;
  std::uint64_t generation = 0;
  StepIndex step = kNoIndex;
  Json operator()() const {
    const ExperienceEngine& plan = *run->plan;
    const StepContext& ctx = run->context;
    Json f = ctx.base_fields.is_object() ? ctx.base_fields : Json::object();
    f["step_id"] = plan.step(step).id;
    f["branch_id"] = branch;
    f["branch_generation"] = generation;
    f["branch_start_id"] = plan.branches[branch].initial_step_id;
    f["device_ids"] = ctx.steps ? ctx.steps->node_device_ids(plan.step(step)) : Json::array();
    return f;
  }
};

// {"stop_reason": name or null}, made once per reason and shared by every step record.
const std::shared_ptr<const Json>& stop_reason_field(std::optional<BranchStopReason> reason) {
  static const std::array<std::shared_ptr<const Json>, 4> fields = [] {
    std::array<std::shared_ptr<const Json>, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      Json f = Json::object();
      f["stop_reason"] = i == 0 ? Json(nullptr) : Json(name_of(static_cast<BranchStopReason>(i - 1)));
      out[i] = std::make_shared<const Json>(std::move(f));
    }
    return out;
  }();
  return fields[reason ? static_cast<std::size_t>(*reason) + 1 : 0];
}

// Reports made between two waits of the task go to the run task together, in order, before
// the task waits or ends: one lock on the channel per stretch instead of one per report.
class Reporter {
 public:
  // Room for what a few steps report; a longer stretch grows it once.
  explicit Reporter(BranchTaskInputs& in) : in_(in) {
    queued_.reserve(8);
    at_wait_.call = [](void* self) noexcept { static_cast<Reporter*>(self)->flush_at_wait(); };
    at_wait_.owner = this;
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter() {
    cancel_handler_run_end(at_wait_);
    flush();
  }

  template <class Body>
  void send(Body body) {
    queued_.emplace_back(in_.branch, in_.generation, std::move(body));
  }
  void terminated() { send(branch_event::Finished{OutcomeTerminated{}}); }
  // A step's reports before its work: joined to the end of the step before it when that is
  // still queued, so a chain of steps costs the run task one report per step. Gives the place
  // of the step's wait state in the report, where the state is made without a further move.
  std::optional<WaitState>& step_entered(StepIndex step) {
    if (!queued_.empty())
      if (auto* last = std::get_if<branch_event::StepChange>(&queued_.back().body); last && last->entered == kNoIndex) {
        last->entered = step;
        return last->status;
      }
    branch_event::StepChange& fresh = change();
    fresh.entered = step;
    return fresh.status;
  }
  // The end of an announced step.
  void step_finished(StepIndex step) { change().finished = step; }
  // False when the run task's receiver is gone (what was queued is dropped).
  bool flush() { return in_.events.try_send_all(queued_, &only_own_); }
  // Sends what is queued when this handler run of the task ends, where the task waits: the
  // steps that end without waiting share one send. `step` joins the running steps then, if it
  // has not ended: a step that never waits is not listed for the moment it runs. Only for a
  // task in a handler run of its own (one that started the task runs on after it). The run's
  // tasks share one strand, so the task cannot go on elsewhere before its run has ended.
  void flush_when_waiting(bool own_run, diagnostics::OperationRecord& step) {
    if (own_run && call_at_handler_run_end(at_wait_)) {
      running_ = &step;
      return;
    }
    flush();
    step.list_running();
  }
  // The step given to flush_when_waiting is over, or no longer waits to be listed.
  void step_done() noexcept { running_ = nullptr; }
  // At the last flush the run task had nothing but this task's reports left to read.
  bool only_own_unread() const { return only_own_; }

 private:
  // A new step report, built in place.
  branch_event::StepChange& change() {
    BranchEvent& e = queued_.emplace_back(in_.branch, in_.generation, branch_event::StepChange{});
    return *std::get_if<branch_event::StepChange>(&e.body);
  }

  void flush_at_wait() noexcept {
    try {
      if (!queued_.empty()) flush();
    } catch (...) {
      // Out of memory: the reports stay queued for the next send.
    }
    if (running_) std::exchange(running_, nullptr)->list_running();
  }

  BranchTaskInputs& in_;
  std::vector<BranchEvent> queued_;
  bool only_own_ = false;
  HandlerRunEnd at_wait_;
  diagnostics::OperationRecord* running_ = nullptr;
};

}  // namespace

Task<void> run_branch(BranchTaskInputs in) {
  AliveGuard alive(in.tracker);
  const ExperienceEngine& plan = *in.run->plan;
  const StepContext& ctx = in.run->context;
  const std::string& branch_start_id = plan.branches[in.branch].initial_step_id;
  Reporter report(in);
  StepIndex current = in.start_step;
  const auto task_executor = co_await boost::asio::this_coro::executor;
  const TurnExecutor turns = turn_executor(task_executor);
  // The task's own context slot, made by spawn_branch_task: each step's work runs under its
  // record's context in this task, without a task of its own.
  ContextSlot* own_slot = context_slot_of(task_executor);
  if (own_slot && !own_slot->owned()) own_slot = nullptr;
  // The task's own context, installed while no step runs; a step record started under it needs
  // no handle of its own on the run's shared state.
  const DeferredJson* own_context = nullptr;
  if (const auto* c = dynamic_cast<const BranchContext*>(DiagnosticContext::installed()); c && c->run() == in.run)
    own_context = c;
  unsigned steps_without_turn = 0;
  bool had_turn = false;
  // Set when the stop signal was looked at just before the next step, with nothing between.
  bool stop_just_checked = false;
  for (;;) {
    if (!std::exchange(stop_just_checked, false) && stop_signal_set(in.stop)) {
      if (calls_for_terminated_report(in.control_cell->get())) report.terminated();
      co_return;
    }
    const Node& node = plan.step(current);
    plan.graph.prefetch_first_successor(current);
    if (plan.is_join_step(current) && node.id != branch_start_id) {
      report.step_entered(current);
      report.send(branch_event::Finished{OutcomeReachedJoin{current}});
      co_return;
    }
    StepRecordFields fields{in.run.get(), nullptr, in.branch, in.generation, current};
    if (!own_context || DiagnosticContext::installed() != own_context) fields.owned = in.run;
    auto record = diagnostics::OperationRecord::start_deferred("experience.step", std::move(fields), false);

    // Entered, and announced with its wait state when it has one, in one report.
    std::optional<WaitState>& wait = report.step_entered(current);
    wait = ctx.steps->wait_state(node, ctx);
    const bool reported = wait.has_value();
    if (reported)
      branch_log(diagnostics::Level::debug, "Executing experience step", in.branch, branch_start_id, "step_id",
                 node.id);
    auto work = ctx.steps->execute_step(&in.stop, node, ctx);
    report.flush_when_waiting(own_slot && had_turn, record);
    StepOutcome outcome = StepOutcome::interrupted;
    // Every resumption of this task runs as a handler of its context executor, so a step that
    // waited comes back under another handler mark. Without a slot of its own the step runs as
    // a task of its own, which always makes this one wait.
    bool waited = true;
    if (own_slot) {
      const HandlerMark before = current_handler_mark();
      {
        // The slot is written only if the step waits: a step that ends at once has nobody
        // to show it to but this thread.
        corvane::detail::DeferredSlotScope scope(*own_slot, record.scope_context(), had_turn);
        outcome = co_await std::move(work);
      }
      waited = current_handler_mark() != before;
    } else {
      outcome = co_await with_task_diagnostic_scope(record.scope_context(), std::move(work));
    }
    report.step_done();
    // A step that ended without waiting lets the other tasks go first, as one that waited did:
    // branches started together take their steps in turn. A task alone in its run, with no
    // report of another task left for the run task to act on, has nobody to take turns with
    // and gives way only every so many steps, for the tasks outside the run. Until its first
    // turn a task may still run inside the run task that started it.
    if (waited) {
      steps_without_turn = 0;
      had_turn = true;
    } else if (!had_turn || ++steps_without_turn >= kStepsPerTurnAlone || !in.live.alone() ||
               !report.only_own_unread()) {
      steps_without_turn = 0;
      had_turn = true;
      co_await next_turn(turns);
    }

    record.finish_with_outcome(name_of(outcome), stop_reason_field(in.control_cell->get()));
    if (reported) report.step_finished(current);

    if (outcome == StepOutcome::interrupted) {
      branch_log(diagnostics::Level::debug, "Experience step interrupted", in.branch, branch_start_id, "step_id",
                 node.id);
      if (calls_for_terminated_report(in.control_cell->get())) {
        report.flush();
        co_await ctx.steps->cleanup_branch_terminated_step(node, ctx);
        report.terminated();
      }
      co_return;
    }
    if (outcome == StepOutcome::end_reached) {
      branch_log(diagnostics::Level::info, "Experience branch reached end", in.branch, branch_start_id, "end_step_id",
                 node.id);
      report.send(branch_event::EndStopRequested{node.id});
      co_return;
    }
    const auto kind = step_kind_of(node.kind);
    if (kind != StepKind::start && kind != StepKind::join)
      branch_log(diagnostics::Level::debug, "Finished experience step", in.branch, branch_start_id, "step_id", node.id);

    if (stop_signal_set(in.stop)) {
      if (calls_for_terminated_report(in.control_cell->get())) {
        report.flush();
        co_await ctx.steps->cleanup_branch_terminated_step(node, ctx);
        report.terminated();
      }
      co_return;
    }

    const bool repeats = plan.repeat_of(current);
    if (repeats) {
      auto channel = make_oneshot<RepeatDecision>();
      auto reply = std::make_shared<RepeatReply>(std::move(channel.first));
      std::optional<std::string> error;
      std::optional<StepIndex> again;
      report.send(branch_event::RepeatRequested{current, std::move(reply)});
      if (!report.flush()) {
        error = "Experience runtime stopped before repeat request";
      } else {
        auto answer = co_await channel.second.recv();
        if (!answer) error = "Experience runtime stopped before repeat response";
        else if (const auto* failed = std::get_if<RepeatFailed>(&*answer)) error = failed->message;
        else if (const auto* at = std::get_if<RepeatAt>(&*answer)) again = at->target;
      }
      if (error) {
        branch_log(diagnostics::Level::warn, "Experience branch repeat request failed", in.branch, branch_start_id,
                   "step_id", node.id, &*error);
        co_return;
      }
      if (again) {
        current = *again;
        continue;
      }
    }

    const std::size_t count = plan.graph.successor_count_capped(current);
    if (count == 1) {
      current = plan.graph.edge(plan.graph.step(current).first_out).target;
      // A repeat request waited for its answer since the last look.
      stop_just_checked = !repeats;
      continue;
    }
    if (count == 0) {
      report.send(branch_event::Finished{OutcomeCompleted{}});
      co_return;
    }
    report.send(branch_event::Finished{OutcomeSplit{current, plan.successors(current)}});
    co_return;
  }
}

TaskHandle spawn_branch_task(BranchTaskInputs inputs, TaskGroup* group, const Executor& ex) {
  // Built in place at its final size: one branch task per branch, and a wide split starts
  // thousands of them at once.
  const Json& base = inputs.run->context.base_fields;
  Json scope = Json::object();
  auto& fields = scope.get_ref<Json::object_t&>();
  fields.reserve((base.is_object() ? base.size() : 0) + 2);
  if (base.is_object())
    for (auto it = base.begin(); it != base.end(); ++it) fields.emplace_back(it.key(), it.value());
  scope["branch_id"] = inputs.branch;
  scope["branch_generation"] = inputs.generation;
  ContextValue context = std::make_shared<const BranchContext>(std::move(scope), inputs.run);
  auto task = run_branch(std::move(inputs));
  return group ? group->spawn_in_context(std::move(task), std::move(context))
               : spawn_task_in_context(ex, std::move(task), std::move(context));
}

}  // namespace corvane::experience
