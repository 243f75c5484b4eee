/*
 * Reads, checks and writes the folders of the experience store: one folder per experience with its
 * current record, its pending revisions and its quarantine. A new experience is staged beside its
 * final place and renamed in by the commit, so a scan sees it whole or not at all. Scans first
 * judge the listed folders one by one and then, in listing order, list, skip or set aside what was
 * judged. A record or revision is accepted only when its stored content hash matches one computed
 * from its content. Pending revisions form parent chains, which are extended from the current
 * record and sorted parent first. The one state shared between calls is a locked set of folders
 * whose directory sync failed.
 */
#include "experience_storage/store_core.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "diagnostics/log.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/log_targets.hpp"
#include "experience_storage/scratch.hpp"
#include "experience_storage/store_host.hpp"
#include "experience_storage/text_scan.hpp"

namespace corvane::experience_storage {
namespace {

// A kind that cannot be found out counts as true here, because the pending listing passes over
// such entries and quarantines the rest. What cannot be identified is therefore left where it is
// and not moved.
bool is_directory_or_link(storage::FileOps& files, const storage::DirEntry& entry) {
  auto kind = entry_kind(files, entry);
  return !kind || *kind == fs::file_type::directory || *kind == fs::file_type::symlink;
}

// Moves one file out of the pending folder and logs why; the file's bytes are untouched. The
// caller has to treat an error as final for its listing, since the bad file is then still among
// the pending ones.
std::expected<void, std::string> quarantine_revision(storage::FileOps& files, const ExperiencePaths& paths,
                                                     const fs::path& source, const std::string& reason) {
  if (auto ec = files.create_directories(paths.quarantine); ec)
    return std::unexpected(storage_io_error("create revision quarantine directory", paths.quarantine, ec));
  // A fresh name keeps two rejected files of the same name from colliding. It ends in ".json" but
  // not in ".reason.json", so current_quarantine_error does not take the moved file for a
  // manifest.
  const fs::path destination = paths.quarantine / (new_uuid_v4() + ".json");
  if (auto ec = files.rename(source, destination); ec)
    return std::unexpected(storage_io_error("quarantine malformed revision", source, ec));
  if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageTarget)) {
    diagnostics::log_event(
        diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.quarantine_revision",
        "Quarantined malformed experience revision",
        Json{{"source", source.string()}, {"destination", destination.string()}, {"reason", reason}});
  }
  return {};
}

}  // namespace

namespace {

// Every check of the record but its content hash.
std::expected<void, std::string> check_record_fields(const LocalExperienceRecord& record) {
  // The version comes first, because the meaning of the other fields is known for format 1 alone.
  // Both 0 and 2 are refused here, though scan_entry catches versions above 1 earlier and leaves
  // their folders in place.
  if (record.format_version != 1)
    return std::unexpected("unsupported_experience_format:" + record.experience_id + ":" +
                           std::to_string(record.format_version));
  if (auto id = parse_experience_id(record.experience_id); !id) return std::unexpected(std::move(id.error()));
  if (auto id = parse_experience_id(record.local.lineage_id); !id) return std::unexpected(std::move(id.error()));
  // A record without any local revision yet is valid; only an id that is present has to parse.
  if (record.local.latest_local_revision_id)
    if (auto id = parse_experience_id(*record.local.latest_local_revision_id); !id)
      return std::unexpected(std::move(id.error()));
  if (!is_rfc3339(record.local.content_modified_at))
    return std::unexpected("invalid_rfc3339_timestamp:" + record.local.content_modified_at);
  return {};
}

// Compares a freshly computed hash with the one stored in the record. A mismatch means that
// content and metadata no longer belong together, whichever of the two changed.
std::expected<void, std::string> check_hash(const LocalExperienceRecord& record, const std::string& hash) {
  if (hash != record.sync.content_hash)
    return std::unexpected("experience_content_hash_mismatch:" + record.experience_id);
  return {};
}

}  // namespace

// Both pointers are optional and select how the hash is computed; the result is judged the same
// way in each case. The cheap field checks run first, so a record refused for its fields costs no
// hashing.
std::expected<void, std::string> check_current_record(const LocalExperienceRecord& record, CanonicalArrays* arrays,
                                                      StoreArrays* store) {
  if (auto ok = check_record_fields(record); !ok) return ok;
  // One buffer per thread, so records checked at the same time on several threads do not share it,
  // and later checks on a thread can use it again.
  thread_local CanonicalArrays own_arrays;
  const ScratchScope bound(own_arrays.nodes, own_arrays.edges);
  // The hash that also serves the store texts needs canonical arrays to work with, so a caller
  // that asks only for the store texts gets this thread's own. A caller's arrays are used whenever
  // they are given.
  if (store && !arrays) arrays = &own_arrays;
  const std::string hash = store    ? content_hash(record.content, *arrays, *store)
                           : arrays ? content_hash(record.content, *arrays)
                                    : content_hash(record.content);
  return check_hash(record, hash);
}

// For a record whose nodes and edges were scanned from the file's text: the hash takes them from
// the given canonical texts. The texts must come from the same bytes as the record, or a sound
// record fails the check.
std::expected<void, std::string> check_current_record(const LocalExperienceRecord& record, const CanonicalArrays& given) {
  if (auto ok = check_record_fields(record); !ok) return ok;
  return check_hash(record, content_hash_with(record.content, &given.nodes, &given.edges));
}

