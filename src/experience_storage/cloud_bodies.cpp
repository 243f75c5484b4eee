/*
 * Keeps the local store of experiences in step with revisions held in the cloud: it adopts,
 * acknowledges, supersedes and quarantines revisions, keeps the action journal and the catalog
 * cache, and derives the facts that compare both sides. Operations that carry a request scope
 * first compare it with the active one, so an answer that arrives after a switch of user, location
 * or generation changes nothing. Errors travel as strings, and the first one ends the operation.
 * The record's sync fields are the shared state: adoption, acknowledgement and superseding write
 * them, and the fact computation reads them to tell local changes from cloud changes. Steps that
 * touch several files are ordered, and directories synced, with an interruption in mind.
 */
#include "experience_storage/cloud_bodies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "diagnostics/log.hpp"
#include "diagnostics/stale_scope.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/log_targets.hpp"
#include "experience_storage/store_core.hpp"

namespace corvane::experience_storage {
namespace {

// Carries the error of one expected over to a function whose result has another value type. The
// argument must hold an error, and its text is moved out, so the result is not to be read
// afterwards.
template <class T>
std::unexpected<std::string> body_error(std::expected<T, std::string>& result) {
  return std::unexpected(std::move(result.error()));
}
std::unexpected<std::string> body_error(std::string text) { return std::unexpected(std::move(text)); }

fs::path cloud_action_path(const ExperiencePaths& paths) { return paths.directory / kCloudActionFile; }
fs::path catalog_path(const fs::path& location_dir) { return location_dir / kExperiencesDir / kCloudCatalogFile; }

// An absent "view.json" is written from the stored content, so a replaced record does not
// take the editor's view with it. An existing one is left whatever it holds.
std::expected<void, std::string> preserve_view(storage::FileOps& files, const ExperiencePaths& paths,
                                               const LocalExperienceRecord& record) {
  if (entry_kind(files, paths.view)) return {};
  return write_atomic_json(files, paths.view,
                           ExperienceViewRecord{1, record.content.initialized, record.content.viewport});
}

// A revision id joined into a path must be a UUID; the file is named by its canonical form.
std::expected<std::string, std::string> revision_file_name(std::string_view revision_id) {
  // Text that does not parse comes back as the error, so it never becomes part of a path.
  auto canonical = parse_experience_id(revision_id);
  if (!canonical) return canonical;
  return *canonical + ".json";
}

}  // namespace

// Captures the three values that check_request_scope later compares. Take it when a request
// starts; taken when the answer arrives, it would match whatever scope is active by then.
RequestScope request_scope_of(const storage::StorageScope& scope) {
  return RequestScope{scope.user_id, scope.location_id, scope.generation};
}

// All three values must match. The same user at the same location is still refused when the
// generation differs, which catches a scope that was left and entered again under a new
// generation.
std::expected<void, std::string> check_request_scope(const RequestScope& request, const storage::StorageScope& active) {
  if (request.user_id != active.user_id || request.location_id != active.location_id ||
      request.generation != active.generation)
    return std::unexpected(std::string(diagnostics::kStaleScope));
  return {};
}

// Every key is present, with null where a quarantined revision has nothing to report, so a reader
// can rely on the same set of keys. The reason serves as the code, and the error is marked as not
// retryable.
Json quarantine_cloud_error(std::string_view reason) {
  Json error = Json::object();
  error["code"] = std::string(reason);
  error["retryable"] = false;
  error["status"] = nullptr;
  error["retry_after"] = nullptr;
  error["current_head_revision_id"] = nullptr;
  error["current_head_content_hash"] = nullptr;
  return error;
}

// --- journal and catalog cache --------------------------------------------------------------

std::expected<std::optional<CloudActionJournal>, std::string> load_cloud_action(OperationContext& ctx,
                                                                                 std::string_view experience_id) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  return load_cloud_action(ctx.files(), paths->directory);
}

