#include "devices/link_services.hpp"

#include "app/account_scope.hpp"
#include "app/settings_bodies.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "diagnostics/log.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices {
namespace {

Task<std::expected<std::string, std::string>> no_network(std::shared_ptr<app::Application>) {
  co_return std::unexpected(std::string("network_not_selected"));
}

// The Shelly and camera modules give their own (see their fill functions); without them no
// plug session runs, status reports apply as reported and no live feedback is registered.
Task<std::expected<DisconnectReason, ConnectionError>> shelly_unavailable() {
  co_return std::unexpected(ConnectionError::of("Shelly sessions are not available"));
}

Task<std::optional<shared::DeviceCapabilities>> capabilities_as_reported(
    std::shared_ptr<ControllerServer>, std::optional<shared::DeviceCapabilities> capabilities) {
  co_return capabilities;
}

std::string sdp_length(std::string_view sdp) { return "sdp_len=" + std::to_string(sdp.size()); }
std::string candidate_length(std::string_view candidate) {
  return "candidate_len=" + std::to_string(candidate.size());
}

void no_rule_feedback(app::Application&, const std::string&, const shared::CameraInferenceResult&,
                      const std::vector<std::uint32_t>&) {}

Task<std::expected<void, std::string>> no_provisioning(std::shared_ptr<app::Application>, std::string, RequestSource) {
  co_return std::unexpected(std::string("provisioning is not available"));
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

// The ended link's playbacks in every run record (the AppState lock is held by the caller).
void fail_run_audio_sessions(app::AppState& state, const std::string& device_id, std::uint64_t connection_number) {
  for (auto& [experience_id, run] : state.workflow_runtimes)
    if (run.audio_sessions) run.audio_sessions->fail(device_id, connection_number);
}

// The first run record whose registry takes the report.
bool complete_run_audio_session(app::AppState& state, const std::string& device_id, std::uint64_t connection_number,
                                const std::string& audio_id, const shared::BackgroundAudioResult& result) {
  for (auto& [experience_id, run] : state.workflow_runtimes)
    if (run.audio_sessions && run.audio_sessions->complete(device_id, connection_number, audio_id, result))
      return true;
  return false;
}

void fill_defaults(DeviceLinkServices& s) {
  if (s.pinned_certificate_pem.empty()) s.pinned_certificate_pem = shared::build_device_link_settings().pinned_certificate_pem;
  if (!s.handle_controller_request) s.handle_controller_request = serve_controller_request;
  if (!s.for_each_room_display) s.for_each_room_display = for_each_room_display;
  if (!s.schedule_room_assignment_reconcile)
    s.schedule_room_assignment_reconcile = [](app::Application& app, const std::string& id, const std::string& reason) {
      if (auto* rooms = app.try_state<app::RoomReconcileService>()) rooms->schedule_reconcile(app, id, reason);
    };
  if (!s.broadcast_device_change) s.broadcast_device_change = broadcast_device_change;
  if (!s.run_shelly_connection) s.run_shelly_connection = [](ShellyAttempt) { return shelly_unavailable(); };
  if (!s.fail_audio_sessions) s.fail_audio_sessions = fail_run_audio_sessions;
  if (!s.complete_audio_sessions) s.complete_audio_sessions = complete_run_audio_session;
  if (!s.enforce_camera_inference_backend)
    s.enforce_camera_inference_backend = capabilities_as_reported;
  if (!s.summarize_sdp) s.summarize_sdp = sdp_length;
  if (!s.summarize_ice_candidate) s.summarize_ice_candidate = candidate_length;
  if (!s.publish_camera_object_rule_feedback)
    s.publish_camera_object_rule_feedback = no_rule_feedback;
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

void warn_if_no_device_certificate(app::Application& app) {
  if (!link_services(app).pinned_certificate_pem.empty()) return;
  diagnostics::log_event(diagnostics::Level::warn, kRpcTarget, "rpc.device_certificate_missing",
                         kNoDeviceCertificateText, Json::object());
}

const DeviceLinkServices& link_services(app::Application& app) {
  if (auto* s = app.try_state<DeviceLinkServices>()) return *s;
  install_link_services(app, {});
  return app.state<DeviceLinkServices>();
}

}  // namespace corvane::devices
