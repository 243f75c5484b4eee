#pragma once
// Text helpers shared by the identifier rules of this module.
#include <string_view>

namespace corvane::app {

// Trims Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace corvane::app
