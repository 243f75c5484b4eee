#pragma once
// Intake of the front end's log records (the body of the command record_frontend_log).

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

enum class FrontendLogLevel { debug, info, warn, error };

struct FrontendLog {
  FrontendLogLevel level = FrontendLogLevel::info;
  std::string event;
  std::string text;
  Json fields;  // must be an object; null when left out
};

inline constexpr std::string_view kInvalidLogRecord = "invalid_log_record";
inline constexpr std::string_view kInvalidLogFields = "invalid_log_fields";
inline constexpr std::string_view kNetworkHintEvent = "frontend.network_hint_changed";

// Decodes the command's `record` argument: an object with exactly the keys level, event,
// text and optionally fields, or an array of three or four elements in that order. Its
// error is the reader's text (the shell's invalid-argument error, not an intake code).
std::expected<FrontendLog, std::string> read_record(const Json& json, std::type_identity<FrontendLog>);
inline std::expected<FrontendLog, std::string> decode_frontend_log(const Json& json) {
  return read_record(json, std::type_identity<FrontendLog>{});
}

// Checks, redacts and logs one record under the target "frontend". Errors are
// "invalid_log_record" and "invalid_log_fields"; a rejected record changes nothing.
std::expected<void, std::string> ingest_frontend_log(const FrontendLog& record);

Level to_level(FrontendLogLevel level) noexcept;

}  // namespace corvane::diagnostics
