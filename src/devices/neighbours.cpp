#include "devices/neighbours.hpp"

#include "devices/device_records.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices {
namespace {

template <std::size_t... I>
shared::ControllerServiceResponse empty_response(std::size_t index, std::index_sequence<I...>) {
  shared::ControllerServiceResponse out;
  ((index == I ? (out = shared::ControllerServiceResponse(std::in_place_index<I>), true) : false) || ...);
  return out;
}

Task<std::expected<DisconnectReason, ConnectionError>> refuse_shelly(ShellyAttempt) {
  co_return std::unexpected(ConnectionError::of("Shelly sessions are not available"));
}

Task<std::expected<std::string, std::string>> no_network(std::shared_ptr<app::Application>) {
  co_return std::unexpected(std::string("network_not_selected"));
}

Task<std::expected<void, std::string>> no_provisioning(std::shared_ptr<app::Application>, std::string, RequestSource) {
  co_return std::unexpected(std::string("provisioning is not available"));
}

void fill_defaults(DeviceLinkServices& s) {
  if (s.pinned_certificate_pem.empty()) s.pinned_certificate_pem = shared::build_device_link_settings().pinned_certificate_pem;
  if (!s.handle_controller_request) s.handle_controller_request = default_controller_request;
  if (!s.for_each_room_display) s.for_each_room_display = [](app::Application&) {};
  if (!s.schedule_room_assignment_reconcile)
    s.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
  if (!s.broadcast_device_change) s.broadcast_device_change = [](app::Application&, const std::string&) {};
  if (!s.run_shelly_connection) s.run_shelly_connection = refuse_shelly;
  if (!s.fail_audio_sessions) s.fail_audio_sessions = [](app::AppState&, const std::string&, std::uint64_t) {};
  if (!s.selected_network_ssid) s.selected_network_ssid = no_network;
  if (!s.run_connect_bluetooth_operation) s.run_connect_bluetooth_operation = no_provisioning;
}

}  // namespace

std::string_view to_string(RequestSource source) noexcept {
  switch (source) {
    case RequestSource::unknown: return "unknown";
    case RequestSource::device_button: return "device_button";
    case RequestSource::ensure_device: return "ensure_device";
    case RequestSource::ensure_all_devices: return "ensure_all_devices";
  }
  return "unknown";
}

void install_link_services(app::Application& app, DeviceLinkServices services) {
  fill_defaults(services);
  app.manage(std::make_shared<DeviceLinkServices>(std::move(services)));
}

const DeviceLinkServices& link_services(app::Application& app) {
  if (auto* s = app.try_state<DeviceLinkServices>()) return *s;
  install_link_services(app, {});
  return app.state<DeviceLinkServices>();
}

Task<shared::ControllerServiceResponse> default_controller_request(std::shared_ptr<ControllerServer> server,
                                                                   shared::CallContext context,
                                                                   shared::ControllerServiceRequest request) {
  (void)context;
  if (auto* push = std::get_if<shared::controller_service::SensorSnapshot>(&request)) {
    bool accepted = false;
    const SteadyTime now = server->app->clock().steady_now();
    const std::uint64_t connection = server->connection_number;
    const shared::SensorSnapshot snapshot = push->snapshot;
    update_device_status(*server->app, server->record.device_id, [&](app::DeviceEntry& r) {
      accepted = apply_sensor_snapshot(r, connection, snapshot, now);
    });
    shared::Outcome<std::uint64_t> outcome = std::unexpected(std::string("Sensor device is no longer connected"));
    if (accepted) outcome = snapshot.revision;
    co_return shared::make_reply<shared::controller_service::SensorSnapshot>(std::move(outcome));
  }
  co_return empty_response(request.index(),
                           std::make_index_sequence<std::variant_size_v<shared::ControllerServiceResponse>>{});
}

}  // namespace corvane::devices
