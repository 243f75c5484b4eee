#pragma once
// The one-time move of a location's legacy "experiences.json" into the store's tree, built in
// a staging directory, verified, then renamed into place in one step.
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

// The check of a finished migration scans the store: what that scan set aside or skipped is
// added to `report`.
std::expected<void, std::string> migrate_legacy_experiences(StoreHost& host, const fs::path& location_dir,
                                                            ScanReport* report = nullptr);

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
