#pragma once
// Base64 (RFC 4648) in both alphabets, with or without padding, read strictly.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane {

enum class Base64Alphabet : std::uint8_t { standard, url_safe };
enum class Base64Padding : std::uint8_t { none, required };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);
// Strict: only the alphabet's characters; "=" only where `required` puts it and only then;
// no single leftover character; the unused low bits of the last character must be zero.
std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding);

}  // namespace corvane
