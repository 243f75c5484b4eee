#include "cameras/camera_backend.hpp"

#include <algorithm>
#include <cmath>

#include "cameras/camera_frame_call.hpp"
#include "devices/connection_types.hpp"
#include "devices/device_records.hpp"
#include "diagnostics/log.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::cameras {

using diagnostics::Level;

std::string_view camera_backend_log_text(shared::CameraInferenceBackend backend) noexcept {
  return backend == shared::CameraInferenceBackend::hailo ? "Hailo" : "Ncnn";
}

Task<std::expected<Json, std::string>> set_device_camera_focus(std::shared_ptr<app::Application> app,
                                                               std::string device_id, double focus) {
  constexpr std::string_view kCommand = "set_device_camera_focus";
  auto id = check_camera_device_id(kCommand, device_id, std::nullopt);
  if (!id) co_return std::unexpected(id.error());
  const CameraCommandLog log{std::string(kCommand), *id, std::nullopt};
  if (!std::isfinite(focus)) {
    log.summary("invalid_focus");
    co_return std::unexpected(std::string("Camera focus must be a finite number"));
  }
  const double clamped = std::min(20.0, std::max(0.0, focus));
  auto focus_field = [clamped] {
    Json f = Json::object();
    f["focus"] = clamped;
    return f;
  };
  log.phase("begin", "requested", focus_field);
  auto make = [clamped, &app](const std::string&, const shared::DeviceServiceClient& client) {
    return client.set_camera_focus(shared::default_call_context(app->clock()), clamped);
  };
  auto answer = co_await camera_frame_call<shared::Outcome<void>>(*app, log, "Camera focus update", false,
                                                                  std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) {
    log_camera_rejection(log, answer->error());
    co_return std::unexpected(answer->error());
  }
  log.phase("complete", "success", focus_field);
  co_return Json(nullptr);
}

Task<std::expected<void, std::string>> apply_camera_inference_backend(std::shared_ptr<app::Application> app,
                                                                      std::string device_id,
                                                                      shared::CameraInferenceBackend backend) {
  constexpr std::string_view kCommand = "set_device_camera_inference_backend";
  auto id = check_camera_device_id(kCommand, device_id, std::nullopt);
  if (!id) co_return std::unexpected(id.error());
  const CameraCommandLog log{std::string(kCommand), *id, std::nullopt};
  auto backend_field = [backend] {
    Json f = Json::object();
    f["backend"] = std::string(camera_backend_log_text(backend));
    return f;
  };
  log.phase("begin", "requested", backend_field);
  auto make = [backend, &app](const std::string&, const shared::DeviceServiceClient& client) {
    return client.set_camera_inference_backend(shared::default_call_context(app->clock()), backend);
  };
  auto answer = co_await camera_frame_call<shared::Outcome<void>>(*app, log, "Camera inference backend update", false,
                                                                  std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) {
    log_camera_rejection(log, answer->error());
    co_return std::unexpected(answer->error());
  }
  // The record learns the back end only once the device took it; the front end hears of it
  // even when the record holds no capabilities.
  devices::update_device_status(*app, *id, [backend](app::DeviceEntry& r) {
    if (r.capabilities) r.capabilities->camera_inference_backend = backend;
  });
  log.phase("complete", "success", backend_field);
  co_return std::expected<void, std::string>{};
}

Task<std::optional<shared::DeviceCapabilities>> enforce_quantized_camera_inference_backend(
    std::shared_ptr<devices::ControllerServer> server, std::optional<shared::DeviceCapabilities> capabilities) {
  if (!capabilities || !capabilities->camera_inference_backend || !server->camera_backend) co_return capabilities;
  auto& readiness = *server->camera_backend;
  std::uint8_t expected = kBackendPending;
  if (!readiness.compare_exchange_strong(expected, kBackendEnforcing)) co_return capabilities;
  if (*capabilities->camera_inference_backend == shared::CameraInferenceBackend::hailo) {
    readiness.store(kBackendReady);
    co_return capabilities;
  }
  const std::string device_id = server->record.device_id;
  auto reset = co_await apply_camera_inference_backend(server->app, device_id, shared::CameraInferenceBackend::hailo);
  if (reset) {
    capabilities->camera_inference_backend = shared::CameraInferenceBackend::hailo;
    readiness.store(kBackendReady);
    if (diagnostics::enabled(Level::info, shared::kRpcTarget)) {
      Json f = Json::object();
      f["device_id"] = device_id;
      diagnostics::log_event(Level::info, shared::kRpcTarget, "rpc.enforce_quantized_camera_inference_backend",
                             "Reset camera inference backend to Hailo", f);
    }
    co_return capabilities;
  }
  readiness.store(kBackendPending);
  if (diagnostics::enabled(Level::warn, shared::kRpcTarget)) {
    Json f = Json::object();
    f["device_id"] = device_id;
    f["error"] = reset.error();
    diagnostics::log_event(Level::warn, shared::kRpcTarget, "rpc.enforce_quantized_camera_inference_backend",
                           "Failed to reset camera inference backend to Hailo; retrying after the next device status",
                           f);
  }
  co_return capabilities;
}

bool is_camera_inference_backend_ready(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  auto it = state->camera_backend_states.find(device_id);
  return it != state->camera_backend_states.end() && it->second && it->second->load() == kBackendReady;
}

}  // namespace corvane::cameras
