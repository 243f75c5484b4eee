#include "experience/run_task.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "experience/runtime_log.hpp"
#include "experience/runtime_state.hpp"
#include "experience/task_turns.hpp"

namespace corvane::experience {

using diagnostics::kLibTarget;

using diagnostics::Level;

namespace {

using TriggerReceiver = BroadcastChannel<WorkflowTrigger>::Receiver;
using TriggerSlot = std::optional<std::expected<WorkflowTrigger, RecvError>>;
enum class EventSlot : std::uint8_t { none, report, closed };
using JumpSlot = std::optional<std::optional<JumpRequest>>;

// Parks the loop until one of its sources has something to take. One waiter serves the whole
// loop: a source's call stays with it until it comes, so an idle source costs nothing per wait
// and only the sources that called are asked again. The first call resumes the loop through
// its own non-blocking executor, made once for the run. No task is started and nothing throws
// on the way; only cancellation of the run throws, as every wait does.
class LoopWaiter {
 public:
  LoopWaiter(TriggerReceiver& triggers, BranchEventReceiver& events, const TurnExecutor& turns)
      : triggers_(triggers), events_(events), state_(std::make_shared<State>(turns)) {}
  LoopWaiter(const LoopWaiter&) = delete;
  LoopWaiter& operator=(const LoopWaiter&) = delete;
  ~LoopWaiter() {
    triggers_.forget_waiter(id_);
    events_.forget_waiter(id_);
    if (jumps_) jumps_->forget_waiter(id_);
  }

  // Resumes with true when the run is cancelled.
  boost::asio::awaitable<bool> wait(JumpRequestReceiver* jumps) {
    if (jumps != jumps_) {
      if (jumps_) jumps_->forget_waiter(id_);
      std::lock_guard l(state_->m);
      state_->asked &= ~kJumps;
      jumps_ = jumps;
    }
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          const unsigned wanted = kTriggers | kEvents | (jumps_ ? kJumps : 0u);
          unsigned ask = 0;
          {
            std::lock_guard l(state_->m);
            state_->resume = [h = std::move(handler), state = state_]() mutable { std::move(h)(state->cancelled); };
            ask = wanted & ~state_->asked;
            state_->asked |= ask;
          }
          const auto& state = state_;
          // Assigned before any source is asked: once asked it may call at once.
          if (slot.is_connected()) slot.assign([state](boost::asio::cancellation_type_t) { state->fire(0, true); });
          if (ask & kTriggers) triggers_.when_ready(id_, [state](std::optional<bool>) { state->fire(kTriggers, false); });
          if (ask & kEvents) events_.when_ready(id_, [state](std::optional<bool>) { state->fire(kEvents, false); });
          if (ask & kJumps) jumps_->when_ready(id_, [state](std::optional<bool>) { state->fire(kJumps, false); });
        },
        boost::asio::use_awaitable);
  }

 private:
  static constexpr unsigned kTriggers = 1, kEvents = 2, kJumps = 4;

  struct State {
    explicit State(TurnExecutor ex) : turns(std::move(ex)) {}
    TurnExecutor turns;
    std::mutex m;
    std::move_only_function<void()> resume;  // set while the loop is parked
    unsigned asked = 0;                       // the sources holding a call of this waiter
    bool cancelled = false;
    // `source` has called (0 for a cancellation); resumes the loop when it is parked.
    void fire(unsigned source, bool cancelled) {
      std::move_only_function<void()> taken;
      {
        std::lock_guard l(m);
        asked &= ~source;
        if (!resume) return;
        taken = std::exchange(resume, nullptr);
        this->cancelled = cancelled;
      }
      turns.execute(std::move(taken));
    }
  };

  TriggerReceiver& triggers_;
  BranchEventReceiver& events_;
  JumpRequestReceiver* jumps_ = nullptr;
  std::shared_ptr<State> state_;
  const std::uint64_t id_ = corvane::detail::next_waiter_id();
};

// The reports taken from the runtime event channel and not yet handled, in arrival order.
class ReportBatch {
 public:
  explicit ReportBatch(BranchEventReceiver& events) : events_(events) {}
  // The next report, refilling from the channel once the batch is used up; null when none.
  BranchEvent* next() {
    if (at_ == items_.size()) {
      items_.clear();
      at_ = 0;
      events_.take_all(items_);
      if (items_.empty()) return nullptr;
    }
    return &items_[at_];
  }
  // The next report, taken off the batch; valid until the batch is refilled.
  BranchEvent&& take() { return std::move(items_[at_++]); }
  // A report taken from the channel is still to be handled.
  bool has_taken() const { return at_ < items_.size(); }
  // Drops what the batch and the channel hold.
  void drop_all() {
    items_.clear();
    at_ = 0;
    events_.take_all(items_);
    items_.clear();
  }

