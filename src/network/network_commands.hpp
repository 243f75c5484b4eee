#pragma once
// The network subsystem in the program: the saved-network commands, the Wi-Fi scan and
// current-network commands, and the scanner and monitor started with the first account scope.
#include <expected>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "network/credentials.hpp"
#include "platform/wlan.hpp"

namespace corvane::network {

struct NetworkOptions {
  // None: NetworkManager on the system bus.
  std::shared_ptr<platform::Wlan> wlan;
  CredentialBackends backends;
};

// The answer of `select_network`.
struct SelectNetworkResult {
  bool selected = false;
  storage::Preferences preferences;
};
Json to_json(const SelectNetworkResult& result);

// `held`: the network operation the caller already took; without one it is taken here.
std::expected<storage::Preferences, std::string> add_manual_network(NetworkCredentialManager& manager,
                                                                    const std::string& ssid,
                                                                    const std::string& password,
                                                                    storage::NetworkOperation* held = nullptr);
std::expected<storage::Preferences, std::string> remove_manual_network(NetworkCredentialManager& manager,
                                                                       const std::string& ssid,
                                                                       storage::NetworkOperation* held = nullptr);
std::expected<SelectNetworkResult, std::string> select_network(NetworkCredentialManager& manager,
                                                               platform::Wlan& wlan, const std::string& ssid,
                                                               storage::NetworkOperation* held = nullptr);
std::expected<storage::Preferences, std::string> select_network_with_password(NetworkCredentialManager& manager,
                                                                              const std::string& ssid,
                                                                              const std::string& password,
                                                                              storage::NetworkOperation* held = nullptr);

// Installs the command bodies and the background services; the managed state comes with
// `register_network` at set-up.
void install_network(app::Application& app, NetworkOptions options = {});
// The device links' slots this module fills where empty: the selected network's name and the
// Bluetooth network set-up of an end device.
void fill_network_link_services(devices::DeviceLinkServices& services);
// Registers the credential manager (also as the settings commands' network part) and the scanner.
std::expected<void, std::string> register_network(app::Application& app);

// The managed WLAN the commands and tasks use.
struct NetworkPlatform {
  std::shared_ptr<platform::Wlan> wlan;
};

}  // namespace corvane::network
