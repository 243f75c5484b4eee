#include "experience_storage/experience_storage.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "diagnostics/log.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/log_targets.hpp"
#include "experience_storage/migration.hpp"
#include "experience_storage/scratch.hpp"

namespace corvane::experience_storage {
namespace {

template <class T>
std::unexpected<std::string> fail(std::expected<T, std::string>& result) {
  return std::unexpected(std::move(result.error()));
}

constexpr std::uint32_t kMostCounted = std::numeric_limits<std::uint32_t>::max();

bool missing(const DirListing& listing) {
  return !listing && listing.error() == std::errc::no_such_file_or_directory;
}

// Open's step 3: temporaries of revision files in "pending" (a UUID + ".json" target), over the
// listing of "pending"; says whether it removed any.
std::expected<bool, std::string> cleanup_pending_temporaries(storage::FileOps& files, const ExperiencePaths& paths,
                                                             DirListing& listing) {
  if (missing(listing)) return false;
  if (!listing) {
    if (!entry_kind(files, paths.pending)) return false;
    return std::unexpected(storage_io_error("read pending revisions for temporary cleanup", paths.pending, listing.error()));
  }
  bool removed = false;
  auto& entries = *listing;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->error) return std::unexpected(storage_io_error("read pending revision temporary entry", paths.pending, it->error));
    auto target = atomic_temporary_target(it->path.filename().string());
    if (!target || !target->ends_with(".json") ||
        !is_experience_id(std::string_view(*target).substr(0, target->size() - 5))) {
      ++it;
      continue;
    }
    if (auto ec = remove_file(it->path); ec)
      return std::unexpected(storage_io_error("remove stale pending revision temporary file", it->path, ec));
    it = entries.erase(it);
    removed = true;
  }
  return removed;
}

void warn_cleanup(const fs::path& path, const std::string& error) {
  diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.cleanup_temporaries",
                        "Failed to remove a stale temporary of the experience store", [&] {
                          return Json{{"path", path.string()}, {"error", error}};
                        });
}

// Creations a crash cut short, still under their temporary name: never answered, so never an
// experience. Open holds the location's lock, so none of them is being built now.
void remove_interrupted_creations(storage::FileOps& files, const DirListing& listing) {
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.error || !is_creation_temporary(entry.path.filename().string())) continue;
    if (entry_kind(files, entry) != fs::file_type::directory) continue;
    if (auto ec = discard_staged_experience(entry.path); ec)
      warn_cleanup(entry.path, storage::error_text(ec));
  }
}

// The temporaries of the store's other files (cloud catalog, migration marker, cloud action
// journal, reason manifests), which are written the same way. A failure here only leaves the
// file for the next open.
void cleanup_other_temporaries(storage::FileOps& files, const fs::path& dir, DirListing& listing, std::string_view target) {
  if (!listing) return;
  if (auto c = cleanup_atomic_temporaries(files, dir, listing, target); !c) warn_cleanup(dir, c.error());
}

// Says whether it removed any.
bool cleanup_manifest_temporaries(DirListing& listing) {
  if (!listing) return false;
  constexpr std::string_view kManifest = ".reason.json";
  bool removed = false;
  auto& entries = *listing;
  for (auto it = entries.begin(); it != entries.end();) {
    auto target = it->error ? std::nullopt : atomic_temporary_target(it->path.filename().string());
    if (!target || !target->ends_with(kManifest) ||
        !is_experience_id(std::string_view(*target).substr(0, target->size() - kManifest.size()))) {
      ++it;
      continue;
    }
    if (auto ec = remove_file(it->path); ec) {
      warn_cleanup(it->path, storage::error_text(ec));
      ++it;
      continue;
    }
    it = entries.erase(it);
    removed = true;
  }
  return removed;
}

