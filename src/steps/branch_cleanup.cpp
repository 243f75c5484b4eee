// The clean-up of a terminated branch's step, by the node's kind only: clear its screen, stop
// its playback, release its camera inference or switch its plug off.
#include "devices/connection_tasks.hpp"
#include "diagnostics/log_line.hpp"
#include "steps/step_executors.hpp"

namespace corvane::steps {

Task<void> clear_branch_screen(const StepEnv& env, const std::string& device_text, const std::string& node_id) {
  const StepContext& ctx = env.context;
  const std::string device = device_key(device_text);
  auto client = device_client(*env.app, device);
  if (!client) {
    step_log(Level::warn, "step_execution.clear_branch_screen", "No device found for branch screen cleanup", ctx, [&] {
      Json f = Json::object();
      f["device"] = device_text;
      f["node_id"] = node_id;
      return f;
    });
    co_return;
  }
  auto locks = co_await lock_device(*env.app, device);
  shared::Screen clear{shared::screen::Clear{}};
  std::string screen_id = diagnostics::make_uuid_v4();
  auto cleared = co_await client->change_screen(shared::default_call_context(env.clock()), std::move(clear),
                                                std::move(screen_id));
  if (cleared) co_return;
  const std::string error = call_error_text(cleared.error());
  step_log(Level::warn, "step_execution.clear_branch_screen", "Branch screen cleanup failed", ctx, [&] {
    Json f = Json::object();
    f["device_id"] = device_text;
    f["node_id"] = node_id;
    f["run_id"] = ctx.run_id;
    f["experience_id"] = ctx.experience_id;
    f["error"] = error;
    return f;
  });
  std::string reason = "branch screen cleanup failed (run_id=" + ctx.run_id + ", experience_id=" + ctx.experience_id +
                       ", error=" + error + ")";
  co_await devices::force_disconnect_device(env.app, device, std::move(reason), true);
}

namespace {

Task<void> cleanup_audio(const StepEnv& env, const Node& node) {
  auto removed = env.context.audio_sessions->remove_node(node.id);
  if (!removed) co_return;
  std::optional<shared::DeviceServiceClient> client;
  {
    auto state = app::lock_app_state(*env.app);
    auto it = state->device_connections.find(removed->device_id);
    if (it != state->device_connections.end() && it->second.connection_number == removed->connection_id)
      client = it->second.client;
  }
  if (!client) co_return;
  const auto* audio = std::get_if<NodeType::Audio>(&node.kind.value);
  const std::string shown = audio ? audio->device : removed->device_id;
  auto locks = co_await lock_device(*env.app, removed->device_id);
  co_await stop_background_audio(env, shown, removed->audio_id, node.id, *client);
}

Task<void> cleanup_camera(const StepEnv& env, const Node& node) {
  std::vector<std::string> ids;
  {
    auto state = app::lock_app_state(*env.app);
    ids = collect_step_consumer_ids(state->camera_inference_leases, env.context.run_id, node.id);
  }
  for (const auto& id : ids) co_await release_camera_inference_lease(env, id);
}

Task<void> cleanup_plug(const StepEnv& env, const Node& node, const NodeType::ShellyPlug& plug) {
  const std::string device = device_key(plug.device);
  // The plug switch takes the plug's operation lock itself for its write; taken here as well it
  // would wait for ever on itself.
  auto off = co_await env.plug_switch()(env.app, device, false, env.context.run_id);
  if (off) co_return;
  step_log(Level::warn, "step_execution.cleanup_branch_terminated_step", "Shelly Plug branch-termination cleanup failed",
           env.context, [&] {
             Json f = Json::object();
             f["device_id"] = plug.device;
             f["node_id"] = node.id;
             f["error"] = off.error();
             return f;
           });
}

}  // namespace

Task<void> cleanup_terminated_step(const StepEnv& env, const Node& node) {
  const auto& v = node.kind.value;
  if (const auto* s = std::get_if<NodeType::Story>(&v)) co_await clear_branch_screen(env, s->device, node.id);
  else if (const auto* h = std::get_if<NodeType::Hint>(&v)) co_await clear_branch_screen(env, h->device, node.id);
  else if (const auto* vid = std::get_if<NodeType::Video>(&v)) co_await clear_branch_screen(env, vid->device, node.id);
  else if (const auto* t = std::get_if<NodeType::Tracking>(&v)) co_await clear_branch_screen(env, t->device, node.id);
  else if (const auto* k = std::get_if<NodeType::KeypadPuzzle>(&v)) co_await clear_branch_screen(env, k->device, node.id);
  else if (std::holds_alternative<NodeType::Audio>(v)) co_await cleanup_audio(env, node);
  else if (std::holds_alternative<NodeType::CameraObjectSensor>(v)) co_await cleanup_camera(env, node);
  else if (const auto* p = std::get_if<NodeType::ShellyPlug>(&v)) {
    if (p->mode == experience::ShellyPlugAction::power_on) co_await cleanup_plug(env, node, *p);
  }
}

}  // namespace corvane::steps
