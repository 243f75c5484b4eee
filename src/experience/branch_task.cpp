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
  explicit Reporter(BranchTaskInputs& in)
      : in_(in), at_wait_([](void* self) noexcept { static_cast<Reporter*>(self)->flush_at_wait(); }, this) {
    queued_.reserve(8);
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter() {
    at_wait_.cancel();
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
    if (own_run && at_wait_.call_at_run_end()) {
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

// When a task lets the other tasks go first. A step that ended without waiting gives way as one
// that waited did: branches started together take their steps in turn. A task alone in its run,
// with no report of another task left for the run task to act on, has nobody to take turns with
// and gives way only every so many steps, for the tasks outside the run. Until its first turn a
// task may still run inside the run task that started it.
class TurnPolicy {
 public:
  // Since the task's first turn every resumption of it is a handler run of its own.
  bool had_turn() const noexcept { return had_turn_; }
  // After a step, whether the task gives way before it goes on.
  bool gives_way(bool waited, const LiveBranchTask& live, const Reporter& report) noexcept {
    if (!waited && had_turn_ && ++steps_without_turn_ < kStepsPerTurnAlone && live.alone() && report.only_own_unread())
      return false;
    steps_without_turn_ = 0;
    had_turn_ = true;
    return !waited;
  }

 private:
  unsigned steps_without_turn_ = 0;
  bool had_turn_ = false;
};

// A step while the task runs it.
struct RunningStep {
  StepIndex index;
  const Node& node;
  diagnostics::OperationRecord record;
  // Announced with its wait state.
  bool reported = false;
  HandlerMark before{};
};

// Where a task goes after a step.
enum class AfterStep { end, clean_up_and_end, ask_repeat, follow };

// The work of a branch task's steps: their records, their reports and where the branch goes on.
// What every step passes through is inlined into the task's loop: a no-op step costs no calls.
class BranchSteps {
 public:
  BranchSteps(BranchTaskInputs& in, const boost::asio::any_io_executor& task_executor)
      : in_(in),
        plan_(*in.run->plan),
        ctx_(in.run->context),
        branch_start_id_(plan_.branches[in.branch].initial_step_id),
        report_(in),
        turns_(turn_executor(task_executor)),
        own_slot_(context_slot_of(task_executor)) {
    // The task's own context slot, made by spawn_branch_task: each step's work runs under its
    // record's context in this task, without a task of its own.
    if (own_slot_ && !own_slot_->owned()) own_slot_ = nullptr;
    // The task's own context, installed while no step runs; a step record started under it
    // needs no handle of its own on the run's shared state.
    if (const auto* c = dynamic_cast<const BranchContext*>(DiagnosticContext::installed()); c && c->run() == in.run)
      own_context_ = c;
  }

  const Reporter& report() const noexcept { return report_; }
  const TurnExecutor& turns() const noexcept { return turns_; }

  // Before a step: true, with the report the run's stop calls for, when the run was stopped.
  [[gnu::always_inline]] bool stopped() {
    if (!stop_signal_set(in_.stop)) return false;
    if (calls_for_terminated_report(in_.control_cell->get())) report_.terminated();
    return true;
  }

  // True, reported, when `step` is a join the branch runs into (not its own first step).
  [[gnu::always_inline]] bool reaches_join(StepIndex step) {
    plan_.graph.prefetch_first_successor(step);
    if (!plan_.is_join_step(step) || plan_.step(step).id == branch_start_id_) return false;
    report_.step_entered(step);
    report_.send(branch_event::Finished{OutcomeReachedJoin{step}});
    return true;
  }

  [[gnu::always_inline]] RunningStep enter(StepIndex step) {
    StepRecordFields fields{in_.run.get(), nullptr, in_.branch, in_.generation, step};
    if (!own_context_ || DiagnosticContext::installed() != own_context_) fields.owned = in_.run;
    return RunningStep{step, plan_.step(step),
                       diagnostics::OperationRecord::start_deferred("experience.step", std::move(fields), false)};
  }

  // Announces the step and starts its work, to be awaited at once and then handed to returned().
  [[gnu::always_inline]] Task<StepOutcome> work(RunningStep& s, bool had_turn) {
    // Entered, and announced with its wait state when it has one, in one report.
    std::optional<WaitState>& wait = report_.step_entered(s.index);
    wait = ctx_.steps->wait_state(s.node, ctx_);
    s.reported = wait.has_value();
    if (s.reported) log(diagnostics::Level::debug, "Executing experience step", "step_id", s.node);
    auto work = ctx_.steps->execute_step(&in_.stop, s.node, ctx_);
    report_.flush_when_waiting(own_slot_ && had_turn, s.record);
    // Without a slot of its own the step runs as a task of its own.
    if (!own_slot_) return with_task_diagnostic_scope(s.record.scope_context(), std::move(work));
    s.before = current_handler_mark();
    // The slot is written only if the step waits: a step that ends at once has nobody to show
    // it to but this thread.
    scope_.emplace(*own_slot_, s.record.scope_context(), had_turn);
    return work;
  }

  // The step's work has returned: whether the task waited meanwhile. Every resumption of the
  // task runs as a handler of its context executor, so a step that waited comes back under
  // another handler mark; a step run as a task of its own always makes this one wait.
  [[gnu::always_inline]] bool returned(const RunningStep& s) {
    bool waited = true;
    if (own_slot_) {
      scope_.reset();
      waited = current_handler_mark() != s.before;
    }
    report_.step_done();
    return waited;
  }

  // Ends the step's record and reports its end; where the task goes on.
  [[gnu::always_inline]] AfterStep after(RunningStep& s, StepOutcome outcome) {
    s.record.finish_with_outcome(name_of(outcome), stop_reason_field(in_.control_cell->get()));
    if (s.reported) report_.step_finished(s.index);
    if (outcome == StepOutcome::interrupted) {
      log(diagnostics::Level::debug, "Experience step interrupted", "step_id", s.node);
      return after_stop();
    }
    if (outcome == StepOutcome::end_reached) {
      log(diagnostics::Level::info, "Experience branch reached end", "end_step_id", s.node);
      report_.send(branch_event::EndStopRequested{s.node.id});
      return AfterStep::end;
    }
    const auto kind = step_kind_of(s.node.kind);
    if (kind != StepKind::start && kind != StepKind::join)
      log(diagnostics::Level::debug, "Finished experience step", "step_id", s.node);
    if (stop_signal_set(in_.stop)) return after_stop();
    return plan_.repeat_of(s.index) ? AfterStep::ask_repeat : AfterStep::follow;
  }

  // The run's stop reached the task during or just after `node`: its clean-up, then the report.
  Task<void> clean_up(const Node& node) {
    report_.flush();
    co_await ctx_.steps->cleanup_branch_terminated_step(node, ctx_);
    report_.terminated();
  }

  // Asks the run task where the branch goes on after a repeat step: the step to repeat from,
  // kNoIndex to follow the step's edge, none when the question failed (the task ends).
  Task<std::optional<StepIndex>> ask_repeat(const RunningStep& s) {
    auto channel = make_oneshot<RepeatDecision>();
    auto reply = std::make_shared<RepeatReply>(std::move(channel.first));
    std::optional<std::string> error;
    StepIndex again = kNoIndex;
    report_.send(branch_event::RepeatRequested{s.index, std::move(reply)});
    if (!report_.flush()) {
      error = "Experience runtime stopped before repeat request";
    } else {
      auto answer = co_await channel.second.recv();
      if (!answer) error = "Experience runtime stopped before repeat response";
      else if (const auto* failed = std::get_if<RepeatFailed>(&*answer)) error = failed->message;
      else if (const auto* at = std::get_if<RepeatAt>(&*answer)) again = at->target;
    }
    if (!error) co_return again;
    log(diagnostics::Level::warn, "Experience branch repeat request failed", "step_id", s.node, &*error);
    co_return std::nullopt;
  }

  // The step after `step` when it has exactly one; else none, reported as the branch's end.
  [[gnu::always_inline]] std::optional<StepIndex> next_after(StepIndex step) {
    const std::size_t count = plan_.graph.successor_count_capped(step);
    if (count == 1) return plan_.graph.edge(plan_.graph.step(step).first_out).target;
    if (count == 0) report_.send(branch_event::Finished{OutcomeCompleted{}});
    else report_.send(branch_event::Finished{OutcomeSplit{step, plan_.successors(step)}});
    return std::nullopt;
  }

 private:
  AfterStep after_stop() const {
    return calls_for_terminated_report(in_.control_cell->get()) ? AfterStep::clean_up_and_end : AfterStep::end;
  }
  void log(diagnostics::Level level, std::string_view text, std::string_view id_key, const Node& node,
           const std::string* error = nullptr) const {
    diagnostics::log_lazy(level, kEngineTarget, kRunBranch, text, [&] {
      Json f = Json::object();
      f["branch_id"] = in_.branch;
      f["branch_start_id"] = branch_start_id_;
      f[std::string(id_key)] = node.id;
      if (error) f["error"] = *error;
      return f;
    });
  }

  BranchTaskInputs& in_;
  const ExperienceEngine& plan_;
  const StepContext& ctx_;
  const std::string& branch_start_id_;
  Reporter report_;
  const TurnExecutor turns_;
  ContextSlot* own_slot_;
  const DeferredJson* own_context_ = nullptr;
  // The running step's context in the task's slot, while its work runs.
  std::optional<corvane::detail::DeferredSlotScope> scope_;
};

}  // namespace

Task<void> run_branch(BranchTaskInputs in) {
  AliveGuard alive(in.tracker);
  BranchSteps steps(in, co_await boost::asio::this_coro::executor);
  TurnPolicy turns;
  StepIndex current = in.start_step;
  // Set when the stop signal was looked at just before the next step, with nothing between.
  bool stop_just_checked = false;
  for (;;) {
    if (!std::exchange(stop_just_checked, false) && steps.stopped()) co_return;
    if (steps.reaches_join(current)) co_return;
    RunningStep step = steps.enter(current);
    const StepOutcome outcome = co_await steps.work(step, turns.had_turn());
    if (turns.gives_way(steps.returned(step), in.live, steps.report())) co_await next_turn(steps.turns());
    bool asked_repeat = false;
    switch (steps.after(step, outcome)) {
      case AfterStep::end:
        co_return;
      case AfterStep::clean_up_and_end:
        co_await steps.clean_up(step.node);
        co_return;
      case AfterStep::ask_repeat: {
        const std::optional<StepIndex> again = co_await steps.ask_repeat(step);
        if (!again) co_return;
        if (*again != kNoIndex) {
          current = *again;
          continue;
        }
        asked_repeat = true;
        break;
      }
      case AfterStep::follow:
        break;
    }
    const std::optional<StepIndex> next = steps.next_after(current);
    if (!next) co_return;
    current = *next;
    // A repeat request waited for its answer since the last look.
    stop_just_checked = !asked_repeat;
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
