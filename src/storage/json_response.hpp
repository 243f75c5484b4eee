#pragma once
// Turning a record into the raw JSON bytes of a command's answer.
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace corvane::storage {

inline constexpr std::string_view kSerializeResponseError = "serialize_experience_response:";

// Compact UTF-8 JSON text, or "serialize_experience_response:" + the serialiser's text.
inline std::expected<std::string, std::string> serialize_experience_response(const Json& record) {
  try {
    return dump_compact(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kSerializeResponseError) + e.what());
  }
}

}  // namespace corvane::storage
