/*
 * Turns the legacy key-value map into one directory per experience, holding a current record and a
 * pending import revision, plus a marker with the number migrated. migrate_legacy_experiences
 * drives the path: if the target exists it just checks the marker, otherwise it reads the map, has
 * migrate_map_into_staging write it and verify_migrated_tree check it. The marker's count ties the
 * steps together, exact before the rename and a lower bound afterwards. Malformed entries are
 * passed over and listed in the marker, while a failed write ends the run and leaves the staging
 * directory behind.
 */
#include "experience_storage/migration.hpp"

#include <unordered_set>

#include "diagnostics/log.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/store_core.hpp"
#include "experience_storage/store_host.hpp"

namespace corvane::experience_storage {
namespace {

constexpr std::string_view kMigrationTarget = "tamberlo_lib::experience_storage::migration";

void skip_entry(std::vector<MigrationSkippedEntry>& skipped, const std::string& legacy_id, std::string reason) {
  // The lambda captures reason by reference, so logging comes before the move below; after it the
  // text would be gone. The same reason then goes to the marker with the skipped entry.
  diagnostics::log_lazy(diagnostics::Level::warn, kMigrationTarget, "migration.skip_entry",
                        "Skipping malformed legacy experience during one-shot migration", [&] {
                          return Json{{"experience_id", legacy_id}, {"error", reason}};
                        });
  skipped.push_back(MigrationSkippedEntry{legacy_id, std::move(reason)});
}

// Accepts 64 hexadecimal digits in either case, the text length of a 256-bit hash. The later
// comparison with an expected fingerprint is case-sensitive.
bool is_fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The legacy file is the shell's key-value file, a JSON object. Only a missing file is an
// empty store: one that exists but does not read would otherwise migrate as nothing behind a
// completed marker, and its experiences would be lost.
std::expected<Json, std::string> read_legacy_map(storage::FileOps& files, const fs::path& path) {
  auto bytes = files.read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return Json::object();
    return std::unexpected("open_legacy_experience_store:" + path.string() + ":" + storage::error_text(bytes.error()));
  }
  auto doc = parse_json(*bytes);
  if (!doc) return std::unexpected("open_legacy_experience_store:" + path.string() + ":" + doc.error());
  if (!doc->is_object()) return std::unexpected("open_legacy_experience_store:" + path.string() + ":expected a JSON object");
  // The member is returned whatever its type; migrate_legacy_experiences refuses a non-object. An
  // object without the member counts as an empty store.
  if (const Json* map = find_member(*doc, "experiences")) return *map;
  return Json::object();
}

}  // namespace

// A bad identifier, a collision or a malformed value skips one entry, whereas a failure to build
// or write a record ends the call. On success migrated_count plus the skipped entries equals the
// size of the map: five members with one bad identifier and one malformed value give 3 and 2.
std::expected<ExperienceMigrationMarker, std::string> migrate_map_into_staging(storage::FileOps& files, const fs::path& staging,
                                                                              const Json& legacy_map,
                                                                              const std::string& fingerprint,
                                                                              const std::string& migration_time,
                                                                              const EditorIdentity& editor) {
  // Canonical identifiers seen so far. Two keys that parse to the same one would write to the same
  // directory, so the first in iteration order keeps it.
  std::unordered_set<std::string> taken;
  ExperienceMigrationMarker marker;
  marker.source_fingerprint = fingerprint;
  marker.completed_at = migration_time;
  for (auto it = legacy_map.begin(); it != legacy_map.end(); ++it) {
    const std::string& legacy_id = it.key();
    auto canonical = parse_experience_id(legacy_id);
    if (!canonical) {
      skip_entry(marker.skipped_entries, legacy_id, "invalid_uuid:" + legacy_id);
      continue;
    }
    // Taken before the value is read: a malformed member still holds its identifier.
    if (!taken.insert(*canonical).second) {
      skip_entry(marker.skipped_entries, legacy_id, "canonical_uuid_collision:" + *canonical);
      continue;
    }
    auto legacy = read_value<LegacyExperience>(it.value());
    if (!legacy) {
      skip_entry(marker.skipped_entries, legacy_id, "malformed_legacy_experience:" + legacy.error());
      continue;
    }
    // A missing or invalid date does not cost the experience, as the migration time stands in. An
    // invalid one is logged but not listed as skipped, since the experience is still migrated.
    std::string modified = migration_time;
    if (legacy->date_modified) {
      auto normalized = normalize_rfc3339(*legacy->date_modified);
      if (normalized) {
        modified = std::move(*normalized);
      } else if (diagnostics::enabled(diagnostics::Level::warn, kMigrationTarget)) {
        diagnostics::log_event(diagnostics::Level::warn, kMigrationTarget, "migration.migrate_map_into_staging",
                               "Legacy experience has an invalid date_modified; using migration time",
                               Json{{"experience_id", legacy_id}, {"error", normalized.error()}});
      }
    }
    ExperienceContent content;
    content.name = std::move(legacy->name);
    content.start_message = std::move(legacy->start_message);
    content.initialized = legacy->initialized;
    content.archived = legacy->archived;
    content.viewport = legacy->viewport;
    content.nodes = std::move(legacy->nodes);
    content.edges = std::move(legacy->edges);
    content.label = std::move(legacy->label);
    auto record = new_local_record(*canonical, std::move(content), modified, editor.user_id, editor.user_name);
    if (!record) return std::unexpected(std::move(record.error()));
    // Record and revision have to agree: strict verification compares the revision's identifier
    // with latest_local_revision_id and its hash with the record's sync.content_hash.
    ExperienceRevision revision = new_import_revision(*record, editor.controller_id);
    const fs::path dir = staging / *canonical;
    if (auto w = write_atomic_json(files, dir / kCurrentFile, *record); !w) return std::unexpected(std::move(w.error()));
    if (auto w = write_atomic_json(files, dir / kPendingDir / (revision.revision_id + ".json"), revision); !w)
      return std::unexpected(std::move(w.error()));
    ++marker.migrated_count;
  }
  // Written last, so a marker in the staging directory means that the loop ran to its end.
  if (auto w = write_atomic_json(files, staging / kMigrationMarkerFile, marker); !w) return std::unexpected(std::move(w.error()));
  return marker;
}