// Keeps at most one journal per experience. Nothing is written until the scope, the journal itself
// and any journal already on disk have been checked.
std::expected<void, std::string> record_cloud_action(OperationContext& ctx, const RequestScope& request,
                                                     const CloudActionJournal& journal) {
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return ok;
  auto paths = experience_paths(ctx.location_dir, journal.experience_id);
  if (!paths) return body_error(paths);
  // Every reader refuses such a journal, and it would block the experience until removed by
  // hand: it is never written.
  if (journal.format_version != 1 || journal.experience_id != paths->directory.filename().string())
    return body_error("cloud_action_invalid");
  // A recorded journal that cannot be read ends the call here, so it is not overwritten unseen.
  auto recorded = load_cloud_action(ctx.files(), paths->directory);
  if (!recorded) return body_error(recorded);
  // With R1 recorded, a journal for R1 may be written again, for example to note progress, while
  // one for R2 is refused until R1 is completed.
  if (*recorded && (*recorded)->resolution_revision_id != journal.resolution_revision_id)
    return body_error("cloud_action_pending");
  return write_atomic_json(ctx.files(), cloud_action_path(*paths), journal);
}

// Ends what record_cloud_action began. The caller names the resolution it finished, so a late call
// cannot remove the journal of another one.
std::expected<void, std::string> complete_cloud_action(OperationContext& ctx, const RequestScope& request,
                                                       std::string_view experience_id,
                                                       std::string_view resolution_revision_id) {
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return ok;
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto recorded = load_cloud_action(ctx.files(), paths->directory);
  if (!recorded) return body_error(recorded);
  // No journal means there is nothing left to complete, so repeating a call that already succeeded
  // is not an error.
  if (!*recorded) return {};
  if ((*recorded)->resolution_revision_id != resolution_revision_id) return body_error("cloud_action_changed");
  const fs::path path = cloud_action_path(*paths);
  if (auto ec = remove_store_file(ctx.files(), path); ec)
    return body_error(storage_io_error("remove completed cloud action", path, ec));
  // Else a power cut brings the finished action back.
  sync_parent_directory(ctx.files(), path);
  return {};
}

// The catalog is only a cache, so an absent, malformed or unsupported file gives an empty result
// and not an error; the caller then works as if nothing had been cached.
std::expected<std::optional<CachedExperienceCatalog>, std::string> load_cached_catalog(OperationContext& ctx) {
  using Found = std::optional<CachedExperienceCatalog>;
  const fs::path path = catalog_path(ctx.location_dir);
  auto catalog = read_json_file<CachedExperienceCatalog>(ctx.files(), path);
  if (!catalog) {
    // Reading fails for an absent file as well. Absence is normal and passes silently; only a file
    // that exists but cannot be read is worth a warning.
    if (!entry_kind(ctx.files(), path)) return Found{};
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageCloudTarget, "cloud.load_cached_catalog",
                          "Ignoring malformed cloud catalog cache", [&] {
                            return Json{{"error", catalog.error()}};
                          });
    return Found{};
  }
  // The file parsed, yet a different version may give the same fields another meaning, so its
  // entries are not used.
  if (catalog->format_version != 1) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageCloudTarget, "cloud.load_cached_catalog",
                          "Ignoring unsupported cloud catalog cache version", [&] {
                            return Json{{"format_version", catalog->format_version}};
                          });
    return Found{};
  }
  return Found(std::move(*catalog));
}

// Replaces the whole cached list, without merging it with the former one, and stamps it with the
// host's current time. The returned catalog is the one just written; if the write fails, the
// caller gets the error and no catalog.
std::expected<CachedExperienceCatalog, std::string> store_cached_catalog(OperationContext& ctx, const RequestScope& request,
                                                                         const std::optional<std::string>& etag,
                                                                         const std::vector<ExperienceHeadSummary>& entries) {
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return body_error(ok);
  auto now = now_rfc3339(ctx.host);
  if (!now) return body_error(now);
  CachedExperienceCatalog catalog{1, etag, std::move(*now), entries};
  if (auto written = write_atomic_json(ctx.files(), catalog_path(ctx.location_dir), catalog); !written)
    return body_error(written);
  return catalog;
}

