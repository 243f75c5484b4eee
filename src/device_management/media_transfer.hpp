#pragma once
// Media files of a run: the metadata hash the devices file them under, the presence check on
// one device, and the copy of one file to a device's one-shot TLS receiver.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime.hpp"
#include "media/media_files.hpp"
#include "app/page_events.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::device_management {

using page_events::kUpdateUploadPercentage;
inline constexpr std::size_t kUploadChunkBytes = 1024 * 1024;

// The media file rules live with the media module; the commands here use them as their own.
using media::media_extension;
using media::media_extensions;
using media::media_file_hash;
using media::media_kind_of;
using media::MediaFileHash;
using media::MediaKind;
using media::MediaKinds;
using media::open_media_file;
using media::OpenedMedia;

// The waits of an upload that no device answer bounds; registered as managed state to change.
struct UploadLimits {
  std::chrono::milliseconds connect{10'000};  // TCP connect plus TLS handshake
  std::chrono::milliseconds write_stall{30'000};
  std::chrono::milliseconds acknowledgement{30'000};
  std::chrono::milliseconds run_check{1'000};  // a wait notices a run no longer preparing
};

// The percentage reported after `sent` of `total` bytes: 100 for an empty file.
std::uint32_t upload_percentage(std::uint64_t sent, std::uint64_t total) noexcept;

// True while AppState holds the run of `experience_id` with `run_id`, still preparing.
bool upload_run_current(app::Application& app, const std::string& experience_id, const std::string& run_id);

Task<std::expected<std::string, std::string>> get_hash(std::shared_ptr<app::Application> app, std::string path);
Task<std::expected<bool, std::string>> is_file_present(std::shared_ptr<app::Application> app, std::string experience_id,
                                                       std::string run_id, std::string path, std::string device_id);
// Runs on a strand (as every command does): it reads the next chunk side by side with a write.
Task<std::expected<void, std::string>> upload_file(std::shared_ptr<app::Application> app, std::string path,
                                                   std::string device_id, std::string experience_id,
                                                   std::string run_id);

void install_media_transfer(app::Application& app);

}  // namespace corvane::device_management