// Returns a record only after it has passed every check, so callers need not validate it again.
// Failing to read, to parse and to check all come back as an error; nothing is moved or repaired
// here, which is left to the scan.
std::expected<LocalExperienceRecord, std::string> load_current_record(storage::FileOps& files, const fs::path& path,
                                                                      CanonicalArrays* arrays, StoreArrays* store) {
  auto record = read_json_file<LocalExperienceRecord>(files, path);
  if (!record) return record;
  if (auto ok = check_current_record(*record, arrays, store); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

// Recognises a staged creation by undoing the temporary name and asking whether an experience id
// remains. A temporary name made for some other file has a target that is no id and is not taken
// for a creation.
bool is_creation_temporary(std::string_view name) {
  auto target = atomic_temporary_target(name);
  return target && is_experience_id(*target);
}

// Builds the empty folder tree of a new experience under a temporary name and returns the paths
// inside it. Nothing appears at the final place until commit_new_experience renames the folder, so
// the caller fills the staged paths first.
std::expected<ExperiencePaths, std::string> stage_new_experience(storage::FileOps& files, const ExperiencePaths& paths) {
  const fs::path parent = paths.directory.parent_path();
  const std::string name = paths.directory.filename().string();
  fs::path staged;
  // The staging folder is a sibling of the final one, so the commit is a rename within one
  // directory. Names are drawn until one is free, so that two creations of the same id do not
  // build in one folder.
  do {
    staged = parent / atomic_temporary_name(name);
  } while (entry_kind(files, staged));
  ExperiencePaths out = paths_in(staged);
  // Creating the innermost folder creates the staged experience folder above it as well. On
  // failure part of that tree may exist, so it is removed before the error is returned; the error
  // names the final folder, which is the one the caller knows.
  if (auto ec = files.create_directories(out.pending); ec) {
    discard_staged_experience(staged);
    return std::unexpected(storage_io_error("create experience directory", paths.directory, ec));
  }
  return out;
}

namespace {

// Folders whose new entries are in place but not known to be on disk.
std::mutex g_owed_syncs_mutex;
// Paths are compared as written, so the folder given to a scan has to be spelled like the parent
// path of the created experience for the debt to be found. Every access holds the mutex above.
std::set<fs::path> g_owed_syncs;

void owe_directory_sync(const fs::path& dir) {
  const std::lock_guard lock(g_owed_syncs_mutex);
  g_owed_syncs.insert(dir);
}

// Tries again a sync that failed at a commit. A folder that owes nothing costs one lookup, so each
// scan can call this without touching the disk.
void settle_owed_sync(storage::FileOps& files, const fs::path& dir) {
  {
    // The lock covers the lookup only and is released before the sync, so a slow disk does not
    // hold up commits that have to note a debt of their own.
    const std::lock_guard lock(g_owed_syncs_mutex);
    if (!g_owed_syncs.contains(dir)) return;
  }
  // A set error code means that the sync failed again; the folder then stays in the set for the
  // next scan.
  if (files.sync_directory(dir)) return;
  const std::lock_guard lock(g_owed_syncs_mutex);
  g_owed_syncs.erase(dir);
}

}  // namespace

// Puts a staged experience in its final place. The staged folder should be complete by now,
// because from the rename on scans treat it as an experience, and one without its record would be
// set aside.
std::expected<void, std::string> commit_new_experience(storage::FileOps& files, const ExperiencePaths& staged,
                                                       const ExperiencePaths& paths) {
  // Whatever stands at the final place is moved to the quarantine, not deleted, so that the rename
  // finds the name free. This does not look inside the folder, so the caller must already know
  // that it holds no record worth keeping.
  if (entry_kind(files, paths.directory)) {
    if (auto moved = set_aside_experience_directory(files, paths.directory, "experience_created_over_folder_without_record");
        !moved)
      return std::unexpected(std::move(moved.error()));
  }
  // This rename is the moment of creation. An error before or at this line means that the
  // experience is not in place, and an error is returned for no later step.
  if (auto ec = files.rename(staged.directory, paths.directory); ec)
    return std::unexpected(storage_io_error("commit experience directory", paths.directory, ec));
  // The experience is in place from here on: a sync that fails makes it no less created (a
  // caller told otherwise would undo a creation that the next load shows again). The next scan
  // of the folder syncs it again.
  const fs::path parent = paths.directory.parent_path();
  if (auto ec = files.sync_directory(parent); ec) {
    owe_directory_sync(parent);
    if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageTarget))
      diagnostics::log_event(diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.commit_experience",
                             "Directory sync after creating an experience failed; the next scan tries again",
                             Json{{"path", paths.directory.string()}, {"error", storage::error_text(ec)}});
  }
  return {};
}

// Deletes a staged folder with everything in it. The error code is for callers that want to report
// it; stage_new_experience ignores it, since it already has the error that matters.
std::error_code discard_staged_experience(const fs::path& staged_directory) {
  std::error_code ec;
  fs::remove_all(staged_directory, ec);
  return ec;
}