// Gives the record as loaded, without the present_record step that read_local_experience adds. Use
// this one where the stored state itself matters.
std::expected<LocalExperienceRecord, std::string> read_local_record(OperationContext& ctx, std::string_view experience_id) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  return load_current_record(ctx.files(), paths->current);
}

// Loads the same record as read_local_record, then passes it through present_record, as
// adopt_cloud_revision does with its result.
std::expected<LocalExperienceRecord, std::string> read_local_experience(OperationContext& ctx,
                                                                        std::string_view experience_id) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto record = load_current_record(ctx.files(), paths->current);
  if (!record) return record;
  return present_record(ctx.files(), *paths, std::move(*record));
}

// --- cloud revisions and pending upkeep -----------------------------------------------------

std::expected<LocalExperienceRecord, std::string> adopt_cloud_revision(OperationContext& ctx, const RequestScope& request,
                                                                       const CloudRevision& revision,
                                                                       const std::optional<std::string>& expected_local_hash,
                                                                       bool new_only) {
  // Makes a cloud revision the current local content, either over an existing record or as a new
  // experience. Scope, identifiers, hashes and timestamps are all checked before the current
  // record is touched; until then the only possible write is the view file of the experience being
  // replaced.
  storage::FileOps& files = ctx.files();
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return body_error(ok);
  auto paths = experience_paths(ctx.location_dir, revision.experience_id);
  if (!paths) return body_error(paths);
  // Asks only whether something exists at the path. A record that exists but cannot be loaded
  // therefore fails below and is not taken for a new experience and replaced.
  const bool stored = files.kind(paths->current).has_value();
  if (new_only && stored) return body_error("experience_already_exists");
  if (stored) {
    auto record = load_current_record(files, paths->current);
    if (!record) return body_error(record);
    if (auto kept = preserve_view(files, *paths, *record); !kept) return body_error(kept);
    // The caller passes the hash it last saw, so an edit made in the meantime is not overwritten.
    // Without an expected hash the record is replaced whatever it holds.
    if (expected_local_hash && *expected_local_hash != record->sync.content_hash) return body_error("local_version_changed");
  } else if (expected_local_hash) {
    // The caller expected a certain local version, but there is none; creating the experience
    // would hide that it has disappeared.
    return body_error("experience_not_found");
  }
  if (auto id = parse_experience_id(revision.experience_id); !id) return body_error(id);
  // This id becomes latest_local_revision_id, which create_protective_checkpoint later joins into
  // a file name, so it has to be a valid one.
  if (auto id = parse_experience_id(revision.revision_id); !id) return body_error(id);
  // Checked on the content as received. Stripping the editor-only fields first could change the
  // hash and make a sound revision look damaged.
  if (content_hash(revision.content) != revision.content_hash) return body_error("cloud_revision_content_hash_mismatch");
  ExperienceContent content = strip_editor_only_node_fields(revision.content);
  // Hash of the stripped content, which is what gets stored. It can differ from
  // revision.content_hash, so the two are kept apart below.
  const std::string adopted = content_hash(content);
  auto edited_at = normalize_rfc3339(revision.client_edited_at);
  if (!edited_at) return body_error(edited_at);
  // A new lineage separates the adopted content from revisions made before it. If one of those is
  // acknowledged later, acknowledge_pending_revision sees the other lineage and leaves the backup
  // and base fields alone.
  std::string lineage = new_uuid_v4();
  auto received_at = normalize_rfc3339(revision.server_received_at);
  if (!received_at) return body_error(received_at);

  LocalExperienceRecord record;
  record.format_version = 1;
  record.experience_id = revision.experience_id;
  record.content = std::move(content);
  record.local.content_modified_at = std::move(*edited_at);
  record.local.content_modified_by_user_id = revision.editor.user_id;
  record.local.content_modified_by_name = revision.editor.display_name;
  record.local.lineage_id = std::move(lineage);
  record.local.latest_local_revision_id = revision.revision_id;
  auto& sync = record.sync;
  sync.content_hash = adopted;
  // Marks the adopted content as already enqueued, so compute_local_fact does not report it as
  // lacking a checkpoint.
  sync.last_enqueued_content_hash = adopted;
  sync.last_backed_up_revision_id = revision.revision_id;
  // The one field here that keeps the cloud's own hash; the other hashes describe the stripped
  // local content.
  sync.last_backed_up_content_hash = revision.content_hash;
  // Base, known head and last backup all name the adopted revision. compute_local_fact takes a
  // difference between base and last backup as a local change, so they have to be set together.
  sync.base_cloud_revision_id = revision.revision_id;
  sync.known_cloud_head_revision_id = revision.revision_id;
  sync.last_backed_up_at = std::move(*received_at);
  sync.base_shareable_hash = adopted;
  sync.last_backed_up_shareable_hash = adopted;
  if (stored) {
    if (auto written = write_atomic_json(files, paths->current, record); !written) return body_error(written);
  } else {
    // A downloaded experience appears whole or not at all, like a created one.
    auto staged = stage_new_experience(files, *paths);
    if (!staged) return body_error(staged);
    auto written = write_atomic_json(files, staged->current, record);
    if (written) written = commit_new_experience(files, *staged, *paths);
    // Covers a failed write as well as a failed commit; in both cases the staged directory is
    // discarded and the first error is returned.
    if (!written) {
      discard_staged_experience(staged->directory);
      return body_error(written);
    }
  }
  // Sent only after the record is in place, so a listener that reads the store on this signal
  // finds the adopted version.
  if (auto sent = emit_local_status_after_change(ctx.host, *paths, record); !sent) return body_error(sent);
  return present_record(files, *paths, std::move(record));
}

