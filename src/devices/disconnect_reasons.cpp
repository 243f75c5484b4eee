#include "devices/disconnect_reasons.hpp"

#include <array>
#include <utility>

#include "diagnostics/log.hpp"
#include "diagnostics/runtime_state.hpp"
#include "foundation/diagnostic_context.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

std::string_view to_string(DeviceConnectionMode mode) noexcept {
  return mode == DeviceConnectionMode::Recovery ? "Recovery" : "Normal";
}

std::string_view to_string(DisconnectReason reason) noexcept {
  switch (reason) {
    case DisconnectReason::forced_disconnect: return "forced_disconnect";
    case DisconnectReason::heartbeat_deadline: return "heartbeat_deadline";
    case DisconnectReason::remote_reset: return "remote_reset";
    case DisconnectReason::clean_eof: return "clean_eof";
    case DisconnectReason::rpc_channel_closed: return "rpc_channel_closed";
    case DisconnectReason::setup_failed: return "setup_failed";
    case DisconnectReason::reconnect_failed: return "reconnect_failed";
    case DisconnectReason::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(TransportStage stage) noexcept {
  return stage == TransportStage::stream_event ? "stream_event" : "connection_lifecycle";
}

std::string_view to_string(TransportOutcome outcome) noexcept {
  switch (outcome) {
    case TransportOutcome::requested: return "requested";
    case TransportOutcome::success: return "success";
    case TransportOutcome::error: return "error";
  }
  return "error";
}

ConnectionError ConnectionError::of_call(const shared::CallError& e) {
  return ConnectionError{std::string(e.message()), {}, e};
}

ConnectionError ConnectionError::wrapped(std::string context) const {
  ConnectionError out;
  out.message = std::move(context);
  out.causes.push_back(message);
  out.causes.insert(out.causes.end(), causes.begin(), causes.end());
  out.call_error = call_error;
  return out;
}

DisconnectReason classify_rpc_error(std::string_view text) noexcept {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Rule {
    std::string_view needle;
    DisconnectReason reason;
  };
  static constexpr std::array<Rule, 9> rules{{
      {"connection reset by peer", DisconnectReason::remote_reset},
      {"request exceeded its deadline", DisconnectReason::heartbeat_deadline},
      {"deadline", DisconnectReason::heartbeat_deadline},
      {"timed out", DisconnectReason::heartbeat_deadline},
      {"timeout", DisconnectReason::heartbeat_deadline},
      {"already shutdown", DisconnectReason::rpc_channel_closed},
      {"channel", DisconnectReason::rpc_channel_closed},
      {"closed", DisconnectReason::rpc_channel_closed},
      {"unexpected eof", DisconnectReason::clean_eof},
  }};
  for (const auto& rule : rules)
    if (lower.find(rule.needle) != std::string::npos) return rule.reason;
  return DisconnectReason::unknown;
}

DisconnectReason classify_call_error(const shared::CallError& error) noexcept {
  using K = shared::CallError::Kind;
  switch (error.kind) {
    case K::shut_down: return DisconnectReason::rpc_channel_closed;
    case K::deadline: return DisconnectReason::heartbeat_deadline;
    default: return classify_rpc_error(error.message());
  }
}

DisconnectReason classify_connection_error(const ConnectionError& error) noexcept {
  if (error.call_error) return classify_call_error(*error.call_error);
  return classify_rpc_error(error.message);
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void record_transport_diagnostic(std::string_view device_id, std::optional<std::uint64_t> trace_id,
                                 std::optional<std::string> stream_session_id, TransportStage stage,
                                 TransportOutcome outcome, Json extra_fields) {
  using diagnostics::Level;
  const Level level = outcome == TransportOutcome::error ? Level::warn : Level::debug;
  if (!diagnostics::enabled(level, kRpcTarget)) return;
  Json context;
  {
    auto state = diagnostics::diagnostics_runtime_state().lock();
    if (state) {
      auto it = (*state)->connections.find(std::string(device_id));
      if (it != (*state)->connections.end()) context = it->second;
    }
  }
  Json own = Json::object();
  own["device_id"] = device_id;
  own["trace_id"] = optional_json(trace_id);
  own["stream_session_id"] = optional_json(stream_session_id);
  own["stage"] = to_string(stage);
  own["reason"] = to_string(outcome);
  Json merged = extra_fields.is_object() ? std::move(extra_fields) : Json::object();
  // The caller's disconnect reason would be hidden by the outcome: keep it under its own key.
  if (const Json* r = find_member(merged, "reason"); r && r->is_string()) merged["disconnect_reason"] = *r;
  for (auto& [k, v] : own.items()) merged[k] = v;
  Json fields = context.is_object() ? std::move(context) : Json::object();
  for (auto& [k, v] : merged.items()) fields[k] = v;
  diagnostics::log_event(level, kRpcTarget, "device.transport_diagnostic",
                         outcome == TransportOutcome::error ? "Device transport reported a failure"
                                                            : "Device transport diagnostic",
                         fields);
}

}  // namespace corvane::devices