// Moves a whole experience folder out of the scanned directory and returns where it went, so its
// pending revisions and other files go along with the record.
std::expected<fs::path, std::string> set_aside_experience_directory(storage::FileOps& files, const fs::path& directory,
                                                                    std::string_view reason) {
  // Two levels up from the experience, so the quarantine lies beside the experiences directory and
  // not in it. A folder "root/experiences/X" goes to the quarantine directory under "root", where
  // later scans of "root/experiences" no longer meet it.
  const fs::path quarantine = directory.parent_path().parent_path() / kExperienceQuarantineDir;
  if (auto ec = files.create_directories(quarantine); ec)
    return std::unexpected(storage_io_error("create experience quarantine directory", quarantine, ec));
  // The folder's name stays in front, so whoever looks for an experience finds it by its id.
  const fs::path destination = quarantine / (directory.filename().string() + "." + new_uuid_v4());
  if (auto ec = files.rename(directory, destination); ec)
    return std::unexpected(storage_io_error("quarantine unreadable experience", directory, ec));
  // Both ends of the move, or a power cut could undo half of it.
  sync_store_directory(files, quarantine);
  sync_store_directory(files, directory.parent_path());
  if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageTarget)) {
    diagnostics::log_event(
        diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.quarantine_experience",
        "Set aside an experience folder without a readable current.json",
        Json{{"source", directory.string()}, {"destination", destination.string()}, {"reason", reason}});
  }
  return destination;
}

namespace {

// One entry of the experiences directory as the scan judges it: nothing to list, a record, a
// folder to set aside (its record is absent, does not parse or fails its check), a folder left
// where it is for now, or the listing's own failure. `name` is the experience's name where its
// record could be read.
struct ScannedEntry {
  // At most one of record, error, set_aside and skipped is filled by scan_entry. All four stay
  // empty for a plain file, a link or a creation being built, and the scan then passes over the
  // entry without a notice.
  std::optional<LocalExperienceRecord> record;
  std::optional<std::string> error;
  std::optional<std::string> set_aside;
  std::optional<std::string> skipped;
  std::optional<std::string> name;
  // Skipped but still one of ours (read again next time), not a stranger's folder.
  bool ours = true;
  // The record's nodes and edges as store text, filled only where the scan was asked to keep them.
  // The views point into the held file text when they came from the file.
  StoreArrays texts;
};

// A record of a newer console: a format version above ours, also when the rest no longer
// reads as our record; its experience's name where it still stands where ours does.
bool read_as_newer_format(std::string_view bytes, std::optional<std::string>& name) {
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return false;
  const Json* version = find_member(*doc, "format_version");
  // A version that is missing, negative, a fraction or a string is not evidence of a newer
  // console. With version 2 and a content object named "Lobby" this returns true and sets the name
  // to "Lobby"; with version "2" as text it returns false and the folder is set aside.
  if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() <= 1) return false;
  if (const Json* content = find_member(*doc, "content"); content && content->is_object())
    if (const Json* text = find_member(*content, "name"); text && text->is_string()) name = text->get<std::string>();
  return true;
}

// How a scan reads each record: through the tree, or its nodes and edges from the file's text
// (the tree still reading the rest), and whether it keeps their store texts for the answer.
struct ScanTexts {
  bool from_text = false;
  bool keep = false;
  // Keeps only the texts read from the file.
  bool keep_file_texts = false;
};

