#pragma once
// Text helpers for identifiers and names read from outside.
#include <cstddef>
#include <string_view>

namespace corvane {

// Trims Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// The length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

}  // namespace corvane