// Checks without writing. Success tells only that the hash matched when the record was read, so
// operations that replace content compare the hash again themselves.
std::expected<void, std::string> verify_local_version(OperationContext& ctx, const RequestScope& request,
                                                      std::string_view experience_id, std::string_view expected_hash) {
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return ok;
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto record = load_current_record(ctx.files(), paths->current);
  if (!record) return body_error(record);
  if (record->sync.content_hash != expected_hash) return body_error("local_version_changed");
  return {};
}

// Returns a pending revision that holds the current local content, so a resolution can replace
// that content without losing it. An existing pending revision is reused when it matches;
// otherwise a new one of kind `resolution` is made.
std::expected<ExperienceRevision, std::string> create_protective_checkpoint(OperationContext& ctx,
                                                                            const RequestScope& request,
                                                                            std::string_view experience_id,
                                                                            std::string_view expected_hash) {
  storage::FileOps& files = ctx.files();
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return body_error(ok);
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto record = load_current_record(files, paths->current);
  if (!record) return body_error(record);
  if (record->sync.content_hash != expected_hash) return body_error("local_version_changed");
  if (auto kept = preserve_view(files, *paths, *record); !kept) return body_error(kept);
  normalize_record_content(*record);
  if (const auto& latest = record->local.latest_local_revision_id) {
    const fs::path file = paths->pending / (*latest + ".json");
    // The latest revision may have no pending file any more, since acknowledge_pending_revision
    // removes it after an upload. A new revision is then created below, even for unchanged
    // content.
    if (files.kind(file)) {
      auto read = read_revision_file(files, file, record->experience_id);
      if (!read) return body_error(read);
      // Same content under the latest id: a second revision would add nothing. When the hashes
      // differ, the content was edited after that revision, and a new one is needed.
      if (read->revision.content_hash == expected_hash) return std::move(read->revision);
    }
  }
  // The content may equal the last enqueued one; a resolution needs its own revision anyway.
  record->sync.last_enqueued_content_hash.reset();
  auto controller = ctx.host.read_controller_id();
  if (!controller) return body_error(controller);
  if (auto created = create_pending_revision(files, *paths, *record, RevisionKind::resolution, *controller); !created)
    return body_error(created);
  // The id is optional and is dereferenced next, so its absence has to end the call here.
  if (!record->local.latest_local_revision_id) return body_error("protective_checkpoint_missing");
  // Read back from disk, so the caller gets the revision as the file holds it and a file that
  // cannot be read is noticed before anything is replaced.
  auto read = read_revision_file(files, paths->pending / (*record->local.latest_local_revision_id + ".json"),
                                 record->experience_id);
  if (!read) return body_error(read);
  return std::move(read->revision);
}

