#pragma once
// What the engine needs of its neighbours, as small injected interfaces: step execution (the
// work of one step), and the host of a run (the run record, the clean-ups after a run, device
// locks, the front end). The run's StepContext carries them to every branch task.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "experience/engine_types.hpp"
#include "experience/step_registries.hpp"
#include "experience/step_timers.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::experience {

// The run's completed step ids, shared with the run record; every batch takes the lock once.
struct CompletedStepSet {
  mutable std::mutex m;
  std::unordered_set<std::string> ids;
  bool contains(const std::string& id) const {
    std::lock_guard l(m);
    return ids.contains(id);
  }
};

class StepExecutor;

// Held while a run keeps the computer awake; released when destroyed.
class SleepPreventionGuard {
 public:
  virtual ~SleepPreventionGuard() = default;
};

// How the finish of a run found the run record.
struct RunRecordClaim {
  enum class Kind : std::uint8_t { Missing, Stale, Owned };
  Kind kind = Kind::Missing;
  std::vector<Node> nodes;                          // Owned: a copy of the record's nodes
  std::shared_ptr<CompletedStepSet> completed_steps;  // Owned: the record's set
};

// The application side of a run. Implementations hold the application state's lock only for a
// lookup or a record update, never across a wait.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // The run record names this run, is running and has no stop request.
  virtual bool is_run_active(std::string_view experience_id, std::string_view run_id) = 0;
  // The record's completed-step set and timer registry for a new step context (null: none).
  virtual std::shared_ptr<CompletedStepSet> completed_steps(std::string_view experience_id) = 0;
  virtual std::shared_ptr<ExperienceTimerRegistry> timer_registry(std::string_view experience_id,
                                                                  std::string_view run_id) = 0;
  // The record's background-audio registry when the record belongs to this run (null: none).
  virtual std::shared_ptr<AudioSessionRegistry> audio_sessions(std::string_view, std::string_view) { return nullptr; }
  virtual std::unique_ptr<SleepPreventionGuard> acquire_sleep_prevention(std::string reason) = 0;
  // The record of a finished run: clears its stop request, drops its channel senders and sets
  // it stopping when it belongs to this run.
  virtual RunRecordClaim claim_run_record(std::string_view experience_id, std::string_view run_id) = 0;
  virtual Task<void> cleanup_camera_inference_after_run(std::string run_id) = 0;
  virtual Task<void> cleanup_tracking_after_run(std::string run_id) = 0;
  virtual std::vector<std::string> shelly_plug_device_ids(std::span<const Node> nodes) = 0;
  // The run end's pass over the run's plugs.
  virtual Task<void> power_off_shelly_devices(std::string experience_id, std::string run_id,
                                              std::vector<std::string> device_ids, std::string reason) = 0;
  // The experience unlock request through the mutation worker; the error is its text.
  virtual Task<std::expected<void, std::string>> release_experience_locks(std::string experience_id,
                                                                         std::string run_id) = 0;
  // The finish's two reports of the run's end: it holds the run record and starts its
  // clean-ups; its devices are released (the program tells the page).
  virtual void run_stopping(std::string_view experience_id, std::string_view run_id) = 0;
  virtual void run_stopped(std::string_view experience_id, std::string_view run_id) = 0;
  // Starts the room selector reloads of the room displays; returns at once.
  virtual void reload_room_displays() = 0;
};

struct StepContext {
  std::shared_ptr<RunHost> host;
  std::shared_ptr<StepExecutor> steps;
  Clock* clock = nullptr;
  std::string run_id;
  std::string experience_id;
  Json base_fields;  // {run_id, experience_id}
  std::shared_ptr<CompletedStepSet> completed_steps;
  std::optional<TriggerSender> trigger_sender;
  std::optional<StepBroadcastSender> step_broadcast_sender;  // the camera inference results
  std::shared_ptr<ExperienceTimerRegistry> timers;
  std::shared_ptr<PendingScreenRegistry> pending_screens;  // the run's own, not in its record
  std::shared_ptr<AudioSessionRegistry> audio_sessions;

  // Takes the run record's completed-step set and timer registry, fresh ones when none exist.
  static StepContext create(std::shared_ptr<RunHost> host, std::shared_ptr<StepExecutor> steps, Clock& clock,
                            std::string run_id, std::string experience_id, std::optional<TriggerSender> triggers,
                            std::optional<StepBroadcastSender> step_broadcast);
};

// StepContext::create: the record's shared registries when the record names this run, fresh
// ones otherwise, and a new pending-screen registry.
inline StepContext build_step_context(std::shared_ptr<RunHost> host, std::shared_ptr<StepExecutor> steps,
                                      Clock& clock, std::string run_id, std::string experience_id,
                                      std::optional<TriggerSender> triggers,
                                      std::optional<StepBroadcastSender> camera_inference) {
  return StepContext::create(std::move(host), std::move(steps), clock, std::move(run_id), std::move(experience_id),
                             std::move(triggers), std::move(camera_inference));
}

// The base fields with `fields` merged over them (non-objects are ignored).
Json step_context_clone(const StepContext& context, const Json& fields);
bool is_run_active(const StepContext& context);
std::size_t mark_completed_steps(const StepContext& context, std::span<const std::string> ids);
std::size_t unmark_completed_steps(const StepContext& context, std::span<const std::string> ids);
void mark_step_completed(const StepContext& context, const std::string& id);
// True at the first id of the list not marked completed; false for an empty list.
bool has_incomplete_step(const StepContext& context, std::span<const std::string> ids);

// What a step waits for, by node kind: none for start, end and join, and for a clue or hint
// whose referenced steps have all completed.
std::optional<WaitState> step_wait_state(const Node& step, const StepContext& context);

// The work of one step on its devices.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual std::optional<WaitState> wait_state(const Node& step, const StepContext& context) {
    return step_wait_state(step, context);
  }
  // Runs the step until it completes, is interrupted (stop signal, or the run ended) or reaches
  // an end step.
  virtual Task<StepOutcome> execute_step(StopReceiver* stop, const Node& step, const StepContext& context) = 0;
  // Undoes what the step of a terminated branch left on its devices.
  virtual Task<void> cleanup_branch_terminated_step(const Node& step, const StepContext& context) = 0;
  // The normalised ids of the devices the node names, as a JSON array.
  virtual Json node_device_ids(const Node& step) = 0;
};

// The timer part of step execution: start the step's timer, wait for its deadline, release it.
Task<StepOutcome> run_timer_step(StopReceiver* stop, const Node& step, const StepContext& context);

}  // namespace corvane::experience