// Open's step 7: a quarantined latest revision that holds the current content gets its
// manifest's content hash written in, so it counts as the current quarantine.
std::expected<bool, std::string> backfill_manifest_hash(storage::FileOps& files, const ExperiencePaths& paths,
                                                        const LocalExperienceRecord& record) {
  const std::string& latest = *record.local.latest_local_revision_id;
  const fs::path revision_path = paths.quarantine / (latest + ".json");
  const fs::path manifest_path = paths.quarantine / (latest + ".reason.json");
  if (files.kind(revision_path) != fs::file_type::regular || files.kind(manifest_path) != fs::file_type::regular)
    return false;
  auto revision = read_json_file<ExperienceRevision>(files, revision_path);
  if (!revision) return fail(revision);
  if (auto valid = validate_revision(*revision, record.experience_id); !valid) return fail(valid);
  if (revision->content_hash != record.sync.content_hash) return false;
  auto manifest = read_json_file<QuarantineReasonManifest>(files, manifest_path);
  if (!manifest) return fail(manifest);
  manifest->content_hash = revision->content_hash;
  if (auto w = write_atomic_json(files, manifest_path, *manifest); !w) return fail(w);
  return true;
}

// The status's count of a folder from the listing the open took of it, while nothing changed
// the folder since; otherwise the folder is counted again.
std::expected<std::uint32_t, std::string> count_listed(storage::FileOps& files, const fs::path& dir,
                                                       const DirListing& listing, bool changed) {
  if (!changed && missing(listing)) return 0u;
  if (changed || !listing) return count_json_entries(files, dir);
  std::uint32_t count = 0;
  for (const auto& entry : *listing) {
    if (entry.error) return count_json_entries(files, dir);
    const std::string name = entry.path.filename().string();
    if (name.size() > 5 && name.ends_with(".json") && count < kMostCounted) ++count;
  }
  return count;
}

// A folder of the experience's own, listed unless the experience's listing shows it is not there.
DirListing list_inner(storage::FileOps& files, const DirListing& own, const fs::path& inner) {
  if (own && std::none_of(own->begin(), own->end(), [&](const storage::DirEntry& e) {
        return e.error || e.path.filename() == inner.filename();
      }))
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return files.list_directory(inner);
}

// The nodes and edges that the scan checked from the file's text without building them, read
// again for a record that is about to be written.
std::expected<void, std::string> read_content_arrays(storage::FileOps& files, const ExperiencePaths& paths,
                                                     LocalExperienceRecord& record) {
  auto whole = load_current_record(files, paths.current);
  if (!whole) return fail(whole);
  record.content.nodes = std::move(whole->content.nodes);
  record.content.edges = std::move(whole->content.edges);
  return {};
}