namespace {

// Steps of the verification before the scan: the marker read and checked.
std::expected<MigratedStore, std::string> read_checked_marker(storage::FileOps& files, const fs::path& marker_path,
                                                              const std::optional<std::string>& expected_fingerprint) {
  const std::string marker_text = marker_path.string();
  auto marker = read_json_file<ExperienceMigrationMarker>(files, marker_path);
  if (!marker) return std::unexpected("experience_migration_marker_invalid:" + marker_text + ":" + marker.error());
  if (marker->format_version != 1)
    return std::unexpected("experience_migration_marker_version:" + marker_text + ":" + std::to_string(marker->format_version));
  if (auto t = normalize_rfc3339(marker->completed_at); !t)
    return std::unexpected("experience_migration_marker_timestamp:" + marker_text + ":" + t.error());
  if (!is_fingerprint(marker->source_fingerprint))
    return std::unexpected("experience_migration_marker_fingerprint_invalid:" + marker_text);
  // The migration passes a fingerprint for its fresh staging tree. Checks of an existing store
  // pass none, so they do not depend on the legacy file.
  if (expected_fingerprint && marker->source_fingerprint != *expected_fingerprint)
    return std::unexpected("experience_migration_fingerprint_mismatch:" + marker_text);
  return MigratedStore{marker_path, marker->migrated_count};
}

// The text ends with the marker's count and then the count found: a marker of 5 with 4 on disk
// ends in :5:4.
std::expected<void, std::string> count_mismatch(const MigratedStore& store, std::uint64_t found) {
  return std::unexpected("experience_migration_count_mismatch:" + store.marker_path.string() + ":" +
                         std::to_string(store.migrated_count) + ":" + std::to_string(found));
}

}  // namespace

// Adds the directories in the quarantine folder beside experiences to found. With a marker of 5,
// three scanned and two set aside make 5 and pass, while three and one make 4 and fail. A larger
// total is accepted, so experiences added later do no harm. A quarantine folder that cannot be
// listed adds nothing.
std::expected<void, std::string> check_migrated_count(storage::FileOps& files, const MigratedStore& store,
                                                      const fs::path& experiences_dir, std::uint64_t found) {
  // A folder set aside still counts, so it cannot make the count come short.
  if (auto aside = files.list_directory(experiences_dir.parent_path() / kExperienceQuarantineDir))
    for (const auto& entry : *aside)
      if (!entry.error && entry_kind(files, entry) == fs::file_type::directory) ++found;
  if (found < store.migrated_count) return count_mismatch(store, found);
  return {};
}

