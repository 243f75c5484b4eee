#pragma once
// Step execution: what the engine's branch tasks call for every node they reach. Each node
// kind has its executor (screens, sensor waits, background audio, Shelly plugs, face tracking,
// camera objects, timers); a terminated branch's step is cleaned up by kind, and the run's end
// has its post-run clean-ups.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "experience/step_context.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::steps {

// The engine's step executor over the application's devices; plug steps switch through the
// device links' plug switch.
class RoomStepExecutor final : public experience::StepExecutor {
 public:
  explicit RoomStepExecutor(std::shared_ptr<app::Application> app);

  Task<experience::StepOutcome> execute_step(experience::StopReceiver* stop, const experience::Node& step,
                                             const experience::StepContext& context) override;
  Task<void> cleanup_branch_terminated_step(const experience::Node& step,
                                            const experience::StepContext& context) override;
  Json node_device_ids(const experience::Node& step) override;

 private:
  std::weak_ptr<app::Application> app_;  // the application holds the executor
};

// --- sensor conditions ----------------------------------------------------------------------------

// Whether the node's sensor condition holds on `state` (read under the AppState lock); with a
// baseline, only a change after the baseline counts. Kinds other than the three sensor kinds
// give false.
bool evaluate_sensor_condition(const experience::NodeType& node, const app::DeviceSensorState& state,
                               const app::DeviceSensorState* baseline, SteadyTime now);

// --- screens ----------------------------------------------------------------------------------------

std::optional<shared::PuzzleBackground> build_screen_background(const std::optional<std::string>& hash,
                                                                const std::optional<experience::PuzzleBackgroundKind>& kind,
                                                                bool scale_background);
// The payload of "prop-power-confirmed": a prop step's plug confirmed its switch.
Json prop_power_confirmed_payload(std::string_view experience_id, std::string_view run_id, std::string_view node_id,
                                  std::string_view device_id, bool on);

shared::Screen story_screen(const experience::StoryScreenFields& story);
shared::Screen keypad_screen(const experience::NodeType::KeypadPuzzle& puzzle);
shared::Screen tracking_screen(const experience::NodeType::Tracking& tracking);

using ReceivedTrigger = std::expected<experience::WorkflowTrigger, RecvError>;
// Matches one receive of the trigger channel against the step's pending screen; true when it
// completed that screen.
bool match_screen_trigger(const experience::StepContext& context, const std::string& device_id,
                          const std::string& screen_id, const std::optional<std::string>& expected_code,
                          const ReceivedTrigger& received);

// --- face tracking ---------------------------------------------------------------------------------

// Records the step's claim on the tracking device; true when the device must be (re)configured.
bool claim_face_tracking(app::Application& app, const experience::StepContext& context,
                         const std::string& tracking_device, const std::string& step_id,
                         const std::string& output_device, bool use_front_camera);
bool face_tracking_claim_current(app::Application& app, const experience::StepContext& context,
                                 const std::string& tracking_device, const std::string& step_id,
                                 const std::string& output_device, bool use_front_camera);

// --- clean-ups after a run --------------------------------------------------------------------------

// The consumer ids of the run's step, in map order.
std::vector<std::string> collect_step_consumer_ids(
    const std::unordered_map<std::string, app::CameraInferenceLease>& leases, const std::string& run_id,
    const std::string& step_id);

Task<void> cleanup_tracking_after_run(std::shared_ptr<app::Application> app, std::string run_id);
Task<void> cleanup_camera_inference_after_run(std::shared_ptr<app::Application> app, std::string run_id);

// The post-run clean-ups as the account scope and the run's host call them.
class DevicePostRunCleanup final : public app::PostRunCleanupService {
 public:
  Task<void> cleanup_camera_inference(app::Application& app, std::string run_id) override;
  Task<void> cleanup_tracking(app::Application& app, std::string run_id) override;
};

// Registers the step executor (as experience::StepExecutor) and the post-run clean-ups.
void install_step_execution(app::Application& app);

}  // namespace corvane::steps