std::expected<void, std::string> open_experience(StoreHost& host, const fs::path& location_dir, LocalExperienceRecord record,
                                                 const StoreArrays* texts, bool& sync_wanted) {
  storage::FileOps& files = host.files();
  auto made = experience_paths(location_dir, record.experience_id);
  if (!made) return fail(made);
  const ExperiencePaths& paths = *made;
  auto& sync = record.sync;
  auto& local = record.local;

  // Each of the experience's folders is listed once and every step reads that listing; a folder
  // that a step changes is read again for the status.
  DirListing own = files.list_directory(paths.directory);
  if (auto c = cleanup_atomic_temporaries(files, paths.directory, own, kCurrentFile); !c) return c;
  if (auto c = cleanup_atomic_temporaries(files, paths.directory, own, kViewFile); !c) return c;
  DirListing pending_listing = list_inner(files, own, paths.pending);
  auto pending_cleaned = cleanup_pending_temporaries(files, paths, pending_listing);
  if (!pending_cleaned) return fail(pending_cleaned);
  bool pending_changed = *pending_cleaned;
  cleanup_other_temporaries(files, paths.directory, own, kCloudActionFile);
  DirListing quarantine_listing = list_inner(files, own, paths.quarantine);
  bool quarantine_changed = cleanup_manifest_temporaries(quarantine_listing);

  std::size_t quarantined = 0;
  const CheckedContent checked{record.content, sync.content_hash, texts ? texts->nodes : std::string_view(),
                               texts ? texts->edges : std::string_view()};
  auto pending = load_pending_revisions(files, paths, record.experience_id, pending_listing, quarantined, checked);
  if (!pending) return fail(pending);
  // A folder read again may have lost files to the quarantine too.
  if (quarantined > 0 || (!pending_listing && !missing(pending_listing))) pending_changed = quarantine_changed = true;
  // No quarantine folder, and none made since: nothing in it to look at.
  const bool no_quarantine = !quarantine_changed && missing(quarantine_listing);

  auto emit_status = [&]() -> std::expected<void, std::string> {
    StatusCounts counts{count_listed(files, paths.pending, pending_listing, pending_changed),
                        count_listed(files, paths.quarantine, quarantine_listing, quarantine_changed)};
    auto status = local_status_from(counts, record);
    if (!status) return fail(status);
    return host.emit_local_status(*status);
  };

  const bool latest_quarantined =
      !no_quarantine && local.latest_local_revision_id &&
      files.kind(paths.quarantine / (*local.latest_local_revision_id + ".json")) == fs::file_type::regular;

  auto quarantine = no_quarantine ? std::expected<std::optional<QuarantineReasonManifest>, std::string>()
                                  : current_quarantine_error(files, paths, record);
  if (!quarantine) return fail(quarantine);
  bool current_quarantine = quarantine->has_value();
  if (!current_quarantine && !no_quarantine && sync.last_backed_up_content_hash != sync.content_hash &&
      local.latest_local_revision_id) {
    auto backfilled = backfill_manifest_hash(files, paths, record);
    if (!backfilled) return fail(backfilled);
    current_quarantine = *backfilled;
    quarantine_changed = quarantine_changed || *backfilled;
  }

  if (current_quarantine) {
    // The content sits in quarantine already: queue nothing more for it.
    if (sync.last_enqueued_content_hash != sync.content_hash) {
      sync.last_enqueued_content_hash = sync.content_hash;
      if (auto r = read_content_arrays(files, paths, record); !r) return r;
      if (auto w = write_atomic_json(files, paths.current, record); !w) return w;
    }
    return emit_status();
  }

  if (!latest_quarantined && local.latest_local_revision_id &&
      local.latest_local_revision_id != sync.last_backed_up_revision_id &&
      std::none_of(pending->begin(), pending->end(),
                   [&](const PendingRevisionEntry& e) { return e.revision_id == *local.latest_local_revision_id; })) {
    auto ordered = order_pending_revisions(*pending);
    if (!ordered) return fail(ordered);
    if (ordered->empty())
      local.latest_local_revision_id = sync.last_backed_up_revision_id;
    else
      local.latest_local_revision_id = ordered->back().revision_id;
    sync.last_enqueued_content_hash.reset();
  }

  if (sync.last_enqueued_content_hash != sync.content_hash) {
    if (auto r = read_content_arrays(files, paths, record); !r) return r;
    auto match = std::find_if(pending->begin(), pending->end(), [&](const PendingRevisionEntry& e) {
      return e.lineage_id == local.lineage_id && e.content_hash == sync.content_hash;
    });
    if (match != pending->end()) {
      local.latest_local_revision_id = match->revision_id;
      sync.last_enqueued_content_hash = match->content_hash;
      if (auto w = write_atomic_json(files, paths.current, record); !w) return w;
      return emit_status();
    }
    if (!files.kind(paths.view)) {
      ExperienceViewRecord view{1, record.content.initialized, record.content.viewport};
      if (auto w = write_atomic_json(files, paths.view, view); !w) return w;
    }
    normalize_record_content(record);
    auto controller = host.read_controller_id();
    if (!controller) return fail(controller);
    auto created = create_pending_revision(files, paths, record, RevisionKind::automatic, *controller);
    if (!created) return fail(created);
    if (*created) {
      sync_wanted = true;
      pending_changed = true;
    }
  }
  return emit_status();
}

}  // namespace

// After a create or save has written its files, a refused event must not fail the body: the
// editor would keep a stale hash and every later save would fail "local_version_changed".
std::expected<void, std::string> emit_local_status_after_change(StoreHost& host,
                                                                std::expected<ExperienceLocalStatus, std::string> status) {
  if (!status) return fail(status);
  if (auto emitted = host.emit_local_status(*status); !emitted) {
    if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageTarget))
      diagnostics::log_event(diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.emit_local_status",
                             "Failed to emit experience local status",
                             Json{{"experience_id", status->experience_id}, {"error", emitted.error()}});
  }
  return {};
}