 private:
  BranchEventReceiver& events_;
  std::vector<BranchEvent> items_;
  std::size_t at_ = 0;
};

void poll_ready(TriggerReceiver& triggers, TriggerSlot& trigger, ReportBatch& reports,
                BranchEventReceiver& events, EventSlot& event, JumpRequestReceiver* jumps, JumpSlot& jump) {
  if (!trigger) {
    auto r = triggers.try_recv();
    if (r || !r.error().is_empty()) trigger = std::move(r);
  }
  if (event == EventSlot::none) {
    if (reports.next()) event = EventSlot::report;
    else if (events.is_closed_and_drained()) event = EventSlot::closed;
  }
  // A jump is taken only when nothing earlier is ready; until then it waits in its channel.
  if (jumps && !jump && !trigger && event == EventSlot::none) {
    if (auto j = jumps->try_recv()) jump = std::move(j);
    else if (jumps->is_closed_and_drained()) jump.emplace(std::nullopt);
  }
}

}  // namespace

Task<std::expected<void, std::string>> run_experience_body(RunInputs& in) {
  auto power = in.host->acquire_sleep_prevention("Pellatrope experience '" + in.experience_id + "' is running");
  auto start = in.plan->branch_starting_at("start");
  if (!start) co_return std::unexpected(std::string("Start branch 'start' not found"));

  TriggerReceiver triggers = in.trigger_sender->subscribe();
  StepContext context = StepContext::create(in.host, in.steps, *in.clock, in.run_id, in.experience_id,
                                            in.trigger_sender, in.step_broadcast_sender);
  auto channel = make_branch_event_channel();
  BranchEventReceiver events = std::move(channel.second);
  const auto executor = co_await boost::asio::this_coro::executor;
  const TurnExecutor turns = turn_executor(executor);
  // Whatever ends this frame, the tasks still in the group are cancelled with it.
  auto group = std::make_shared<TaskGroup>(executor);
  auto runtime = std::make_unique<ExperienceRuntime>(in.plan, std::move(channel.first), in.engine_events, context,
                                                     executor, group, in.tracker);
  if (auto r = runtime->start_branch_for_step(*start); !r) co_return std::unexpected(std::move(r.error()));

  std::string reason = "branches_completed";
  std::optional<std::string> error;
  bool jumps_closed = !in.jump_requests.has_value();
  TriggerSlot trigger;
  ReportBatch reports(events);
  EventSlot event = EventSlot::none;
  JumpSlot jump;
  // The loop's parked waits count as work of the executor, as any pending operation does.
  const auto keep_running = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  LoopWaiter waiter(triggers, events, turns);
  while (runtime->active_branch_count != 0) {
    JumpRequestReceiver* jumps = jumps_closed ? nullptr : &*in.jump_requests;
    poll_ready(triggers, trigger, reports, events, event, jumps, jump);
    while (!trigger && event == EventSlot::none && !jump) {
      if (co_await waiter.wait(jumps)) throw boost::system::system_error(boost::asio::error::operation_aborted);
      // The branch tasks woken with this source get their turn before the loop looks: what
      // they report at once is taken together with it, in the sources' order.
      co_await next_turn(turns);
      poll_ready(triggers, trigger, reports, events, event, jumps, jump);
    }
    bool check_activity = true;
    if (trigger) {
      auto message = std::move(*trigger);
      trigger.reset();
      if (message) {
        if (message->is_termination()) {
          diagnostics::log_lazy(Level::info, kEngineTarget, "experience_engine.run",
                                "Experience engine workflow termination signal received");
          reason = "termination_requested";
          runtime->stop();
          break;
        }
      } else if (message.error().is_lagged()) {
        if (diagnostics::enabled(Level::warn, kEngineTarget)) {
          Json f = Json::object();
          f["skipped"] = message.error().skipped;
          diagnostics::log_event(Level::warn, kEngineTarget, "experience_engine.run",
                                 "Experience engine termination listener lagged; skipped trigger events", f);
        }
        if (!is_run_active(context)) {
          reason = "run_inactive";
          runtime->stop();
          break;
        }
      } else {
        diagnostics::log_lazy(Level::warn, kEngineTarget, "experience_engine.run",
                              "Experience engine trigger channel closed");
        reason = "trigger_channel_closed";
        runtime->stop();
        break;
      }
    } else if (event != EventSlot::none) {
      const bool closed = event == EventSlot::closed;
      event = EventSlot::none;
      if (closed) {
        reason = "runtime_event_channel_closed";
        break;
      }
      // The reports taken together are handled together: a trigger or a jump that came in
      // meanwhile, or the run turning inactive, is seen after them, as if it had come a moment
      // later. A stop ends the stretch.
      bool failed = false;
      do {
        if (auto r = runtime->handle_event(reports.take()); !r) {
          runtime->stop();
          error = std::move(r.error());
          failed = true;
          break;
        }
      } while (runtime->active_branch_count != 0 && reports.has_taken());
      if (failed) break;
    } else if (jump) {
      auto message = std::move(*jump);
      jump.reset();
      if (!message) {
        jumps_closed = true;
        check_activity = false;
      } else if (auto r = runtime->begin_jump(std::move(message->step_id), std::move(message->reply)); !r) {
        runtime->stop();
        error = std::move(r.error());
        break;
      }
    } else {
      check_activity = false;
    }
    if (check_activity && !is_run_active(context)) {
      diagnostics::log_lazy(Level::info, kEngineTarget, "experience_engine.run",
                            "Experience engine detected inactive run state");
      reason = "run_inactive";
      runtime->stop();
      break;
    }
  }

  // Reports left unhandled are dropped before the tasks are awaited: a repeat request among
  // them holds its task's reply, and the task would wait for it for ever.
  events.close();
  reports.drop_all();

  auto tasks = runtime->take_branch_tasks();
  if (!tasks.empty())
    engine_log(context, "experience_engine.await_branch_tasks", "Waiting for experience branch tasks to finish", [&] {
      Json f = Json::object();
      f["task_count"] = tasks.size();
      return f;
    });
  for (const auto& task : tasks) {
    // Most have ended by now; those cost no wait.
    if (!task.is_finished()) co_await task.join();
    if (auto failure = task.error()) {
      std::string text;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
        text = "unknown failure";
      }
      engine_log(Level::warn, context, "experience_engine.await_branch_tasks", "Experience branch task join failed",
                 [&] {
                   Json f = Json::object();
                   f["error"] = text;
                   return f;
                 });
    }
  }
  if (!error)
    engine_log(context, "experience.execution_ended", "Experience engine execution ended", [&] {
      Json f = Json::object();
      f["reason"] = reason;
      return f;
    });
  runtime.reset();
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, std::string>{};
}

