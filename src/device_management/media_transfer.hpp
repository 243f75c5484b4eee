#pragma once
// Media files of a run: the metadata hash the devices file them under, the presence check on
// one device, and the copy of one file to a device's one-shot TLS receiver.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/runtime.hpp"
#include "platform/page_events.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::device_management {

using page_events::kUpdateUploadPercentage;
inline constexpr std::size_t kUploadChunkBytes = 1024 * 1024;

struct MediaFileHash {
  std::string hash;  // size "_" modified-ms "." extension
  std::uint64_t size = 0;
};

// From the metadata of `path` (used as given); none when it cannot be read or the last write
// lies before 1970.
std::optional<MediaFileHash> media_file_hash(const std::filesystem::path& path);

// The text after the final component's last "." when that "." is not its first character.
std::string media_extension(const std::filesystem::path& path);

enum class MediaKind { video, audio, image };

// The extensions (lower case) the editor's file dialog offers for each kind of media.
std::span<const std::string_view> media_extensions(MediaKind kind);
// The kind an extension names, whatever its letters' case; none for anything else.
std::optional<MediaKind> media_kind_of(std::string_view extension);

// A media file opened for a device: the descriptor is what was checked, so nothing is looked
// up by path again.
class OpenedMedia {
 public:
  OpenedMedia(int fd, std::filesystem::path target, std::uint64_t size, MediaFileHash hash)
      : fd_(fd), target_(std::move(target)), size_(size), hash_(std::move(hash)) {}
  OpenedMedia(OpenedMedia&& other) noexcept;
  OpenedMedia& operator=(OpenedMedia&&) = delete;
  ~OpenedMedia();
  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  std::uint64_t size() const { return size_; }
  const MediaFileHash& hash() const { return hash_; }

 private:
  int fd_;
  std::filesystem::path target_;
  std::uint64_t size_;
  MediaFileHash hash_;
};

// Media paths come from experience data, also from the cloud: only an absolute path whose name
// carries a media extension, naming (links followed) a regular file outside `data_dir` whose own
// name carries an extension of the same kind, is opened. Anything else, and a last write before
// 1970: "File not found: " + path, with nothing read.
std::expected<OpenedMedia, std::string> open_media_file(std::string_view path,
                                                        const std::optional<std::filesystem::path>& data_dir);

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
Task<std::expected<void, std::string>> upload_file(std::shared_ptr<app::Application> app, std::string path,
                                                   std::string device_id, std::string experience_id,
                                                   std::string run_id);

void install_media_transfer(app::Application& app);

}  // namespace corvane::device_management
