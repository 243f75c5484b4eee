#pragma once
// The one-time move of a location's legacy "experiences.json" into the store's tree, built in
// a staging directory, verified, then renamed into place in one step.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "experience_storage/store_files.hpp"

namespace corvane::experience_storage {

class StoreHost;

struct EditorIdentity {
  std::string user_id;
  std::string user_name;
  std::string controller_id;
};

struct ScanReport;

// A migrated store's marker, read and checked, and the count of experiences it names.
struct MigratedStore {
  fs::path marker_path;
  std::uint64_t migrated_count = 0;
};

// Migrates a location that is not migrated yet. For a migrated one (and after migrating) it
// reads and checks the marker; the count is checked against the open's own scan
// (check_migrated_count), so that opening walks the store once.
std::expected<MigratedStore, std::string> migrate_legacy_experiences(StoreHost& host, const fs::path& location_dir);

// The lenient count: `found` (the experiences a scan of "experiences" listed or kept in place)
// and the folders set aside beside it reach the marker's count.
std::expected<void, std::string> check_migrated_count(storage::FileOps& files, const MigratedStore& store,
                                                      const fs::path& experiences_dir, std::uint64_t found);

std::expected<ExperienceMigrationMarker, std::string> migrate_map_into_staging(storage::FileOps& files, const fs::path& staging,
                                                                              const Json& legacy_map,
                                                                              const std::string& fingerprint,
                                                                              const std::string& migration_time,
                                                                              const EditorIdentity& editor);

std::expected<void, std::string> verify_migrated_tree(storage::FileOps& files, const fs::path& dir, const fs::path& marker,
                                                      const std::optional<std::string>& expected_fingerprint, bool strict,
                                                      ScanReport* report = nullptr);
std::expected<void, std::string> verify_completed_migration(storage::FileOps& files, const fs::path& location_dir,
                                                            ScanReport* report = nullptr);

}  // namespace corvane::experience_storage
