#pragma once
// The data directory and the guard that keeps an older console off data a newer one has used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/file_ops.hpp"
#include "storage/semver.hpp"

namespace corvane::platform {
class Shell;
}

namespace corvane::storage {

inline constexpr std::string_view kProductDirName = "Corvane Controller";
inline constexpr std::string_view kVersionMarkerFileName = "minimum-controller-version.json";

// What the data store needs of the application handle.
struct StorageHost {
  using PathFn = std::function<std::expected<std::filesystem::path, std::string>()>;
  using AllowFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

  // The user's data folder to which the product name is appended ($XDG_DATA_HOME).
  PathFn data_home;
  // The front end's file-access and asset scopes; empty means nothing to allow.
  AllowFn allow_file_access;
  AllowFn allow_asset_access;
  // nullptr: the real file system.
  FileOps* files = nullptr;

  FileOps& fs() const { return files ? *files : real_file_ops(); }
};

// XDG data home from the platform layer, no scopes, real files.
StorageHost default_storage_host();

// data_home joined with "Corvane Controller"; creates nothing, caches nothing.
// Error: "Failed to resolve application data directory: " + the resolver's text.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const StorageHost& host);

// Resolves, creates (with parents) and allows the directory in both scopes.
std::expected<void, std::string> prepare_app_data_dir(const StorageHost& host);

// The marker's record.
struct VersionMarker {
  std::uint8_t formatVersion = 1;
  std::string minimumVersion;
};

// Object {"formatVersion":..,"minimumVersion":..} or the two-element array; nothing but
// white space after it. Error: the reader's text.
std::expected<VersionMarker, std::string> parse_version_marker(std::string_view bytes);
// Compact: {"formatVersion":1,"minimumVersion":"<version>"}
std::string serialize_version_marker(const VersionMarker& marker);

// The guard's refusal.
struct Unverifiable {
  std::string message;
};
struct OlderThanMinimum {
  SemanticVersion current;
  SemanticVersion minimum;
};
struct DataVersionError {
  std::variant<Unverifiable, OlderThanMinimum> value;

  bool older_than_minimum() const { return std::holds_alternative<OlderThanMinimum>(value); }
  // The Unverifiable message, or
  // "controller version <current> is older than recorded minimum <minimum>".
  std::string text() const;
};

// Reads the marker in `data_dir`; refuses when `current` is below the recorded minimum or the
// marker cannot be verified; writes it atomically when absent or lower than `current`.
std::expected<void, DataVersionError> check_startup_version(const std::filesystem::path& data_dir,
                                                            const SemanticVersion& current,
                                                            FileOps& files = real_file_ops());

// Resolves the data directory ("resolve marker directory: ..." on failure), then the check.
std::expected<void, DataVersionError> enforce_data_version_marker(const StorageHost& host,
                                                                  const SemanticVersion& current);

// Caption "Update required" and the operator's text for a refusal.
struct UpdateRequiredDialog {
  std::string caption;
  std::string text;
};
UpdateRequiredDialog update_required_dialog(const DataVersionError& error);

// Blocking error box without owner window; returns when the operator closes it.
void show_update_required_dialog(platform::Shell& shell, const DataVersionError& error);

}  // namespace corvane::storage
