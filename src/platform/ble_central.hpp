#pragma once
// The BLE central as the console uses it: an adapter's known peripherals, their advertised
// name, connecting, service discovery, the characteristics with their property flags, GATT
// writes with response, GATT reads and disconnecting. Errors are the central's own texts.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/async.hpp"
#include "foundation/runtime.hpp"

namespace corvane::platform {

// 16 bytes in the order the UUID is written.
struct BleUuid {
  std::array<std::uint8_t, 16> bytes{};
  // "5f6d4f53-5f52-5043-5f53-56435f49445f" (either case); none when malformed.
  static std::optional<BleUuid> parse(std::string_view text);
  std::string to_string() const;  // lower case, hyphenated
  auto operator<=>(const BleUuid&) const = default;
};

// GATT characteristic property flags.
namespace ble_property {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t write_without_response = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
}  // namespace ble_property

struct BleCharacteristic {
  BleUuid uuid;
  BleUuid service_uuid;
  std::uint8_t properties = 0;
  bool operator==(const BleCharacteristic&) const = default;
};

using BleManufacturerData = std::map<std::uint16_t, std::vector<std::uint8_t>>;  // by company identifier
using BleServiceData = std::map<BleUuid, std::vector<std::uint8_t>>;

struct BlePeripheralProperties {
  std::optional<std::string> local_name;
  std::array<std::uint8_t, 6> address{};  // in the order the platform reports the bytes
  BleManufacturerData manufacturer_data;
  BleServiceData service_data;
  std::optional<std::int16_t> rssi;
};

// Six two-digit upper-case hexadecimal numbers joined by colons.
std::string bluetooth_address_text(const std::array<std::uint8_t, 6>& address);

enum class BleAdapterState : std::uint8_t { powered_on, powered_off, unknown };

// What the central reports while scanning. Every kind but the state update names a peripheral
// by its identifier text.
struct BleCentralEvent {
  enum class Kind : std::uint8_t {
    device_discovered,
    device_updated,
    device_connected,
    device_disconnected,
    manufacturer_data,
    service_data,
    services,
    state_update,
  };
  Kind kind = Kind::device_discovered;
  std::string peripheral;
  BleManufacturerData manufacturer_data;  // manufacturer_data
  BleServiceData service_data;            // service_data
  std::vector<BleUuid> services;          // services
  BleAdapterState state = BleAdapterState::unknown;  // state_update
};

// Ends (closed and drained) when the central's event source goes away.
using BleEventStream = BoundedQueue<BleCentralEvent>::Receiver;

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  // The Bluetooth address in its colon-separated form.
  virtual std::string address() const = 0;
  // None when the central holds no properties for it.
  virtual Task<std::expected<std::optional<BlePeripheralProperties>, std::string>> properties() = 0;
  virtual Task<std::expected<void, std::string>> connect() = 0;
  virtual Task<std::expected<void, std::string>> discover_services() = 0;
  // Those found by discovery, in ascending order of UUID bytes.
  virtual std::vector<BleCharacteristic> characteristics() const = 0;
  // A write request; completes when the peripheral acknowledged it.
  virtual Task<std::expected<void, std::string>> write(const BleCharacteristic& characteristic,
                                                       std::vector<std::uint8_t> value) = 0;
  virtual Task<std::expected<std::vector<std::uint8_t>, std::string>> read(const BleCharacteristic& characteristic) = 0;
  virtual Task<std::expected<void, std::string>> disconnect() = 0;
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  virtual Task<std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> peripherals() = 0;
  // Scanning. An adapter that cannot scan refuses events() and start_scan().
  virtual Task<std::expected<BleEventStream, std::string>> events();
  // An empty filter reports every advertisement.
  virtual Task<std::expected<void, std::string>> start_scan(std::vector<BleUuid> service_filter);
  virtual Task<std::expected<void, std::string>> stop_scan();
  // Fails when the adapter does not know the identifier.
  virtual Task<std::expected<std::shared_ptr<BlePeripheral>, std::string>> peripheral(std::string identifier);
};

// The host's Bluetooth adapters, in the platform's order.
class BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual Task<std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string>> adapters() = 0;
};

}  // namespace corvane::platform
