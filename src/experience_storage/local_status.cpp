/*
 * Merges the editor's view file into a record and derives an experience's local status from its
 * record and two folder counts. The two halves treat failure differently: a bad view is logged and
 * the record stays as it was, while a failed count travels inside StatusCounts until
 * local_status_from returns it as an error. Counting and judging are separate steps, so a caller
 * can count first and add its own new revisions later. The JSON writers at the top turn the
 * results into objects.
 */
#include "experience_storage/local_status.hpp"

#include <limits>

#include "diagnostics/log.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/log_targets.hpp"
#include "experience_storage/store_host.hpp"
#include "experience_storage/text_scan.hpp"

namespace corvane::experience_storage {
namespace {

// Shared by the three warnings of present_view; their details carry either an error or the version
// found.
constexpr std::string_view kPresentEvent = "experience_storage.present_record";

}  // namespace

std::expected<std::string, std::string> now_rfc3339(StoreHost& host) { return format_rfc3339(host.now()); }

std::string_view to_string(LocalStatusState state) noexcept {
  switch (state) {
    case LocalStatusState::saved: return "saved";
    case LocalStatusState::checkpoint_waiting: return "checkpoint_waiting";
    case LocalStatusState::quarantined: return "quarantined";
  }
  // Reached only by a value that is none of the enumerators.
  return "saved";
}

Json to_json(const ExperienceLocalStatus& s) {
  Json j = Json::object();
  j["experience_id"] = s.experience_id;
  j["state"] = std::string(to_string(s.state));
  j["pending_revision_count"] = s.pending_revision_count;
  j["quarantined_count"] = s.quarantined_count;
  j["backup_pending"] = s.backup_pending;
  return j;
}

Json to_json(const LocalExperienceFact& f) {
  Json j = Json::object();
  j["experience_id"] = f.experience_id;
  j["local_only"] = f.local_only;
  j["cloud_only"] = f.cloud_only;
  j["content_differs_from_cloud"] = f.content_differs_from_cloud;
  j["local_content_not_checkpointed"] = f.local_content_not_checkpointed;
  j["pending_revision_count"] = f.pending_revision_count;
  j["cloud_update_available"] = f.cloud_update_available;
  j["divergent"] = f.divergent;
  j["latest_local_backed_up_but_not_current"] = f.latest_local_backed_up_but_not_current;
  j["last_backed_up_at"] = optional_json(f.last_backed_up_at);
  j["uploading"] = f.uploading;
  j["error"] = f.error ? *f.error : Json(nullptr);
  return j;
}

void present_view(storage::FileOps& files, const fs::path& path, LocalExperienceRecord& record) {
  // Anything but a regular file leaves the record unchanged without a warning.
  if (files.kind(path) != fs::file_type::regular) return;
  auto bytes = read_store_bytes(files, path);
  if (!bytes) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageTarget, kPresentEvent,
                          "Ignoring malformed experience view", [&] {
                            return Json{{"path", path.string()}, {"error", bytes.error()}};
                          });
    return;
  }
  ExperienceViewRecord view;
  // read_view_text gets the first try. Where it refuses, the general parser decides whether the
  // text is malformed and supplies the error for the log; its result replaces the whole view, so
  // nothing from the first try remains.
  if (!read_view_text(*bytes, view)) {
    auto read = parse_store_record<ExperienceViewRecord>(*bytes);
    if (!read) {
      diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageTarget, kPresentEvent,
                            "Ignoring malformed experience view", [&] {
                              return Json{{"path", path.string()}, {"error", malformed_json_error(path, read.error())}};
                            });
      return;
    }
    view = *read;
  }
  // Stands after both readers, so the version is checked whichever of them filled the view.
  if (view.format_version != 1) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageTarget, kPresentEvent,
                          "Ignoring unsupported experience view version", [&] {
                            return Json{{"path", path.string()}, {"version", view.format_version}};
                          });
    return;
  }
  // The record is touched only here, after every check has passed, so it gets both values from the
  // view or neither.
  record.content.initialized = view.initialized;
  record.content.viewport = view.viewport;
}

LocalExperienceRecord present_record(storage::FileOps& files, const ExperiencePaths& paths, LocalExperienceRecord record) {
  present_view(files, paths.view, record);
  return record;
}

std::expected<std::uint32_t, std::string> count_json_entries(storage::FileOps& files, const fs::path& dir) {
  std::uint32_t count = 0;
  // The extension is ".json" exactly: a name that is nothing but ".json" has none.
  auto walk = files.for_each_name(dir, [&](std::string_view name) {
    // Only the name is tested, not what the entry is or holds: "a.json" counts, "a.JSON" does not.
    if (name.size() > 5 && name.ends_with(".json") && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  });
  if (!walk.error) return count;
  // Tested before the missing-folder case, so a not-found error that arises during reading is
  // reported as a failure and not taken for an empty folder.
  if (walk.while_reading) return std::unexpected(storage_io_error("read experience status entry", dir, walk.error));
  if (walk.error == std::errc::no_such_file_or_directory) return 0u;
  return std::unexpected(storage_io_error("read experience status directory", dir, walk.error));
}

StatusCounts count_status_folders(storage::FileOps& files, const ExperiencePaths& paths) {
  // Both folders are counted even if the first count fails; each result keeps its own error.
  return StatusCounts{count_json_entries(files, paths.pending), count_json_entries(files, paths.quarantine)};
}

std::expected<ExperienceLocalStatus, std::string> local_status_from(const StatusCounts& counts,
                                                                    const LocalExperienceRecord& record,
                                                                    std::uint32_t pending_added) {
  // If both counts failed, the pending folder's error is the one returned.
  if (!counts.pending) return std::unexpected(counts.pending.error());
  if (!counts.quarantined) return std::unexpected(counts.quarantined.error());
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  // Comparing against kMost - pending_added avoids a sum that wraps: with 4294967290 counted and
  // 10 added, the limit is 4294967285, so the result is held at 4294967295.
  const std::uint32_t pending = *counts.pending > kMost - pending_added ? kMost : *counts.pending + pending_added;
  const std::uint32_t quarantined = *counts.quarantined;
  ExperienceLocalStatus status;
  status.experience_id = record.experience_id;
  status.pending_revision_count = pending;
  status.quarantined_count = quarantined;
  // Quarantined files outrank waiting revisions: 1 quarantined and 3 pending gives quarantined,
  // and the pending count still shows the 3.
  status.state = quarantined > 0 ? LocalStatusState::quarantined
                 : pending > 0   ? LocalStatusState::checkpoint_waiting
                                 : LocalStatusState::saved;
  // Independent of the state above: an experience can be saved and still await backup, as long as
  // the hash last enqueued differs from the current one.
  status.backup_pending = record.sync.last_enqueued_content_hash != record.sync.content_hash;
  return status;
}

std::expected<ExperienceLocalStatus, std::string> build_local_status(storage::FileOps& files, const ExperiencePaths& paths,
                                                                     const LocalExperienceRecord& record) {
  // Adds no revisions of its own, so it suits a caller whose files are already in place; one that
  // counts before its commits calls the two steps itself and passes the number added.
  return local_status_from(count_status_folders(files, paths), record);
}

}  // namespace corvane::experience_storage
