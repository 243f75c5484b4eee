#pragma once
// One attempt at putting a Shelly plug onto a Wi-Fi network over its BLE RPC: read its device
// information and BLE configuration, and send the station configuration unless the plug says
// it is already provisioned.
//
// The plug's RPC carries the password in clear over BLE and authenticates no side; that is the
// vendor's protocol and cannot change from this side.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shelly/shelly_rpc.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "network/ble_provisioning.hpp"
#include "platform/ble_central.hpp"

namespace corvane::network {

// From the results of "Shelly.GetDeviceInfo" and "BLE.GetConfig"; a member of another type is none.
ShellyCapabilities shelly_capabilities(const Json& device_info, const Json& ble_config);
// {"config":{"sta":{"enable":true,"ssid":…,"pass":… or null when empty}}}
Json shelly_station_config(const std::string& ssid, const std::string& password);

Task<std::expected<ShellyProvisionResult, shelly::ShellyBleRpcError>> provision_shelly_over_ble(
    std::shared_ptr<platform::BleAdapter> adapter, std::string device_id, std::string ssid, std::string password,
    std::uint8_t attempt, Clock& clock);

}  // namespace corvane::network