// Judges one entry without moving anything or touching the report, so that entries can be judged
// independently of each other. What follows from the verdict is decided in scan_with.
ScannedEntry scan_entry(storage::FileOps& files, const fs::path& dir, const storage::DirEntry& entry, ScanTexts how) {
  ScannedEntry out;
  if (entry.error) {
    out.error = storage_io_error("read experience entry", dir, entry.error);
    return out;
  }
  // Plain files, links and entries whose kind cannot be told are passed over silently, since an
  // experience is a real folder.
  if (entry_kind(files, entry) != fs::file_type::directory) return out;
  const std::string name = entry.path.filename().string();
  // A creation still being built, or left by a crash for open to remove.
  if (is_creation_temporary(name)) return out;
  if (!is_experience_id(name)) {
    // Put there by hand (a backup, a copy): not ours to move.
    out.skipped = "invalid_experience_directory:" + entry.path.string();
    out.name = name;
    out.ours = false;
    return out;
  }
  const fs::path current = entry.path / kCurrentFile;
  auto bytes = files.read_file(current);
  if (!bytes) {
    std::string reason = storage_io_error("read JSON file", current, bytes.error());
    // Only a record that is not there at all sets the folder aside; any other failure to read
    // may pass (a busy or flaky disk, too many open files), so the next scan tries again.
    if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory)
      out.set_aside = std::move(reason);
    else
      out.skipped = std::move(reason);
    return out;
  }
  // Where the texts are wanted, the scan reads the nodes and edges from the file's text and the
  // answer takes them from there; a file it does not vouch for is read whole.
  thread_local ScannedArrayTexts scanned;
  const ScratchScope bound(scanned.canonical.nodes, scanned.canonical.edges);
  std::optional<LocalExperienceRecord> from_text;
  if (how.from_text) from_text = read_record_with_array_texts(*bytes, scanned);
  // Moving the record out leaves from_text engaged, and the code below relies on that: it still
  // tells whether the record came from the file's text or from the tree.
  auto record = from_text ? ReadResult<LocalExperienceRecord>(std::move(*from_text))
                          : parse_store_record<LocalExperienceRecord>(*bytes);
  // A record that does not parse may be one of a newer console, whose layout this code cannot
  // know. Such a folder stays in place; only what does not claim a newer version is treated as
  // broken.
  if (!record) {
    std::string reason = malformed_json_error(current, record.error());
    if (read_as_newer_format(*bytes, out.name))
      out.skipped = std::move(reason);
    else
      out.set_aside = std::move(reason);
    return out;
  }
  out.name = record->content.name;
  if (record->format_version > 1) {
    // A newer console reads it; it stays as it is.
    out.skipped = "unsupported_experience_format:" + record->experience_id + ":" + std::to_string(record->format_version);
    return out;
  }
  // The two ways of reading need different checks: a record read from the text is hashed with the
  // scanned canonical texts, one read through the tree with its own arrays. Only the second can
  // fill the store texts here, and only does so when they are to be kept.
  auto checked = from_text ? check_current_record(*record, scanned.canonical)
                           : check_current_record(*record, nullptr, how.keep ? &out.texts : nullptr);
  if (!checked) {
    out.set_aside = std::move(checked.error());
    return out;
  }
  // The id is brought to its canonical form before the comparison, so a record that spells its id
  // differently still matches its folder. The folder's own name has to be the canonical one.
  auto canonical = parse_experience_id(record->experience_id);
  if (!canonical || *canonical != name) {
    // A copy of another experience: moving it would not be ours to decide either.
    out.skipped = "experience_id_directory_mismatch:" + current.string();
    out.ours = false;
    return out;
  }
  if (from_text && (how.keep || how.keep_file_texts)) {
    // The scanned views point into the file's bytes, which the next step moves. Their offsets are
    // taken before the move and new views are cut from the held text after it; the old pointers
    // must not be used past that point.
    const std::size_t nodes_at = static_cast<std::size_t>(scanned.nodes.data() - bytes->data());
    const std::size_t edges_at = static_cast<std::size_t>(scanned.edges.data() - bytes->data());
    out.texts.held = std::move(*bytes);
    out.texts.nodes = std::string_view(out.texts.held).substr(nodes_at, scanned.nodes.size());
    out.texts.edges = std::string_view(out.texts.held).substr(edges_at, scanned.edges.size());
  }
  out.record = std::move(*record);
  return out;
}

using Listing = std::expected<std::vector<storage::DirEntry>, std::error_code>;

// Judging and acting are separate steps: all entries are judged first, then one loop goes through
// the verdicts in listing order. Moves, log lines, report entries and the result map belong to
// that loop alone, so they need no lock even when the judging is spread over threads.
std::expected<ScannedExperiences, std::string> scan_with(
    storage::FileOps& files, const fs::path& dir, const Listing& listing, UnreadableExperience unreadable,
    ScanReport* report, const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& for_each,
    ScanTexts how, StoreArraysById* texts = nullptr) {
  settle_owed_sync(files, dir);
  if (!listing) return std::unexpected(storage_io_error("read experiences directory", dir, listing.error()));
  // Sized up front so that each index writes to a slot of its own and the vector never grows
  // during the work. The for_each that is passed in must have finished every index before it
  // returns, because the loop below reads all slots.
  std::vector<ScannedEntry> judged(listing->size());
  for_each(listing->size(), [&](std::size_t i) { judged[i] = scan_entry(files, dir, (*listing)[i], how); });
  ScannedExperiences found;
  found.reserve(judged.size());
  // Notes a folder that stays where it is. Only folders that count as ours raise kept_in_place; a
  // backup put there by hand or a copy is reported but not counted.
  auto skip = [&](const fs::path& folder, ScannedEntry& entry, std::string reason) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.skip_experience",
                          "Skipped an experience folder for this scan", [&] {
                            return Json{{"source", folder.string()}, {"reason", reason}};
                          });
    if (!report) return;
    if (entry.ours) ++report->kept_in_place;
    report->skipped.push_back(ScanNotice{folder.filename().string(), std::move(entry.name), std::move(reason)});
  };
  for (std::size_t i = 0; i < judged.size(); ++i) {
    auto& entry = judged[i];
    const fs::path& folder = (*listing)[i].path;
    // A failed listing entry ends the scan in either mode, because the result would otherwise lack
    // an experience without saying so.
    if (entry.error) return std::unexpected(std::move(*entry.error));
    // In fail mode the scan returns before it reaches the move below, so it leaves every folder in
    // place. Strangers' folders do not fail it: a folder named "backup" is skipped with a notice
    // in both modes.
    if (entry.set_aside && unreadable == UnreadableExperience::fail) return std::unexpected(std::move(*entry.set_aside));
    if (entry.skipped && unreadable == UnreadableExperience::fail && entry.ours) return std::unexpected(std::move(*entry.skipped));
    if (entry.skipped) {
      skip(folder, entry, std::move(*entry.skipped));
      continue;
    }
    if (entry.set_aside) {
      // One broken folder must not keep the operator out of every other experience.
      auto moved = set_aside_experience_directory(files, folder, *entry.set_aside);
      // When the folder cannot be moved either, it is reported as kept in place with both reasons
      // joined, and the scan goes on.
      if (!moved) {
        skip(folder, entry, *entry.set_aside + "; " + moved.error());
        continue;
      }
      if (report)
        report->set_aside.push_back(ScanNotice{folder.filename().string(), std::move(entry.name), std::move(*entry.set_aside)});
      continue;
    }
    if (!entry.record) continue;
    std::string id = entry.record->experience_id;
    // try_emplace leaves the record unmoved when the id is already present, so the first one
    // listed stays as it is. Texts are stored only on insertion, which keeps them paired with the
    // record that is shown.
    if (!found.try_emplace(id, std::move(*entry.record)).second) {
      // Two folders of one experience: the first listed is the one shown.
      entry.name = found.at(id).content.name;
      entry.ours = false;
      skip(folder, entry, "duplicate_experience_id:" + folder.filename().string());
    } else if (texts) {
      (*texts)[id] = std::move(entry.texts);
    }
  }
  return found;
}

}  // namespace

