/*
 * Durable file operations and advisory locking over POSIX calls. Replacing a file goes through a
 * temporary sibling that is written, flushed, closed and renamed over the target, after which the
 * directory is flushed so that the rename itself survives a crash. Folder creation follows the
 * same rule by flushing the parent of each level that was absent. Locks are flock locks tied to an
 * open descriptor, which a move-only object owns and releases on destruction. Failures come back
 * as error codes or as text built from errno, so errno has to be read before any cleanup call can
 * change it.
 */
#include "foundation/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

std::string describe(std::string_view step, const std::filesystem::path& path, int err) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(err);
}

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes the low 48 bits of one random number, four at a time from the lowest: a value ending in
// hex 3a gives a suffix starting ".tmp.a3". The generator is per thread, so concurrent callers
// need no lock.
std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s = ".tmp.";
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += digits[v & 15];
  return s;
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code flush_directory(const std::filesystem::path& dir) {
  // An empty path stands for the current directory, which is what parent_path yields for a bare
  // relative name such as "logs".
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  // Some file systems cannot flush a directory at all; nothing more can be done there.
  if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code create_directories_durably(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::filesystem::path level = dir;
  // A trailing slash leaves an empty filename, so "a/b/" becomes "a/b"; otherwise the same folder
  // would be listed as two levels.
  if (!level.empty() && level.filename().empty()) level = level.parent_path();
  // The missing levels, deepest first.
  std::vector<std::filesystem::path> missing;
  while (!level.empty()) {
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(level);
    const auto up = level.parent_path();
    // A root is its own parent, so the climb has to stop here or it would loop forever.
    if (up == level) break;
    level = std::move(up);
  }
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  // Walks the list backwards, since each mkdir needs its parent: for "a/b/c" with only "a"
  // present, the list is "a/b/c", "a/b" and "a/b" is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), bits) == 0) continue;
    if (errno != EEXIST) return last_error();
    // Made by someone else meanwhile; it must still be a folder.
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  // A new folder's entry lives in its parent, so the parent is what gets flushed. Levels that
  // another process made meanwhile are included, as that process may not have flushed them yet.
  for (const auto& made : missing)
    if (auto ec = flush_directory(made.parent_path()); ec) return ec;
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       std::filesystem::perms permissions) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // The temporary file sits beside the target because rename cannot cross file systems. O_EXCL
    // refuses an existing name, and only that collision leads to another try, with a fresh suffix.
    temp = path;
    temp += temp_suffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(describe("create", temp, errno));
  }
  if (fd < 0) return std::unexpected(describe("create", temp, EEXIST));

  // Saves errno first, because close and unlink may overwrite it. Usable only while the temporary
  // file still exists under its own name.
  auto fail = [&](std::string_view step, const std::filesystem::path& what) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(describe(step, what, err));
  };
  // The umask must not narrow the requested mode.
  if (::fchmod(fd, mode) != 0) return fail("chmod", temp);
  if (!write_all(fd, bytes)) return fail("write", temp);
  // The data must reach the disk before the rename, or a crash could leave the target name
  // pointing at incomplete contents.
  if (::fsync(fd) != 0) return fail("fsync", temp);
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time after a failed close, as its number may
    // already belong to another thread's file.
    fd = -1;
    return fail("close", temp);
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path);

  // From here on the new contents are already visible under the target name, so an error below
  // means that durability is unconfirmed, not that the old file was kept.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(describe("open directory", dir, errno));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) return std::unexpected(describe("fsync directory", dir, err));
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The source is left with -1, so its destructor releases nothing and the lock has a single owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

// Three outcomes: a held lock, an empty optional when a non-blocking request finds a conflicting
// lock, or an error text. The lock file is created if absent and stays on disk after release.
std::expected<std::optional<FileLock>, std::string> FileLock::acquire(const std::filesystem::path& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(describe("open lock file", path, errno));
  for (;;) {
    if (::flock(fd, operation) == 0) return std::optional<FileLock>(FileLock(fd, path));
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(describe("lock", path, err));
  }
}

std::expected<FileLock, std::string> FileLock::lock_exclusive(const std::filesystem::path& path) {
  auto r = acquire(path, LOCK_EX);
  if (!r) return std::unexpected(std::move(r.error()));
  // Without LOCK_NB, flock waits instead of reporting EWOULDBLOCK, so the optional holds a lock
  // whenever there is no error. The double dereference relies on that.
  return std::move(**r);
}

std::expected<FileLock, std::string> FileLock::lock_shared(const std::filesystem::path& path) {
  auto r = acquire(path, LOCK_SH);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(**r);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock_exclusive(const std::filesystem::path& path) {
  return acquire(path, LOCK_EX | LOCK_NB);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock_shared(const std::filesystem::path& path) {
  return acquire(path, LOCK_SH | LOCK_NB);
}

}  // namespace corvane