// Settles one uploaded revision: its pending file must still be what was uploaded, and the answer
// must fit it. Only then is the record updated, and the file removed last.
std::expected<LocalExperienceRecord, std::string> acknowledge_pending_revision(OperationContext& ctx,
                                                                               const RequestScope& request,
                                                                               const ExperienceRevision& uploaded,
                                                                               const UploadAcknowledgement& answer) {
  storage::FileOps& files = ctx.files();
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return body_error(ok);
  auto paths = experience_paths(ctx.location_dir, uploaded.experience_id);
  if (!paths) return body_error(paths);
  auto name = revision_file_name(uploaded.revision_id);
  if (!name) return body_error(name);
  const fs::path pending_file = paths->pending / *name;
  auto read = read_revision_file(files, pending_file, uploaded.experience_id);
  if (!read) return body_error(read);
  // Compares the whole revision, not just its id, so a file that changed during the upload stays
  // pending.
  if (!(read->revision == uploaded)) return body_error("pending_revision_changed");
  // A stored revision need not become the head, so head_advanced = false is accepted with any
  // head. If the head did advance, it must name this very revision and its content hash; an answer
  // claiming otherwise contradicts itself.
  const bool acknowledged = answer.stored && answer.revision_id == uploaded.revision_id &&
                            (!answer.head_advanced || (answer.current_head_revision_id == uploaded.revision_id &&
                                                       answer.current_head_content_hash == uploaded.content_hash));
  if (!acknowledged) return body_error("pending_revision_acknowledgement_mismatch");
  auto record = load_current_record(files, paths->current);
  if (!record) return body_error(record);

  auto& sync = record->sync;
  // The head is a fact about the cloud, so it is noted even if the upload belongs to a lineage
  // that has since been replaced.
  sync.known_cloud_head_revision_id = answer.current_head_revision_id;
  // Under another lineage the upload describes content that is no longer the local one; recording
  // it as the latest backup would credit the present content with a backup it does not have.
  if (record->local.lineage_id == uploaded.lineage_id) {
    const std::string shareable = shareable_hash(uploaded.content);
    auto now = now_rfc3339(ctx.host);
    if (!now) return body_error(now);
    sync.last_backed_up_revision_id = uploaded.revision_id;
    sync.last_backed_up_content_hash = uploaded.content_hash;
    sync.last_backed_up_shareable_hash = shareable;
    sync.last_backed_up_at = std::move(*now);
    // The base moves only with the head. Say the base is R1 and R2 is stored while the head is at
    // R3: the last backup becomes R2, the base stays R1, and compute_local_fact counts that
    // difference as a local change.
    if (answer.head_advanced) {
      sync.base_cloud_revision_id = uploaded.revision_id;
      sync.base_shareable_hash = shareable;
    }
  }
  // Written before the pending file is removed. An interruption in between leaves a file that can
  // be acknowledged again; the other order could lose the file with no note of its backup.
  if (auto written = write_atomic_json(files, paths->current, *record); !written) return body_error(written);
  if (auto ec = remove_store_file(files, pending_file); ec)
    return body_error(storage_io_error("remove acknowledged pending revision", pending_file, ec));
  // Else a power cut brings the stored revision back, to be uploaded again.
  sync_parent_directory(files, pending_file);
  if (auto sent = emit_local_status_after_change(ctx.host, *paths, *record); !sent) return body_error(sent);
  return std::move(*record);
}

