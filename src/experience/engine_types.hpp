#pragma once
// The records the engine's tasks exchange: branch statuses and wait states, stop reasons,
// branch reports, the runtime events it reports, jump requests and run triggers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "experience/runtime_plan.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "shared/types.hpp"

namespace corvane::experience {

enum class BranchStatus : std::uint8_t { Dormant, Waiting, Running, Terminating, Completed, Terminated };
std::string_view name_of(BranchStatus status);
inline bool is_active(BranchStatus s) {
  return s == BranchStatus::Waiting || s == BranchStatus::Running || s == BranchStatus::Terminating;
}
inline bool is_finished(BranchStatus s) { return s == BranchStatus::Completed || s == BranchStatus::Terminated; }

struct AwaitingJoin {
  std::string join_step_id;
  std::vector<BranchIndex> pending_branch_ids;
  bool operator==(const AwaitingJoin&) const = default;
};
struct AwaitingTimer {
  std::string step_id;
  std::chrono::nanoseconds duration{0};
  bool operator==(const AwaitingTimer&) const = default;
};
struct AwaitingTrigger {
  std::string step_id;
  bool operator==(const AwaitingTrigger&) const = default;
};
struct AwaitingScreen {
  std::string step_id;
  std::string device;
  bool operator==(const AwaitingScreen&) const = default;
};
using WaitState = std::variant<AwaitingJoin, AwaitingTimer, AwaitingTrigger, AwaitingScreen>;
// `AwaitingTimer { step_id: "t", duration: 5s }`
std::string to_text(const WaitState& state);

enum class BranchStopReason : std::uint8_t { Workflow, TerminatedByJoin, Jump };
std::string_view name_of(BranchStopReason reason);
inline bool calls_for_terminated_report(std::optional<BranchStopReason> r) {
  return r == BranchStopReason::TerminatedByJoin || r == BranchStopReason::Jump;
}

// Shared by the runtime and every task of one branch; each access holds the lock for one read
// or one write.
// Read by the branch task at every step: one atomic byte, 0 for no reason, else reason + 1.
class ControlCell {
 public:
  std::optional<BranchStopReason> get() const {
    const std::uint8_t v = value_.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    return static_cast<BranchStopReason>(v - 1);
  }
  void set(std::optional<BranchStopReason> r) {
    value_.store(r ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*r) + 1) : 0, std::memory_order_release);
  }

 private:
  std::atomic<std::uint8_t> value_{0};
};

struct OutcomeCompleted {};
struct OutcomeReachedJoin {
  StepIndex join_step;
};
struct OutcomeSplit {
  StepIndex split_step;
  std::vector<StepIndex> successors;
};
struct OutcomeTerminated {};
using BranchOutcome = std::variant<OutcomeCompleted, OutcomeReachedJoin, OutcomeSplit, OutcomeTerminated>;

struct RepeatAt {
  StepIndex target;
};
struct NoRepeat {};
struct RepeatFailed {
  std::string message;
};
using RepeatDecision = std::variant<RepeatAt, NoRepeat, RepeatFailed>;
using RepeatReply = OneShot<RepeatDecision>::Sender;

namespace branch_event {
struct Finished {
  BranchOutcome outcome;
};
struct EndStopRequested {
  std::string step_id;
};
// A task's step reports between two of its waits, as one report applied in this order: the
// end of the step it announced (its wait state cleared, then the step finished), then the step
// it enters and, when that step has a wait state, its announcement (the wait state set, then
// the step started). kNoIndex leaves a part out. The runtime names the step (and the branch by
// its first step) only for its own events.
struct StepChange {
  StepIndex finished = kNoIndex;
  StepIndex entered = kNoIndex;
  std::optional<WaitState> status;
};
struct RepeatRequested {
  StepIndex origin;
  // Shared so the event stays copyable where queues need it; answered at most once.
  std::shared_ptr<RepeatReply> reply;
};
}  // namespace branch_event

struct BranchEvent {
  BranchIndex branch = 0;
  std::uint64_t generation = 0;
  std::variant<branch_event::Finished, branch_event::EndStopRequested, branch_event::RepeatRequested,
               branch_event::StepChange>
      body;
};

