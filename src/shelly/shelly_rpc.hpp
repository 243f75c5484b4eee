#pragma once
// The JSON-RPC framing a Shelly plug speaks over its WebSocket and over BLE: the request frame,
// the process-wide request identifier, reading what the plug sends back, and the two error
// types of the Shelly code with their display texts. Pure apart from the id counter.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/json.hpp"

namespace corvane::shelly {

// The error of every Shelly JSON-RPC operation.
struct ShellyRpcError {
  enum class Kind : std::uint8_t { Protocol, AuthRequired, RpcFailure, Transport, Json };
  Kind kind = Kind::Protocol;
  std::string text;                  // the message of RpcFailure; the whole text otherwise
  std::optional<std::int64_t> code;  // RpcFailure only

  static ShellyRpcError protocol(std::string t) { return {Kind::Protocol, std::move(t), std::nullopt}; }
  static ShellyRpcError auth_required(std::string t) { return {Kind::AuthRequired, std::move(t), std::nullopt}; }
  static ShellyRpcError rpc_failure(std::optional<std::int64_t> c, std::string message) {
    return {Kind::RpcFailure, std::move(message), c};
  }
  static ShellyRpcError transport(std::string t) { return {Kind::Transport, std::move(t), std::nullopt}; }
  static ShellyRpcError json(std::string t) { return {Kind::Json, std::move(t), std::nullopt}; }

  // "Shelly RPC failed (code): message" / "Shelly RPC failed: message" / the text alone.
  std::string display() const;
  bool operator==(const ShellyRpcError&) const = default;
};

// The error of the BLE transport.
struct ShellyBleRpcError {
  enum class Kind : std::uint8_t {
    InvalidDeviceId,
    DeviceNotFound,
    RpcServiceMissing,
    RpcCharacteristicMissing,
    Protocol,
    AuthRequired,
    RpcFailure,
    Transport,
    Json
  };
  Kind kind = Kind::Protocol;
  std::string text;  // identifier, MAC, role name, message or whole text by kind
  std::optional<std::int64_t> code;

  static ShellyBleRpcError of(Kind k, std::string t = {}) { return {k, std::move(t), std::nullopt}; }
  // Same-named kind, payload unchanged.
  static ShellyBleRpcError from(const ShellyRpcError& e);
  std::string display() const;
  bool operator==(const ShellyBleRpcError&) const = default;
};

// The next identifier of the one process-wide counter (the first is 1). Any thread.
std::uint64_t next_shelly_request_id() noexcept;

// {"id":…,"src":"tamberlo","method":…[,"params":…]} compactly.
std::expected<std::string, ShellyRpcError> encode_shelly_rpc_request(std::uint64_t id, std::string_view method,
                                                                     std::optional<Json> params);
// Draws an id first (consumed even when encoding fails).
std::expected<std::string, ShellyBleRpcError> encode_shelly_ble_request(std::string_view method,
                                                                        std::optional<Json> params);

struct RpcErrorFrame {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

// One frame as the plug sends it; a null member counts as absent.
struct RpcResponseFrame {
  std::optional<std::uint64_t> id;
  std::optional<std::string> method;
  std::optional<Json> result;
  std::optional<Json> params;
  std::optional<RpcErrorFrame> error;
};

inline constexpr std::size_t kShellyFrameMaxDepth = 128;

// Strict reading: one JSON object, nested at most 128 deep, no listed member twice, listed
// members of their types; the error is the reader's description of the first fault.
std::expected<RpcResponseFrame, std::string> read_rpc_response_frame(std::string_view text);

struct ShellyWsResponse {
  std::optional<std::uint64_t> id;
  std::expected<Json, ShellyRpcError> outcome;
};
struct ShellyWsNotification {
  std::string method;
  std::optional<Json> params;
};
using ShellyWsFrame = std::variant<ShellyWsResponse, ShellyWsNotification>;

std::expected<ShellyWsFrame, ShellyRpcError> parse_shelly_ws_frame(std::string_view text);
std::expected<Json, ShellyRpcError> shelly_rpc_result(RpcResponseFrame frame);
bool is_shelly_auth_failure(std::optional<std::int64_t> code, std::string_view message);
std::expected<Json, ShellyBleRpcError> parse_shelly_ble_response(std::string_view bytes);

}  // namespace corvane::shelly
