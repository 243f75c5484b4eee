#pragma once
// What end devices announce about themselves before they are on the network: the BLE
// manufacturer data block, the network status it and the mDNS TXT records carry, and the
// device-id checks of provisioning. Pure functions: no state, no I/O.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

namespace corvane::discovery {

inline constexpr std::uint16_t kEndDeviceCompanyId = 0x4ED7;
inline constexpr std::uint16_t kShellyCompanyId = 0x0BA9;
inline constexpr std::string_view kEndDeviceServiceUuid = "00004ed7-0000-1000-8000-00805f9b34fb";

enum class WifiConnectState : std::uint8_t { NotConnected = 0, Connecting = 1, Connected = 2, Failed = 3, WrongPassword = 4 };
enum class WifiRadioState : std::uint8_t { unknown = 0, disabled = 1, enabled = 2 };
enum class EthernetState : std::uint8_t { unavailable = 0, disconnected = 1, acquiring_address = 2, ready = 3 };
enum class NetworkTransport : std::uint8_t { none, wifi, ethernet };

std::string_view to_string(WifiConnectState state) noexcept;
std::string_view to_string(WifiRadioState state) noexcept;
std::string_view to_string(EthernetState state) noexcept;
std::string_view to_string(NetworkTransport transport) noexcept;

struct NetworkStatus {
  WifiConnectState wifi_state = WifiConnectState::NotConnected;
  WifiRadioState wifi_radio = WifiRadioState::unknown;
  EthernetState ethernet = EthernetState::unavailable;
  bool operator==(const NetworkStatus&) const = default;
};

// {"wifi_state", "wifi_radio", "ethernet"} in that order.
Json to_json(const NetworkStatus& status);
Json to_json(const std::optional<NetworkStatus>& status);  // null when absent

// ethernet when ready; else wifi when the radio is not disabled and Wi-Fi is connected; else none.
NetworkTransport network_transport(const NetworkStatus& status) noexcept;

enum class BleDeviceModel : std::uint8_t {
  Tablet = 1,
  UnsupportedRaspberryPi = 2,
  RaspberryPiZeroW = 3,
  RaspberryPiZero2W = 4,
  RaspberryPi5 = 5,
};

// The device type text of the device lists ("Tablet", "RaspberryPi5", ...).
std::string_view to_string(BleDeviceModel model) noexcept;

struct DeviceAdvertisement {
  std::string device_id;  // 8 or 16 upper-case hexadecimal digits
  BleDeviceModel model = BleDeviceModel::Tablet;
  WifiConnectState wifi_state = WifiConnectState::NotConnected;
  std::optional<std::string> ssid;          // only when carried whole
  std::optional<std::string> ssid_preview;  // what is carried, lossily decoded
  bool ssid_truncated = false;
  std::optional<NetworkStatus> network_status;  // format 7 only
  bool operator==(const DeviceAdvertisement&) const = default;
};

struct BluetoothAdvertisementRejection {
  enum class Reason : std::uint8_t {
    empty_payload,
    unsupported_format,
    manufacturer_length_mismatch,
    header_too_short,
    invalid_wifi_state,
    invalid_network_status,
    payload_length_mismatch,
  };
  Reason reason = Reason::empty_payload;
  std::uint32_t expected_len = 0;  // the three length mismatches
  std::uint32_t actual_len = 0;
  std::uint8_t value = 0;  // invalid_wifi_state, invalid_network_status
  bool operator==(const BluetoothAdvertisementRejection&) const = default;
};

std::string_view to_string(BluetoothAdvertisementRejection::Reason reason) noexcept;
// {"reason": ..., then the variant's own fields}.
Json to_json(const BluetoothAdvertisementRejection& rejection);

struct AdvertisementRejected {
  BluetoothAdvertisementRejection rejection;
  std::optional<std::uint8_t> format_byte;  // when one was read
  bool operator==(const AdvertisementRejected&) const = default;
};

// The manufacturer data entry of company 0x4ED7, with or without its AD structure header.
std::expected<DeviceAdvertisement, AdvertisementRejected> parse_ble_advertisement(std::span<const std::uint8_t> bytes);

// True only when the bytes parse and carry exactly this (already normalised) device id.
bool advertisement_matches_device(std::span<const std::uint8_t> bytes, std::string_view device_id);

// Trimmed, exactly 8 or 16 ASCII hexadecimal digits, upper-cased; otherwise
// "Invalid device ID: " and the input as given.
std::expected<std::string, std::string> validate_device_id(std::string_view text);

// One TXT property as it came off the wire: a key with or without "=value".
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};
using TxtProperties = std::vector<TxtProperty>;

// The first property whose key matches regardless of ASCII case, read as text: a key without
// a value or a value that is not valid UTF-8 reads as "". None when the key is absent.
std::optional<std::string> txt_text(const TxtProperties& properties, std::string_view key);

// The four keys wifi_state, wifi_radio, ethernet and network; any missing, unknown or
// inconsistent value gives none.
std::optional<NetworkStatus> network_status_from_txt(const TxtProperties& properties);

// UTF-8 helpers shared by the name sources.
bool is_valid_utf8(std::string_view bytes) noexcept;
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane::discovery
