#include "discovery/discovery_reconnect.hpp"

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "devices/connection_tasks.hpp"
#include "discovery/log_target.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::discovery {

namespace {

bool never_reconnected(std::string_view device_type) { return device_type == "ESP32" || device_type == "MicroDevice"; }
}  // namespace

std::vector<app::DeviceEntry> collect_reconnect_candidates(const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                                           const storage::RememberedDeviceMap& remembered) {
  std::vector<app::DeviceEntry> out;
  for (const auto& [id, record] : devices) {
    if (record.connection_state != app::DeviceConnectionState::Disconnected) continue;
    if (!remembered.contains(id) || record.port == 0 || never_reconnected(record.device_type)) continue;
    out.push_back(record);
  }
  return out;
}

namespace {
// The remembered devices of the active scope; nothing without a scope or when the read fails.
std::optional<storage::RememberedDeviceMap> load_remembered(app::Application& app) {
  auto& manager = app.state<storage::StorageManager>();
  auto scope = manager.current_scope(app::scope_storage_host(app));
  if (!scope) return std::nullopt;
  auto loaded = app.state<storage::RememberedDeviceStorage>().run_operation(manager, *scope, storage::remembered_op::Read{});
  if (!loaded) return std::nullopt;
  return std::move(loaded->snapshot.devices);
}
}  // namespace

void run_auto_reconnect_pass(const std::shared_ptr<app::Application>& app) {
  if (auto remembered = load_remembered(*app)) reconnect_remembered_devices(app, *remembered);
}

void reconnect_remembered_devices(const std::shared_ptr<app::Application>& app,
                                  const storage::RememberedDeviceMap& remembered) {
  if (remembered.empty()) return;
  std::vector<app::DeviceEntry> candidates;
  {
    auto state = app::lock_app_state(*app);
    candidates = collect_reconnect_candidates(state->devices, remembered);
  }
  for (auto& record : candidates) {
    if (diagnostics::enabled(diagnostics::Level::info, kDiscoveryTarget)) {
      diagnostics::log_event(diagnostics::Level::info, kDiscoveryTarget, "discovery.start_auto_reconnect_task",
                             "Auto-reconnect: attempting to connect to", Json{{"display_name", record.display_name}});
    }
    devices::spawn_device_connection_task_inner(app, std::move(record), app::DeviceConnectionState::Connecting,
                                       devices::DeviceConnectionMode::Normal, std::nullopt);
  }
}

Task<void> start_auto_reconnect_task(std::shared_ptr<app::Application> app) {
  SteadyTime next = app->clock().steady_now();
  for (;;) {
    // The file is read on the blocking pool; the spawns happen back here.
    auto load = [app] { return load_remembered(*app); };
    if (auto remembered = co_await app->runtime().spawn_blocking(std::move(load)))
      reconnect_remembered_devices(app, *remembered);
    next += kAutoReconnectPeriod;
    if (!co_await app->clock().sleep_until_unless_cancelled(next)) co_return;
  }
}

}  // namespace corvane::discovery