namespace {
Json run_fields(const std::string& run_id, const std::string& experience_id) {
  Json f = Json::object();
  f["run_id"] = run_id;
  f["experience_id"] = experience_id;
  return f;
}
}  // namespace

Task<void> finish_experience_engine_run(std::shared_ptr<RunHost> host, std::string run_id, std::string experience_id,
                                        std::expected<void, std::string> outcome) {
  constexpr std::string_view kFinish = "lib.finish_experience_engine_run";
  if (!outcome) {
    diagnostics::log_lazy(Level::error, kLibTarget, "experience.execution_failed", "Experience engine run failed", [&] {
      Json f = run_fields(run_id, experience_id);
      f["error"] = diagnostics::classify_error(outcome.error());
      return f;
    });
  }
  RunRecordClaim claim = host->claim_run_record(experience_id, run_id);
  if (claim.kind == RunRecordClaim::Kind::Missing) co_return;
  if (claim.kind == RunRecordClaim::Kind::Stale) {
    diagnostics::log_lazy(Level::info, kLibTarget, kFinish, "Ignoring stale experience engine completion",
                          [&] { return run_fields(run_id, experience_id); });
    co_return;
  }
  host->run_stopping(experience_id, run_id);
  co_await host->cleanup_camera_inference_after_run(run_id);
  co_await host->cleanup_tracking_after_run(run_id);
  auto plugs = host->shelly_plug_device_ids(claim.nodes);
  auto pass = host->power_off_shelly_devices(experience_id, run_id, std::move(plugs), "workflow_stop");
  co_await std::move(pass);
  if (claim.completed_steps) {
    std::lock_guard l(claim.completed_steps->m);
    claim.completed_steps->ids.clear();
  }
  auto released = co_await host->release_experience_locks(experience_id, run_id);
  if (!released) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kFinish, "Failed to release experience device locks", [&] {
      Json f = Json::object();
      f["experience_id"] = experience_id;
      f["error"] = released.error();
      return f;
    });
  }
  host->run_stopped(experience_id, run_id);
  diagnostics::log_lazy(Level::info, kLibTarget, "experience.stopped", "Experience run stopped", [&] {
    Json stopped = run_fields(run_id, experience_id);
    stopped["device_locks_released"] = released.has_value();
    return stopped;
  });
  host->reload_room_displays();
}

Task<void> run_experience(RunInputs inputs) {
  auto host = inputs.host;
  auto run_id = inputs.run_id;
  auto experience_id = inputs.experience_id;
  auto outcome = co_await run_experience_body(inputs);
  // The run's own channel ends go before the finish, as the run body's state does.
  inputs.jump_requests.reset();
  inputs.trigger_sender.reset();
  inputs.step_broadcast_sender.reset();
  inputs.engine_events.reset();
  co_await finish_experience_engine_run(std::move(host), std::move(run_id), std::move(experience_id),
                                        std::move(outcome));
}

}  // namespace corvane::experience
