#pragma once
// The one task that carries a whole run: keeps the computer awake, starts the branch at
// "start", serves triggers, branch reports and jump requests until the run ends, waits for the
// branch tasks, then cleans up after the run and tells the front end.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "experience/branch_task.hpp"
#include "experience/engine_types.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/step_context.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"

namespace corvane::experience {

// Everything run control hands to a run; the task owns all of it.
struct RunInputs {
  std::shared_ptr<RunHost> host;
  std::shared_ptr<StepExecutor> steps;
  Clock* clock = nullptr;
  std::shared_ptr<const ExperienceEngine> plan;
  std::string run_id;
  std::string experience_id;
  std::optional<TriggerSender> trigger_sender;
  std::optional<StepBroadcastSender> step_broadcast_sender;
  std::optional<EngineEventSender> engine_events;
  std::optional<JumpRequestReceiver> jump_requests;
  std::shared_ptr<BranchTaskTracker> tracker;  // optional
};

// The run body; ends with success or the error that stopped the run.
Task<std::expected<void, std::string>> run_experience_body(RunInputs& inputs);
// The finish after the run body: clean-ups, Shelly power-off, device locks, the host told the run stopped.
Task<void> finish_experience_engine_run(std::shared_ptr<RunHost> host, std::string run_id, std::string experience_id,
                                        std::expected<void, std::string> outcome);
// The whole run: the body, then the finish.
Task<void> run_experience(RunInputs inputs);

}  // namespace corvane::experience