std::expected<void, std::string> emit_local_status_after_change(StoreHost& host, const ExperiencePaths& paths,
                                                                const LocalExperienceRecord& record) {
  return emit_local_status_after_change(host, build_local_status(host.files(), paths, record));
}

std::expected<std::shared_ptr<StoreLock>, std::string> ExperienceStorage::lock_store(const fs::path& location_dir) {
  auto map = store_locks_.lock();
  if (!map) return std::unexpected(std::string(kLockMapPoisoned));
  auto& slot = (**map)[location_dir.string()];
  if (!slot) slot = std::make_shared<StoreLock>();
  return slot;
}

void ExperienceStorage::note_scan(const fs::path& location_dir, ScanReport report, bool at_open) {
  auto map = notices_.lock();
  if (!map) return;
  auto& notices = (**map)[location_dir.string()];
  notices.quarantine = location_dir / kExperienceQuarantineDir;
  if (at_open) notices.set_aside.clear();
  auto add = [](std::vector<ScanNotice>& into, ScanNotice notice) {
    const bool known = std::any_of(into.begin(), into.end(), [&](const ScanNotice& n) { return n.folder == notice.folder; });
    if (!known) into.push_back(std::move(notice));
  };
  for (auto& notice : report.set_aside) add(notices.set_aside, std::move(notice));
  notices.skipped.clear();
  for (auto& notice : report.skipped) add(notices.skipped, std::move(notice));
}

ExperienceStorage::ScanNotices ExperienceStorage::scan_notices(const fs::path& location_dir) {
  auto map = notices_.lock();
  if (!map) return {};
  auto found = (*map)->find(location_dir.string());
  return found == (*map)->end() ? ScanNotices{} : found->second;
}

Json scan_notices_json(const ExperienceStorage::ScanNotices& notices) {
  auto list = [](const std::vector<ScanNotice>& from) {
    Json out = Json::array();
    for (const auto& n : from) out.push_back(Json{{"folder", n.folder}, {"name", n.name ? Json(*n.name) : Json(nullptr)}});
    return out;
  };
  return Json{{"set_aside", list(notices.set_aside)},
              {"skipped", list(notices.skipped)},
              {"quarantine", notices.quarantine.string()}};
}

namespace {

// Everything that lies in the location's quarantine folder, as the page names it: a folder set
// aside by this scan (`aside`, under its own name) with what the scan knew of it, any other by
// its name there. A folder that cannot be listed leaves the scan's own list.
std::vector<ScanNotice> lying_aside(storage::FileOps& files, const fs::path& location_dir, std::vector<ScanNotice> aside) {
  const fs::path quarantine = location_dir / kExperienceQuarantineDir;
  if (!files.entry_kind(quarantine)) return aside;
  auto listed = files.list_directory(quarantine);
  if (!listed) return aside;
  std::vector<ScanNotice> out;
  std::vector<bool> matched(aside.size(), false);
  for (const auto& entry : *listed) {
    if (entry.error) continue;
    const std::string name = entry.path.filename().string();
    auto known = std::find_if(aside.begin(), aside.end(), [&](const ScanNotice& n) {
      return !matched[static_cast<std::size_t>(&n - aside.data())] && name.starts_with(n.folder + ".");
    });
    if (known != aside.end()) {
      matched[static_cast<std::size_t>(known - aside.begin())] = true;
      out.push_back(*known);
    } else {
      out.push_back(ScanNotice{name, std::nullopt, "set_aside_earlier"});
    }
  }
  return out;
}

}  // namespace

