/*
 * Turns bytes into Base64 text and back with shifts and lookups, keeping no state between calls.
 * Encoding packs three bytes into a 24-bit number and cuts it into four 6-bit table indexes.
 * Decoding checks the entire text first and computes afterwards, so its later loops can rely on
 * valid symbols. A tail of one or two bytes is handled apart in both directions. Bad input comes
 * back as an error text, not an exception.
 */
#include "foundation/base64.hpp"

namespace corvane {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a symbol, or -1 for a character outside the chosen alphabet; "=" also
// gives -1.
int symbol_value(char c, Base64Alphabet alphabet) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::string invalid_symbol(char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))) +
         ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Goes through unsigned char because a negative char would be sign-extended and spill into the
  // neighbouring bytes of v.
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end: "M" (77) gives indexes
  // 19 and 16, so "TQ" or "TQ==".
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (padding == Base64Padding::required) out += "==";
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (padding == Base64Padding::required) out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  std::string_view body = text;
  std::size_t pad = 0;
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    // At most two "=" are taken off; a third stays in the body and is reported as a symbol, as in
    // "A===", which fails at offset 1.
    while (pad < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pad;
    }
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (symbol_value(body[i], alphabet) < 0) return std::unexpected(invalid_symbol(body[i], i));
  }
  const std::size_t rest = body.size() % 4;
  // A lone symbol carries 6 bits, too few for a byte.
  if (rest == 1) return std::unexpected(std::string("Invalid input length"));
  if (padding == Base64Padding::required && pad != (rest == 0 ? 0 : 4 - rest))
    return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    const unsigned v = (static_cast<unsigned>(symbol_value(body[i], alphabet)) << 18) |
                       (static_cast<unsigned>(symbol_value(body[i + 1], alphabet)) << 12) |
                       (static_cast<unsigned>(symbol_value(body[i + 2], alphabet)) << 6) |
                       static_cast<unsigned>(symbol_value(body[i + 3], alphabet));
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  if (rest == 2) {
    const unsigned a = static_cast<unsigned>(symbol_value(body[i], alphabet));
    const unsigned b = static_cast<unsigned>(symbol_value(body[i + 1], alphabet));
    // The low four bits of b belong to no byte. "TQ" has b = 16 and decodes to 77, while "TR" has
    // b = 17 and is refused, so two texts cannot stand for the same byte.
    if (b & 0x0f) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[i + 1])) +
                                         ", offset " + std::to_string(i + 1) + ".");
    out += static_cast<char>(((a << 2) | (b >> 4)) & 0xff);
  } else if (rest == 3) {
    const unsigned a = static_cast<unsigned>(symbol_value(body[i], alphabet));
    const unsigned b = static_cast<unsigned>(symbol_value(body[i + 1], alphabet));
    const unsigned c = static_cast<unsigned>(symbol_value(body[i + 2], alphabet));
    // Here two bits are left over: "TWE" gives 19, 22 and 4, which become 77 and 97 ("Ma").
    if (c & 0x03) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[i + 2])) +
                                         ", offset " + std::to_string(i + 2) + ".");
    out += static_cast<char>(((a << 2) | (b >> 4)) & 0xff);
    out += static_cast<char>(((b << 4) | (c >> 2)) & 0xff);
  }
  return out;
}

}  // namespace corvane
