// Camera object sensor steps: inference is started on the camera under the step's consumer id
// (retrying every second until the device accepts), then every result of that camera is
// evaluated against the node's rules until all have held for 4 consecutive results.
#include "devices/camera_rule_evaluation.hpp"
#include "devices/connection_tasks.hpp"
#include "steps/step_executors.hpp"

namespace corvane::steps {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCameraEvent = "step_execution.run_camera_object_sensor_step";
using ResultReceiver = experience::StepBroadcastSender::Receiver;
using ResultSlot = std::optional<std::expected<experience::CameraInferenceMessage, RecvError>>;

bool backend_ready(app::Application& app, const std::string& device) {
  auto state = app::lock_app_state(app);
  auto it = state->camera_backend_states.find(device);
  return it != state->camera_backend_states.end() && it->second && it->second->load() == 2;
}

Task<void> fill_result(ResultReceiver& rx, ResultSlot& slot) { slot = co_await rx.recv_unless_cancelled(); }

Task<void> sleep_poll_slice(Clock& clock, Duration d) {
  (void)co_await clock.sleep_until_unless_cancelled(clock.steady_now() + d);
}

std::string rpc_reason(std::string_view what, const std::string& run_id, const std::string& node_id,
                       const std::string& error) {
  return "camera inference " + std::string(what) + " rpc failed (run_id=" + run_id + ", node_id=" + node_id +
         ", error=" + error + ")";
}

Json camera_fields(const std::string& device, const std::string& node_id) {
  Json f = Json::object();
  f["device_id"] = device;
  f["node_id"] = node_id;
  return f;
}

}  // namespace

void register_camera_object_consumer(app::Application& app, const StepContext& context, const std::string& consumer_id,
                                     const std::string& step_id, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  state->camera_inference_leases[consumer_id] = app::CameraInferenceLease{context.run_id, step_id, device_id};
}

std::vector<std::string> collect_step_consumer_ids(
    const std::unordered_map<std::string, app::CameraInferenceLease>& leases, const std::string& run_id,
    const std::string& step_id) {
  std::vector<std::string> out;
  for (const auto& [id, lease] : leases)
    if (lease.run_id == run_id && lease.step_id == step_id) out.push_back(id);
  return out;
}

Task<StepOutcome> run_camera_object_sensor_step(const StepEnv& env, const Node& node,
                                                const NodeType::CameraObjectSensor& camera, StopReceiver* stop,
                                                ResultReceiver& results, const std::string& consumer_id) {
  const StepContext& ctx = env.context;
  const std::string device = device_key(camera.device);
  for (;;) {
    if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;
    auto client = device_client(*env.app, device);
    if (!client || !backend_ready(*env.app, device)) {
      if (co_await wait_while_run_active(kRetryInterval, env, stop)) co_return StepOutcome::interrupted;
      continue;
    }
    if (camera.set_device_focus) {
      auto focused = co_await unless_stopped(
          stop, client->set_camera_focus(shared::default_call_context(env.clock()), camera.focus));
      if (!focused) co_return StepOutcome::interrupted;
      if (!*focused) {
        std::string reason = rpc_reason("focus", ctx.run_id, node.id, call_error_text(focused->error()));
        co_await devices::force_disconnect_device(env.app, device, std::move(reason), true);
        if (co_await wait_while_run_active(kRetryInterval, env, stop)) co_return StepOutcome::interrupted;
        continue;
      }
      if (!**focused)
        step_log(Level::debug, kCameraEvent, "Camera Object Sensor focus update was rejected", ctx, [&] {
          Json f = camera_fields(camera.device, node.id);
          f["reason"] = (*focused)->error();
          return f;
        });
    }
    auto started =
        co_await unless_stopped(stop, client->start_camera_inference(shared::default_call_context(env.clock()), consumer_id));
    if (!started) co_return StepOutcome::interrupted;
    if (!*started) {
      std::string reason = rpc_reason("start", ctx.run_id, node.id, call_error_text(started->error()));
      co_await devices::force_disconnect_device(env.app, device, std::move(reason), true);
      if (co_await wait_while_run_active(kRetryInterval, env, stop)) co_return StepOutcome::interrupted;
      continue;
    }
    if (!**started) {
      step_log(Level::warn, kCameraEvent, "Camera Object Sensor inference start was rejected; retrying", ctx, [&] {
        Json f = camera_fields(camera.device, node.id);
        f["reason"] = (*started)->error();
        return f;
      });
      if (co_await wait_while_run_active(kRetryInterval, env, stop)) co_return StepOutcome::interrupted;
      continue;
    }
    break;
  }

  std::vector<std::uint8_t> counters(camera.rules.size(), 0);
  for (;;) {
    if (!experience::is_run_active(ctx)) co_return StepOutcome::interrupted;
    ResultSlot received;
    bool stopped = false;
    if (stop)
      co_await (experience::watch_stop_signal(*stop, stopped) || fill_result(results, received) ||
                sleep_poll_slice(env.clock(), kPollSlice));
    else
      co_await (fill_result(results, received) || sleep_poll_slice(env.clock(), kPollSlice));
    if (stopped) co_return StepOutcome::interrupted;
    if (!received) continue;
    if (!*received) {
      if (received->error().is_closed()) co_return StepOutcome::interrupted;
      const std::uint64_t skipped = received->error().skipped;
      std::fill(counters.begin(), counters.end(), 0);
      step_log(Level::warn, kCameraEvent, "Camera Object Sensor inference receiver lagged", ctx, [&] {
        Json f = camera_fields(camera.device, node.id);
        f["skipped"] = skipped;
        return f;
      });
      continue;
    }
    if ((*received)->first != device) continue;
    const auto held =
        devices::evaluate_camera_object_rules(counters, (*received)->second, camera.rules, camera.minimum_confidence);
    if (std::all_of(held.begin(), held.end(), [](bool b) { return b; })) {
      experience::mark_step_completed(ctx, node.id);
      co_return StepOutcome::completed;
    }
  }
}