struct RepeatCounterUpdate {
  std::string edge_id;
  std::optional<std::uint32_t> remaining_count;
  bool operator==(const RepeatCounterUpdate&) const = default;
};

namespace runtime_event {
struct StepStarted {
  std::string branch_start_id;
  std::string step_id;
  bool operator==(const StepStarted&) const = default;
};
struct StepFinished {
  std::string step_id;
  bool operator==(const StepFinished&) const = default;
};
struct RepeatFired {
  std::string edge_id;
  std::vector<RepeatCounterUpdate> counter_updates;
  std::optional<std::uint32_t> remaining_count;
  bool operator==(const RepeatFired&) const = default;
};
struct RepeatCountersUpdated {
  std::vector<RepeatCounterUpdate> counter_updates;
  bool operator==(const RepeatCountersUpdated&) const = default;
};
}  // namespace runtime_event

using ExperienceRuntimeEvent = std::variant<runtime_event::StepStarted, runtime_event::StepFinished,
                                            runtime_event::RepeatFired, runtime_event::RepeatCountersUpdated>;

// Queues never refuse for room: the engine's sends never wait.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;
using EngineEventSender = BoundedQueue<ExperienceRuntimeEvent>::Sender;
using EngineEventReceiver = BoundedQueue<ExperienceRuntimeEvent>::Receiver;
inline auto make_engine_event_channel() { return make_bounded_queue<ExperienceRuntimeEvent>(kUnbounded); }

using JumpReply = std::expected<void, std::string>;
struct JumpRequest {
  std::string step_id;
  OneShot<JumpReply>::Sender reply;
};
using JumpRequestSender = BoundedQueue<JumpRequest>::Sender;
using JumpRequestReceiver = BoundedQueue<JumpRequest>::Receiver;

// A message of a run's trigger channel. The engine acts only on the termination signal; the
// other kinds come from the console's service and belong to step execution.
struct KeypadCodeTrigger {
  std::string device_id;
  std::string screen_id;
  std::string code;
  bool operator==(const KeypadCodeTrigger&) const = default;
};
struct ScreenCompletedTrigger {
  std::string device_id;
  std::string screen_id;
  bool operator==(const ScreenCompletedTrigger&) const = default;
};
struct DeviceChangedTrigger {
  std::string device_id;
  bool operator==(const DeviceChangedTrigger&) const = default;
};
struct WorkflowTrigger {
  enum class Kind : std::uint8_t { WorkflowTermination, KeypadCode, ScreenCompleted, DevicesChanged };
  using Payload = std::variant<std::monostate, KeypadCodeTrigger, ScreenCompletedTrigger, DeviceChangedTrigger>;
  Kind kind = Kind::WorkflowTermination;
  Payload payload;
  static WorkflowTrigger termination() { return WorkflowTrigger{Kind::WorkflowTermination, {}}; }
  static WorkflowTrigger keypad_code(KeypadCodeTrigger t) { return WorkflowTrigger{Kind::KeypadCode, std::move(t)}; }
  static WorkflowTrigger screen_completed(ScreenCompletedTrigger t) {
    return WorkflowTrigger{Kind::ScreenCompleted, std::move(t)};
  }
  static WorkflowTrigger device_changed(DeviceChangedTrigger t) {
    return WorkflowTrigger{Kind::DevicesChanged, std::move(t)};
  }
  bool is_termination() const { return kind == Kind::WorkflowTermination; }
  bool operator==(const WorkflowTrigger&) const = default;
};
using TriggerSender = BroadcastChannel<WorkflowTrigger>;
inline constexpr std::size_t kTriggerChannelCapacity = 65536;
// The run's second broadcast channel, of camera inference results with the reporting device's
// id; the engine only hands it on to step execution.
using CameraInferenceMessage = std::pair<std::string, shared::CameraInferenceResult>;
using StepBroadcastSender = BroadcastChannel<CameraInferenceMessage>;
inline constexpr std::size_t kStepBroadcastCapacity = 256;

enum class StepOutcome : std::uint8_t { completed, interrupted, end_reached };
std::string_view name_of(StepOutcome outcome);

}  // namespace corvane::experience
