/*
 * Moves store files that lie directly in the data directory into a location or user directory.
 * migrate_legacy_stores first scans the folders under "locations" for location stores; the answer
 * selects either the move of the whole file list or the adoption of the experience map alone.
 * Moves go through migrate_file, which counts an absent source or an existing destination as
 * success, and the first real failure ends the run with its text.
 */
#include "storage/legacy_migration.hpp"

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

namespace {

// Also the index that splits the targets, so reordering kLegacyStoreFiles would send files to the
// wrong directory.
constexpr std::size_t kLocationStoreCount = 7;  // the first seven of kLegacyStoreFiles
constexpr std::string_view kLegacyExperiences = "experiences.json";

fs::path join(const fs::path& dir, std::string_view name) { return dir / fs::path(std::string(name)); }

bool exists(FileOps& files, const fs::path& path) { return files.kind(path).has_value(); }

// A missing "locations" folder means no; another listing error is passed on, because reading it as
// no would start the full move.
std::expected<bool, std::string> location_storage_exists(const fs::path& data_dir, FileOps& files) {
  const fs::path locations = data_dir / "locations";
  auto listing = files.list_directory(locations);
  if (!listing) {
    if (listing.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("Failed reading scoped storage directory '" + locations.string() + "': " +
                           error_text(listing.error()));
  }
  for (const auto& entry : *listing) {
    if (entry.error)
      return std::unexpected("Failed reading an entry in scoped storage directory '" + locations.string() +
                             "': " + error_text(entry.error));
    // kind follows links, so a linked directory counts, while an entry whose metadata cannot be
    // read is passed over.
    if (files.kind(entry.path) != fs::file_type::directory) continue;
    for (std::size_t i = 0; i < kLocationStoreCount; ++i)
      if (files.kind(join(entry.path, kLegacyStoreFiles[i])) == fs::file_type::regular) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> migrate_file(const fs::path& source, const fs::path& destination, FileOps& files) {
  if (!exists(files, source)) return {};
  // This check must come before the rename, which would silently replace an existing destination
  // file.
  if (exists(files, destination)) {
    diagnostics::log_event(diagnostics::Level::warn, kLegacyMigrationTarget, "storage.migrate_file",
                           "Ignoring legacy storage file because migrated file exists",
                           Json{{"source", source.string()}, {"destination", destination.string()}});
    return {};
  }
  // A bare file name has no parent path, and then there is no directory to create.
  if (auto parent = destination.parent_path(); !parent.empty())
    if (auto ec = files.create_directories(parent)) return std::unexpected(error_text(ec));
  if (auto ec = files.rename(source, destination))
    return std::unexpected("Failed moving '" + source.string() + "' to '" + destination.string() + "': " + error_text(ec));
  return {};
}

std::expected<void, std::string> migrate_legacy_stores(const fs::path& data_dir, const fs::path& user_dir,
                                                       const fs::path& location_dir, FileOps& files) {
  auto scoped = location_storage_exists(data_dir, files);
  if (!scoped) return std::unexpected(scoped.error());

  if (!*scoped) {
    for (std::size_t i = 0; i < kLegacyStoreFiles.size(); ++i) {
      const auto name = kLegacyStoreFiles[i];
      // Indexes 0 to 6 go to the location; index 7, "preferences.json", goes to the user.
      const fs::path& target_dir = i < kLocationStoreCount ? location_dir : user_dir;
      if (auto ok = migrate_file(join(data_dir, name), join(target_dir, name), files); !ok) return ok;
    }
    return {};
  }

  // A location without experiences still adopts the legacy experience map.
  if (exists(files, join(data_dir, kLegacyExperiences)) && !exists(files, join(location_dir, kLegacyExperiences)) &&
      !exists(files, location_dir / "experiences")) {
    if (auto ok = migrate_file(join(data_dir, kLegacyExperiences), join(location_dir, kLegacyExperiences), files); !ok)
      return ok;
  }
  // One leftover is enough for the warning, so the loop stops at the first; the files stay where
  // they are.
  for (auto name : kLegacyStoreFiles) {
    if (name == kLegacyExperiences) continue;
    if (exists(files, join(data_dir, name))) {
      diagnostics::log_event(diagnostics::Level::warn, kLegacyMigrationTarget, "storage.migrate_legacy_stores",
                             "Ignoring legacy storage files because location-scoped storage already exists",
                             Json::object());
      break;
    }
  }
  return {};
}

}  // namespace corvane::storage
