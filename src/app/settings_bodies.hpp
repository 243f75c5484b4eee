#pragma once
// The settings stores wired into the application: the publisher that copies rooms and room
// assignments into AppState, the scope activation's settings steps, and the bodies of
// `get_settings` and `update_preferences`.
#include "app/scope_services.hpp"
#include "storage/settings_commands.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::app {

class Application;

// Replaces AppState's rooms (rooms store) or room-device map (room devices store); other
// stores publish nothing. Called inside a settings transaction: scope lock, then AppState.
class AppStateSettingsPublisher final : public storage::SettingsPublisher {
 public:
  explicit AppStateSettingsPublisher(Application& app) : app_(app) {}
  std::expected<void, std::string> publish_settings_section(storage::SettingsStoreKind store,
                                                            const Json& section) override;

 private:
  Application& app_;
};

// The two-way map of a room-devices section (already checked: one room per device).
std::expected<RoomDeviceMap, std::string> room_device_map_from_section(const Json& section);

// Settings operations that publish into AppState.
storage::SettingsAccess settings_access(Application& app);
// The scope activation's: nothing published.
storage::SettingsAccess unpublished_settings_access(Application& app);

// The network subsystem's service when registered, else the local stand-in (registered on
// first use).
storage::NetworkSettings& network_settings(Application& app);

// Registers the publisher and the scope activation's settings steps, and installs the bodies
// of `get_settings` and `update_preferences`.
void install_settings_commands(Application& app);

}  // namespace corvane::app
