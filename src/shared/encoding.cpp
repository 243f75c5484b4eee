#include "shared/encoding.hpp"

#include <bit>
#include <string>

namespace corvane::shared {

std::uint32_t io_error_code(IoErrorKind kind) noexcept {
  const auto v = static_cast<std::uint32_t>(kind);
  return v <= static_cast<std::uint32_t>(IoErrorKind::unexpected_eof)
             ? v
             : static_cast<std::uint32_t>(IoErrorKind::other);
}

IoErrorKind io_error_kind_from_code(std::uint32_t code) noexcept {
  return code <= static_cast<std::uint32_t>(IoErrorKind::unexpected_eof)
             ? static_cast<IoErrorKind>(code)
             : IoErrorKind::other;
}

std::string_view io_error_kind_text(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::not_found: return "entity not found";
    case IoErrorKind::permission_denied: return "permission denied";
    case IoErrorKind::connection_refused: return "connection refused";
    case IoErrorKind::connection_reset: return "connection reset";
    case IoErrorKind::connection_aborted: return "connection aborted";
    case IoErrorKind::not_connected: return "not connected";
    case IoErrorKind::addr_in_use: return "address in use";
    case IoErrorKind::addr_not_available: return "address not available";
    case IoErrorKind::broken_pipe: return "broken pipe";
    case IoErrorKind::already_exists: return "entity already exists";
    case IoErrorKind::would_block: return "operation would block";
    case IoErrorKind::invalid_input: return "invalid input parameter";
    case IoErrorKind::invalid_data: return "invalid data";
    case IoErrorKind::timed_out: return "timed out";
    case IoErrorKind::write_zero: return "write zero";
    case IoErrorKind::interrupted: return "operation interrupted";
    case IoErrorKind::other: return "other error";
    case IoErrorKind::unexpected_eof: return "unexpected end of file";
    case IoErrorKind::host_unreachable: return "host unreachable";
    case IoErrorKind::network_unreachable: return "network unreachable";
    case IoErrorKind::network_down: return "network down";
    case IoErrorKind::storage_full: return "no storage space";
    case IoErrorKind::unsupported: return "unsupported";
    case IoErrorKind::out_of_memory: return "out of memory";
  }
  return "other error";
}

std::string IoError::text() const {
  return message.empty() ? std::string(io_error_kind_text(kind)) : message;
}

