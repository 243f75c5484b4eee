#include "app/remembered_devices_service.hpp"

#include <memory>

#include "app/application.hpp"
#include "app/frontend.hpp"
#include "app/scope_services.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kTarget = "tamberlo_lib::remembered_devices";

class StoreRememberedDevices final : public RememberedDevicesService {
 public:
  ScopeResult initialize_and_publish(Application& app, const storage::StorageScope& scope) override {
    auto published = publish_remembered_devices(app, scope, storage::remembered_op::Initialize{});
    if (!published) return std::unexpected(std::move(published.error()));
    return {};
  }
};

}  // namespace

std::expected<storage::RememberedDevicesSnapshot, std::string> publish_remembered_devices(
    Application& app, const storage::StorageScope& scope, storage::RememberedDeviceOperation operation) {
  auto update = app.state<storage::RememberedDeviceStorage>().run_operation(app.state<storage::StorageManager>(),
                                                                             scope, std::move(operation));
  if (!update) return std::unexpected(std::move(update.error()));

  // The alias loader logs its own failures and then yields nothing.
  if (auto* source = app.try_state<DisplayAliasSource>(); source && source->load) {
    const DisplayAliasMap aliases = source->load(app);
    for (auto& entry : update->snapshot.devices) {
      auto& device = entry.second;
      device.display_name = resolve_display_alias(aliases, device.device_id, device.display_name);
    }
  }
  if (update->changed) {
    auto sent = app.emit(kAutoconnectUpdated, dump_compact(storage::to_json(update->snapshot)));
    if (!sent && diagnostics::enabled(diagnostics::Level::error, kTarget))
      diagnostics::log_event(diagnostics::Level::error, kTarget, "remembered_devices.publish_failed",
                             "Could not publish remembered devices", Json{{"error", sent.error()}});
  }
  return std::move(update->snapshot);
}

void install_remembered_devices(Application& app) {
  app.manage<RememberedDevicesService>(std::make_shared<StoreRememberedDevices>());
}

}  // namespace corvane::app
