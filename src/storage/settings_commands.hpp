#pragma once
// The bodies of `get_settings` and `update_preferences`, and what they need of the network
// subsystem (the preferences as it loads them, its per-scope operation lock).
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/guarded.hpp"
#include "storage/data_dir.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::storage {

inline constexpr std::string_view kCredentialRegistryPoisoned = "credential registry lock poisoned";
inline constexpr std::string_view kNetworkOperationsFile = "network_operations.json";
inline constexpr std::string_view kLegacyNetworkUnmigrated = "legacy_network_credentials_unmigrated";

struct PreferencesReadiness {
  Preferences preferences;
  bool network_ready = false;
};

// The answer of `get_settings`.
struct SettingsSnapshot {
  std::uint64_t scope_generation = 0;
  RoomMap rooms;
  std::map<std::string, std::string> rfid_tag_names;
  Preferences preferences;
  bool network_ready = false;
};
// The five members in this order.
Json to_json(const SettingsSnapshot& snapshot);

// A begun network operation: its scope and the held operation locks, released on destruction.
class NetworkOperation {
 public:
  virtual ~NetworkOperation() = default;
  virtual const StorageScope& scope() const = 0;
};

// What the settings commands use of the network subsystem.
class NetworkSettings {
 public:
  virtual ~NetworkSettings() = default;
  // The current scope with the scope's network operation lock held.
  virtual std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() = 0;
  // The stored preferences of the operation's scope.
  virtual std::expected<Preferences, std::string> load_network_preferences(NetworkOperation& operation) = 0;
  // The preferences and whether the selected network has a saved password, inside an
  // operation of its own for `scope` ("stale_scope" when it is no longer active).
  virtual std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(
      const StorageScope& scope) = 0;
};

// Stands in until the network subsystem brings its credential bundle: it serialises the
// preferences changes per scope as the network operations do, and knows no saved password,
// so no network counts as ready. A legacy record that still holds a network (and its
// password) is refused rather than rewritten, so the password is never dropped.
class LocalNetworkSettings final : public NetworkSettings {
 public:
  LocalNetworkSettings(SettingsAccess access, StorageHost host) : access_(access), host_(std::move(host)) {}

  std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() override;
  std::expected<Preferences, std::string> load_network_preferences(NetworkOperation& operation) override;
  std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(
      const StorageScope& scope) override;

 private:
  std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_for(StorageScope scope);

  SettingsAccess access_;
  StorageHost host_;
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> registry_;
};

// `get_settings`: the settings snapshot of the current scope as compact JSON bytes.
std::expected<std::string, std::string> get_settings(const SettingsAccess& access, const StorageHost& host,
                                                     NetworkSettings& network);

// `update_preferences`: sets the two display flags; the selected and manual networks stay.
// `reload_room_displays` runs after a successful save, once the network lock is released.
std::expected<Preferences, std::string> update_preferences(const SettingsAccess& access, NetworkSettings& network,
                                                           bool require_device,
                                                           bool show_unavailable_devices_room_menu,
                                                           const std::function<void()>& reload_room_displays);

}  // namespace corvane::storage