// Checks a tree against its marker at one of two levels. Strict stops at an unreadable experience
// and wants one matching pending revision per experience and the exact count. Lenient lets the
// scan set unreadable experiences aside and asks for no fewer than the marker's count.
std::expected<void, std::string> verify_migrated_tree(storage::FileOps& files, const fs::path& dir, const fs::path& marker_path,
                                                      const std::optional<std::string>& expected_fingerprint, bool strict,
                                                      ScanReport* report) {
  auto marker = read_checked_marker(files, marker_path, expected_fingerprint);
  if (!marker) return std::unexpected(std::move(marker.error()));
  // The staging tree is the migration's own: a folder in it that does not read is a failure.
  ScanReport seen;
  auto scanned = scan_experiences(files, dir, strict ? UnreadableExperience::fail : UnreadableExperience::set_aside, &seen);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Appended before the count is judged, so the caller learns of folders set aside even when the
  // count fails.
  if (report) {
    report->set_aside.insert(report->set_aside.end(), seen.set_aside.begin(), seen.set_aside.end());
    report->skipped.insert(report->skipped.end(), seen.skipped.begin(), seen.skipped.end());
  }
  const std::uint64_t found = scanned->size() + seen.kept_in_place;
  if (!strict) return check_migrated_count(files, *marker, dir, found);
  for (const auto& [id, record] : *scanned) {
    auto canonical = parse_experience_id(id);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto pending = load_pending_revisions(files, paths_in(dir / *canonical), record.experience_id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    const std::string latest = record.local.latest_local_revision_id.value_or("");
    // The size is tested first, which makes index 0 valid in the two comparisons after it.
    if (pending->size() != 1 || (*pending)[0].revision_id != latest ||
        (*pending)[0].content_hash != record.sync.content_hash)
      return std::unexpected("experience_migration_revision_verification_failed:" + record.experience_id);
  }
  if (found != marker->migrated_count) return count_mismatch(*marker, found);
  return {};
}

std::expected<void, std::string> verify_completed_migration(storage::FileOps& files, const fs::path& location_dir,
                                                            ScanReport* report) {
  const fs::path experiences = location_dir / kExperiencesDir;
  return verify_migrated_tree(files, experiences, experiences / kMigrationMarkerFile, std::nullopt, false, report);
}

// Each successful path ends by reading the marker from its final place. Once the staging directory
// has been created, an error return leaves it there, and the next call refuses to start over it
// unless experiences exists by then.
std::expected<MigratedStore, std::string> migrate_legacy_experiences(StoreHost& host, const fs::path& location_dir) {
  storage::FileOps& files = host.files();
  const fs::path experiences = location_dir / kExperiencesDir;
  const fs::path marker_path = experiences / kMigrationMarkerFile;
  // A migrated store: its marker now, its count after the open's scan.
  if (files.kind(experiences)) return read_checked_marker(files, marker_path, std::nullopt);

  auto listing = files.list_directory(location_dir);
  if (!listing && listing.error() != std::errc::no_such_file_or_directory)
    return std::unexpected("read_experience_migration_staging:" + location_dir.string() + ":" +
                           storage::error_text(listing.error()));
  if (listing) {
    for (const auto& entry : *listing) {
      // An entry that cannot be read might be a staging folder, so it is not passed over.
      if (entry.error)
        return std::unexpected("read_experience_migration_staging_entry:" + location_dir.string() + ":" +
                               storage::error_text(entry.error));
      if (entry_kind(files, entry) != fs::file_type::directory) continue;
      // The prefix alone decides, whatever fingerprint follows, so a folder begun from different
      // legacy content also blocks.
      if (entry.path.filename().string().starts_with(kMigrationStagingPrefix))
        return std::unexpected("incomplete_experience_migration:" + entry.path.string() +
                               ":remove_or_reset_this_directory_before_retrying");
    }
  }

  auto scope = host.storage_manager().current_scope(host.storage_host());
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto legacy = read_legacy_map(files, scope->location_dir / kLegacyStoreFile);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  // Hash of the experiences map, not of the whole file; it names the staging folder and is checked
  // again in the marker. A missing legacy file is hashed as an empty object and still leads to a
  // marker with count 0, after which later opens return early above.
  const std::string fingerprint = canonical_json_hash(*legacy);
  if (!legacy->is_object()) return std::unexpected(std::string("legacy_experience_map_malformed:expected_object"));

  const fs::path staging = location_dir / (std::string(kMigrationStagingPrefix) + fingerprint);
  if (auto ec = files.create_private_directory(staging); ec)
    return std::unexpected("create_experience_migration_staging:" + staging.string() + ":" + storage::error_text(ec));

  auto identity_scope = host.storage_manager().current_scope(host.storage_host());
  if (!identity_scope) return std::unexpected(std::move(identity_scope.error()));
  auto controller = host.read_controller_id();
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto migration_time = now_rfc3339(host);
  if (!migration_time) return std::unexpected(std::move(migration_time.error()));
  EditorIdentity editor{identity_scope->user_id, identity_scope->display_name, std::move(*controller)};

  auto marker = migrate_map_into_staging(files, staging, *legacy, fingerprint, *migration_time, editor);
  if (!marker) return std::unexpected(std::move(marker.error()));
  // Checked while still in staging, because once renamed the tree is taken as migrated by later
  // calls.
  if (auto ok = verify_migrated_tree(files, staging, staging / kMigrationMarkerFile, fingerprint, true); !ok)
    return std::unexpected(std::move(ok.error()));

  if (auto ec = files.rename(staging, experiences); ec) {
    const std::string base = "rename_experience_migration:" + staging.string() + ":" + experiences.string() + ":" +
                             storage::error_text(ec);
    // The rename reported an error, yet something may be at the destination, for instance a tree
    // put there by another process. It is accepted if it passes the lenient check. The leftover
    // staging folder does not block later calls, since they return before listing the location.
    if (!files.kind(experiences)) return std::unexpected(base);
    if (auto final_check = verify_completed_migration(files, location_dir); !final_check)
      return std::unexpected(base + "; final verification failed: " + final_check.error());
    return read_checked_marker(files, marker_path, std::nullopt);
  }
  // Else a power cut leaves the staging folder, which refuses every later open.
  sync_store_directory(files, location_dir);
  return read_checked_marker(files, marker_path, std::nullopt);
}

}  // namespace corvane::experience_storage
