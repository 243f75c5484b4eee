#pragma once
// Run control: the run records' life from prepare to release, the run host the engine calls,
// the experience locks on the display devices, and the commands over them.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/mutation_queue.hpp"
#include "experience/graph.hpp"
#include "experience/step_context.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::runs {

using experience::Edge;
using experience::Node;
using Outcome = std::expected<void, std::string>;

// The normalised devices the nodes name (both devices of a face-tracking video).
std::set<std::string> experience_device_ids(std::span<const Node> nodes);
std::vector<std::string> shelly_plug_device_ids(std::span<const Node> nodes);
// The camera object rules and their minimum confidence, node by node.
Outcome validate_camera_object_sensor_confidence(std::span<const Node> nodes);

// The status list of every run record, sorted by experience id in byte order.
Json workflow_runtime_statuses(app::Application& app);

// lock_experience_devices: the record in state preparing, the lock on the worker.
Task<std::expected<std::string, std::string>> prepare_experience_run(std::shared_ptr<app::Application> app,
                                                                     std::string experience_id,
                                                                     std::optional<std::string> source_device_id,
                                                                     std::vector<Node> nodes, Json nodes_json);
Task<Outcome> start_workflow_inner(std::shared_ptr<app::Application> app, std::string experience_id,
                                   std::string run_id, std::vector<Node> nodes, std::vector<Edge> edges,
                                   Json nodes_json);
bool stop_workflow(app::Application& app, std::string_view expected_run_id, std::string_view expected_experience_id);
Task<Outcome> jump_to_step_inner(app::Application& app, std::string step_id, std::string expected_run_id,
                                 std::string expected_experience_id);

// The worker's two handlers.
Task<std::expected<std::string, std::string>> lock_experience_devices_internal(app::Application& app,
                                                                               std::string experience_id,
                                                                               std::string run_id,
                                                                               std::vector<Node> nodes);
Task<Outcome> release_experience_locks_for_experience(app::Application& app, std::string experience_id,
                                                      std::optional<std::string> run_id);
// The lock of the preparing or running run that lists the device, asked of the device again
// after it came back; a refusal raises the uncertain-lock alert and leaves the run as it is.
Task<Outcome> relock_returned_device(app::Application& app, std::string device_id);
// Nothing, or the failure lines joined by a line feed.
Task<std::optional<std::string>> rollback_experience_locks(app::Application& app,
                                                           const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                                           const std::vector<std::string>& rollback,
                                                           const std::string& experience_id);
Task<Outcome> verify_device_lock_release(app::Application& app, std::string experience_id, std::string owner,
                                         shared::DeviceServiceClient client);
// What could not be confirmed: giving back the locks of a failed attempt, a run's release, or
// the lock a returned device was asked to take again.
enum class LockAlertAction { rollback, release, relock };
void emit_uncertain_lock_alert(app::Application& app, const std::unordered_map<std::string, app::DeviceEntry>& devices,
                               const std::vector<std::string>& device_ids, const std::string& error,
                               LockAlertAction action = LockAlertAction::rollback);

// The engine's view of the application.
class AppRunHost final : public experience::RunHost {
 public:
  explicit AppRunHost(std::weak_ptr<app::Application> app) : app_(std::move(app)) {}
  bool is_run_active(std::string_view experience_id, std::string_view run_id) override;
  std::shared_ptr<experience::CompletedStepSet> completed_steps(std::string_view experience_id) override;
  std::shared_ptr<experience::ExperienceTimerRegistry> timer_registry(std::string_view experience_id,
                                                                      std::string_view run_id) override;
  std::shared_ptr<experience::AudioSessionRegistry> audio_sessions(std::string_view experience_id,
                                                                   std::string_view run_id) override;
  std::unique_ptr<experience::SleepPreventionGuard> acquire_sleep_prevention(std::string reason) override;
  experience::RunRecordClaim claim_run_record(std::string_view experience_id, std::string_view run_id) override;
  Task<void> cleanup_camera_inference_after_run(std::string run_id) override;
  Task<void> cleanup_tracking_after_run(std::string run_id) override;
  std::vector<std::string> shelly_plug_device_ids(std::span<const Node> nodes) override;
  Task<void> power_off_shelly_devices(std::string experience_id, std::string run_id,
                                      std::vector<std::string> device_ids, std::string reason) override;
  Task<Outcome> release_experience_locks(std::string experience_id, std::string run_id) override;
  void run_stopping(std::string_view experience_id, std::string_view run_id) override;
  void run_stopped(std::string_view experience_id, std::string_view run_id) override;
  void reload_room_displays() override;

 private:
  std::weak_ptr<app::Application> app_;
};

// Installs the commands, the run control of the scope shutdown and the worker's lock handlers.
void install_run_control(app::Application& app);
// A run's steps are worked by the step module's executor; without one no run starts.
inline constexpr std::string_view kNoStepExecutorText = "no module registered StepExecutor";
// At the start: the error above when no step executor is registered.
std::expected<void, std::string> check_run_control(app::Application& app);

}  // namespace corvane::runs
