#pragma once
// Turning failures into disconnect reasons, and the transport diagnostic record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/connection_types.hpp"
#include "foundation/json.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::devices {

// The general error of the connection side: its own one-line message, the texts of its causes
// (nearest first) and, when it is or wraps a failed device call, that call error.
struct ConnectionError {
  std::string message;
  std::vector<std::string> causes;
  std::optional<shared::CallError> call_error;

  static ConnectionError of(std::string message) { return ConnectionError{std::move(message), {}, std::nullopt}; }
  static ConnectionError of_call(const shared::CallError& e);
  // `context` on top, this error becoming its first cause.
  ConnectionError wrapped(std::string context) const;
  const std::string& top_message() const { return message; }
};

DisconnectReason classify_rpc_error(std::string_view text) noexcept;
DisconnectReason classify_call_error(const shared::CallError& error) noexcept;
DisconnectReason classify_connection_error(const ConnectionError& error) noexcept;

enum class TransportStage : std::uint8_t { stream_event = 0, connection_lifecycle = 1 };
enum class TransportOutcome : std::uint8_t { requested = 0, success = 1, error = 2 };
std::string_view to_string(TransportStage stage) noexcept;
std::string_view to_string(TransportOutcome outcome) noexcept;

// One "device.transport_diagnostic" record: own fields over the extra fields over the
// device's stored connection context. Callers pass the disconnect reason as "reason" among
// their extra fields; since the outcome owns that key, it is kept under "disconnect_reason".
void record_transport_diagnostic(std::string_view device_id, std::optional<std::uint64_t> trace_id,
                                 std::optional<std::string> stream_session_id, TransportStage stage,
                                 TransportOutcome outcome, Json extra_fields);

// Whole milliseconds of a duration, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept;

}  // namespace corvane::devices
