#pragma once
// Checks and defaults both ends of the device link apply identically.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/encoding.hpp"
#include "shared/types.hpp"

namespace corvane::shared {

inline constexpr std::array<std::string_view, 16> display_font_keys = {
    "cinzel_decorative", "creepster",         "dm_sans",           "grenze_gotisch",
    "im_fell_english",   "jetbrains_mono",    "libre_baskerville", "major_mono_display",
    "pirata_one",        "rubik_glitch",      "source_sans_3",     "source_serif_4",
    "space_mono",        "unifraktur_cook",   "unifraktur_maguntia", "orbitron"};

inline constexpr std::string_view fallback_display_font = "source_sans_3";

// Exact, byte-for-byte match against the sixteen keys.
bool is_known_display_font(std::string_view key) noexcept;
// The key itself when known, else "source_sans_3".
std::string normalize_display_font(std::optional<std::string_view> key);

std::string default_screen_color();  // "#dedede"

// Trims Unicode white space and checks the name; the error is the operator-facing message.
std::expected<std::string, std::string> validate_device_name(std::string_view name);

// Volume sent with start_background_audio: percent clamped to 1..200 (0 counts as 1), over 100.
float background_audio_volume(std::int64_t percent) noexcept;

struct SensorEntryCounts {
  std::uint32_t rfid = 0;
  std::uint32_t switches = 0;
  std::uint32_t touch = 0;
  bool operator==(const SensorEntryCounts&) const = default;
};

// Entries whose reading is ready, per map.
SensorEntryCounts count_set_sensor_entries(const SensorSnapshot& snapshot) noexcept;

// True when the error only says the operation cannot complete yet.
bool is_transient_io_error(const IoError& error) noexcept;
bool is_transient_io_error(const boost::system::error_code& error) noexcept;

}  // namespace corvane::shared
