#include "media/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>
#include <utility>

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

std::string not_found(std::string_view path) { return "File not found: " + std::string(path); }

bool inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<MediaFileHash> hash_of(const struct stat& st, const std::string& extension) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const unsigned __int128 ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1'000'000);
  // Decimal of the 128-bit count.
  std::string digits;
  unsigned __int128 v = ms;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return MediaFileHash{std::to_string(size) + "_" + digits + "." + extension, size};
}

// The path the kernel reached through the descriptor: links and ".." already resolved.
std::optional<fs::path> descriptor_target(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

constexpr std::array<std::string_view, 8> kVideoExtensions{"mp4", "mkv", "webm", "avi", "mov", "3gp", "m4v", "flv"};
constexpr std::array<std::string_view, 8> kAudioExtensions{"mp3", "wav", "ogg", "oga", "m4a", "aac", "flac", "opus"};
constexpr std::array<std::string_view, 7> kImageExtensions{"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg"};

}  // namespace

std::string media_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<MediaFileHash> media_file_hash(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return hash_of(st, media_extension(path));
}

std::span<const std::string_view> media_extensions(MediaKind kind) {
  switch (kind) {
    case MediaKind::video: return kVideoExtensions;
    case MediaKind::audio: return kAudioExtensions;
    case MediaKind::image: return kImageExtensions;
  }
  return {};
}

std::optional<MediaKind> media_kind_of(std::string_view extension) {
  const std::string lower = lower_ascii(extension);
  for (const MediaKind kind : {MediaKind::video, MediaKind::audio, MediaKind::image}) {
    const auto list = media_extensions(kind);
    if (std::find(list.begin(), list.end(), lower) != list.end()) return kind;
  }
  return std::nullopt;
}

OpenedMedia::OpenedMedia(OpenedMedia&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      size_(other.size_),
      hash_(std::move(other.hash_)) {}

OpenedMedia::~OpenedMedia() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenedMedia, std::string> open_media_file(std::string_view path, const std::optional<fs::path>& data_dir,
                                                        MediaKinds kinds) {
  const auto refused = [&] { return std::unexpected(not_found(path)); };
  if (path.empty() || path.find('\0') != std::string_view::npos) return refused();
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return refused();
  const auto kind = media_kind_of(media_extension(given));
  if (!kind || !kinds.contains(*kind)) return refused();
  // Non-blocking: a FIFO or a device named like a film must not hold the open until a writer
  // comes; what was opened is then judged by its descriptor, never by a second lookup.
  const int fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refused();
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat st {};
  // A second name of the file (a hard link) may lie anywhere, named like anything: the checks
  // below say nothing about a file that is not only the one this path names.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return refused();
  auto target = descriptor_target(fd);
  // A link with a media name must lead to a media file of the same kind.
  if (!target || media_kind_of(media_extension(*target)) != kind) return refused();
  if (data_dir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(*data_dir, ec);
    if (ec) dir = data_dir->lexically_normal();
    if (inside(*target, dir)) return refused();
  }
  auto hash = hash_of(st, media_extension(given));
  if (!hash) return refused();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedMedia(std::exchange(guard.fd, -1), std::move(*target), static_cast<std::uint64_t>(st.st_size),
                     std::move(*hash));
}

}  // namespace corvane::media
