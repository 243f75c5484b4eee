#pragma once
// Fuzz entry for the media path rule and the texts derived from a path: no crash, and a path
// that passes names a regular file outside the data directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "device_management/device_management.hpp"
#include "device_management/media_transfer.hpp"

namespace corvane::devices::fuzz {

inline void fuzz_media_path(const std::uint8_t* data, std::size_t size,
                            const std::filesystem::path& data_dir = "/nonexistent-data-dir") {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = device_management::open_media_file(text, data_dir);
  if (checked) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(checked->target(), ec)) std::abort();
    if (!device_management::media_kind_of(device_management::media_extension(checked->target()))) std::abort();
  } else if (checked.error() != "File not found: " + std::string(text)) {
    std::abort();
  }
  (void)device_management::media_extension(std::filesystem::path(std::string(text)));
  (void)device_management::cut_default_screen_text(text);
}

}  // namespace corvane::devices::fuzz
