/*
 * Gives the storage tests a temporary data home, plain text file access and a file layer whose
 * calls can be made to fail. A test sets the public fields of FaultyFiles and passes its address
 * to host_at, and code using that host then meets the chosen errors. Calls without a fault set go
 * on to the real FileOps, so the remaining effects on disk are genuine.
 */
#pragma once
// Shared helpers of the storage tests: a scratch data home and a file layer that fails on cue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "storage/data_dir.hpp"
#include "storage/file_ops.hpp"

namespace corvane::storage::testing {

namespace fs = std::filesystem;

inline std::error_code os_error(std::errc e) { return std::make_error_code(e); }

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which holds
    // the final path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "corvane-storage-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  // Missing parent directories are created first, so tests can place a file before any scope
  // exists.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, so an empty result does not prove that the
  // file exists.
  ss << in.rdbuf();
  return ss.str();
}

// The real file system, with single calls made to fail.
class FaultyFiles : public FileOps {
 public:
  // The keys are compared as written, without resolving links or dots, so a test must use the same
  // spelling as the code it drives.
  std::map<fs::path, std::error_code> read_errors;
  std::map<fs::path, std::error_code> mkdir_errors;
  std::map<fs::path, std::error_code> rename_errors;  // by source
  std::map<fs::path, std::error_code> list_entry_errors;  // by listed directory
  int collisions = 0;  // leading exclusive creates that find the name taken
  std::optional<std::error_code> open_error, write_error, commit_rename_error;
  // The value 0 turns this off, because the call counter is already 1 at the first comparison.
  int fail_sync_call = 0;  // 1: the first flush fails, 2: the second
  int sync_calls = 0;
  std::vector<fs::path> temp_names;

  std::error_code create_directories(const fs::path& dir) override {
    if (auto it = mkdir_errors.find(dir); it != mkdir_errors.end()) return it->second;
    return FileOps::create_directories(dir);
  }
  std::expected<std::string, std::error_code> read_file(const fs::path& file) override {
    if (auto it = read_errors.find(file); it != read_errors.end()) return std::unexpected(it->second);
    return FileOps::read_file(file);
  }
  std::expected<std::vector<DirEntry>, std::error_code> list_directory(const fs::path& dir) override {
    auto listing = FileOps::list_directory(dir);
    if (listing)
      if (auto it = list_entry_errors.find(dir); it != list_entry_errors.end())
        listing->insert(listing->begin(), DirEntry{dir, it->second});
    return listing;
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (auto it = rename_errors.find(from); it != rename_errors.end()) return it->second;
    // Matches by the prefix of the source name, so other renames still reach the disk.
    if (commit_rename_error && from.filename().string().starts_with(".minimum-controller-version.json."))
      return *commit_rename_error;
    return FileOps::rename(from, to);
  }
  std::expected<int, std::error_code> create_exclusive(const fs::path& path) override {
    // Recorded before any fault applies, so refused names are listed too. With two collisions and
    // a free third name, the list holds three paths.
    temp_names.push_back(path);
    if (collisions > 0) {
      --collisions;
      return std::unexpected(os_error(std::errc::file_exists));
    }
    if (open_error) return std::unexpected(*open_error);
    return FileOps::create_exclusive(path);
  }
  std::error_code write_all(int fd, std::string_view bytes) override {
    if (write_error) return *write_error;
    return FileOps::write_all(fd, bytes);
  }
  std::error_code sync(int fd) override {
    if (++sync_calls == fail_sync_call) return os_error(std::errc::io_error);
    return FileOps::sync(fd);
  }
};

// A host whose data home is `home`, with the given file layer.
inline StorageHost host_at(const fs::path& home, FileOps* files = nullptr) {
  StorageHost host;
  // Captures the path by value, so the host stays usable after the argument is gone.
  host.data_home = [home]() -> std::expected<fs::path, std::string> { return home; };
  // The host keeps a bare pointer, so the file layer has to outlive it.
  host.files = files;
  return host;
}

}  // namespace corvane::storage::testing
