#include "storage/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "foundation/atomic_file.hpp"
#include "foundation/runtime_thread.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

namespace {
// Debug builds name a call that can wait on the disk when a runtime thread makes it, once per
// call, on the standard error stream: such work belongs on the disk pool.
#ifndef NDEBUG
void file_ops_note_blocking(const char* call) noexcept {
  if (!on_runtime_thread()) return;
  thread_local const char* last = nullptr;
  if (last == call) return;
  last = call;
  std::fprintf(stderr, "blocking file call on a runtime thread: %s\n", call);
}
#else
inline void file_ops_note_blocking(const char*) noexcept {}
#endif
}  // namespace

std::error_code FileOps::create_directories(const fs::path& dir) { return create_directories_durably(dir); }

std::expected<std::string, std::error_code> FileOps::read_file(const fs::path& file) {
  file_ops_note_blocking("read_file");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Read straight into the answer, sized for the whole file so that one read usually takes
  // it; the room is not cleared first. A regular file is read to the length it had when
  // opened (the store replaces files whole, never appends); any other file to its end.
  std::string bytes;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const std::size_t expected = regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t used = 0;
  std::error_code failed;
  bool at_end = false;
  for (std::size_t room = expected + 1; !at_end && !failed; room = room * 2 + 8192) {
    bytes.resize_and_overwrite(room, [&](char* buffer, std::size_t size) {
      while (used < size) {
        const ssize_t n = ::read(fd, buffer + used, size - used);
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = std::error_code(errno, std::system_category());
          break;
        }
        used += static_cast<std::size_t>(n);
        // A regular file read to the length it had, short of a room past that length, is at
        // its end: no further read to see it.
        if (n == 0 || (regular && used == expected)) {
          at_end = true;
          break;
        }
      }
      return used;
    });
  }
  ::close(fd);
  if (failed) return std::unexpected(failed);
  return bytes;
}

namespace {

fs::file_type listed_kind(unsigned char type) {
  switch (type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: return fs::file_type::none;
  }
}

}  // namespace

std::expected<std::vector<DirEntry>, std::error_code> FileOps::list_directory(const fs::path& dir) {
  // The kernel's records straight from getdents64: no stream to set up around the descriptor,
  // and each entry's kind comes with its name.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<DirEntry> entries;
  alignas(8) char buffer[16384];
  while (true) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The listing cannot go on past an entry it failed to read.
      entries.push_back(DirEntry{dir, std::error_code(errno, std::system_category())});
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back(DirEntry{dir / name, {}, listed_kind(record->d_type)});
    }
  }
  ::close(fd);
  return entries;
}

NameWalk FileOps::for_each_name(const fs::path& dir, const std::function<void(std::string_view)>& each) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return NameWalk{std::error_code(errno, std::system_category()), false};
  NameWalk walk;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) walk = NameWalk{std::error_code(errno, std::system_category()), true};
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    each(name);
  }
  ::closedir(stream);
  return walk;
}

std::optional<fs::file_type> FileOps::kind(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return std::nullopt;
  return st.type();
}

std::optional<fs::file_type> FileOps::entry_kind(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return std::nullopt;
  return st.type();
}

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  file_ops_note_blocking("rename");
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

std::expected<int, std::error_code> FileOps::create_exclusive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

std::error_code FileOps::write_all(int fd, std::string_view bytes) {
  file_ops_note_blocking("write_all");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code FileOps::sync(int fd) {
  file_ops_note_blocking("sync");
  if (::fsync(fd) != 0) return {errno, std::system_category()};
  return {};
}

void FileOps::close(int fd) {
  file_ops_note_blocking("close");
  ::close(fd);
}

void FileOps::remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::error_code FileOps::sync_directory(const fs::path& dir) {
  file_ops_note_blocking("sync_directory");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  if (::fsync(fd) != 0) ec = {errno, std::system_category()};
  ::close(fd);
  return ec;
}

std::expected<int, std::error_code> FileOps::open_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

std::error_code FileOps::lock_exclusive(int fd) {
  file_ops_note_blocking("lock_exclusive");
  // flock, not fcntl: a record lock would be dropped when any descriptor of the file closes.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return {errno, std::system_category()};
  }
  return {};
}

std::error_code FileOps::create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return {errno, std::system_category()};
  return sync_directory(dir.has_parent_path() ? dir.parent_path() : fs::path("."));
}

std::error_code FileOps::create_private_directories(const fs::path& dir) {
  return create_directories_durably(dir, fs::perms::owner_all);
}

std::expected<int, std::error_code> FileOps::create_private_exclusive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace corvane::storage
