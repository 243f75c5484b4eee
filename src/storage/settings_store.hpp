#pragma once
// The seven settings stores: their files, sections and checks, and the file primitives every
// settings change rests on (store lock, read, atomic replacement).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/json.hpp"
#include "storage/file_ops.hpp"

namespace corvane::storage {

enum class SettingsStoreKind : std::uint8_t {
  preferences,
  rooms,
  room_devices,
  rfid_tag_names,
  shelly_device_names,
  shelly_identify_recovery,
  network_credentials,
};

inline constexpr std::array<SettingsStoreKind, 7> kAllSettingsStores = {
    SettingsStoreKind::preferences,         SettingsStoreKind::rooms,
    SettingsStoreKind::room_devices,        SettingsStoreKind::rfid_tag_names,
    SettingsStoreKind::shelly_device_names, SettingsStoreKind::shelly_identify_recovery,
    SettingsStoreKind::network_credentials,
};

// "preferences.json", "rooms.json", ...; also the `store` field of the settings events.
std::string_view file_name(SettingsStoreKind store) noexcept;
// The store's own name: `preferences`, `rooms`, ..., `network_credentials`.
std::string_view store_name(SettingsStoreKind store) noexcept;
// `preferences`, `rooms`, ..., `metadata` for the network credentials.
std::string_view section_key(SettingsStoreKind store) noexcept;
// True for the stores kept in the user directory (preferences, network credentials).
bool lives_in_user_dir(SettingsStoreKind store) noexcept;
// The store whose section key is `key`.
std::optional<SettingsStoreKind> store_for_section_key(std::string_view key) noexcept;

inline constexpr std::string_view kRoomEntriesMustBeObjects = "room entries must be objects";
inline constexpr std::string_view kDeviceInTwoRooms = "a device cannot be assigned to more than one room";
inline constexpr std::string_view kRecoveryEntriesMustBeObjects = "identify recovery entries must be objects";
inline constexpr std::string_view kRecoveryConfigMustBeObject = "identify recovery config must be an object";
inline constexpr std::string_view kNoParent = "storage file has no parent";

// The section of a store without a file (null for the network credentials).
Json default_section(SettingsStoreKind store);
// {key: default section}, or {} for the network credentials.
Json default_document(SettingsStoreKind store);

// A copy of the store's section, or "<file> must contain a <key> object".
std::expected<Json, std::string> store_section(SettingsStoreKind store, const Json& document);
std::expected<Json, std::string> store_section(SettingsStoreKind store, Json&& document);

// The store check.
std::expected<void, std::string> validate_section(SettingsStoreKind store, const Json& section);
std::expected<Json, std::string> validate_section(SettingsStoreKind store, Json&& section);

// "<action> <path>: <system text>".
std::string file_error_text(std::string_view action, const std::filesystem::path& path, const std::error_code& ec);

// "rooms.json" -> "rooms.lock"; a name without a dot gets ".lock" appended.
std::filesystem::path lock_file_path(const std::filesystem::path& store_file);

// The store's lock file held open with an exclusive flock; closing releases it.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(FileOps& files, int fd) noexcept : files_(&files), fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }

  bool holds() const noexcept { return fd_ >= 0; }
  void release() noexcept;

 private:
  FileOps* files_ = nullptr;
  int fd_ = -1;
};

// Creates the store's directory, then opens and locks its lock file; waits as long as needed.
std::expected<StoreLock, std::string> lock_store_file(const std::filesystem::path& path,
                                                      FileOps& files = real_file_ops());

struct StoreDocument {
  Json document = Json::object();
  bool missing = false;
};

// The whole file as a JSON object; a missing file gives an empty object with `missing` set.
std::expected<StoreDocument, std::string> read_store_file(const std::filesystem::path& path,
                                                          FileOps& files = real_file_ops());

struct ReplaceError {
  std::string message;
  // The final step failed: the file may hold either the old or the new content.
  bool uncertain = false;
};

// Two-space pretty form, no final line break.
std::string store_file_bytes(const Json& document);

// Temporary file ".<name>.XXXXXX" beside the store, written, flushed, renamed over it, and
// the directory flushed. Before the rename nothing of the store file changes.
std::expected<void, ReplaceError> replace_store_file(const std::filesystem::path& path, const Json& document,
                                                     FileOps& files = real_file_ops());

// Deletes what interrupted replacements of `path` left beside it: files named ".<name>." and six
// letters or digits, older than `opened`. Called with the store's lock held; one that cannot be
// deleted stays for the next time.
void remove_stale_replacements(const std::filesystem::path& path, std::filesystem::file_time_type opened,
                               FileOps& files = real_file_ops());

}  // namespace corvane::storage
