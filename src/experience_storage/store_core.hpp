#pragma once
// The building blocks that opening the store shares with the worker's bodies: the scan, the
// quarantine pass over "pending", the revision reader and its checks, the pending order,
// pending revision creation and the cloud action journal's reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "experience_storage/canonical_json.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/records.hpp"
#include "experience_storage/store_files.hpp"

namespace corvane::experience_storage {

class StoreHost;

// One accepted pending revision file.
struct PendingRevisionEntry {
  std::string revision_id;
  std::string lineage_id;
  std::string content_hash;
  std::optional<std::string> parent_revision_id;
  // None where the reader had no use for it (an open).
  std::optional<Sha256Digest> file_digest;
  RevisionKind kind = RevisionKind::automatic;
  bool operator==(const PendingRevisionEntry&) const = default;
};

using ScannedExperiences = std::unordered_map<std::string, LocalExperienceRecord>;

// "current.json" read and checked: format 1, ids, time stamp, content hash; with `arrays`, the
// canonical texts of its nodes and edges that the check wrote are kept there; with `store`, their
// store texts too.
std::expected<LocalExperienceRecord, std::string> load_current_record(storage::FileOps& files, const fs::path& path,
                                                                      CanonicalArrays* arrays = nullptr,
                                                                      StoreArrays* store = nullptr);
// The checks of a record already parsed; with `store`, the store texts of its nodes and edges too.
std::expected<void, std::string> check_current_record(const LocalExperienceRecord& record,
                                                      CanonicalArrays* arrays = nullptr, StoreArrays* store = nullptr);
// The same checks where `given` holds the canonical texts of the nodes and edges, which the
// record itself does not carry.
std::expected<void, std::string> check_current_record(const LocalExperienceRecord& record, const CanonicalArrays& given);

enum class UnreadableExperience : std::uint8_t { set_aside, fail };

// A folder of "experiences" that a scan did not list: its folder name, the experience's name
// where its record could be read, and why.
struct ScanNotice {
  std::string folder;
  std::optional<std::string> name;
  std::string reason;
  bool operator==(const ScanNotice&) const = default;
};
struct ScanReport {
  std::vector<ScanNotice> set_aside;
  std::vector<ScanNotice> skipped;
  // Skipped experiences of this store that stay where they are (not strangers' folders).
  std::size_t kept_in_place = 0;
};

// Every experience directory of `experiences_dir`, keyed by the id as stored. Creations still
// under their temporary name are skipped. A directory whose "current.json" is absent, does not
// parse or fails its check is moved into "experiences-quarantine"; one that cannot be read for
// another reason, holds a newer format, or is not ours (a name that is no id, a record of
// another id, a second copy of one) stays where it is and is skipped with a warning; none ends
// the scan. With `fail`, any of our own that is not listed ends it with its reason instead.
std::expected<ScannedExperiences, std::string> scan_experiences(
    storage::FileOps& files, const fs::path& experiences_dir,
    UnreadableExperience unreadable = UnreadableExperience::set_aside, ScanReport* report = nullptr);
// The same scan with the records read and verified through the host's for_each_index; the
// answer and the first failure (in listing order) are those of the plain scan. With `texts`,
// the store texts of each record's nodes and edges, written by the hash check, go there by id.
using StoreArraysById = std::unordered_map<std::string, StoreArrays>;
std::expected<ScannedExperiences, std::string> scan_experiences(
    StoreHost& host, const fs::path& experiences_dir,
    UnreadableExperience unreadable = UnreadableExperience::set_aside, ScanReport* report = nullptr,
    StoreArraysById* texts = nullptr);

// The scan of an open, over the listing of `experiences_dir` it took already (its error is the
// scan's), set-aside as above. Each record's hash is checked from its file's text where the text
// scan takes its nodes and edges: such a record comes without them (read it again to write it),
// and the file's texts of them go to `texts` by id.
std::expected<ScannedExperiences, std::string> scan_listed_experiences(
    StoreHost& host, const fs::path& experiences_dir,
    const std::expected<std::vector<storage::DirEntry>, std::error_code>& listing, ScanReport* report,
    StoreArraysById& texts);

// ".<experience id>.XXXXXX": an experience being created, renamed into place once whole.
bool is_creation_temporary(std::string_view name);

// A new experience is built in a folder of its own under a temporary name beside its final
// place and renamed into place once whole: a crash leaves either no experience or all of it.
// `stage` makes that folder with its "pending" directory.
std::expected<ExperiencePaths, std::string> stage_new_experience(storage::FileOps& files, const ExperiencePaths& paths);
// Renames the staged folder into place, first setting aside a folder already there (one
// without a readable record), and makes the rename durable.
std::expected<void, std::string> commit_new_experience(storage::FileOps& files, const ExperiencePaths& staged,
                                                       const ExperiencePaths& paths);
// Deletes a staged folder that will not be committed, or a stale one; says why it could not.
std::error_code discard_staged_experience(const fs::path& staged_directory);

// Moves an experience directory into "experiences-quarantine" of the location as
// "<name>.<fresh uuid>", nothing in it changed, and logs a warning naming both paths.
std::expected<fs::path, std::string> set_aside_experience_directory(storage::FileOps& files, const fs::path& directory,
                                                                    std::string_view reason);

std::expected<void, std::string> validate_revision(const ExperienceRevision& revision, std::string_view expected_experience_id);

struct RevisionFile {
  ExperienceRevision revision;
  Sha256Digest digest{};
};
std::expected<RevisionFile, std::string> read_revision_file(storage::FileOps& files, const fs::path& path,
                                                            std::string_view expected_experience_id);

// The accepted pending revisions in listing order; every other plain file is moved into
// "quarantine" under a fresh id (never deleted) and logged.
std::expected<std::vector<PendingRevisionEntry>, std::string> load_pending_revisions(
    storage::FileOps& files, const ExperiencePaths& paths, std::string_view expected_experience_id);

// What an open knows of the record beside the revisions: its content, checked against `hash`,
// and the file's texts of its nodes and edges where the scan took them (else empty).
struct CheckedContent {
  const ExperienceContent& content;
  const std::string& hash;
  std::string_view nodes;
  std::string_view edges;
};

// The same over a listing of "pending" taken already (its temporaries left out), for an open:
// a missing folder is made and holds nothing, one that did not list is read as above. A
// revision whose content is the record's, text for text, is checked against the record's hash;
// no entry carries its file's digest. The files it moved into "quarantine" from the listing
// are added to `quarantined`.
std::expected<std::vector<PendingRevisionEntry>, std::string> load_pending_revisions(
    storage::FileOps& files, const ExperiencePaths& paths, std::string_view expected_experience_id,
    const DirListing& listing, std::size_t& quarantined, const CheckedContent& record);

// Parents before children, ties by revision id bytes; "pending_revision_cycle".
std::expected<std::vector<PendingRevisionEntry>, std::string> order_pending_revisions(std::vector<PendingRevisionEntry> entries);

// The revision that would queue the record's content, none when it is queued already; its
// content is left empty, since it is the record's own (serialize_revision writes it). The
// record is changed in memory as the queueing changes it (lineage, latest revision, enqueued
// hash); nothing is written, but a revision id that is taken already is refused here.
std::expected<std::optional<ExperienceRevision>, std::string> prepare_pending_revision(
    storage::FileOps& files, const ExperiencePaths& paths, LocalExperienceRecord& record, RevisionKind kind,
    std::string_view source_device_id);

// Queues the record's content as a pending revision unless it is queued already; rewrites
// "current.json". Says whether it wrote a revision.
std::expected<bool, std::string> create_pending_revision(storage::FileOps& files, const ExperiencePaths& paths,
                                                         LocalExperienceRecord& record, RevisionKind kind,
                                                         std::string_view source_device_id);

// Normalises the content, then create_pending_revision with the controller identifier.
std::expected<bool, std::string> record_checkpoint_revision(StoreHost& host, const ExperiencePaths& paths,
                                                            LocalExperienceRecord& record, RevisionKind kind);

// None when "cloud-action.json" is not there; "cloud_action_invalid" for another version or
// another experience.
std::expected<std::optional<CloudActionJournal>, std::string> load_cloud_action(storage::FileOps& files,
                                                                                 const fs::path& experience_dir);

// The reason manifest in "quarantine" that names the record's content hash, if any (none at
// once when the content is backed up).
std::expected<std::optional<QuarantineReasonManifest>, std::string> current_quarantine_error(
    storage::FileOps& files, const ExperiencePaths& paths, const LocalExperienceRecord& record);

}  // namespace corvane::experience_storage
