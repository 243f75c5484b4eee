#include "network/shelly_provisioning.hpp"

#include "shelly/shelly_ble_rpc.hpp"
#include "diagnostics/log.hpp"
#include "foundation/diagnostic_context.hpp"

namespace corvane::network {

namespace {

using shelly::ShellyBleRpcError;
using Level = diagnostics::Level;

template <class T>
std::optional<T> member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->template get<T>();
}

Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> request_phase(shelly::ShellyBleSession session,
                                                                            std::string ssid, std::string password) {
  auto info_call = shelly::shelly_ble_rpc_call(session, "Shelly.GetDeviceInfo", std::nullopt);
  auto info = co_await std::move(info_call);
  if (!info) co_return std::unexpected(std::move(info.error()));
  auto config_call = shelly::shelly_ble_rpc_call(session, "BLE.GetConfig", std::nullopt);
  auto config = co_await std::move(config_call);
  if (!config) co_return std::unexpected(std::move(config.error()));
  ShellyProvisionResult result;
  result.capabilities = shelly_capabilities(*info, *config);
  if (result.capabilities.provision == "complete" || result.capabilities.provision == "locked") {
    result.already_provisioned = true;
    co_return result;
  }
  auto set_call = shelly::shelly_ble_rpc_call(session, "WiFi.SetConfig", shelly_station_config(ssid, password));
  auto set = co_await std::move(set_call);
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_return result;
}

Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> attempt_body(std::shared_ptr<platform::BleAdapter> adapter,
                                                                           std::string device_id, std::string ssid,
                                                                           std::string password, Clock& clock) {
  if (diagnostics::enabled(Level::info, shelly::kProvisioningTarget))
    diagnostics::log_event(Level::info, shelly::kProvisioningTarget, "provisioning.transfer_started",
                           "Bluetooth provisioning transfer started", Json::object());
  auto opening = shelly::open_shelly_ble_session(std::move(adapter), device_id, clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto phase = request_phase(*session, std::move(ssid), std::move(password));
  auto result = co_await std::move(phase);
  co_await shelly::reset_peripheral(session->peripheral, "after Shelly BLE session");
  co_return result;
}

}  // namespace

ShellyCapabilities shelly_capabilities(const Json& device_info, const Json& ble_config) {
  ShellyCapabilities c;
  c.provision = member_of<std::string>(device_info, "provision");
  c.auth_en = member_of<bool>(device_info, "auth_en");
  c.ble_enable = member_of<bool>(ble_config, "enable");
  if (ble_config.is_object()) {
    if (auto rpc = ble_config.find("rpc"); rpc != ble_config.end()) c.ble_rpc_enable = member_of<bool>(*rpc, "enable");
  }
  return c;
}

Json shelly_station_config(const std::string& ssid, const std::string& password) {
  Json sta = Json::object();
  sta["enable"] = true;
  sta["ssid"] = ssid;
  sta["pass"] = password.empty() ? Json(nullptr) : Json(password);
  Json config = Json::object();
  config["sta"] = std::move(sta);
  Json params = Json::object();
  params["config"] = std::move(config);
  return params;
}

Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> provision_shelly_over_ble(
    std::shared_ptr<platform::BleAdapter> adapter, std::string device_id, std::string ssid, std::string password,
    std::uint8_t attempt, Clock& clock) {
  auto scoped = with_diagnostic_scope(
      with_diagnostic_context(Json{{"attempt", attempt}}),
      attempt_body(std::move(adapter), std::move(device_id), std::move(ssid), std::move(password), clock));
  auto result = co_await std::move(scoped);
  co_return result;
}

}  // namespace corvane::network
