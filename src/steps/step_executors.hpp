/*
 * Links step dispatch and branch clean-up to the code that runs each node kind on its device.
 * Dispatch awaits one executor per node and takes its StepOutcome as the step's result, while the
 * stop receiver is handed through unchanged. Face tracking and camera detection are split into
 * smaller calls, because a claim or lease has to be taken before the step and given back after it.
 * The tasks take StepEnv, and often the node, by reference, so the caller keeps both alive until
 * the task has finished.
 */
#pragma once
// The executors of the node kinds, as step dispatch and the branch clean-up call them. Device
// texts arrive already passed through device_key.
#include "steps/step_support.hpp"

namespace corvane::steps {

// The screen, device and code are taken by value, so the task owns them across its waits. The
// label is only a view and must outlive the task, as a string literal does. An empty expected_code
// means the screen has no code to enter.
Task<StepOutcome> execute_screen_step(const StepEnv& env, shared::Screen screen, std::string device,
                                      std::string_view label, std::optional<std::string> expected_code,
                                      const Node& node, StopReceiver* stop);
Task<StepOutcome> show_story_screen(const StepEnv& env, const experience::StoryScreenFields& story, const Node& node,
                                    StopReceiver* stop);

Task<StepOutcome> wait_for_sensor_condition(const StepEnv& env, const Node& node, StopReceiver* stop);

Task<StepOutcome> execute_audio_step(const StepEnv& env, const Node& node, const NodeType::Audio& audio,
                                     StopReceiver* stop);
// Sends the stop request for one playback; the caller holds the device's operation lock.
Task<void> stop_background_audio(const StepEnv& env, const std::string& device, const std::string& audio_id,
                                 const std::string& node_id, const shared::DeviceServiceClient& client);

Task<StepOutcome> execute_shelly_step(const StepEnv& env, const Node& node, const NodeType::ShellyPlug& plug,
                                      StopReceiver* stop);

Task<void> configure_tracking_input(const StepEnv& env, const std::string& tracking_device,
                                    const std::string& output_device, const std::string& step_id,
                                    bool use_front_camera, bool active);
Task<void> release_face_tracking_claim(const StepEnv& env, const std::string& tracking_device,
                                       const std::string& step_id);

// Reads detections from the caller's receiver, which must stay alive for the whole wait. The
// consumer id is the one already registered for this step.
Task<StepOutcome> run_camera_object_sensor_step(const StepEnv& env, const Node& node,
                                                const NodeType::CameraObjectSensor& camera, StopReceiver* stop,
                                                experience::StepBroadcastSender::Receiver& results,
                                                const std::string& consumer_id);
Task<void> release_camera_inference_lease(const StepEnv& env, const std::string& consumer_id);
// Not a task: the consumer is registered when the call returns, before the sensor step begins to
// wait. Each registration needs a release with the same consumer id.
void register_camera_object_consumer(app::Application& app, const StepContext& context,
                                     const std::string& consumer_id, const std::string& step_id,
                                     const std::string& device_id);

Task<void> clear_branch_screen(const StepEnv& env, const std::string& device, const std::string& node_id);
Task<void> cleanup_terminated_step(const StepEnv& env, const Node& node);

}  // namespace corvane::steps
