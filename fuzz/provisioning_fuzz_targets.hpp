#pragma once
// Fuzz entry of what the BLE provisioning command reads back from a device and decides on,
// shared by the libFuzzer program and the bounded random-input test in test_network: a plug's
// device information and BLE configuration, and a failure of each kind with the plug's or the
// radio's text and code, which the recovery classifies into a retry, an "already connected"
// notice or a failure notice. Traps on a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "network/ble_provisioning.hpp"
#include "network/shelly_provisioning.hpp"

namespace corvane::fuzz {

inline void expect_provisioning(bool ok) {
  if (!ok) __builtin_trap();
}

// Input: a kind byte, a code byte (high bit: a code follows in the next 2 bytes), then the
// device information, the BLE configuration and the failure's text, separated by newlines.
inline int fuzz_provisioning_answers(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using Kind = shelly::ShellyBleRpcError::Kind;
  const auto kind = static_cast<Kind>(data[0] % (static_cast<unsigned>(Kind::Json) + 1));
  std::size_t at = 2;
  std::optional<std::int64_t> code;
  if ((data[1] & 0x80) != 0 && size >= 4) {
    code = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2] << 8 | data[3]));
    at = 4;
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + at, size - at);
  auto next = [&rest] {
    const auto end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return piece;
  };
  const std::string_view info_text = next();
  const std::string_view config_text = next();
  const std::string text(rest);

  const Json info = parse_json(info_text).value_or(Json(nullptr));
  const Json config = parse_json(config_text).value_or(Json(nullptr));
  const auto caps = network::shelly_capabilities(info, config);
  if (caps.provision) expect_provisioning(info.is_object() && info.contains("provision"));
  if (caps.ble_rpc_enable) expect_provisioning(config.is_object() && config.contains("rpc"));
  const bool already = caps.provision == "complete" || caps.provision == "locked";
  (void)already;

  shelly::ShellyBleRpcError failure{kind, text, code};
  const std::string shown = failure.display();
  (void)network::classify_shelly_ble_error(failure);
  (void)network::classify_ble_error(text);
  (void)network::classify_ble_error(shown);
  (void)network::is_shelly_rpc_unavailable(shown);
  const bool auth = network::is_shelly_auth_error(code, text);
  if (code && (*code == 401 || *code == 403)) expect_provisioning(auth);

  const std::string quoted = network::debug_text(text);
  expect_provisioning(quoted.starts_with("Some(\"") && quoted.ends_with("\")"));
  expect_provisioning(network::debug_text(std::nullopt) == "None");
  (void)network::parse_request_source(text);
  return 0;
}

}  // namespace corvane::fuzz
