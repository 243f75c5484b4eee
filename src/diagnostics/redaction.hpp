#pragma once
// Keeps secrets out of every diagnostic text and value. Pure functions; they never fail.

#include <cstddef>
#include <string>
#include <string_view>

#include "diagnostics/log.hpp"

namespace corvane::diagnostics {

inline constexpr std::size_t kRedactTextLimit = 16384;  // Unicode scalar values
inline constexpr unsigned kRedactDepthLimit = 13;
inline constexpr std::size_t kRedactArrayLimit = 512;
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kDepthLimit = "[depth limit]";

// Cuts the text to its first 16384 characters and replaces secret values written after
// markers such as "bearer " or "password=", and after quoted sensitive keys ("password": "...").
std::string redact_secrets(std::string_view text);

// Walks a JSON value: strings through redact_secrets, sensitive fields replaced whole,
// depth and array length bounded. Callers pass depth 0. It reads nothing beyond the bounds,
// so a page's payload of any depth or length costs no more than they allow.
Json redact_value(const Json& value, unsigned depth = 0);
// The same walk over a value of the caller's own, changed where it stands (a copy of the
// value first would read all of it).
void redact_in_place(Json& value, unsigned depth = 0);

// Field names that mark a value as secret (compared without case, "_" and "-").
bool is_sensitive_field(std::string_view name);

}  // namespace corvane::diagnostics
