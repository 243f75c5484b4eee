#pragma once
// The file-system calls of the data store, behind one seam so tests can make single calls fail
// (tests run as root, where permissions cannot make a folder unreadable).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::storage {

// One entry of a directory listing; `error` is set when the entry itself could not be read.
// `kind` is the entry's own kind (a link is a symlink) where the listing tells it, else none:
// ask entry_kind then.
struct DirEntry {
  std::filesystem::path path;
  std::error_code error;
  std::filesystem::file_type kind = std::filesystem::file_type::none;
};

// How a walk over a directory's names ended: `error` when the directory could not be opened,
// or, with `while_reading`, when an entry could not be read after it was opened.
struct NameWalk {
  std::error_code error;
  bool while_reading = false;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Every missing level made and made durable (create_directories_durably): no store makes
  // a folder any other way.
  virtual std::error_code create_directories(const std::filesystem::path& dir);
  // The whole file as bytes.
  virtual std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);
  // Entries in the order the system lists them.
  virtual std::expected<std::vector<DirEntry>, std::error_code> list_directory(
      const std::filesystem::path& dir);
  // The names of the entries ("." and ".." left out) in the order the system lists them,
  // without a path built for each: counting a big folder stays cheap.
  virtual NameWalk for_each_name(const std::filesystem::path& dir, const std::function<void(std::string_view)>& each);
  // Kind of the entry, following links; none when its metadata cannot be read.
  virtual std::optional<std::filesystem::file_type> kind(const std::filesystem::path& path);
  // Kind of the entry itself (a link is a symlink); none when its metadata cannot be read.
  virtual std::optional<std::filesystem::file_type> entry_kind(const std::filesystem::path& path);
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);

  // Steps of an atomic replace, so that each can fail on its own in tests.
  // Creates `path` exclusively (O_CREAT|O_EXCL); gives the descriptor.
  virtual std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path);
  virtual std::error_code write_all(int fd, std::string_view bytes);
  virtual std::error_code sync(int fd);
  virtual void close(int fd);
  virtual void remove(const std::filesystem::path& path);
  virtual std::error_code sync_directory(const std::filesystem::path& dir);

  // Store locks: opens (creating, never truncating) a lock file for reading and writing, and
  // takes an exclusive flock on it that waits without a time limit.
  virtual std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path);
  virtual std::error_code lock_exclusive(int fd);

  // Private files: one directory level created 0700 (an existing one is EEXIST), or every
  // missing level so, both made durable; and a file created exclusively 0600, so no other
  // user can open it at any moment.
  virtual std::error_code create_private_directory(const std::filesystem::path& dir);
  virtual std::error_code create_private_directories(const std::filesystem::path& dir);
  virtual std::expected<int, std::error_code> create_private_exclusive(const std::filesystem::path& path);
};

// The real file system.
FileOps& real_file_ops();

// The system's message with its number: "No such file or directory (os error 2)".
std::string error_text(const std::error_code& ec);

}  // namespace corvane::storage