// Matches local experiences with the cloud's head list. One that was imported here and has the
// same content as the cloud's head is linked to that head, and its own import revision is set
// aside instead of being uploaded. For the others only the known head is refreshed.
std::expected<void, std::string> supersede_equivalent_import(OperationContext& ctx, const RequestScope& request,
                                                             const std::vector<ExperienceHeadSummary>& entries) {
  storage::FileOps& files = ctx.files();
  if (auto ok = check_request_scope(request, ctx.scope); !ok) return ok;
  std::unordered_map<std::string, const ExperienceHeadSummary*> index;
  // The index points into `entries`, which must stay unchanged during the loop. If an id is listed
  // twice, the last entry counts.
  for (const auto& entry : entries) index.insert_or_assign(entry.experience_id, &entry);
  ScanReport report;
  auto scanned = scan_experiences(files, ctx.location_dir / kExperiencesDir, UnreadableExperience::set_aside, &report);
  if (!scanned) return body_error(scanned);
  ctx.storage.note_scan(ctx.location_dir, std::move(report));
  for (auto& [id, record] : *scanned) {
    auto found = index.find(id);
    // Not in the list, so there is no head to compare with and the record stays as it is.
    if (found == index.end()) continue;
    const ExperienceHeadSummary& head = *found->second;
    auto paths = experience_paths(ctx.location_dir, id);
    if (!paths) return body_error(paths);
    auto& sync = record.sync;
    // Only a record that was never tied to a cloud revision qualifies. With a base, its history is
    // already linked, and equal content alone is no reason to rewrite that.
    if (!sync.base_cloud_revision_id && sync.content_hash == head.current_content_hash) {
      auto pending = load_pending_revisions(files, *paths, record.experience_id);
      if (!pending) return body_error(pending);
      // Exactly one pending revision, without a parent, of kind import and with the head's hash. A
      // second one would be further local work, so such an experience keeps all its revisions.
      if (pending->size() == 1) {
        const PendingRevisionEntry& only = pending->front();
        if (!only.parent_revision_id && only.kind == RevisionKind::import &&
            only.content_hash == head.current_content_hash) {
          const fs::path superseded = paths->directory / kSupersededDir;
          if (auto ec = files.create_directories(superseded); ec)
            return body_error(storage_io_error("create superseded revision directory", superseded, ec));
          const fs::path source = paths->pending / (only.revision_id + ".json");
          const fs::path moved = superseded / (only.revision_id + ".json");
          if (auto ec = files.rename(source, moved); ec)
            return body_error(storage_io_error("supersede equivalent import", source, ec));
          // The new directory entry is flushed before the removal of the old one, so a power cut
          // between the two does not leave the revision in neither place.
          sync_parent_directory(files, moved);
          sync_parent_directory(files, source);
          const std::string shareable = shareable_hash(record.content);
          auto now = now_rfc3339(ctx.host);
          if (!now) return body_error(now);
          // The import's own id no longer has a pending file, so the head takes its place as the
          // latest revision, and the sync fields below are set as if the content had come from
          // that head.
          record.local.latest_local_revision_id = head.current_revision_id;
          sync.last_backed_up_revision_id = head.current_revision_id;
          sync.base_cloud_revision_id = head.current_revision_id;
          sync.known_cloud_head_revision_id = head.current_revision_id;
          sync.last_enqueued_content_hash = sync.content_hash;
          sync.last_backed_up_content_hash = head.current_content_hash;
          sync.base_shareable_hash = shareable;
          sync.last_backed_up_shareable_hash = shareable;
          sync.last_backed_up_at = std::move(*now);
          if (auto written = write_atomic_json(files, paths->current, record); !written) return written;
          // The known head is already set and written; the refresh below is for records that were
          // not linked.
          continue;
        }
      }
    }
    // Writes only when the head has moved, so going through an unchanged list rewrites no records.
    if (sync.known_cloud_head_revision_id != head.current_revision_id) {
      sync.known_cloud_head_revision_id = head.current_revision_id;
      if (auto written = write_atomic_json(files, paths->current, record); !written) return written;
    }
  }
  return {};
}

