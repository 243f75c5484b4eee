#pragma once
// Crash-safe file replacement and inter-process file locks.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// Creates `dir` with every missing ancestor (each new level with `mode`, less the umask) and
// makes them durable: a new folder's entry lasts a power cut only once the folder holding it
// is flushed, so each one that received a new level is, from the deepest up. Every folder the
// program keeps data in is made through this.
std::error_code create_directories_durably(
    const std::filesystem::path& dir, std::filesystem::perms mode = std::filesystem::perms::all);

// Writes `bytes` to a temporary file in the target's directory, fsyncs it, renames it over
// `path` and fsyncs the directory. On failure the temporary file is removed and the old file
// is untouched. Error texts name the step and the path.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms permissions = static_cast<std::filesystem::perms>(0644));

// The whole file. Errors: "<path>: <reason>" (a missing file says "No such file or directory").
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// flock on a lock file (created when missing), released when the FileLock goes. Each FileLock
// owns its own descriptor, so two FileLocks in one process exclude each other like two
// processes do.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Blocks until the lock is held.
  static std::expected<FileLock, std::string> lock_exclusive(const std::filesystem::path& path);
  static std::expected<FileLock, std::string> lock_shared(const std::filesystem::path& path);
  // Empty optional inside the expected when another holder has it.
  static std::expected<std::optional<FileLock>, std::string> try_lock_exclusive(const std::filesystem::path& path);
  static std::expected<std::optional<FileLock>, std::string> try_lock_shared(const std::filesystem::path& path);

  bool holds() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }
  void unlock() noexcept;

 private:
  FileLock(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  static std::expected<std::optional<FileLock>, std::string> acquire(const std::filesystem::path& path, int operation);
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace corvane
