/*
 * Trims white space from UTF-8 text one code point at a time, and separately measures single UTF-8
 * sequences. Trimming decodes forward from the start, then backward from the end, where each code
 * point's first byte must be found first. The result is a view into the caller's bytes.
 */
#include "foundation/text.hpp"

#include <cstddef>
#include <cstdint>

namespace corvane {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; its length goes to `len` (1 for malformed bytes,
// which are never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0) {
    len = 1;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: for C2 A0, 0xC2 & 0x1F = 2, then 2 << 6 | 0x20 = 0xA0.
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    int v = cont(k);
    if (v < 0) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | static_cast<char32_t>(v);
  }
  len = n;
  return c;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t back = 0;
  // Three steps suffice, as a sequence has at most three continuation bytes.
  while (i > 0 && back < 3 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_before(text, end);
    // Stepping back can cross into what the front pass trimmed; taking one byte instead keeps end
    // from passing begin.
    if (start < begin) start = end - 1;
    std::size_t len = 1;
    char32_t c = decode_at(text, start, len);
    // Stray bytes after a code point end the trim: in 20 80 the space decodes with length 1, short
    // of end, so both stay.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read before any bounds check, so i must be below s.size().
  const unsigned char c = b(i);
  std::size_t n = 0;
  // The lead byte narrows only the second byte's range: E0 80 would be overlong, ED A0 a
  // surrogate.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace corvane