std::expected<void, std::string> ExperienceStorage::open(StoreHost& host) {
  auto scope = host.storage_manager().current_scope(host.storage_host());
  if (!scope) return fail(scope);
  const fs::path location_dir = scope->location_dir;
  auto lock = lock_store(location_dir);
  if (!lock) return fail(lock);
  auto held = (*lock)->lock();
  if (!held) return std::unexpected(std::string(kStoreLockPoisoned));

  auto migrated = migrate_legacy_experiences(host, location_dir);
  if (!migrated) return fail(migrated);
  // One listing of "experiences" serves the scan, the migration's count and the clean-up.
  storage::FileOps& files = host.files();
  const fs::path experiences_dir = location_dir / kExperiencesDir;
  DirListing listing = files.list_directory(experiences_dir);
  ScanReport report;
  // The records' array texts stay at hand for their pending revisions, which mostly hold the same.
  StoreArraysById texts;
  auto scanned = scan_listed_experiences(host, experiences_dir, listing, &report, texts);
  if (!scanned) return fail(scanned);
  if (auto counted = check_migrated_count(files, *migrated, experiences_dir, scanned->size() + report.kept_in_place);
      !counted)
    return counted;
  remove_interrupted_creations(files, listing);
  cleanup_other_temporaries(files, experiences_dir, listing, kCloudCatalogFile);
  cleanup_other_temporaries(files, experiences_dir, listing, kMigrationMarkerFile);
  // What earlier runs set aside is named again at every start while it lies there.
  report.set_aside = lying_aside(files, location_dir, std::move(report.set_aside));
  note_scan(location_dir, std::move(report), true);
  // The experiences share nothing but the location's lock, which open holds: the host spreads
  // them over its threads. Once one fails no further one starts; the ones under way finish, as
  // if they had come first.
  struct Visit {
    LocalExperienceRecord* record;
    StoreArrays* texts;
    std::optional<std::string> error;
    bool sync_wanted = false;
  };
  std::vector<Visit> visits;
  visits.reserve(scanned->size());
  for (auto& [id, record] : *scanned) {
    auto kept = texts.find(id);
    visits.push_back(Visit{&record, kept == texts.end() ? nullptr : &kept->second, std::nullopt});
  }
  std::atomic<bool> failed{false};
  host.for_each_index(visits.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    Visit& visit = visits[i];
    auto done = open_experience(host, location_dir, std::move(*visit.record), visit.texts, visit.sync_wanted);
    // The file's bytes are let go as soon as the experience is done with them.
    if (visit.texts) *visit.texts = StoreArrays{};
    if (!done) {
      visit.error = std::move(done.error());
      failed.store(true, std::memory_order_relaxed);
    }
  });
  for (auto& visit : visits)
    if (visit.error) return std::unexpected(std::move(*visit.error));
  if (std::any_of(visits.begin(), visits.end(), [](const Visit& v) { return v.sync_wanted; }))
    host.request_sync_after_local_change();
  return {};
}

// --- bodies ---------------------------------------------------------------------------------

RevisionKind revision_kind_for(ExperienceSaveReason reason) noexcept {
  switch (reason) {
    case ExperienceSaveReason::timed_meaningful: return RevisionKind::automatic;
    case ExperienceSaveReason::editor_exit: return RevisionKind::editor_close;
    case ExperienceSaveReason::archive: return RevisionKind::archive;
    case ExperienceSaveReason::restore: return RevisionKind::restore;
  }
  return RevisionKind::automatic;
}

namespace {

std::expected<PresentedRecords, std::string> list_presented(OperationContext& ctx, StoreArraysById* texts) {
  ScanReport report;
  auto scanned =
      scan_experiences(ctx.host, ctx.location_dir / kExperiencesDir, UnreadableExperience::set_aside, &report, texts);
  if (!scanned) return fail(scanned);
  ctx.storage.note_scan(ctx.location_dir, std::move(report));
  // Paths first, in one pass, so a failure ends the listing before any view is read.
  const fs::path experiences_dir = ctx.location_dir / kExperiencesDir;
  std::vector<std::pair<fs::path, LocalExperienceRecord*>> items;
  items.reserve(scanned->size());
  for (auto& [id, record] : *scanned) {
    auto canonical = parse_experience_id(id);
    if (!canonical) return fail(canonical);
    items.emplace_back(experiences_dir / *canonical / kViewFile, &record);
  }
  storage::FileOps& files = ctx.files();
  ctx.host.for_each_index(items.size(), [&](std::size_t i) { present_view(files, items[i].first, *items[i].second); });
  PresentedRecords out;
  for (auto& [id, record] : *scanned) out.emplace(id, std::move(record));
  return out;
}

}  // namespace

std::expected<PresentedRecords, std::string> list_experiences(OperationContext& ctx) { return list_presented(ctx, nullptr); }

