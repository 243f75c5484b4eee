#pragma once
// The media files an experience names: their kinds by extension, their metadata hash, and the
// one checked way to open one (for a device's copy, a presence check or a start check).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::media {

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

// The kinds a step takes.
class MediaKinds {
 public:
  constexpr MediaKinds(std::initializer_list<MediaKind> kinds) {
    for (const MediaKind k : kinds) bits_ |= bit(k);
  }
  static constexpr MediaKinds any() { return {MediaKind::video, MediaKind::audio, MediaKind::image}; }
  constexpr bool contains(MediaKind k) const { return (bits_ & bit(k)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr MediaKinds& operator|=(MediaKinds other) {
    bits_ |= other.bits_;
    return *this;
  }

 private:
  static constexpr unsigned bit(MediaKind k) { return 1u << static_cast<unsigned>(k); }
  unsigned bits_ = 0;
};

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
// carries an extension of one of `kinds`, naming (links followed) a regular file without a
// second hard link, outside `data_dir`, whose own name carries an extension of the same kind,
// is opened. Anything else,
// and a last write before 1970: "File not found: " + path, with nothing read. Never waits for
// a writer: a FIFO or device is refused without blocking.
std::expected<OpenedMedia, std::string> open_media_file(std::string_view path,
                                                        const std::optional<std::filesystem::path>& data_dir,
                                                        MediaKinds kinds = MediaKinds::any());

}  // namespace corvane::media
