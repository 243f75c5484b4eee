#pragma once
// One-time move of the root store files of older consoles into the first scope.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/file_ops.hpp"

namespace corvane::storage {

inline constexpr std::string_view kLegacyMigrationTarget = "tamberlo_lib::storage";

// In handling order; the first seven go to the location directory, the last to the user's.
inline constexpr std::array<std::string_view, 8> kLegacyStoreFiles = {
    "offline_devices.json",          "experiences.json",        "rooms.json",
    "room_devices.json",             "rfid_tag_names.json",     "shelly_identify_recovery.json",
    "shelly_device_names.json",      "preferences.json",
};

// Moves the root stores while no location has stores of its own; afterwards only a root
// "experiences.json" goes to a location without experiences, and leftovers are warned about.
std::expected<void, std::string> migrate_legacy_stores(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& user_dir,
                                                       const std::filesystem::path& location_dir,
                                                       FileOps& files = real_file_ops());

// Moves one file unless the destination exists (then warns and leaves the source).
std::expected<void, std::string> migrate_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination,
                                              FileOps& files = real_file_ops());

}  // namespace corvane::storage
