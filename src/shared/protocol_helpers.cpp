#include "shared/protocol_helpers.hpp"

#include <algorithm>

#include "foundation/text.hpp"

namespace corvane::shared {

bool is_known_display_font(std::string_view key) noexcept {
  return std::find(display_font_keys.begin(), display_font_keys.end(), key) != display_font_keys.end();
}

std::string normalize_display_font(std::optional<std::string_view> key) {
  if (key && is_known_display_font(*key)) return std::string(*key);
  return std::string(fallback_display_font);
}

std::string default_screen_color() { return "#dedede"; }

std::expected<std::string, std::string> validate_device_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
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
