#pragma once
// What the device links need of the subsystems around them, as replaceable services. A test
// or the module that owns a service registers its own; the defaults are the least forms.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/classification.hpp"
#include "foundation/runtime.hpp"
#include "shared/messages.hpp"

namespace corvane::devices {

// What the console's service handler of one link is given (its ControllerServer).
struct ControllerServer {
  std::shared_ptr<app::Application> app;
  app::DeviceEntry record;
  std::shared_ptr<app::CameraBackendState> camera_backend;
  std::uint64_t connection_number = 0;
};

struct ShellyAttempt {
  app::DeviceEntry record;
  std::optional<app::ForcedDisconnectReceiver>* forced_disconnect = nullptr;  // the task's receiver
  std::shared_ptr<app::Application> app;
  SteadyTime attempt_start{};
  DeviceConnectionMode mode = DeviceConnectionMode::Normal;
};

enum class RequestSource : std::uint8_t { unknown, device_button, ensure_device, ensure_all_devices };
std::string_view to_string(RequestSource source) noexcept;

struct DeviceLinkServices {
  // The one certificate TLS devices must present (PEM).
  std::string pinned_certificate_pem;
  // The console's service: one call per device request, each in its own task.
  using ControllerHandler = std::function<Task<shared::ControllerServiceResponse>(
      std::shared_ptr<ControllerServer>, shared::CallContext, shared::ControllerServiceRequest)>;
  ControllerHandler handle_controller_request;
  std::function<void(app::Application&)> for_each_room_display;
  std::function<void(app::Application&, const std::string& device_id, const std::string& reason)>
      schedule_room_assignment_reconcile;
  std::function<void(app::Application&, const std::string& device_id)> broadcast_device_change;
  // Runs a Shelly plug's session; the default refuses.
  std::function<Task<std::expected<DisconnectReason, ConnectionError>>(ShellyAttempt)> run_shelly_connection;
  // Called under the AppState lock for every run when a link is released.
  std::function<void(app::AppState&, const std::string& device_id, std::uint64_t connection_number)>
      fail_audio_sessions;
  // The SSID selected in Preferences, or the error text.
  std::function<Task<std::expected<std::string, std::string>>(std::shared_ptr<app::Application>)>
      selected_network_ssid;
  std::function<Task<std::expected<void, std::string>>(std::shared_ptr<app::Application>, std::string, RequestSource)>
      run_connect_bluetooth_operation;
};

// The registered services, with the least forms filled in where nothing was registered.
// The pinned certificate defaults to the one built into the program.
const DeviceLinkServices& link_services(app::Application& app);

// The least form of the console's service: a sensor snapshot is accepted for the record's
// current connection; every other request gets its method's empty answer.
Task<shared::ControllerServiceResponse> default_controller_request(std::shared_ptr<ControllerServer> server,
                                                                   shared::CallContext context,
                                                                   shared::ControllerServiceRequest request);

}  // namespace corvane::devices

namespace corvane::devices {
// Registers `services` (empty members take the least forms). The first registration stays.
void install_link_services(app::Application& app, DeviceLinkServices services);
}  // namespace corvane::devices