std::expected<ExperienceDocuments, std::string> list_experience_documents(OperationContext& ctx) {
  // The hash check writes the store texts of the nodes and edges as well: the answer takes them
  // from there instead of walking the arrays again.
  StoreArraysById texts;
  auto listed = list_presented(ctx, &texts);
  if (!listed) return fail(listed);
  ExperienceDocuments out;
  out.reserve(listed->size());
  std::vector<LocalExperienceRecord*> records;
  records.reserve(listed->size());
  for (auto& [id, record] : *listed) {
    ExperienceDocument& document = out.emplace_back();
    document.id = id;
    if (auto kept = texts.find(id); kept != texts.end()) document.arrays = std::move(kept->second);
    records.push_back(&record);
  }
  // Each record is written and let go on the thread that wrote it; without the arrays' texts at
  // hand, through that thread's buffer.
  ctx.host.for_each_index(records.size(), [&](std::size_t i) {
    LocalExperienceRecord* record = records[i];
    ExperienceDocument& document = out[i];
    if (document.arrays) {
      document.text.reserve(2048);
      write_record_json(*record, document.slots, document.text);
    } else {
      thread_local std::string text;
      const ScratchScope bound(text);
      text.clear();
      write_record_json(*record, text);
      document.text.assign(text);
    }
    release_json(record->content.nodes);
    release_json(record->content.edges);
  });
  return out;
}

std::size_t ExperienceDocument::size() const noexcept {
  return text.size() + (arrays ? arrays->nodes.size() + arrays->edges.size() : 0);
}

void ExperienceDocument::append_to(std::string& out) const {
  if (!arrays) {
    out += text;
    return;
  }
  const std::string_view written = text;
  out += written.substr(0, slots.nodes);
  out += arrays->nodes;
  out += written.substr(slots.nodes, slots.edges - slots.nodes);
  out += arrays->edges;
  out += written.substr(slots.edges);
}