// Reads the entries one after another on the calling thread, through the tree and without keeping
// texts. It needs only file access and no store host.
std::expected<ScannedExperiences, std::string> scan_experiences(storage::FileOps& files, const fs::path& dir,
                                                                UnreadableExperience unreadable, ScanReport* report) {
  return scan_with(files, dir, files.list_directory(dir), unreadable, report,
                   [](std::size_t count, const std::function<void(std::size_t)>& work) {
                     for (std::size_t i = 0; i < count; ++i) work(i);
                   },
                   ScanTexts{});
}

// Lets the host distribute the entries. Asking for texts switches on both reading from the file's
// text and keeping; a record that has to be read through the tree then gets its texts from the
// hash check, so each listed record has them.
std::expected<ScannedExperiences, std::string> scan_experiences(StoreHost& host, const fs::path& dir,
                                                                UnreadableExperience unreadable, ScanReport* report,
                                                                StoreArraysById* texts) {
  return scan_with(
      host.files(), dir, host.files().list_directory(dir), unreadable, report,
      [&host](std::size_t count, const std::function<void(std::size_t)>& work) { host.for_each_index(count, work); },
      ScanTexts{texts != nullptr, texts != nullptr}, texts);
}

// Works on a listing the caller already has and sets unreadable folders aside. Only texts taken
// from the file are kept: a record read through the tree still gets an entry in the map, but with
// empty texts, so a caller must be ready to produce those itself.
std::expected<ScannedExperiences, std::string> scan_listed_experiences(
    StoreHost& host, const fs::path& dir, const std::expected<std::vector<storage::DirEntry>, std::error_code>& listing,
    ScanReport* report, StoreArraysById& texts) {
  return scan_with(
      host.files(), dir, listing, UnreadableExperience::set_aside, report,
      [&host](std::size_t count, const std::function<void(std::size_t)>& work) { host.for_each_index(count, work); },
      ScanTexts{true, false, true}, &texts);
}

