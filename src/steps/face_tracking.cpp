// Face tracking: claims record which steps use a tracking device and with which camera; a claim
// for the other camera takes the device over and ends the displaced steps' screens. Tracking is
// switched off only once the device is left without claims, checked again under the device's
// operation lock so that a live claim is never switched off.
#include "devices/connection_tasks.hpp"
#include "steps/step_executors.hpp"

#include <utility>

namespace corvane::steps {

namespace {

constexpr std::string_view kConfigureEvent = "step_execution.configure_tracking_input";

std::string claim_key(const StepContext& ctx, const std::string& step_id) { return ctx.run_id + ":" + step_id; }

bool has_claims(app::Application& app, const std::string& tracking_device) {
  auto state = app::lock_app_state(app);
  auto it = state->face_tracking_claims.find(tracking_device);
  return it != state->face_tracking_claims.end() && !it->second.empty();
}

}  // namespace

bool claim_face_tracking(app::Application& app, const StepContext& ctx, const std::string& tracking_device,
                         const std::string& step_id, const std::string& output_device, bool use_front_camera) {
  const std::string key = claim_key(ctx, step_id);
  std::vector<app::FaceTrackingClaim> displaced;
  bool reconfigure = false;
  {
    auto state = app::lock_app_state(app);
    auto& claims = state->face_tracking_claims[tracking_device];
    std::optional<bool> existing;
    if (auto it = claims.find(key); it != claims.end()) existing = it->second.use_front_camera;
    for (auto it = claims.begin(); it != claims.end();) {
      if (it->first != key && it->second.use_front_camera != use_front_camera) {
        displaced.push_back(std::move(it->second));
        it = claims.erase(it);
      } else {
        ++it;
      }
    }
    reconfigure = !displaced.empty() || claims.empty() || !existing || *existing != use_front_camera;
    claims[key] = app::FaceTrackingClaim{ctx.run_id, step_id, output_device, ctx.pending_screens, use_front_camera};
  }
  for (const auto& claim : displaced)
    if (claim.pending_screens) claim.pending_screens->replace_step(claim.step_id);
  return reconfigure;
}

bool face_tracking_claim_current(app::Application& app, const StepContext& ctx, const std::string& tracking_device,
                                 const std::string& step_id, const std::string& output_device, bool use_front_camera) {
  auto state = app::lock_app_state(app);
  auto it = state->face_tracking_claims.find(tracking_device);
  if (it == state->face_tracking_claims.end()) return false;
  auto claim = it->second.find(claim_key(ctx, step_id));
  return claim != it->second.end() && claim->second.output_device_id == output_device &&
         claim->second.use_front_camera == use_front_camera;
}

Task<void> configure_tracking_input(const StepEnv& env, const std::string& tracking_device,
                                    const std::string& output_device, const std::string& step_id,
                                    bool use_front_camera, bool active) {
  const StepContext& ctx = env.context;
  if (active && !experience::is_run_active(ctx)) co_return;
  auto client = device_client(*env.app, tracking_device);
  if (!client) {
    step_log(Level::warn, kConfigureEvent, "No device found for tracking input", ctx, [&] {
      Json f = Json::object();
      f["tracking_device_id"] = tracking_device;
      return f;
    });
    co_return;
  }
  auto locks = co_await lock_device(*env.app, tracking_device);
  if (active && !face_tracking_claim_current(*env.app, ctx, tracking_device, step_id, output_device, use_front_camera))
    co_return;
  if (!active && has_claims(*env.app, tracking_device)) co_return;
  auto updated = co_await client->update_face_tracking_status(shared::default_call_context(env.clock()), active,
                                                              use_front_camera);
  if (updated) co_return;
  const std::string error = call_error_text(updated.error());
  step_log(Level::warn, kConfigureEvent, "Tracking input update failed", ctx, [&] {
    Json f = Json::object();
    f["device_id"] = tracking_device;
    f["node_id"] = step_id;
    f["active"] = active;
    f["run_id"] = ctx.run_id;
    f["experience_id"] = ctx.experience_id;
    f["error"] = error;
    return f;
  });
  std::string reason = "tracking input update failed (run_id=" + ctx.run_id + ", experience_id=" + ctx.experience_id +
                       ", error=" + error + ")";
  co_await devices::force_disconnect_device(env.app, tracking_device, std::move(reason), true);
}

Task<void> release_face_tracking_claim(const StepEnv& env, const std::string& tracking_device,
                                       const std::string& step_id) {
  bool emptied = false;
  {
    auto state = app::lock_app_state(*env.app);
    auto it = state->face_tracking_claims.find(tracking_device);
    if (it == state->face_tracking_claims.end()) co_return;
    it->second.erase(claim_key(env.context, step_id));
    if (it->second.empty()) {
      state->face_tracking_claims.erase(it);
      emptied = true;
    }
  }
  const std::string no_output;
  if (emptied) co_await configure_tracking_input(env, tracking_device, no_output, step_id, false, false);
}

Task<void> cleanup_tracking_after_run(std::shared_ptr<app::Application> app, std::string run_id) {
  std::vector<std::pair<std::string, shared::DeviceServiceClient>> targets;
  {
    auto state = app::lock_app_state(*app);
    auto& claims = state->face_tracking_claims;
    std::vector<std::string> emptied;
    for (auto it = claims.begin(); it != claims.end();) {
      std::erase_if(it->second, [&](const auto& claim) { return claim.second.run_id == run_id; });
      if (it->second.empty()) {
        emptied.push_back(it->first);
        it = claims.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& id : emptied) {
      auto d = std::as_const(state->devices).find(id);
      if (d != state->devices.end() && d->second.device_client && !d->second.device_client->is_shut_down())
        targets.emplace_back(id, *d->second.device_client);
    }
  }
  if (targets.empty()) {
    plain_log(Level::debug, "step_execution.cleanup_tracking_after_run", "No post-run face-tracking updates required",
              [] { return Json::object(); });
    co_return;
  }
  for (auto& [device, client] : targets) {
    auto locks = co_await lock_device(*app, device);
    if (has_claims(*app, device)) continue;
    (void)co_await client.update_face_tracking_status(shared::default_call_context(app->clock()), false, false);
  }
}

}  // namespace corvane::steps