void ExperienceDocument::copy_to(char* out) const noexcept {
  auto put = [&out](std::string_view part) {
    if (part.empty()) return;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  if (!arrays) {
    put(text);
    return;
  }
  const std::string_view written = text;
  put(written.substr(0, slots.nodes));
  put(arrays->nodes);
  put(written.substr(slots.nodes, slots.edges - slots.nodes));
  put(arrays->edges);
  put(written.substr(slots.edges));
}

std::expected<std::vector<std::string>, std::string> list_experience_ids(OperationContext& ctx) {
  auto records = list_experiences(ctx);
  if (!records) return fail(records);
  std::vector<std::string> ids;
  ids.reserve(records->size());
  for (const auto& [id, record] : *records) ids.push_back(id);
  return ids;
}

std::expected<LocalExperienceRecord, std::string> create_local_experience(OperationContext& ctx, std::string_view experience_id,
                                                                          const ExperienceContent& content) {
  // The record carries the id in the same canonical form as its folder's name; errors name it
  // as the caller gave it.
  const std::string given(experience_id);
  auto canonical_id = parse_experience_id(experience_id);
  if (!canonical_id) return fail(canonical_id);
  experience_id = *canonical_id;
  storage::FileOps& files = ctx.files();
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return fail(paths);
  if (files.kind(paths->current)) return std::unexpected("experience_already_exists:" + given);
  auto now = now_rfc3339(ctx.host);
  if (!now) return fail(now);
  auto record = new_local_record(experience_id, strip_editor_only_node_fields(content), std::move(*now), ctx.scope.user_id,
                                 ctx.scope.display_name);
  if (!record) return fail(record);
  auto staged = stage_new_experience(files, *paths);
  if (!staged) return fail(staged);
  auto built = [&]() -> std::expected<bool, std::string> {
    ExperienceViewRecord view{1, content.initialized, content.viewport};
    if (auto w = write_atomic_json(files, staged->view, view); !w) return fail(w);
    if (auto w = write_atomic_json(files, staged->current, *record); !w) return fail(w);
    auto created = record_checkpoint_revision(ctx.host, *staged, *record, RevisionKind::import);
    if (!created) return created;
    if (auto committed = commit_new_experience(files, *staged, *paths); !committed) return fail(committed);
    return created;
  }();
  if (!built) {
    discard_staged_experience(staged->directory);
    return fail(built);
  }
  const bool created = *built;
  if (auto s = emit_local_status_after_change(ctx.host, *paths, *record); !s) return fail(s);
  if (created) ctx.host.request_sync_after_local_change();
  return present_record(files, *paths, std::move(*record));
}

namespace {

// The view record's bytes, none when view.json holds exactly these bytes already: they are on
// disk then.
std::optional<std::string> view_bytes_to_write(storage::FileOps& files, const fs::path& path, const ExperienceViewRecord& view) {
  std::string bytes = serialize_record(view);
  if (files.kind(path) == fs::file_type::regular)
    if (auto stored = files.read_file(path); stored && *stored == bytes) return std::nullopt;
  return bytes;
}

// One file of a save: staged beside the others, committed in their order.
struct SaveWrite {
  fs::path target;
  std::string bytes;
  bool revision = false;
  std::expected<StagedFile, std::string> staged;
};

}  // namespace

std::expected<LocalExperienceRecord, std::string> save_local_experience(OperationContext& ctx, std::string_view experience_id,
                                                                        std::string_view expected_content_hash,
                                                                        const ExperienceContentPatch& patch,
                                                                        ExperienceSaveReason reason, bool initialized,
                                                                        const ExperienceViewport& viewport) {
  storage::FileOps& files = ctx.files();
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return fail(paths);
  CanonicalArrays stored_arrays;
  auto record = load_current_record(files, paths->current, &stored_arrays);
  if (!record) return fail(record);
  if (auto same = ensure_same_experience_id(record->experience_id, experience_id); !same) return fail(same);
  if (record->sync.content_hash != expected_content_hash) return std::unexpected(std::string("local_version_changed"));

  // Only a timed save asks whether more than node positions changed.
  const bool timed = reason == ExperienceSaveReason::timed_meaningful;
  std::string before;
  if (timed) before = content_hash_without_positions(record->content);
  ExperienceContent& content = record->content;
  if (patch.name) content.name = *patch.name;
  if (patch.start_message) content.start_message = *patch.start_message;
  if (patch.archived) content.archived = *patch.archived;
  if (patch.nodes) content.nodes = *patch.nodes;
  if (patch.edges) content.edges = *patch.edges;
  if (patch.label_changed) content.label = patch.label;
  const StrippedArrays stripped = strip_editor_only_fields(content);
  // Arrays that neither the patch nor the stored form changed hash as the check hashed them.
  const std::string* nodes_text = !patch.nodes && !stripped.nodes ? &stored_arrays.nodes : nullptr;
  const std::string* edges_text = !patch.edges && !stripped.edges ? &stored_arrays.edges : nullptr;

  const ExperienceViewRecord view{1, initialized, viewport};
  std::optional<std::string> view_bytes = view_bytes_to_write(files, paths->view, view);
  const bool positions_only = timed && before == content_hash_without_positions(content);
  std::string hash;
  if (!positions_only) hash = content_hash_with(content, nodes_text, edges_text);

  bool created = false;
  std::optional<std::expected<ExperienceLocalStatus, std::string>> status;
  if (positions_only || hash == record->sync.content_hash) {
    if (view_bytes)
      if (auto w = write_atomic_bytes(files, paths->view, *view_bytes); !w) return fail(w);
  } else {
    auto now = now_rfc3339(ctx.host);
    if (!now) return fail(now);
    record->local.content_modified_at = std::move(*now);
    record->local.content_modified_by_user_id = ctx.scope.user_id;
    record->local.content_modified_by_name = ctx.scope.display_name;
    record->sync.content_hash = std::move(hash);
    // The content is in its stored form already, so the checkpoint's own normalising would
    // find nothing to change. The record goes to disk once, already naming the revision that
    // follows it; a crash in between leaves a latest revision that open finds missing and
    // queues again.
    auto controller = ctx.host.read_controller_id();
    if (!controller) return fail(controller);
    const LocalMetadata local_before = record->local;
    const ExperienceSyncMetadata sync_before = record->sync;
    auto revision = prepare_pending_revision(files, *paths, *record, revision_kind_for(reason), *controller);
    if (!revision) return fail(revision);

    // The content's text is written once, for the record and for its revision. Each file is
    // still replaced whole through its own flushed temporary; only the slow part, writing and
    // flushing, runs side by side, and the renames keep the order view, record, revision.
    std::string content_text;
    write_content_json(record->content, content_text);
    std::vector<SaveWrite> writes;
    writes.reserve(3);
    if (view_bytes) writes.push_back(SaveWrite{paths->view, std::move(*view_bytes)});
    writes.push_back(SaveWrite{paths->current, serialize_record(*record, content_text)});
    if (*revision)
      writes.push_back(SaveWrite{paths->pending / ((*revision)->revision_id + ".json"),
                                 serialize_revision(**revision, content_text), true});
    // The status's folders are counted meanwhile: no temporary counts as a revision file, and
    // nothing but this body changes them while it holds the location's lock.
    StatusCounts counts;
    ctx.host.run_side_by_side(writes.size() + 1, [&](std::size_t i) {
      if (i == writes.size()) counts = count_status_folders(files, *paths);
      else writes[i].staged = stage_atomic_bytes(files, writes[i].target, writes[i].bytes);
    });
    // A folder is synced once, after the last rename into it and before any rename into the
    // next one: the record is on disk before its revision appears. Files after a failing one
    // are dropped with their temporaries.
    auto same_folder = [&](std::size_t a, std::size_t b) {
      return b < writes.size() && writes[a].target.parent_path() == writes[b].target.parent_path();
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SaveWrite& w = writes[i];
      auto done = w.staged ? w.staged->rename_into_place()
                           : std::expected<void, std::string>(std::unexpect, std::move(w.staged.error()));
      if (done) {
        if (!same_folder(i, i + 1)) sync_parent_directory(files, w.target);
        continue;
      }
      if (i > 0 && same_folder(i - 1, i)) sync_parent_directory(files, writes[i - 1].target);
      if (w.revision) {
        // Leave the new content without a queued revision, as a failed checkpoint does.
        record->local = local_before;
        record->sync = sync_before;
        (void)write_atomic_json(files, paths->current, *record);
      }
      return fail(done);
    }
    created = revision->has_value();
    status = local_status_from(counts, *record, created ? 1 : 0);
  }
  if (!status) status = build_local_status(files, *paths, *record);
  if (auto s = emit_local_status_after_change(ctx.host, std::move(*status)); !s) return fail(s);
  if (created) ctx.host.request_sync_after_local_change();
  // The view just saved is the one to present; no need to read it back.
  record->content.initialized = view.initialized;
  record->content.viewport = view.viewport;
  return std::move(*record);
}

std::expected<void, std::string> save_local_view(OperationContext& ctx, std::string_view experience_id, bool initialized,
                                                 const ExperienceViewport& viewport) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return fail(paths);
  auto record = load_current_record(ctx.files(), paths->current);
  if (!record) return fail(record);
  if (auto same = ensure_same_experience_id(record->experience_id, experience_id); !same) return same;
  return write_atomic_json(ctx.files(), paths->view, ExperienceViewRecord{1, initialized, viewport});
}

std::expected<std::vector<PendingRevisionEntry>, std::string> list_pending_revisions(OperationContext& ctx,
                                                                                     std::string_view experience_id) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return fail(paths);
  auto entries = load_pending_revisions(ctx.files(), *paths, experience_id);
  if (!entries) return fail(entries);
  return order_pending_revisions(std::move(*entries));
}

std::expected<ExperienceRevision, std::string> load_pending_revision(OperationContext& ctx, std::string_view experience_id,
                                                                     const PendingRevisionEntry& entry) {
  auto paths = experience_paths(ctx.location_dir, experience_id);
  if (!paths) return fail(paths);
  auto revision_id = parse_experience_id(entry.revision_id);
  if (!revision_id) return fail(revision_id);
  auto read = read_revision_file(ctx.files(), paths->pending / (*revision_id + ".json"), experience_id);
  if (!read) return fail(read);
  if (read->digest != entry.file_digest) return std::unexpected(std::string("pending_revision_changed"));
  return std::move(read->revision);
}

}  // namespace corvane::experience_storage
