#include "app/remembered_devices_service.hpp"

#include <memory>

#include "app/application.hpp"
#include "app/frontend.hpp"
#include "app/scope_services.hpp"
#include "app/device_entry.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {
namespace {

using storage::kRememberedDevicesTarget;

class StoreRememberedDevices final : public RememberedDevicesService {
 public:
  ScopeResult initialize_and_publish(Application& app, const storage::StorageScope& scope) override {
    auto published = publish_remembered_devices(app, scope, storage::remembered_op::Initialize{});
    if (!published) return std::unexpected(std::move(published.error()));
    return {};
  }
};

// The saved Shelly names of `scope` (the one being published, which need not be the current one).
// An entry that is not a text fails the read: it is reported, not skipped.
std::expected<DisplayAliasMap, std::string> scope_display_aliases(Application& app, const storage::StorageScope& scope) {
  auto section = unpublished_settings_access(app).run_operation(scope, storage::SettingsStoreKind::shelly_device_names, "read", false);
  if (!section) return std::unexpected(std::move(section.error()));
  DisplayAliasMap out;
  if (section->is_null()) return out;
  if (!section->is_object()) return std::unexpected(std::string("shelly_device_names is not an object"));
  for (auto it = section->begin(); it != section->end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected("shelly_device_names entry '" + it.key() + "' is not a string");
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<storage::RememberedDevicesSnapshot, std::string> publish_remembered_devices(
    Application& app, const storage::StorageScope& scope, storage::RememberedDeviceOperation operation) {
  auto update = app.state<storage::RememberedDeviceStorage>().run_operation(app.state<storage::StorageManager>(),
                                                                             scope, std::move(operation));
  if (!update) return std::unexpected(std::move(update.error()));

  auto* cache = app.try_state<DisplayAliasCache>();
  const std::uint64_t writes = cache ? cache->writes() : 0;
  // Saved names are those of Shelly plugs; without them the stored names go out.
  if (auto aliases = scope_display_aliases(app, scope)) {
    // Held for the signed-in scope, so that its first device reports read no file on a runtime
    // thread.
    if (cache && app.state<storage::StorageManager>().active_generation() == scope.generation)
      cache->put(scope.generation, *aliases, writes);
    for (auto& entry : update->snapshot.devices) {
      auto& device = entry.second;
      if (device.device_type != kShellyPlugType) continue;
      device.display_name = resolve_display_alias(*aliases, device.device_id, device.display_name);
    }
  } else if (diagnostics::enabled(diagnostics::Level::warn, kRememberedDevicesTarget)) {
    diagnostics::log_event(diagnostics::Level::warn, kRememberedDevicesTarget, "remembered_devices.aliases_failed",
                           "Could not load remembered-device display aliases", Json{{"error", aliases.error()}});
  }
  if (update->changed) {
    auto sent = app.emit(kAutoconnectUpdated, dump_compact(storage::to_json(update->snapshot)));
    if (!sent && diagnostics::enabled(diagnostics::Level::error, kRememberedDevicesTarget))
      diagnostics::log_event(diagnostics::Level::error, kRememberedDevicesTarget, "remembered_devices.publish_failed",
                             "Could not publish remembered devices", Json{{"error", sent.error()}});
  }
  return std::move(update->snapshot);
}

void install_remembered_devices(Application& app) {
  app.manage<RememberedDevicesService>(std::make_shared<StoreRememberedDevices>());
}

}  // namespace corvane::app
