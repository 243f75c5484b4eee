// Step dispatch: every node reaches its kind's executor; start, end and join do nothing.
#include "diagnostics/log_line.hpp"
#include "steps/step_executors.hpp"

namespace corvane::steps {

namespace {

// The wait itself is in run_timer_step; this wrapper only adds the log record. A timer that ends
// with another outcome than completed passes that outcome back unlogged.
Task<StepOutcome> run_timer(const StepEnv& env, const Node& node, const NodeType::Timer& timer, StopReceiver* stop) {
  auto outcome = co_await experience::run_timer_step(stop, node, env.context);
  if (outcome != StepOutcome::completed) co_return outcome;
  step_log(Level::info, "experience.trigger_matched", "Experience timer elapsed", env.context, [&] {
    Json f = Json::object();
    f["step_id"] = node.id;
    f["trigger_kind"] = "timer";
    f["duration_seconds"] = timer.duration;
    return f;
  });
  co_return outcome;
}

// Two devices take part: the tracking device supplies the camera input, the output device shows
// the screen. The order is claim, configure, show, release, with the claim keyed by the tracking
// device and the node id.
Task<StepOutcome> run_face_tracking(const StepEnv& env, const Node& node, const NodeType::Tracking& t,
                                    StopReceiver* stop) {
  const std::string tracking = device_key(t.tracking_device);
  const std::string output = device_key(t.device);
  // The claim is recorded before the first wait, and the device is configured only when the claim
  // asks for it, so a claim that needs no change sends no configuration.
  if (claim_face_tracking(*env.app, env.context, tracking, node.id, output, t.use_front_camera))
    co_await configure_tracking_input(env, tracking, output, node.id, t.use_front_camera, true);
  auto outcome = co_await execute_screen_step(env, tracking_screen(t), output, "tracking output", std::nullopt, node, stop);
  // Runs whatever outcome the screen step gave, so a stopped step gives up its claim just as a
  // completed one does.
  co_await release_face_tracking_claim(env, tracking, node.id);
  co_return outcome;
}

Task<StepOutcome> run_camera_object(const StepEnv& env, const Node& node, const NodeType::CameraObjectSensor& c,
                                    StopReceiver* stop) {
  // Subscribing comes before the consumer is registered, so a result sent right after registration
  // already has a receiver. Without a broadcast sender in the context, the receiver belongs to a
  // temporary sender that is gone after this statement, and no detection reaches the step through
  // it.
  auto results = env.context.step_broadcast_sender ? env.context.step_broadcast_sender->subscribe()
                                                    : experience::StepBroadcastSender(1).subscribe();
  // The fresh UUID keeps two executions of the same node in the same run apart: each registers and
  // releases its own lease and leaves the other's alone.
  const std::string consumer_id = "camera-object:" + env.context.run_id + ":" + node.id + ":" + diagnostics::make_uuid_v4();
  register_camera_object_consumer(*env.app, env.context, consumer_id, node.id, device_key(c.device));
  auto outcome = co_await run_camera_object_sensor_step(env, node, c, stop, results, consumer_id);
  co_await release_camera_inference_lease(env, consumer_id);
  co_return outcome;
}

// Picks the executor by the alternative held in the node's variant. The pointers from get_if point
// into the node, so the caller must keep it alive until the task ends.
Task<StepOutcome> dispatch(const StepEnv& env, const Node& node, StopReceiver* stop) {
  const auto& v = node.kind.value;
  if (std::holds_alternative<NodeType::End>(v)) co_return StepOutcome::end_reached;
  if (std::holds_alternative<NodeType::Start>(v) || std::holds_alternative<NodeType::Join>(v))
    co_return StepOutcome::completed;
  if (const auto* s = std::get_if<NodeType::Story>(&v)) co_return co_await show_story_screen(env, *s, node, stop);
  if (const auto* h = std::get_if<NodeType::Hint>(&v)) {
    // A hint is shown only while one of the nodes it refers to is still incomplete; otherwise the
    // step completes at once without touching the screen.
    if (!experience::has_incomplete_step(env.context, h->referenced_node_ids)) co_return StepOutcome::completed;
    co_return co_await show_story_screen(env, *h, node, stop);
  }
  if (const auto* vid = std::get_if<NodeType::Video>(&v)) {
    // Named locals: the compiler mishandles class temporaries inside a co_await expression.
    shared::Screen screen{shared::screen::Video{vid->hash}};
    std::optional<std::string> no_code;
    auto outcome = co_await execute_screen_step(env, std::move(screen), device_key(vid->device), "video",
                                                std::move(no_code), node, stop);
    co_return outcome;
  }
  if (const auto* a = std::get_if<NodeType::Audio>(&v)) co_return co_await execute_audio_step(env, node, *a, stop);
  if (const auto* t = std::get_if<NodeType::Tracking>(&v)) co_return co_await run_face_tracking(env, node, *t, stop);
  if (const auto* k = std::get_if<NodeType::KeypadPuzzle>(&v)) {
    auto outcome = co_await execute_screen_step(env, keypad_screen(*k), device_key(k->device), "keypad puzzle", k->code,
                                                node, stop);
    // Only a solved keypad is marked; a stopped or interrupted one stays unmarked in the run's
    // context.
    if (outcome == StepOutcome::completed) experience::mark_step_completed(env.context, node.id);
    co_return outcome;
  }
  if (const auto* c = std::get_if<NodeType::CameraObjectSensor>(&v))
    co_return co_await run_camera_object(env, node, *c, stop);
  if (const auto* p = std::get_if<NodeType::ShellyPlug>(&v)) co_return co_await execute_shelly_step(env, node, *p, stop);
  if (const auto* timer = std::get_if<NodeType::Timer>(&v)) co_return co_await run_timer(env, node, *timer, stop);
  // The fallback for every kind not matched above. A new node kind without its own branch would
  // land here, in the sensor wait.
  co_return co_await wait_for_sensor_condition(env, node, stop);
}

}  // namespace

RoomStepExecutor::RoomStepExecutor(std::shared_ptr<app::Application> app) : app_(app) {}

// The locked pointer moves into the StepEnv, which keeps the application alive until the step
// ends. The context is held by reference only, so it must outlive the task.
Task<StepOutcome> RoomStepExecutor::execute_step(StopReceiver* stop, const Node& step, const StepContext& context) {
  auto app = app_.lock();
  if (!app) {
    // With the application gone, an end node still reports the end, as it needs no device. Every
    // other kind is interrupted, even start and join, which dispatch would complete.
    if (std::holds_alternative<NodeType::End>(step.kind.value)) co_return StepOutcome::end_reached;
    co_return StepOutcome::interrupted;
  }
  const StepEnv env{context, std::move(app)};
  co_return co_await dispatch(env, step, stop);
}

Task<void> RoomStepExecutor::cleanup_branch_terminated_step(const Node& step, const StepContext& context) {
  auto app = app_.lock();
  if (!app) co_return;
  const StepEnv env{context, std::move(app)};
  co_await cleanup_terminated_step(env, step);
}

// Collects the device fields by their presence at compile time: a tracking node gives both its
// output and its tracking device, a kind with neither field adds nothing. A new kind is covered
// without a change here if it uses the same field names.
Json RoomStepExecutor::node_device_ids(const Node& step) {
  std::vector<std::string> texts;
  std::visit(
      [&](const auto& data) {
        if constexpr (requires { data.device; }) texts.push_back(data.device);
        if constexpr (requires { data.tracking_device; }) texts.push_back(data.tracking_device);
      },
      step.kind.value);
  Json out = Json::array();
  for (auto& id : app::normalized_device_id_set(texts)) out.push_back(id);
  return out;
}

// --- post-run clean-ups ---------------------------------------------------------------------------

Task<void> DevicePostRunCleanup::cleanup_camera_inference(app::Application& app, std::string run_id) {
  co_await cleanup_camera_inference_after_run(app.shared_from_this(), std::move(run_id));
}

// The shared pointer passed on keeps the application alive while the clean-up is suspended; the
// reference alone would not.
Task<void> DevicePostRunCleanup::cleanup_tracking(app::Application& app, std::string run_id) {
  co_await cleanup_tracking_after_run(app.shared_from_this(), std::move(run_id));
}

// The application must already be owned by a shared_ptr, since shared_from_this throws otherwise;
// this therefore cannot be called from its constructor. Both objects are registered under their
// interface types, which is how they are looked up.
void install_step_execution(app::Application& app) {
  app.manage<experience::StepExecutor>(std::make_shared<RoomStepExecutor>(app.shared_from_this()));
  app.manage<app::PostRunCleanupService>(std::make_shared<DevicePostRunCleanup>());
}

}  // namespace corvane::steps
