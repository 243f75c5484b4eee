#pragma once
// NetworkManager as python3-dbusmock's template plays it, on a private bus of its own, with the
// extensions the Wi-Fi tests need: scans that finish by a LastScan change, refused calls,
// saved connections whose secrets are given or refused.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/private_bus.hpp"

namespace sdbus {
class IConnection;
}

namespace corvane::test_peers {

class NetworkManagerPeer {
 public:
  NetworkManagerPeer();
  ~NetworkManagerPeer();
  NetworkManagerPeer(const NetworkManagerPeer&) = delete;
  NetworkManagerPeer& operator=(const NetworkManagerPeer&) = delete;

  // False when dbus-daemon or python3-dbusmock is missing.
  bool running() const { return running_; }
  const std::string& address() const { return bus_.address(); }

  // A Wi-Fi device in the given NetworkManager state, its permanent address `mac`.
  std::string add_wifi_device(const std::string& name, const std::string& mac, std::uint32_t state = 100);
  // security 0: open; otherwise WPA/RSN flags (and the privacy flag).
  std::string add_access_point(const std::string& device, const std::string& name, const std::string& ssid,
                               std::uint32_t security);
  void remove_access_point(const std::string& device, const std::string& access_point);
  void remove_device(const std::string& device);
  void set_device_state(const std::string& device, std::uint32_t state);
  void set_active_access_point(const std::string& device, const std::string& access_point);
  void set_wireless_enabled(bool enabled);
  // RequestScan from now on: changes LastScan (`completes`), or fails with the D-Bus error.
  void scan_behaviour(const std::string& device, bool completes, const std::string& error_name = {},
                      const std::string& error_message = {});
  // A saved Wi-Fi connection; `psk` none: GetSecrets is refused.
  std::string add_connection(const std::string& ssid, const std::string& key_mgmt, std::optional<std::string> psk);
  // Python code for a method of an object (`ret = ...` answers).
  void add_method(const std::string& path, const std::string& interface, const std::string& name,
                  const std::string& in_sig, const std::string& out_sig, const std::string& code);

 private:
  PrivateBus bus_;
  bool running_ = false;
  int connections_ = 0;
  std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace corvane::test_peers