// Takes a revision the cloud refused out of the pending ones, along with its pending descendants,
// which could not be uploaded without their parent. Each moved file gets a manifest beside it with
// the reason, and the local content stays as it is.
std::expected<void, std::string> quarantine_rejected_revision(OperationContext& ctx, std::string_view experience_id,
                                                              std::string_view revision_id, std::string_view reason) {
  storage::FileOps& files = ctx.files();
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto rejected = parse_experience_id(revision_id);
  if (!rejected) return body_error(rejected);
  auto pending = load_pending_revisions(files, *paths, experience_id);
  if (!pending) return body_error(pending);

  // The rejected revision and every pending revision built on it, in the order found.
  std::vector<std::string> collection{*rejected};
  // The vector keeps the order, with the rejected revision first; the set answers membership and
  // keeps an id from being added twice, which also ends the search if parents form a loop.
  std::set<std::string> collected{*rejected};
  // Repeats until a pass adds nothing, because a child may be listed before its parent. With A
  // rejected and the list C (parent B), B (parent A), the first pass adds B, the second adds C and
  // the third ends the search.
  for (bool added = true; added;) {
    added = false;
    for (const auto& entry : *pending) {
      if (!entry.parent_revision_id || !collected.contains(*entry.parent_revision_id)) continue;
      if (!collected.insert(entry.revision_id).second) continue;
      collection.push_back(entry.revision_id);
      added = true;
    }
  }

  if (auto ec = files.create_directories(paths->quarantine); ec)
    return body_error(storage_io_error("create rejected revision quarantine", paths->quarantine, ec));
  for (const auto& id : collection) {
    // Stays empty if the rejected id is not among the pending revisions; the hash can only come
    // from a listed entry.
    std::optional<std::string> hash;
    auto entry = std::find_if(pending->begin(), pending->end(),
                              [&](const PendingRevisionEntry& e) { return e.revision_id == id; });
    if (entry != pending->end()) hash = entry->content_hash;
    const fs::path source = paths->pending / (id + ".json");
    // An id without a regular file in "pending" gets neither a move nor a manifest, so asking
    // again for a revision that was already moved is not an error.
    if (entry_kind(files, source) != fs::file_type::regular) continue;
    // Moved before its manifest is written, so a manifest is never left describing a revision that
    // is still pending. The pair is named by the id: `id`.json and `id`.reason.json.
    if (auto ec = files.rename(source, paths->quarantine / (id + ".json")); ec)
      return body_error(storage_io_error("quarantine rejected revision", source, ec));
    auto now = now_rfc3339(ctx.host);
    if (!now) return body_error(now);
    QuarantineReasonManifest manifest{1, id, std::string(reason), std::move(*now), std::move(hash)};
    if (auto written = write_atomic_json(files, paths->quarantine / (id + ".reason.json"), manifest); !written)
      return written;
  }
  // Each manifest's write flushed "quarantine"; "pending" once for all the moves out of it.
  sync_store_directory(files, paths->pending);
  // The record is not changed here; it is loaded because the status has to be sent again now that
  // the pending and quarantined files differ.
  auto record = load_current_record(files, paths->current);
  if (!record) return body_error(record);
  return emit_local_status_after_change(ctx.host, *paths, *record);
}

// --- local facts ----------------------------------------------------------------------------

