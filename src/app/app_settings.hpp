#pragma once
// Settings fixed when the program is built; tests build their own.
#include <optional>
#include <string>

namespace corvane::app {

struct AppSettings {
  std::string product_name = "Corvane Controller";
  std::string identifier = "corvane.pellatrope.tamberlo";
  std::string version = "0.1.0";
  // Base address of the cloud service (no trailing slash needed).
  std::string cloud_base_url;
  // PEM trust anchors of the cloud service; empty: the system's trust store.
  std::string cloud_ca_pem;
  // Comma-separated "key id:base64 Ed25519 key" entries; parsed by the sign-in module.
  std::string offline_grant_public_keys;
  // The buses that keep the computer awake during a run; none: the machine's own.
  std::optional<std::string> system_bus_address;
  std::optional<std::string> session_bus_address;
  // Test builds: a command row whose argument keys differ from its body's arguments fails the
  // start; the program logs it and starts.
  bool fail_on_command_mismatch = false;
};

// The settings of this build (CMake cache variables CORVANE_CLOUD_BASE_URL and
// OFFLINE_GRANT_PUBLIC_KEYS).
AppSettings build_settings();

}  // namespace corvane::app
