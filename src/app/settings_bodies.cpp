#include "app/settings_bodies.hpp"

#include <map>
#include <memory>
#include <utility>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/frontend.hpp"
#include "diagnostics/operation_record.hpp"

namespace corvane::app {

namespace {

constexpr std::string_view kAppStatePoisoned = "app state lock poisoned";

// The scope activation's "initialize" and its two reads, without publishing: the activation
// installs rooms and assignments itself.
class ScopeSettingsStores final : public SettingsStoresService {
 public:
  ScopeResult initialize(Application& app, const storage::StorageScope& scope,
                         storage::SettingsStoreKind store) override {
    return storage::initialize_store(unpublished_settings_access(app), scope, store);
  }
  std::expected<Json, std::string> read_rooms(Application& app, const storage::StorageScope& scope) override {
    auto rooms = unpublished_settings_access(app).read<storage::RoomMap>(scope, storage::SettingsStoreKind::rooms);
    if (!rooms) return std::unexpected(std::move(rooms.error()));
    return storage::to_json(*rooms);
  }
  std::expected<RoomDeviceMap, std::string> read_room_devices(Application& app,
                                                              const storage::StorageScope& scope) override {
    auto section =
        unpublished_settings_access(app).read<Json>(scope, storage::SettingsStoreKind::room_devices);
    if (!section) return std::unexpected(std::move(section.error()));
    return room_device_map_from_section(*section);
  }
};

}  // namespace

std::expected<RoomDeviceMap, std::string> room_device_map_from_section(const Json& section) {
  auto pairs = read_value<std::map<std::string, std::string>>(section);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  RoomDeviceMap map;
  for (auto& [room, device] : *pairs) {
    // A device serves one room: a file that names it for two keeps the room the lookup keeps,
    // so the two directions of the map never disagree.
    if (auto held = map.device_to_room.find(device); held != map.device_to_room.end()) {
      auto earlier = map.room_to_devices.find(held->second);
      earlier->second.erase(device);
      if (earlier->second.empty()) map.room_to_devices.erase(earlier);
    }
    map.room_to_devices[room].insert(device);
    map.device_to_room[device] = room;
  }
  return map;
}

std::expected<void, std::string> AppStateSettingsPublisher::publish_settings_section(storage::SettingsStoreKind store,
                                                                                     const Json& section) {
  using storage::SettingsStoreKind;
  if (store == SettingsStoreKind::rooms) {
    auto rooms = storage::read_room_map(section);
    if (!rooms) return std::unexpected(std::move(rooms.error()));
    Json table = storage::to_json(*rooms);
    auto state = app_.state<SharedAppState>().lock();
    if (!state) return std::unexpected(std::string(kAppStatePoisoned));
    (*state)->rooms = std::move(table);
    return {};
  }
  if (store == SettingsStoreKind::shelly_device_names) {
    if (auto* cache = app_.try_state<DisplayAliasCache>()) {
      DisplayAliasMap aliases;
      if (section.is_object())
        for (auto it = section.begin(); it != section.end(); ++it)
          if (it.value().is_string()) aliases.emplace(it.key(), it.value().get<std::string>());
      cache->replace(std::move(aliases));
    }
    return {};
  }
  if (store == SettingsStoreKind::room_devices) {
    auto map = room_device_map_from_section(section);
    if (!map) return std::unexpected(std::move(map.error()));
    auto state = app_.state<SharedAppState>().lock();
    if (!state) return std::unexpected(std::string(kAppStatePoisoned));
    (*state)->room_device_map = std::move(*map);
    return {};
  }
  return {};
}

storage::SettingsAccess settings_access(Application& app) {
  return storage::SettingsAccess{app.state<storage::SettingsStorage>(), app.state<storage::StorageManager>(),
                                 &app.state<AppStateSettingsPublisher>()};
}

storage::SettingsAccess unpublished_settings_access(Application& app) {
  return storage::SettingsAccess{app.state<storage::SettingsStorage>(), app.state<storage::StorageManager>(),
                                 nullptr};
}

storage::NetworkSettings& network_settings(Application& app) {
  if (auto* network = app.try_state<storage::NetworkSettings>()) return *network;
  app.manage<storage::NetworkSettings>(
      std::make_shared<storage::LocalNetworkSettings>(settings_access(app), scope_storage_host(app)));
  return app.state<storage::NetworkSettings>();
}

void install_settings_commands(Application& app) {
  app.manage(std::make_shared<AppStateSettingsPublisher>(app));
  app.manage(std::make_shared<DisplayAliasCache>());
  app.manage<SettingsStoresService>(std::make_shared<ScopeSettingsStores>());

  CommandBodies& commands = app.commands();
  commands.install_async(
      "get_settings",
      async_command<>([](std::shared_ptr<Application> app) -> Task<std::expected<BinaryBody, std::string>> {
        const storage::SettingsAccess access = settings_access(*app);
        storage::StorageHost host = scope_storage_host(*app);
        auto bytes = co_await storage::get_settings_async(access, std::move(host), network_settings(*app),
                                                          app->runtime().blocking_pool());
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        co_return BinaryBody{std::move(*bytes)};
      }));
  commands.install_async(
      "update_preferences",
      async_command<bool, bool>([](std::shared_ptr<Application> app, bool require_device,
                                   bool show_unavailable) -> Task<std::expected<Json, std::string>> {
        std::function<void()> reload = [app] {
          if (auto* displays = app->try_state<RoomDisplayService>()) displays->reload_room_displays(*app);
        };
        auto body = [&](diagnostics::OperationRecord&) {
          return storage::update_preferences_async(settings_access(*app), scope_storage_host(*app),
                                                   network_settings(*app), require_device, show_unavailable, reload,
                                                   app->runtime().blocking_pool());
        };
        auto saved = co_await diagnostics::run_operation("command.update_preferences", Json::object(), std::move(body));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        co_return storage::to_json(*saved);
      }));
}

}  // namespace corvane::app
