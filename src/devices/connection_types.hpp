#pragma once
// The shared vocabulary of the device links: attempt modes, end reasons and the recovery rule.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::devices {

enum class DeviceConnectionMode : std::uint8_t { Normal = 0, Recovery = 1 };

enum class DisconnectReason : std::uint8_t {
  forced_disconnect = 0,
  heartbeat_deadline = 1,
  remote_reset = 2,
  clean_eof = 3,
  rpc_channel_closed = 4,
  setup_failed = 5,
  reconnect_failed = 6,
  unknown = 7,
};

// "Normal", "Recovery".
std::string_view to_string(DeviceConnectionMode mode) noexcept;
// "forced_disconnect", "heartbeat_deadline", ...
std::string_view to_string(DisconnectReason reason) noexcept;

// Every end but a forced one asks for a reconnect in Recovery mode.
constexpr bool requests_recovery(DisconnectReason reason) noexcept {
  return reason != DisconnectReason::forced_disconnect;
}

inline constexpr std::string_view kEndDeviceTarget = "tamberlo_lib::end_device";
// The stream connector's plain messages.
inline constexpr std::string_view kConnectorTarget = "tamberlo_rpc::tls";

}  // namespace corvane::devices