std::expected<LocalExperienceFact, std::string> compute_local_fact(storage::FileOps& files, const fs::path& location_dir,
                                                                   std::string_view experience_id,
                                                                   const LocalExperienceRecord* record,
                                                                   const ExperienceHeadSummary* entry) {
  // Compares one experience on both sides. A null `record` means it exists only in the cloud, a
  // null `entry` that the catalog does not list it. The counts of pending and quarantined
  // revisions come from disk, everything else from the two arguments, and nothing is written.
  LocalExperienceFact fact;
  fact.experience_id = std::string(experience_id);
  if (!record) {
    fact.cloud_only = true;
    return fact;
  }
  auto paths = experience_paths(location_dir, experience_id);
  if (!paths) return body_error(paths);
  auto pending = count_json_entries(files, paths->pending);
  if (!pending) return body_error(pending);
  fact.pending_revision_count = *pending;
  auto quarantine = current_quarantine_error(files, *paths, *record);
  if (!quarantine) return body_error(quarantine);
  // A quarantined revision is reported within the fact and does not end the computation, so the
  // remaining fields are still filled in.
  if (*quarantine) fact.error = quarantine_cloud_error((*quarantine)->reason);

  const auto& sync = record->sync;
  const std::string shareable = shareable_hash(record->content);
  // Any one of three signs is enough: revisions waiting for upload, content that differs from the
  // base, or a last backup that is not the base. A record without a base hash is judged by the
  // other two.
  const bool local_changed = fact.pending_revision_count > 0 ||
                             (sync.base_shareable_hash && *sync.base_shareable_hash != shareable) ||
                             sync.last_backed_up_revision_id != sync.base_cloud_revision_id;
  if (!entry) {
    fact.local_only = true;
  } else {
    // Also true when there is no base at all: an experience never tied to the cloud counts as
    // behind any head.
    const bool head_moved = !(sync.base_cloud_revision_id && *sync.base_cloud_revision_id == entry->current_revision_id);
    bool differs;
    // With an unmoved head the base hash stands for the cloud's content, and records without one
    // fall back to the full content hash. Once the head has moved, the base says nothing about it,
    // so the local shareable hash is compared with the head's own hash.
    if (!head_moved)
      differs = sync.base_shareable_hash ? *sync.base_shareable_hash != shareable
                                         : sync.content_hash != entry->current_content_hash;
    else
      differs = shareable != entry->current_content_hash;
    fact.content_differs_from_cloud = differs;
    if (differs) {
      // Asks whether the present content, not just some earlier one, has been uploaded; without a
      // shareable hash the full content hashes decide.
      const bool backed_up = sync.last_backed_up_shareable_hash
                                 ? *sync.last_backed_up_shareable_hash == shareable
                                 : sync.last_backed_up_content_hash == sync.content_hash;
      fact.latest_local_backed_up_but_not_current =
          backed_up && sync.last_backed_up_revision_id != entry->current_revision_id;
      // At most one of these two is true, and neither while the head is unmoved. With base R1,
      // head R2 and differing content, an untouched local copy has an update available; one
      // pending revision makes it divergent instead.
      fact.divergent = head_moved && local_changed;
      fact.cloud_update_available = head_moved && !local_changed;
    }
  }
  // The enqueued hash may be of the full or of the shareable content, so either match counts. If
  // nothing was ever enqueued, the content counts as not checkpointed.
  fact.local_content_not_checkpointed =
      !(sync.last_enqueued_content_hash &&
        (*sync.last_enqueued_content_hash == sync.content_hash || *sync.last_enqueued_content_hash == shareable));
  fact.last_backed_up_at = sync.last_backed_up_at;
  return fact;
}

// Gives one fact for each experience known on either side, ordered by id. The first fact that
// cannot be computed ends the call, so a caller never gets a partial list.
std::expected<std::vector<LocalExperienceFact>, std::string> collect_local_facts(
    OperationContext& ctx, const std::optional<CachedExperienceCatalog>& catalog) {
  ScanReport report;
  auto scanned = scan_experiences(ctx.files(), ctx.location_dir / kExperiencesDir, UnreadableExperience::set_aside, &report);
  if (!scanned) return body_error(scanned);
  ctx.storage.note_scan(ctx.location_dir, std::move(report));
  std::map<std::string, const ExperienceHeadSummary*> index;
  // Without a catalog the index stays empty, and every stored experience is reported as local
  // only.
  if (catalog)
    for (const auto& entry : catalog->experiences) index.insert_or_assign(entry.experience_id, &entry);
  // The union of both sides, each id once. Every id thus has a record, a catalog entry or both,
  // and compute_local_fact is never called here with two null pointers.
  std::set<std::string> ids;
  for (const auto& [id, record] : *scanned) ids.insert(id);
  for (const auto& [id, entry] : index) ids.insert(id);
  std::vector<LocalExperienceFact> facts;
  facts.reserve(ids.size());
  for (const auto& id : ids) {
    auto stored = scanned->find(id);
    auto listed = index.find(id);
    auto fact = compute_local_fact(ctx.files(), ctx.location_dir, id, stored == scanned->end() ? nullptr : &stored->second,
                                   listed == index.end() ? nullptr : listed->second);
    if (!fact) return body_error(fact);
    facts.push_back(std::move(*fact));
  }
  return facts;
}

}  // namespace corvane::experience_storage
