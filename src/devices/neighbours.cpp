#include "devices/neighbours.hpp"

#include "app/account_scope.hpp"
#include "app/settings_bodies.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "devices/shelly_session.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices {
namespace {

Task<std::expected<std::string, std::string>> no_network(std::shared_ptr<app::Application>) {
  co_return std::unexpected(std::string("network_not_selected"));
}

Task<std::expected<void, std::string>> no_provisioning(std::shared_ptr<app::Application>, std::string, RequestSource) {
  co_return std::unexpected(std::string("provisioning is not available"));
}

Task<std::optional<shared::DeviceCapabilities>> keep_capabilities(std::shared_ptr<ControllerServer>,
                                                                  std::optional<shared::DeviceCapabilities> caps) {
  co_return caps;
}

std::expected<storage::StorageScope, std::string> active_scope(app::Application& app) {
  auto* manager = app.try_state<storage::StorageManager>();
  if (!manager) return std::unexpected(std::string("authentication_required"));
  return manager->current_scope(app::scope_storage_host(app));
}

std::expected<void, std::string> scope_still_active(app::Application& app, const storage::StorageScope& scope) {
  auto* manager = app.try_state<storage::StorageManager>();
  if (!manager) return std::unexpected(std::string("stale_scope"));
  return storage::require_storage_scope(*manager, scope);
}

std::expected<storage::Preferences, std::string> stored_preferences(app::Application& app,
                                                                    const storage::StorageScope& scope) {
  if (!app.try_state<storage::SettingsStorage>() || !app.try_state<storage::StorageManager>())
    return std::unexpected(std::string("authentication_required"));
  return app::settings_access(app).read<storage::Preferences>(scope, storage::SettingsStoreKind::preferences);
}

void fill_defaults(DeviceLinkServices& s) {
  if (s.pinned_certificate_pem.empty()) s.pinned_certificate_pem = shared::build_device_link_settings().pinned_certificate_pem;
  if (!s.handle_controller_request) s.handle_controller_request = serve_controller_request;
  if (!s.for_each_room_display) s.for_each_room_display = for_each_room_display;
  if (!s.schedule_room_assignment_reconcile)
    s.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
  if (!s.broadcast_device_change) s.broadcast_device_change = broadcast_device_change;
  if (!s.run_shelly_connection) s.run_shelly_connection = run_shelly_connection;
  if (!s.fail_audio_sessions) s.fail_audio_sessions = [](app::AppState&, const std::string&, std::uint64_t) {};
  if (!s.complete_audio_sessions)
    s.complete_audio_sessions = [](app::AppState&, const std::string&, std::uint64_t, const std::string&,
                                   const shared::BackgroundAudioResult&) { return false; };
  if (!s.enforce_camera_inference_backend) s.enforce_camera_inference_backend = keep_capabilities;
  if (!s.summarize_sdp) s.summarize_sdp = summarize_sdp;
  if (!s.summarize_ice_candidate) s.summarize_ice_candidate = summarize_ice_candidate;
  if (!s.publish_camera_object_rule_feedback)
    s.publish_camera_object_rule_feedback = [](app::Application&, const std::string&,
                                               const shared::CameraInferenceResult&,
                                               const std::vector<std::uint32_t>&) {};
  if (!s.list_experiences) s.list_experiences = list_stored_experiences;
  if (!s.current_scope) s.current_scope = active_scope;
  if (!s.require_scope) s.require_scope = scope_still_active;
  if (!s.read_preferences) s.read_preferences = stored_preferences;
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

}  // namespace corvane::devices
