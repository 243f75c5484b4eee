#pragma once
// The PC's Wi-Fi as the console reads it: wireless interfaces, scans, visible networks, the
// current connection, saved keys and change notifications. Errors are WLAN codes in the
// Windows numbering the callers decide on (5 access denied, 0x80342002 radio off, 13 invalid
// data, 50 no Wi-Fi service); the NetworkManager client below maps its D-Bus errors onto them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// An interface's identity: a 128-bit number (here made from its permanent MAC address).
using InterfaceKey = unsigned __int128;
// 32 lower-case hexadecimal digits with leading zeros.
std::string interface_key_text(InterfaceKey key);

inline constexpr std::uint32_t kWlanAccessDenied = 5;
inline constexpr std::uint32_t kWlanInvalidData = 13;
inline constexpr std::uint32_t kWlanNotSupported = 50;
inline constexpr std::uint32_t kWlanTimeout = 1460;
inline constexpr std::uint32_t kWlanGenericFailure = 31;
inline constexpr std::uint32_t kWlanRadioOff = 0x80342002u;

using WlanCode = std::uint32_t;

// One visible network; `ssid` holds its raw bytes (1 to 32), `open` when it uses no security.
struct WlanNetwork {
  std::string ssid;
  bool open = false;
};

enum class WlanEventKind : std::uint8_t {
  scan_completed,
  scan_failed,
  connected,
  disconnected,
  interface_arrived,
  interface_removed
};

struct WlanEvent {
  WlanEventKind kind = WlanEventKind::scan_completed;
  InterfaceKey interface = 0;
  std::optional<std::uint32_t> reason;  // scan_failed only
};

// One client handle. Calls block; each may be made from any one thread at a time.
class WlanClient {
 public:
  virtual ~WlanClient() = default;
  // Wireless interfaces in the service's order, whatever their state.
  virtual std::expected<std::vector<InterfaceKey>, WlanCode> list_interfaces() = 0;
  // Asks for a scan; one refused as too soon after the last counts as requested.
  virtual std::expected<void, WlanCode> request_scan(InterfaceKey interface) = 0;
  // The service's current list, its order and duplicates kept; hidden networks left out.
  virtual std::expected<std::vector<WlanNetwork>, WlanCode> available_networks(InterfaceKey interface) = 0;
  // Raw SSID bytes of the interface's current connection; empty when it has none.
  virtual std::expected<std::string, WlanCode> connected_ssid(InterfaceKey interface) = 0;
  // The pre-shared key of the saved profile for the SSID (raw bytes), none without one.
  virtual std::expected<std::optional<std::string>, WlanCode> saved_key(InterfaceKey interface,
                                                                        std::string_view ssid) = 0;
  // Delivers events on a thread of the client until unregister_notifications; the callback
  // must not block. One registration per client.
  virtual std::expected<void, WlanCode> register_notifications(std::function<void(const WlanEvent&)> callback) = 0;
  // 0 on success.
  virtual WlanCode unregister_notifications() = 0;
};

class Wlan {
 public:
  virtual ~Wlan() = default;
  virtual std::expected<std::unique_ptr<WlanClient>, WlanCode> open() = 0;
};

struct NetworkManagerSettings {
  // D-Bus address of the bus NetworkManager is on; none: the system bus.
  std::optional<std::string> bus_address;
  // Bound of each call.
  std::uint32_t call_timeout_ms = 5000;
};

// NetworkManager over D-Bus. Interfaces are its Wi-Fi devices, networks their access points;
// a finished scan is a change of the device's LastScan; connection changes follow the device
// states and DeviceAdded/DeviceRemoved. Without NetworkManager on the bus, open() fails 50.
std::shared_ptr<Wlan> make_networkmanager_wlan(NetworkManagerSettings settings = {});

}  // namespace corvane::platform
