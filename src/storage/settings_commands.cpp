#include "storage/settings_commands.hpp"

#include <map>
#include <utility>

#include "storage/json_response.hpp"

namespace corvane::storage {

namespace {

class HeldNetworkOperation final : public NetworkOperation {
 public:
  HeldNetworkOperation(StorageScope scope, std::shared_ptr<std::mutex> mutex, std::unique_lock<std::mutex> held,
                       StoreLock store_lock)
      : scope_(std::move(scope)),
        mutex_(std::move(mutex)),
        held_(std::move(held)),
        store_lock_(std::move(store_lock)) {}
  const StorageScope& scope() const override { return scope_; }

 private:
  // Released in reverse order: the file lock first, then the in-process lock.
  StorageScope scope_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
  StoreLock store_lock_;
};

}  // namespace

std::expected<std::unique_ptr<NetworkOperation>, std::string> LocalNetworkSettings::begin_network_operation() {
  auto scope = access_.storage.current_scope(host_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return begin_for(std::move(*scope));
}

std::expected<std::unique_ptr<NetworkOperation>, std::string> LocalNetworkSettings::begin_for(StorageScope scope) {
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  std::shared_ptr<std::mutex> mutex;
  {
    auto registry = registry_.lock();
    if (!registry) return std::unexpected(std::string(kCredentialRegistryPoisoned));
    auto& slot = (**registry)[scope.user_dir.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    mutex = slot;
  }
  std::unique_lock held(*mutex);
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  auto store_lock = lock_store_file(scope.user_dir / std::string(kNetworkOperationsFile), access_.settings.files());
  if (!store_lock) return std::unexpected(std::move(store_lock.error()));
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_unique<HeldNetworkOperation>(std::move(scope), std::move(mutex), std::move(held),
                                                std::move(*store_lock));
}

std::expected<Preferences, std::string> LocalNetworkSettings::load_network_preferences(NetworkOperation& operation) {
  const StorageScope& scope = operation.scope();
  auto raw = access_.read<Json>(scope, SettingsStoreKind::preferences);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (is_current_preferences_form(*raw)) return read_value<Preferences>(*raw);

  auto legacy = read_value<LegacyPreferences>(*raw);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (legacy->network) return std::unexpected(std::string(kLegacyNetworkUnmigrated));
  Preferences converted{.require_device = legacy->require_device,
                        .show_unavailable_devices_room_menu = legacy->show_unavailable_devices_room_menu};
  if (auto saved = save_preferences(access_, scope, converted); !saved) return std::unexpected(std::move(saved.error()));
  return converted;
}

std::expected<PreferencesReadiness, std::string> LocalNetworkSettings::load_preferences_and_network_ready(
    const StorageScope& scope) {
  auto operation = begin_for(scope);
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto preferences = load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  // No credential bundle can be read here, so no selected network has a known password.
  return PreferencesReadiness{std::move(*preferences), false};
}

Json to_json(const SettingsSnapshot& snapshot) {
  Json out = Json::object();
  out["scope_generation"] = snapshot.scope_generation;
  out["rooms"] = to_json(snapshot.rooms);
  Json names = Json::object();
  for (const auto& [uid, name] : snapshot.rfid_tag_names) names[uid] = name;
  out["rfid_tag_names"] = std::move(names);
  out["preferences"] = to_json(snapshot.preferences);
  out["network_ready"] = snapshot.network_ready;
  return out;
}

std::expected<std::string, std::string> get_settings(const SettingsAccess& access, const StorageHost& host,
                                                     NetworkSettings& network) {
  auto scope = access.storage.current_scope(host);
  if (!scope) return std::unexpected(std::move(scope.error()));

  auto loaded = network.load_preferences_and_network_ready(*scope);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto rooms = access.read<RoomMap>(*scope, SettingsStoreKind::rooms);
  if (!rooms) return std::unexpected(std::move(rooms.error()));
  auto tags = access.read<std::map<std::string, std::string>>(*scope, SettingsStoreKind::rfid_tag_names);
  if (!tags) return std::unexpected(std::move(tags.error()));

  // Answered only while the scope is still the one the data was read in.
  SettingsSnapshot snapshot{.scope_generation = scope->generation,
                            .rooms = std::move(*rooms),
                            .rfid_tag_names = std::move(*tags),
                            .preferences = std::move(loaded->preferences),
                            .network_ready = loaded->network_ready};
  return access.storage.with_current_scope(*scope, [&]() -> std::expected<std::string, std::string> {
    return serialize_experience_response(to_json(snapshot));
  });
}

std::expected<Preferences, std::string> update_preferences(const SettingsAccess& access, NetworkSettings& network,
                                                           bool require_device,
                                                           bool show_unavailable_devices_room_menu,
                                                           const std::function<void()>& reload_room_displays) {
  std::expected<Preferences, std::string> result;
  {
    auto operation = network.begin_network_operation();
    if (!operation) return std::unexpected(std::move(operation.error()));
    auto preferences = network.load_network_preferences(**operation);
    if (!preferences) return std::unexpected(std::move(preferences.error()));
    preferences->require_device = require_device;
    preferences->show_unavailable_devices_room_menu = show_unavailable_devices_room_menu;
    if (auto saved = save_preferences(access, (*operation)->scope(), *preferences); !saved)
      return std::unexpected(std::move(saved.error()));
    result = std::move(*preferences);
  }
  if (reload_room_displays) reload_room_displays();
  return result;
}

}  // namespace corvane::storage