namespace {

// Every check of a revision but its content hash.
std::expected<void, std::string> check_revision_fields(const ExperienceRevision& v, std::string_view expected) {
  // Both versions have to be 1, that of the file's format and that of the content's schema.
  if (v.format_version != 1 || v.schema_version != 1) return std::unexpected("unsupported_revision_format:" + v.revision_id);
  for (const std::string* id : {&v.revision_id, &v.experience_id, &v.lineage_id}) {
    if (auto ok = parse_experience_id(*id); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (v.parent_revision_id)
    if (auto ok = parse_experience_id(*v.parent_revision_id); !ok) return std::unexpected(std::move(ok.error()));
  // A revision that is valid in itself but belongs to another experience is refused, so a file
  // copied between folders cannot enter this one's history.
  if (v.experience_id != expected)
    return std::unexpected("revision_experience_mismatch:" + std::string(expected) + ":" + v.revision_id);
  if (!is_rfc3339(v.edited_at)) return std::unexpected("invalid_rfc3339_timestamp:" + v.edited_at);
  return {};
}

std::expected<void, std::string> check_revision_hash(const ExperienceRevision& v, const std::string& hash) {
  if (hash != v.content_hash) return std::unexpected("revision_content_hash_mismatch:" + v.revision_id);
  return {};
}

// Empties the strings of the revision it is given. Every check that reads the revision has to run
// before this, as the callers below do with the hash and the file name.
PendingRevisionEntry pending_entry(ExperienceRevision& r, std::optional<Sha256Digest> digest) {
  return PendingRevisionEntry{std::move(r.revision_id), std::move(r.lineage_id), std::move(r.content_hash),
                              std::move(r.parent_revision_id), digest, r.kind};
}

// A pending revision file as read_revision_file reads it, to the entry that lists it: where the
// scan takes the content's nodes and edges from the text, the hash is checked from their
// canonical texts and no tree is built for them. For an open (`record`), a revision whose
// content is the record's, the arrays' very bytes and every other hashed field, has the hash
// the record's content was checked against, and its file's digest is left out.
std::expected<PendingRevisionEntry, std::string> read_pending_entry(storage::FileOps& files, const fs::path& path,
                                                                   std::string_view expected,
                                                                   const CheckedContent* record = nullptr) {
  auto bytes = read_store_bytes(files, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto digest = [&]() -> std::optional<Sha256Digest> {
    if (record) return std::nullopt;
    return sha256(*bytes);
  };
  // The closing steps shared by the two ways that avoid building the arrays. The field checks are
  // left to the caller and come first, as in validate_revision, so each way accepts a file by the
  // same rules.
  auto accept = [&](ExperienceRevision& revision, const std::string& hash) -> std::expected<PendingRevisionEntry, std::string> {
    if (auto ok = check_revision_hash(revision, hash); !ok) return std::unexpected(std::move(ok.error()));
    if (path.stem().string() != revision.revision_id) return std::unexpected("revision_filename_mismatch:" + path.string());
    return pending_entry(revision, digest());
  };
  // The cheapest way comes first: if the file holds the record's arrays byte for byte and the
  // other hashed fields agree, the known hash is reused and nothing is hashed again. Either array
  // being empty rules this out, and any difference merely leads on to the next way.
  if (record && !record->nodes.empty() && !record->edges.empty())
    if (auto revision = read_revision_with_known_arrays(*bytes, record->nodes, record->edges);
        revision && same_hashed_fields_but_arrays(revision->content, record->content)) {
      if (auto ok = check_revision_fields(*revision, expected); !ok) return std::unexpected(std::move(ok.error()));
      return accept(*revision, record->hash);
    }
  // The second way hashes the canonical texts scanned from the file. A file the scan does not
  // accept is not yet bad: the full parse below decides, and supplies the error text.
  thread_local ScannedArrayTexts texts;
  if (auto revision = read_revision_with_array_texts(*bytes, texts)) {
    if (auto ok = check_revision_fields(*revision, expected); !ok) return std::unexpected(std::move(ok.error()));
    return accept(*revision, content_hash_with(revision->content, &texts.canonical.nodes, &texts.canonical.edges));
  }
  auto revision = parse_experience_revision(*bytes);
  if (!revision) return std::unexpected(malformed_json_error(path, revision.error()));
  if (auto valid = validate_revision(*revision, expected); !valid) return std::unexpected(std::move(valid.error()));
  if (path.stem().string() != revision->revision_id) return std::unexpected("revision_filename_mismatch:" + path.string());
  return pending_entry(*revision, digest());
}

}  // namespace

// The complete check of a revision held in memory. Field errors take precedence over a wrong hash,
// so the message names the more specific cause.
std::expected<void, std::string> validate_revision(const ExperienceRevision& v, std::string_view expected) {
  if (auto ok = check_revision_fields(v, expected); !ok) return ok;
  return check_revision_hash(v, content_hash(v.content));
}

// Reads a revision with its full content, where the pending listing keeps only an entry for it.
// The digest is taken over the file's bytes as read, so it stands for this exact file, while the
// content hash covers the content alone.
std::expected<RevisionFile, std::string> read_revision_file(storage::FileOps& files, const fs::path& path,
                                                            std::string_view expected) {
  auto bytes = read_store_bytes(files, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto revision = parse_experience_revision(*bytes);
  if (!revision) return std::unexpected(malformed_json_error(path, revision.error()));
  if (auto valid = validate_revision(*revision, expected); !valid) return std::unexpected(std::move(valid.error()));
  if (path.stem().string() != revision->revision_id) return std::unexpected("revision_filename_mismatch:" + path.string());
  return RevisionFile{std::move(*revision), sha256(*bytes)};
}

namespace {
// The accepted revisions of a listing of "pending"; the other plain files are quarantined and
// counted in `quarantined`.
std::expected<std::vector<PendingRevisionEntry>, std::string> read_pending_listing(
    storage::FileOps& files, const ExperiencePaths& paths, std::string_view expected,
    const std::vector<storage::DirEntry>& listing, std::size_t& quarantined, const CheckedContent* record = nullptr);
}  // namespace

// Creates the folder first, so an experience that has none yet gives an empty list and not an
// error. The entries come back in listing order; order_pending_revisions puts parents before
// children.
std::expected<std::vector<PendingRevisionEntry>, std::string> load_pending_revisions(storage::FileOps& files,
                                                                                     const ExperiencePaths& paths,
                                                                                     std::string_view expected) {
  if (auto ec = files.create_directories(paths.pending); ec)
    return std::unexpected(storage_io_error("create pending revision directory", paths.pending, ec));
  auto listing = files.list_directory(paths.pending);
  if (!listing) return std::unexpected(storage_io_error("read pending revision directory", paths.pending, listing.error()));
  std::size_t quarantined = 0;
  return read_pending_listing(files, paths, expected, *listing, quarantined);
}

// For a caller that has already listed the folder and checked the record, whose arrays then spare
// hashing. If that listing failed for any reason but a missing folder, the folder is listed
// afresh; a missing one is created and has no revisions.
std::expected<std::vector<PendingRevisionEntry>, std::string> load_pending_revisions(
    storage::FileOps& files, const ExperiencePaths& paths, std::string_view expected, const DirListing& listing,
    std::size_t& quarantined, const CheckedContent& record) {
  if (listing) return read_pending_listing(files, paths, expected, *listing, quarantined, &record);
  if (listing.error() != std::errc::no_such_file_or_directory) return load_pending_revisions(files, paths, expected);
  if (auto ec = files.create_directories(paths.pending); ec)
    return std::unexpected(storage_io_error("create pending revision directory", paths.pending, ec));
  return std::vector<PendingRevisionEntry>{};
}

namespace {

std::expected<std::vector<PendingRevisionEntry>, std::string> read_pending_listing(
    storage::FileOps& files, const ExperiencePaths& paths, std::string_view expected,
    const std::vector<storage::DirEntry>& listing, std::size_t& quarantined, const CheckedContent* record) {
  std::vector<PendingRevisionEntry> entries;
  for (const auto& entry : listing) {
    // An entry that cannot be listed stops the whole load, since leaving it out could hide a
    // revision and make its child look like the start of a chain.
    if (entry.error) return std::unexpected(storage_io_error("read pending revision entry", paths.pending, entry.error));
    if (is_directory_or_link(files, entry)) continue;
    std::string reason;
    // The name is checked before the file is opened: it has to be an experience id followed by
    // ".json". The revision's own id must match it as well, which is checked once the content is
    // read.
    if (entry.path.extension() != ".json" || !is_experience_id(entry.path.stem().string())) {
      reason = "invalid_revision_filename:" + entry.path.string();
    } else {
      auto read = read_pending_entry(files, entry.path, expected, record);
      if (read) {
        entries.push_back(std::move(*read));
        continue;
      }
      reason = std::move(read.error());
    }
    // If a rejected file cannot be moved away, the load fails rather than return a list that
    // silently omits it.
    if (auto moved = quarantine_revision(files, paths, entry.path, reason); !moved) return std::unexpected(std::move(moved.error()));
    ++quarantined;
  }
  return entries;
}

}  // namespace

// Sorts revisions so that each parent precedes its children, with ties broken by id so that the
// result does not depend on the listing order. With a and no parent, b and c from a, and d from c,
// the order is a, b, c, d.
std::expected<std::vector<PendingRevisionEntry>, std::string> order_pending_revisions(std::vector<PendingRevisionEntry> entries) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].revision_id, i);
  std::vector<std::size_t> incoming(entries.size(), 0);
  std::vector<std::vector<std::size_t>> children(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].parent_revision_id) continue;
    auto parent = index.find(*entries[i].parent_revision_id);
    // A parent outside the list, for example one no longer pending, does not hold its child back:
    // the child counts as a root. As a revision names one parent at most, its incoming count is 0
    // or 1.
    if (parent == index.end()) continue;
    ++incoming[i];
    children[parent->second].push_back(i);
  }
  // Compares by id through the entries themselves, so these must stay intact until the order is
  // complete; that is why they are moved out only at the end.
  auto by_id = [&](std::size_t a, std::size_t b) { return entries[a].revision_id < entries[b].revision_id; };
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (incoming[i] == 0) roots.push_back(i);
  std::sort(roots.begin(), roots.end(), by_id);
  std::deque<std::size_t> queue(roots.begin(), roots.end());
  std::vector<PendingRevisionEntry> ordered;
  ordered.reserve(entries.size());
  std::vector<std::size_t> order;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    order.push_back(i);
    auto kids = children[i];
    std::sort(kids.begin(), kids.end(), by_id);
    for (std::size_t k : kids)
      if (--incoming[k] == 0) queue.push_back(k);
  }
  // Revisions in a cycle never reach an incoming count of 0 and so never enter the queue. If x and
  // y name each other as parent, there is no root, the order has 0 of 2 entries and the call
  // fails.
  if (order.size() != entries.size()) return std::unexpected(std::string("pending_revision_cycle"));
  for (std::size_t i : order) ordered.push_back(std::move(entries[i]));
  return ordered;
}