Task<void> release_camera_inference_lease(const StepEnv& env, const std::string& consumer_id) {
  std::optional<app::CameraInferenceLease> lease;
  {
    auto state = app::lock_app_state(*env.app);
    if (auto it = state->camera_inference_leases.find(consumer_id); it != state->camera_inference_leases.end())
      lease = it->second;
  }
  if (!lease) co_return;
  auto client = device_client(*env.app, lease->device_id);
  if (!client) co_return;
  auto stopped = co_await client->stop_camera_inference(shared::default_call_context(env.clock()), consumer_id);
  if (stopped) {
    app::lock_app_state(*env.app)->camera_inference_leases.erase(consumer_id);
    co_return;
  }
  const std::string error = call_error_text(stopped.error());
  step_log(Level::warn, "step_execution.release_camera_inference_lease", "Camera Object Sensor inference stop failed",
           env.context, [&] {
             Json f = camera_fields(lease->device_id, lease->step_id);
             f["consumer_id"] = consumer_id;
             f["error"] = error;
             return f;
           });
  std::string reason = rpc_reason("stop", env.context.run_id, lease->step_id, error);
  co_await devices::force_disconnect_device(env.app, lease->device_id, std::move(reason), true);
}

Task<void> cleanup_camera_inference_after_run(std::shared_ptr<app::Application> app, std::string run_id) {
  std::vector<std::pair<std::string, app::CameraInferenceLease>> taken;
  {
    auto state = app::lock_app_state(*app);
    auto& leases = state->camera_inference_leases;
    for (auto it = leases.begin(); it != leases.end();) {
      if (it->second.run_id == run_id) {
        taken.emplace_back(it->first, std::move(it->second));
        it = leases.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [consumer_id, lease] : taken) {
    auto client = device_client(*app, lease.device_id);
    if (!client) continue;
    auto stopped = co_await client->stop_camera_inference(shared::default_call_context(app->clock()), consumer_id);
    if (stopped) continue;
    const std::string error = call_error_text(stopped.error());
    plain_log(Level::warn, "step_execution.cleanup_camera_inference_after_run",
              "Post-run camera inference cleanup failed", [&] {
                Json f = camera_fields(lease.device_id, lease.step_id);
                f["consumer_id"] = consumer_id;
                f["error"] = error;
                return f;
              });
  }
}

}  // namespace corvane::steps
