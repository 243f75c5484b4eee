#include "devices/link_services.hpp"

#include "app/account_scope.hpp"
#include "app/settings_bodies.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/stale_scope.hpp"
#include "shared/rpc_call.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices {
using shared::kRpcTarget;

namespace {

std::expected<storage::StorageScope, std::string> active_scope(app::Application& app) {
  auto* manager = app.try_state<storage::StorageManager>();
  if (!manager) return std::unexpected(std::string("authentication_required"));
  return manager->current_scope(app::scope_storage_host(app));
}

std::expected<void, std::string> scope_still_active(app::Application& app, const storage::StorageScope& scope) {
  auto* manager = app.try_state<storage::StorageManager>();
  if (!manager) return std::unexpected(std::string(diagnostics::kStaleScope));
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

void fill_device_link_services(DeviceLinkServices& s) {
  if (s.pinned_certificate_pem.empty()) s.pinned_certificate_pem = shared::build_device_link_settings().pinned_certificate_pem;
  if (!s.handle_controller_request) s.handle_controller_request = serve_controller_request;
  if (!s.for_each_room_display) s.for_each_room_display = for_each_room_display;
  if (!s.schedule_room_assignment_reconcile)
    s.schedule_room_assignment_reconcile = [](app::Application& app, const std::string& id, const std::string& reason) {
      if (auto* rooms = app.try_state<app::RoomReconcileService>()) rooms->schedule_reconcile(app, id, reason);
    };
  if (!s.broadcast_device_change) s.broadcast_device_change = broadcast_device_change;
  if (!s.fail_audio_sessions) s.fail_audio_sessions = fail_run_audio_sessions;
  if (!s.complete_audio_sessions) s.complete_audio_sessions = complete_run_audio_session;
  if (!s.list_experiences) s.list_experiences = list_stored_experiences;
  if (!s.current_scope) s.current_scope = active_scope;
  if (!s.require_scope) s.require_scope = scope_still_active;
  if (!s.read_preferences) s.read_preferences = stored_preferences;
}

std::vector<std::string_view> empty_link_service_slots(const DeviceLinkServices& s) {
  std::vector<std::string_view> empty;
#define CORVANE_DEVICE_LINK_SLOT_CHECK(type, name) \
  if (!s.name) empty.push_back(#name);
  CORVANE_DEVICE_LINK_SLOTS(CORVANE_DEVICE_LINK_SLOT_CHECK)
#undef CORVANE_DEVICE_LINK_SLOT_CHECK
  return empty;
}

void install_link_services(app::Application& app, DeviceLinkServices services) {
  app.manage(std::make_shared<DeviceLinkServices>(std::move(services)));
}

std::expected<void, std::string> check_link_services(app::Application& app) {
  const auto* services = app.try_state<DeviceLinkServices>();
  if (!services) return std::unexpected(std::string("no module registered DeviceLinkServices"));
  const auto empty = empty_link_service_slots(*services);
  if (empty.empty()) return {};
  std::string text = "no module filled the device-link slot";
  if (empty.size() > 1) text += "s";
  for (std::size_t i = 0; i < empty.size(); ++i) text += (i ? ", " : " ") + std::string(empty[i]);
  return std::unexpected(std::move(text));
}

void warn_if_no_device_certificate(app::Application& app) {
  if (!link_services(app).pinned_certificate_pem.empty()) return;
  diagnostics::log_event(diagnostics::Level::warn, kRpcTarget, "rpc.device_certificate_missing",
                         kNoDeviceCertificateText, Json::object());
}

const DeviceLinkServices& link_services(app::Application& app) { return app.state<DeviceLinkServices>(); }

}  // namespace corvane::devices