// Builds the metadata of the next revision and links the record to it, in memory only. The content
// is not copied into the revision, so the caller has to write it along with the revision and then
// store the changed record.
std::expected<std::optional<ExperienceRevision>, std::string> prepare_pending_revision(
    storage::FileOps& files, const ExperiencePaths& paths, LocalExperienceRecord& record, RevisionKind kind,
    std::string_view source_device_id) {
  auto& sync = record.sync;
  auto& local = record.local;
  // Content that is already enqueued needs no second revision, so repeated calls without an edit
  // return an empty optional and change nothing. This relies on the record's content hash being up
  // to date.
  if (sync.last_enqueued_content_hash == sync.content_hash) return std::optional<ExperienceRevision>{};
  if (local.latest_local_revision_id) {
    const std::string& latest = *local.latest_local_revision_id;
    const bool pending_file = files.kind(paths.pending / (latest + ".json")) == fs::file_type::regular;
    // The latest revision can serve as parent if its file is still pending or the cloud is known
    // to have it, as the last backup or as the base. If latest is R1, its file is gone and neither
    // field names R1, a child of R1 could not be connected to anything.
    if (!pending_file && latest != sync.last_backed_up_revision_id && latest != sync.base_cloud_revision_id) {
      // The chain to the cloud is broken: start a new line of revisions.
      local.lineage_id = new_uuid_v4();
      local.latest_local_revision_id.reset();
      sync.last_enqueued_content_hash.reset();
      // The revision built below then has a new lineage and no parent, and its kind becomes import
      // whatever the caller asked for.
      kind = RevisionKind::import;
    }
  }
  ExperienceRevision revision;
  revision.revision_id = new_uuid_v4();
  revision.experience_id = record.experience_id;
  revision.lineage_id = local.lineage_id;
  revision.parent_revision_id = local.latest_local_revision_id;
  revision.source_device_id = std::string(source_device_id);
  revision.kind = kind;
  // The time and editor are those of the last content change, not of this call, so a checkpoint
  // made later still shows when and by whom the content was edited.
  revision.edited_at = local.content_modified_at;
  revision.editor_user_id = local.content_modified_by_user_id;
  revision.editor_name = local.content_modified_by_name;
  revision.content_hash = sync.content_hash;
  if (auto ec = files.create_directories(paths.pending); ec)
    return std::unexpected(storage_io_error("create pending revision directory", paths.pending, ec));
  if (entry_kind(files, paths.pending / (revision.revision_id + ".json")))
    return std::unexpected("revision_id_conflict:" + revision.revision_id);
  local.latest_local_revision_id = revision.revision_id;
  sync.last_enqueued_content_hash = sync.content_hash;
  return std::optional<ExperienceRevision>(std::move(revision));
}

