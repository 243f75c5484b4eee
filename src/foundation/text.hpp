#pragma once
// Text helpers for identifiers and names read from outside.
#include <string_view>

namespace corvane {

// Trims Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace corvane
