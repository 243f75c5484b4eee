#pragma once
// Camera focus, the inference back end of a device, and the policy that holds every device
// connection on the quantized back end (Hailo).
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::cameras {

// Readiness values of a connection.
inline constexpr std::uint8_t kBackendPending = 0;
inline constexpr std::uint8_t kBackendEnforcing = 1;
inline constexpr std::uint8_t kBackendReady = 2;

// "Hailo" or "Ncnn".
std::string_view camera_backend_log_text(shared::CameraInferenceBackend backend) noexcept;

Task<std::expected<Json, std::string>> set_device_camera_focus(std::shared_ptr<app::Application> app,
                                                               std::string device_id, double focus);

// The body of `set_device_camera_inference_backend`, also run by the policy; always records
// under that command's name.
Task<std::expected<void, std::string>> apply_camera_inference_backend(std::shared_ptr<app::Application> app,
                                                                      std::string device_id,
                                                                      shared::CameraInferenceBackend backend);

// For one status report of the connection: may switch the device to Hailo and answers the
// capabilities to apply.
Task<std::optional<shared::DeviceCapabilities>> enforce_quantized_camera_inference_backend(
    std::shared_ptr<devices::ControllerServer> server, std::optional<shared::DeviceCapabilities> capabilities);

// True only when the device's latest connection reads Ready.
bool is_camera_inference_backend_ready(app::Application& app, const std::string& device_id);

}  // namespace corvane::cameras