// Returns true when a revision was written, and false when the current content was already
// enqueued and no file was touched.
std::expected<bool, std::string> create_pending_revision(storage::FileOps& files, const ExperiencePaths& paths,
                                                         LocalExperienceRecord& record, RevisionKind kind,
                                                         std::string_view source_device_id) {
  auto revision = prepare_pending_revision(files, paths, record, kind, source_device_id);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) return false;
  // The content is serialised once and the same text goes into both files, so the revision and the
  // current record cannot differ in it.
  std::string content;
  write_content_json(record.content, content);
  const std::string revision_bytes = serialize_revision(**revision, content);
  // The revision is written before the record that names it. The other way round, a stop between
  // the two writes would leave a record whose content counts as enqueued with no file behind it,
  // and the next call would return without making one.
  if (auto written = write_atomic_bytes(files, paths.pending / ((*revision)->revision_id + ".json"), revision_bytes); !written)
    return std::unexpected(std::move(written.error()));
  if (auto written = write_atomic_bytes(files, paths.current, serialize_record(record, content)); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

// Makes a checkpoint with this controller's id as the source device. The content is normalised
// first, because both files are written from it, and an unreadable id ends the call before
// anything is written.
std::expected<bool, std::string> record_checkpoint_revision(StoreHost& host, const ExperiencePaths& paths,
                                                            LocalExperienceRecord& record, RevisionKind kind) {
  normalize_record_content(record);
  auto controller = host.read_controller_id();
  if (!controller) return std::unexpected(std::move(controller.error()));
  return create_pending_revision(host.files(), paths, record, kind, *controller);
}

std::expected<std::optional<CloudActionJournal>, std::string> load_cloud_action(storage::FileOps& files,
                                                                                 const fs::path& experience_dir) {
  const fs::path path = experience_dir / kCloudActionFile;
  if (!files.kind(path)) return std::optional<CloudActionJournal>{};
  auto journal = read_json_file<CloudActionJournal>(files, path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // The journal has to name the experience whose folder it lies in, so one copied along from
  // another folder is refused. The folder passed in must therefore carry the experience id as its
  // name.
  if (journal->format_version != 1 || journal->experience_id != experience_dir.filename().string())
    return std::unexpected(std::string("cloud_action_invalid"));
  return std::optional<CloudActionJournal>(std::move(*journal));
}

// Finds the rejection that applies to the content as it is now. Manifests of earlier content stay
// in the folder but do not match its hash, so an edit ends the error without any file being
// removed.
std::expected<std::optional<QuarantineReasonManifest>, std::string> current_quarantine_error(
    storage::FileOps& files, const ExperiencePaths& paths, const LocalExperienceRecord& record) {
  using Found = std::optional<QuarantineReasonManifest>;
  // Content that is already backed up has no open rejection, even if an old manifest carries its
  // hash, so the folder is not read at all.
  if (record.sync.last_backed_up_content_hash == record.sync.content_hash) return Found{};
  auto listing = files.list_directory(paths.quarantine);
  if (!listing) {
    // No quarantine folder means that nothing was ever put there; any other failure is reported,
    // so that a rejection is not taken for absent.
    if (listing.error() == std::errc::no_such_file_or_directory) return Found{};
    return std::unexpected(storage_io_error("read experience revision quarantine", paths.quarantine, listing.error()));
  }
  for (const auto& entry : *listing) {
    if (entry.error)
      return std::unexpected(storage_io_error("read experience revision quarantine entry", paths.quarantine, entry.error));
    if (!entry.path.filename().string().ends_with(".reason.json")) continue;
    auto manifest = read_json_file<QuarantineReasonManifest>(files, entry.path);
    if (!manifest) {
      if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageCloudTarget))
        diagnostics::log_event(diagnostics::Level::warn, kExperienceStorageCloudTarget,
                               "cloud.current_quarantine_error", "Ignoring malformed quarantine reason manifest",
                               Json{{"path", entry.path.string()}});
      // One malformed manifest must not hide a matching one further on, so it is logged and passed
      // over. The first match in listing order is the answer.
      continue;
    }
    if (manifest->content_hash == record.sync.content_hash) return Found(std::move(*manifest));
  }
  return Found{};
}

}  // namespace corvane::experience_storage
