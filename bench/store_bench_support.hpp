#pragma once
// What the settings-store benches share: a storage scope in a temporary home of its own, and
// the plain atomic write a store's commit is measured against.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench {

struct StoreBench {
  std::filesystem::path home;
  storage::StorageHost host;
  storage::StorageManager manager;
  storage::SettingsStorage settings;
  storage::StorageScope scope;

  // The home is "corvane-<name>-bench-XXXXXX" under the temporary directory.
  explicit StoreBench(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("corvane-" + name + "-bench-XXXXXX")).string();
    home = ::mkdtemp(tmpl.data());
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    (void)manager.activate_scope(host, "bench-user", "Bench", "bench-location");
    scope = *manager.current_scope(host);
  }
  ~StoreBench() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  StoreBench(const StoreBench&) = delete;
  StoreBench& operator=(const StoreBench&) = delete;
  storage::SettingsAccess access() { return storage::SettingsAccess{settings, manager, nullptr}; }
};

// The same bytes written the plain way: temporary, write, fsync, rename, directory fsync; seconds.
inline double bare_once(const std::filesystem::path& target, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path temp = target.string() + ".bare";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvane::bench
