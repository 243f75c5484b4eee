/*
 * Builds the shared context that a run's steps work with, and answers questions about it: which
 * steps are completed, what a step waits for and whether the run is still active. The
 * completed-step set may come from the host and be shared, so the functions here lock its mutex
 * for each access. The runtime clears markers through it when a loop repeats, which in turn
 * changes the wait state of hint steps.
 */
#include "experience/step_context.hpp"

#include <variant>

namespace corvane::experience {

StepContext StepContext::create(std::shared_ptr<RunHost> host, std::shared_ptr<StepExecutor> steps, Clock& clock,
                                std::string run_id, std::string experience_id,
                                std::optional<TriggerSender> triggers,
                                std::optional<StepBroadcastSender> step_broadcast) {
  // Each registry comes from the host if it has one, otherwise a new one is made for this context.
  // The host is asked for all of them before its pointer is moved away.
  StepContext c;
  c.completed_steps = host->completed_steps(experience_id);
  if (!c.completed_steps) c.completed_steps = std::make_shared<CompletedStepSet>();
  c.timers = host->timer_registry(experience_id, run_id);
  if (!c.timers) c.timers = ExperienceTimerRegistry::create(clock);
  c.audio_sessions = host->audio_sessions(experience_id, run_id);
  if (!c.audio_sessions) c.audio_sessions = AudioSessionRegistry::create();
  c.pending_screens = std::make_shared<PendingScreenRegistry>();
  c.host = std::move(host);
  c.steps = std::move(steps);
  // Only the address is kept, so the clock must outlive the context and its copies.
  c.clock = &clock;
  c.base_fields = Json::object();
  // The ids are copied into the log fields here, before the moves below empty them.
  c.base_fields["run_id"] = run_id;
  c.base_fields["experience_id"] = experience_id;
  c.run_id = std::move(run_id);
  c.experience_id = std::move(experience_id);
  c.trigger_sender = std::move(triggers);
  c.step_broadcast_sender = std::move(step_broadcast);
  return c;
}

Json step_context_clone(const StepContext& context, const Json& fields) {
  Json out = context.base_fields.is_object() ? context.base_fields : Json::object();
  // On equal keys the given field replaces the base one: a base run_id of "a" and a field run_id
  // of "b" give "b". Anything but an object adds nothing.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  return out;
}

bool is_run_active(const StepContext& context) {
  return context.host && context.host->is_run_active(context.experience_id, context.run_id);
}

std::size_t mark_completed_steps(const StepContext& context, std::span<const std::string> ids) {
  if (ids.empty() || !context.completed_steps) return 0;
  std::lock_guard l(context.completed_steps->m);
  std::size_t added = 0;
  // Only new ids count: marking {a, b} when a is already present returns 1. One lock covers the
  // whole batch, so other lock holders don't see half of it.
  for (const auto& id : ids) added += context.completed_steps->ids.insert(id).second ? 1 : 0;
  return added;
}

std::size_t unmark_completed_steps(const StepContext& context, std::span<const std::string> ids) {
  if (ids.empty() || !context.completed_steps) return 0;
  std::lock_guard l(context.completed_steps->m);
  std::size_t removed = 0;
  // Ids that were not marked add 0, so a result of 0 means that nothing changed.
  for (const auto& id : ids) removed += context.completed_steps->ids.erase(id);
  return removed;
}

void mark_step_completed(const StepContext& context, const std::string& id) {
  mark_completed_steps(context, std::span<const std::string>(&id, 1));
}

bool has_incomplete_step(const StepContext& context, std::span<const std::string> ids) {
  // The order of these tests matters: no ids means nothing is incomplete, even without a set,
  // while any id without a set counts as incomplete.
  if (ids.empty()) return false;
  if (!context.completed_steps) return true;
  std::lock_guard l(context.completed_steps->m);
  for (const auto& id : ids)
    if (!context.completed_steps->ids.contains(id)) return true;
  return false;
}

std::optional<WaitState> step_wait_state(const Node& step, const StepContext& context) {
  const auto& v = step.kind.value;
  return std::visit(
      [&](const auto& data) -> std::optional<WaitState> {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, NodeType::Start> || std::is_same_v<T, NodeType::End> ||
                      std::is_same_v<T, NodeType::Join>) {
          // These steps have no wait state of their own; what a join waits for is kept by the
          // runtime.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, NodeType::Story> || std::is_same_v<T, NodeType::KeypadPuzzle> ||
                             std::is_same_v<T, NodeType::Video> || std::is_same_v<T, NodeType::Tracking>) {
          return AwaitingScreen{step.id, data.device};
        } else if constexpr (std::is_same_v<T, NodeType::Hint>) {
          // A hint whose referenced steps are all completed needs no screen. With {a, b} and only
          // a completed, it still waits for one.
          if (!has_incomplete_step(context, data.referenced_node_ids)) return std::nullopt;
          return AwaitingScreen{step.id, data.device};
        } else if constexpr (std::is_same_v<T, NodeType::Timer>) {
          return AwaitingTimer{step.id, std::chrono::seconds(data.duration)};
        } else {
          // Catches every remaining node type, so a kind added to the variant waits for a trigger
          // unless it gets a case above.
          return AwaitingTrigger{step.id};
        }
      },
      v);
}

Task<StepOutcome> run_timer_step(StopReceiver* stop, const Node& step, const StepContext& context) {
  const auto* timer = std::get_if<NodeType::Timer>(&step.kind.value);
  // A node that is not a timer gets a duration of 0 instead of an error.
  const auto seconds = std::chrono::seconds(timer ? timer->duration : 0);
  auto registration = context.timers->start_timer(step.id, seconds);
  // The coroutine holds step and context by reference and stop as a pointer, so the caller must
  // keep them alive until it finishes. The registration lives in its frame across the wait.
  const bool elapsed = co_await wait_for_deadline(registration, context, stop);
  co_return elapsed ? StepOutcome::completed : StepOutcome::interrupted;
}

}  // namespace corvane::experience
