#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

// A directory only this user can enter: owned by us, no group or other bits, not a symlink.
bool is_private_dir(const std::filesystem::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_directory_from(
    std::optional<std::string> xdg_data_home, std::optional<std::string> home) {
  // Relative values are invalid for XDG variables and are ignored.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    return std::filesystem::path(*xdg_data_home) / kDataDirectoryName;
  }
  if (home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / kDataDirectoryName;
  }
  return std::unexpected(std::string("no home directory (HOME unset and no passwd entry)"));
}

std::expected<std::filesystem::path, std::string> data_directory() {
  auto home = env("HOME");
  if (!home || home->empty()) home = home_from_passwd();
  return data_directory_from(env("XDG_DATA_HOME"), home);
}

std::expected<std::filesystem::path, std::string> private_directory(
    const std::expected<std::filesystem::path, std::string>& wanted) {
  if (!wanted) return std::unexpected(wanted.error());
  const auto& dir = *wanted;
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create '" + dir.string() + "': " + std::strerror(errno));
  }
  // A link (a data folder moved to another disk) is judged by its target: the target must be
  // a directory of this user, as the folder itself would have to be.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot inspect '" + dir.string() + "': " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return std::unexpected("'" + dir.string() + "' is not a directory owned by this user");
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot make '" + dir.string() + "' private: " + std::strerror(errno));
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> private_data_directory() { return private_directory(data_directory()); }

std::expected<std::filesystem::path, std::string> runtime_directory_from(
    std::optional<std::string> xdg_runtime_dir, const std::expected<std::filesystem::path, std::string>& fallback) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/' &&
      is_private_dir(*xdg_runtime_dir)) {
    return std::filesystem::path(*xdg_runtime_dir);
  }
  if (!fallback) return std::unexpected("no private runtime directory and no data directory: " + fallback.error());
  return private_directory(fallback);
}

std::expected<std::filesystem::path, std::string> runtime_directory() {
  return runtime_directory_from(env("XDG_RUNTIME_DIR"), data_directory());
}

std::expected<std::string, std::string> controller_id_from(std::span<const std::filesystem::path> candidates) {
  std::string tried;
  for (const auto& file : candidates) {
    if (!tried.empty()) tried += ", ";
    tried += file.string();
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (line.size() < 12) continue;
    return "Controller-" + line.substr(0, 12);
  }
  return std::unexpected("no machine id in " + (tried.empty() ? std::string("(no files)") : tried));
}

std::expected<std::string, std::string> controller_id() {
  static const std::filesystem::path files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return controller_id_from(files);
}

}  // namespace corvane::platform
