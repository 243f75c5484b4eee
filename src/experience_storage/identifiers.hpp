#pragma once
// Identifiers and time stamps as the experience store writes them.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::experience_storage {

// 32 hex digits, 8-4-4-4-12, that form in braces, or after "urn:uuid:"; either case.
// The lower-case hyphenated text, or "invalid_uuid:" + the text.
std::expected<std::string, std::string> parse_experience_id(std::string_view text);
bool is_experience_id(std::string_view text);

// Both name the same UUID; else the first parse error, or "experience_id_mismatch:" + b.
std::expected<void, std::string> ensure_same_experience_id(std::string_view a, std::string_view b);

// A fresh random version-4 UUID in canonical text.
std::string new_uuid_v4();

// UTC "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when not zero, trailing zeros cut.
// Fails with the formatter's message outside the years 0 to 9999.
std::expected<std::string, std::string> format_rfc3339(std::chrono::system_clock::time_point when);
// Any RFC 3339 date-time, brought to the store's form; "invalid_rfc3339_timestamp:" + text.
std::expected<std::string, std::string> normalize_rfc3339(std::string_view text);
bool is_rfc3339(std::string_view text);

}  // namespace corvane::experience_storage