namespace {
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

namespace decode_errors {

DecodeError unexpected_eof() { return {IoErrorKind::unexpected_eof, "unexpected end of file", {}}; }
DecodeError invalid_data(std::string message) {
  return {IoErrorKind::invalid_data, std::move(message), {}};
}
DecodeError varint_u128() {
  return invalid_data("Invalid value (u128 range): you may have a version or configuration disagreement?");
}
DecodeError varint_extension() {
  return invalid_data(
      "Byte 255 is treated as an extension point; it should not be encoding anything. "
      "Do you have a mismatched encoding version or configuration?");
}
DecodeError invalid_width(std::string_view type_name, std::int64_t value) {
  return invalid_data(cat({"Invalid ", type_name, " ", std::to_string(value), ": you may have a version disagreement?"}));
}
DecodeError invalid_width_unsigned(std::string_view type_name, std::uint64_t value) {
  return invalid_data(cat({"Invalid ", type_name, " ", std::to_string(value), ": you may have a version disagreement?"}));
}
DecodeError invalid_bool(std::uint8_t found) {
  return invalid_data("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(found));
}
DecodeError invalid_option_tag(std::uint8_t found) {
  return invalid_data("tag for enum is not valid, found " + std::to_string(found));
}
DecodeError invalid_utf8(std::string_view detail) {
  return invalid_data(cat({"string is not valid utf8: ", detail}));
}
DecodeError invalid_variant(std::uint64_t index, std::uint32_t count) {
  return invalid_data(
      cat({"invalid value: integer `", std::to_string(index), "`, expected variant index 0 <= i < ", std::to_string(count)}));
}
DecodeError duration_overflow() { return invalid_data("overflow deserializing Duration"); }
DecodeError trailing_bytes() { return invalid_data("Slice had bytes remaining after deserialization"); }

}  // namespace decode_errors

namespace {

template <class U>
void put_le(Writer& w, U v) {
  std::uint8_t b[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  w.put_bytes(b, sizeof(U));
}

template <class U>
U get_le(std::span<const std::uint8_t> s) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(s[i]) << (8 * i);
  return v;
}

}  // namespace

void Writer::put_varint(std::uint64_t v) {
  if (v <= 250) {
    put_u8(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    put_u8(251);
    put_le(*this, static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFF'FFFF) {
    put_u8(252);
    put_le(*this, static_cast<std::uint32_t>(v));
  } else {
    put_u8(253);
    put_le(*this, v);
  }
}

void Writer::put_f32(float v) { put_le(*this, std::bit_cast<std::uint32_t>(v)); }
void Writer::put_f64(double v) { put_le(*this, std::bit_cast<std::uint64_t>(v)); }

std::expected<std::uint64_t, DecodeError> Reader::varint_marked() {
  if (pos_ >= in_.size()) return std::unexpected(decode_errors::unexpected_eof());
  const std::uint8_t marker = in_[pos_++];
  std::size_t width = 0;
  switch (marker) {
    case 251: width = 2; break;
    case 252: width = 4; break;
    case 253: width = 8; break;
    case 254: return std::unexpected(decode_errors::varint_u128());
    case 255: return std::unexpected(decode_errors::varint_extension());
    default: return std::uint64_t{marker};
  }
  if (width > remaining()) return std::unexpected(decode_errors::unexpected_eof());
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
  pos_ += width;
  return v;
}

std::expected<std::int64_t, DecodeError> Reader::zigzag() {
  auto v = varint();
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<std::int64_t>((*v >> 1) ^ (~(*v & 1) + 1));
}

std::expected<float, DecodeError> Reader::f32() {
  auto b = bytes(4);
  if (!b) return std::unexpected(std::move(b).error());
  return std::bit_cast<float>(get_le<std::uint32_t>(*b));
}

std::expected<double, DecodeError> Reader::f64() {
  auto b = bytes(8);
  if (!b) return std::unexpected(std::move(b).error());
  return std::bit_cast<double>(get_le<std::uint64_t>(*b));
}

std::expected<std::uint32_t, DecodeError> Reader::variant_index(std::uint32_t count) {
  auto v = varint();
  if (!v) return std::unexpected(std::move(v).error());
  if (*v > 0xFFFF'FFFFu) return std::unexpected(decode_errors::invalid_width_unsigned("u32", *v));
  if (*v >= count) return std::unexpected(decode_errors::invalid_variant(*v, count));
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::size_t, DecodeError> Reader::length() {
  auto v = varint();
  if (!v) return std::unexpected(std::move(v).error());
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (*v > std::numeric_limits<std::size_t>::max())
      return std::unexpected(decode_errors::invalid_width_unsigned("usize", *v));
  }
  return static_cast<std::size_t>(*v);
}

DecodeResult validate_utf8(std::span<const std::uint8_t> v) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t start, std::optional<std::size_t> len) -> DecodeResult {
    if (len)
      return std::unexpected(decode_errors::invalid_utf8(
          cat({"invalid utf-8 sequence of ", std::to_string(*len), " bytes from index ", std::to_string(start)})));
    return std::unexpected(
        decode_errors::invalid_utf8(cat({"incomplete utf-8 byte sequence from index ", std::to_string(start)})));
  };
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return fail(start, 1);
    if (start + 1 >= n) return fail(start, std::nullopt);
    const std::uint8_t second = v[start + 1];
    bool ok2 = false;
    if (width == 2) ok2 = cont(second);
    else if (width == 3)
      ok2 = (first == 0xE0) ? (second >= 0xA0 && second <= 0xBF)
            : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                              : cont(second);
    else
      ok2 = (first == 0xF0) ? (second >= 0x90 && second <= 0xBF)
            : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                              : cont(second);
    if (!ok2) return fail(start, 1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return fail(start, std::nullopt);
      if (!cont(v[start + k])) return fail(start, k);
    }
    i = start + width;
  }
  return {};
}

DecodeResult Codec<std::string>::decode(Reader& r, std::string& out) {
  auto n = r.length();
  if (!n) return std::unexpected(std::move(n).error());
  auto b = r.bytes(*n);  // fails before any allocation when fewer bytes arrived
  if (!b) return std::unexpected(std::move(b).error());
  CORVANE_WIRE_TRY(validate_utf8(*b));
  out.assign(reinterpret_cast<const char*>(b->data()), b->size());
  return {};
}

DecodeResult Codec<std::vector<std::uint8_t>>::decode(Reader& r, std::vector<std::uint8_t>& out) {
  auto n = r.length();
  if (!n) return std::unexpected(std::move(n).error());
  auto b = r.bytes(*n);
  if (!b) return std::unexpected(std::move(b).error());
  out.assign(b->begin(), b->end());
  return {};
}

DecodeResult Codec<WireDuration>::decode(Reader& r, WireDuration& out) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  CORVANE_WIRE_TRY(shared::decode(r, secs));
  CORVANE_WIRE_TRY(shared::decode(r, nanos));
  constexpr std::uint32_t per_sec = 1'000'000'000;
  const std::uint64_t carry = nanos / per_sec;
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(decode_errors::duration_overflow());
  out.seconds = secs + carry;
  out.nanos = nanos % per_sec;
  return {};
}

}  // namespace corvane::shared
