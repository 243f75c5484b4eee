#pragma once
// A Shelly plug's JSON-RPC over BLE (the vendor's RPC-over-GATT service): finding the plug's
// peripheral, its three characteristics, one call at a time, and resetting the peripheral.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shelly/shelly_rpc.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "platform/ble_central.hpp"

namespace corvane::shelly {

// The target of the provisioning lines, written here and by the network module.
inline constexpr std::string_view kProvisioningTarget = "tamberlo_lib::provisioning";

inline constexpr std::size_t kShellyBleChunk = 20;
inline constexpr std::size_t kShellyBleLengthPolls = 30;
inline constexpr std::size_t kShellyBleListings = 20;
// The largest response the console takes.
inline constexpr std::uint32_t kShellyBleResponseLimit = 1024 * 1024;

// The vendor's published identifiers.
const platform::BleUuid& shelly_rpc_service_uuid();
const platform::BleUuid& shelly_rpc_data_uuid();
const platform::BleUuid& shelly_rpc_tx_ctl_uuid();
const platform::BleUuid& shelly_rpc_rx_ctl_uuid();

struct ShellyRpcCharacteristics {
  platform::BleCharacteristic data;
  platform::BleCharacteristic tx_ctl;
  platform::BleCharacteristic rx_ctl;
};

struct ShellyBleSession {
  std::shared_ptr<platform::BlePeripheral> peripheral;
  ShellyRpcCharacteristics characteristics;
  Clock* clock = nullptr;
};

// Finds the plug whose advertised name carries `device_id`'s MAC, resets it, connects and
// discovers; a failure after connecting began has reset the peripheral again.
Task<std::expected<ShellyBleSession, ShellyBleRpcError>> open_shelly_ble_session(
    std::shared_ptr<platform::BleAdapter> adapter, std::string device_id, Clock& clock);
Task<std::expected<std::shared_ptr<platform::BlePeripheral>, ShellyBleRpcError>> find_shelly_peripheral(
    std::shared_ptr<platform::BleAdapter> adapter, std::string mac, Clock& clock);
// Roles by properties; `characteristics` in ascending UUID order.
std::expected<ShellyRpcCharacteristics, ShellyBleRpcError> find_shelly_rpc_characteristics(
    const std::vector<platform::BleCharacteristic>& characteristics);
// One call; never two at a time on one session.
Task<std::expected<Json, ShellyBleRpcError>> shelly_ble_rpc_call(ShellyBleSession session, std::string method,
                                                                 std::optional<Json> params);
// Best effort: a failed disconnect is a debug diagnostic only.
Task<void> reset_peripheral(std::shared_ptr<platform::BlePeripheral> peripheral, std::string context);
// The plug no longer offers BLE RPC ("rpc service not found", "characteristic not found",
// "rpc disabled", "not supported", any letter case).
bool is_shelly_ble_rpc_unavailable(std::string_view text);

// Reassembly of one response: pieces appended until `expected` bytes are there; the overshoot
// of the last piece is dropped. Bytes are kept only as they arrive.
class ShellyBleResponseBuffer {
 public:
  explicit ShellyBleResponseBuffer(std::uint32_t expected) : expected_(expected) {}
  // False when the piece is empty before the end (the stream ended early).
  bool append(const std::vector<std::uint8_t>& piece);
  bool complete() const { return bytes_.size() >= expected_; }
  std::size_t received() const { return bytes_.size(); }
  std::string_view bytes() const { return bytes_; }

 private:
  std::uint32_t expected_;
  std::string bytes_;
};

}  // namespace corvane::shelly
