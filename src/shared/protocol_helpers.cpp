#include "shared/protocol_helpers.hpp"

#include <algorithm>

namespace corvane::shared {

bool is_known_display_font(std::string_view key) noexcept {
  return std::find(display_font_keys.begin(), display_font_keys.end(), key) != display_font_keys.end();
}

std::string normalize_display_font(std::optional<std::string_view> key) {
  if (key && is_known_display_font(*key)) return std::string(*key);
  return std::string(fallback_display_font);
}

std::string default_screen_color() { return "#dedede"; }

namespace {

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at i; invalid bytes count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_at(s, begin);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [c, len] = decode_at(s, start);
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::expected<std::string, std::string> validate_device_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return std::unexpected("Enter a device name.");
  if (trimmed.find('\0') != std::string_view::npos)
    return std::unexpected("That name contains an unsupported character.");
  if (trimmed.size() > 24) return std::unexpected("That name is too long. Please shorten it.");
  return std::string(trimmed);
}

float background_audio_volume(std::int64_t percent) noexcept {
  return static_cast<float>(std::clamp<std::int64_t>(percent, 1, 200)) / 100.0f;
}

SensorEntryCounts count_set_sensor_entries(const SensorSnapshot& snapshot) noexcept {
  auto ready = [](const auto& map) {
    std::uint32_t n = 0;
    for (const auto& [id, reading] : map) n += reading.index() == 0 ? 1 : 0;
    return n;
  };
  return {ready(snapshot.rfid), ready(snapshot.switches), ready(snapshot.touch)};
}

namespace {
// EAGAIN/EWOULDBLOCK, EINPROGRESS and EALREADY of Linux and the BSDs, and WSAE* of Windows.
bool is_transient_os_code(int code) noexcept {
  switch (code) {
    case 11: case 35: case 36: case 37: case 114: case 115: case 10035: case 10036: case 10037:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool is_transient_io_error(const IoError& error) noexcept {
  if (error.kind == IoErrorKind::would_block) return true;
  return error.os_code && is_transient_os_code(*error.os_code);
}

bool is_transient_io_error(const boost::system::error_code& error) noexcept {
  if (!error) return false;
  const auto& cat = error.category();
  if (cat != boost::system::system_category() && cat != boost::system::generic_category()) return false;
  return is_transient_os_code(error.value());
}

}  // namespace corvane::shared
