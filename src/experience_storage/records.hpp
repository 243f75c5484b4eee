#pragma once
// The records of the experience store's files, their strict readers and their compact
// writers. Readers take the object form (members in any order, unknown members skipped,
// repeated or missing members refused) or the array form (fields in declared order).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/json.hpp"
#include "experience_storage/canonical_json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::experience_storage {

struct ExperienceViewport {
  double x = 0.0;
  double y = 0.0;
  double zoom = 1.0;
  bool operator==(const ExperienceViewport&) const = default;
};

// Nodes and edges are held as read: member order and integer/double kinds survive.
struct ExperienceContent {
  std::string name;
  std::string start_message;
  bool initialized = false;
  bool archived = false;
  ExperienceViewport viewport;
  Json nodes = Json::array();
  Json edges = Json::array();
  std::optional<std::string> label;
};
bool operator==(const ExperienceContent& a, const ExperienceContent& b);

struct LocalMetadata {
  std::string content_modified_at;
  std::optional<std::string> content_modified_by_user_id;
  std::optional<std::string> content_modified_by_name;
  std::string lineage_id;
  std::optional<std::string> latest_local_revision_id;
  bool operator==(const LocalMetadata&) const = default;
};

struct ExperienceSyncMetadata {
  std::string content_hash;
  std::optional<std::string> last_enqueued_content_hash;
  std::optional<std::string> last_backed_up_revision_id;
  std::optional<std::string> last_backed_up_content_hash;
  std::optional<std::string> base_cloud_revision_id;
  std::optional<std::string> known_cloud_head_revision_id;
  std::optional<std::string> last_backed_up_at;
  std::optional<std::string> base_shareable_hash;
  std::optional<std::string> last_backed_up_shareable_hash;
  bool operator==(const ExperienceSyncMetadata&) const = default;
};

// "current.json".
struct LocalExperienceRecord {
  std::uint8_t format_version = 1;
  std::string experience_id;
  ExperienceContent content;
  LocalMetadata local;
  ExperienceSyncMetadata sync;
  bool operator==(const LocalExperienceRecord&) const = default;
};

// "view.json".
struct ExperienceViewRecord {
  std::uint8_t format_version = 1;
  bool initialized = false;
  ExperienceViewport viewport;
  bool operator==(const ExperienceViewRecord&) const = default;
};

enum class RevisionKind : std::uint8_t { automatic, editor_close, import, archive, restore, resolution };
std::string_view to_string(RevisionKind kind) noexcept;
// Exact, case-sensitive; the reader's "unknown variant" text otherwise.
std::expected<RevisionKind, std::string> revision_kind_from_string(std::string_view text);

// A file of "pending", "quarantine" or "superseded"; also the body of a revision upload.
struct ExperienceRevision {
  std::uint8_t format_version = 1;
  std::string revision_id;
  std::string experience_id;
  std::string lineage_id;
  std::optional<std::string> parent_revision_id;
  std::string source_device_id;
  RevisionKind kind = RevisionKind::automatic;
  std::string edited_at;
  std::optional<std::string> editor_user_id;
  std::optional<std::string> editor_name;
  std::string content_hash;
  std::uint8_t schema_version = 1;
  ExperienceContent content;
  bool operator==(const ExperienceRevision&) const = default;
};

// "<quarantine id>.reason.json"; `content_hash` is left out of the file when none.
struct QuarantineReasonManifest {
  std::uint8_t format_version = 1;
  std::string revision_id;
  std::string reason;
  std::string quarantined_at;
  std::optional<std::string> content_hash;
  bool operator==(const QuarantineReasonManifest&) const = default;
};

struct MigrationSkippedEntry {
  std::string legacy_id;
  std::string error;
  bool operator==(const MigrationSkippedEntry&) const = default;
};

// "migration-v1.json".
struct ExperienceMigrationMarker {
  std::uint8_t format_version = 1;
  std::string source_fingerprint;
  std::string completed_at;
  std::uint64_t migrated_count = 0;
  std::vector<MigrationSkippedEntry> skipped_entries;
  bool operator==(const ExperienceMigrationMarker&) const = default;
};

// "cloud-action.json".
struct CloudActionJournal {
  std::uint8_t format_version = 1;
  std::string experience_id;
  std::string resolution_revision_id;
  std::string source_revision_id;
  std::string expected_current_revision_id;
  std::string expected_local_content_hash;
  std::string source_device_id;
  RevisionKind kind = RevisionKind::resolution;
  bool confirmed = true;
  std::string created_at;
  bool operator==(const CloudActionJournal&) const = default;
};

struct ReportedActor {
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  bool operator==(const ReportedActor&) const = default;
};

struct AuthenticatedActor {
  std::string user_id;
  std::string display_name;
  bool operator==(const AuthenticatedActor&) const = default;
};

// The cloud's catalog entry of one experience, as stored and sent on.
struct ExperienceHeadSummary {
  std::string experience_id;
  std::string current_revision_id;
  std::string current_content_hash;
  std::string name;
  bool archived = false;
  std::uint8_t schema_version = 1;
  std::string modified_at;
  ReportedActor modified_by;
  AuthenticatedActor advanced_by;
  bool operator==(const ExperienceHeadSummary&) const = default;
};

// "cloud-catalog.json".
struct CachedExperienceCatalog {
  std::uint8_t format_version = 1;
  std::optional<std::string> etag;
  std::string fetched_at;
  std::vector<ExperienceHeadSummary> experiences;
  bool operator==(const CachedExperienceCatalog&) const = default;
};

// One member value of the legacy "experiences.json" map.
struct LegacyExperience {
  std::string name;
  std::string start_message;
  bool initialized = false;
  bool archived = false;
  ExperienceViewport viewport;
  Json nodes = Json::array();
  Json edges = Json::array();
  std::optional<std::string> label;
  std::optional<std::string> date_modified;
};

// --- readers (JSON value in, record or the reader's message out) ---------------------------

ReadResult<ExperienceViewport> read_record(const Json& j, std::type_identity<ExperienceViewport>);
ReadResult<ExperienceContent> read_record(const Json& j, std::type_identity<ExperienceContent>);
ReadResult<LocalMetadata> read_record(const Json& j, std::type_identity<LocalMetadata>);
ReadResult<ExperienceSyncMetadata> read_record(const Json& j, std::type_identity<ExperienceSyncMetadata>);
ReadResult<LocalExperienceRecord> read_record(const Json& j, std::type_identity<LocalExperienceRecord>);
ReadResult<ExperienceViewRecord> read_record(const Json& j, std::type_identity<ExperienceViewRecord>);
ReadResult<RevisionKind> read_record(const Json& j, std::type_identity<RevisionKind>);
ReadResult<ExperienceRevision> read_record(const Json& j, std::type_identity<ExperienceRevision>);
ReadResult<QuarantineReasonManifest> read_record(const Json& j, std::type_identity<QuarantineReasonManifest>);
ReadResult<MigrationSkippedEntry> read_record(const Json& j, std::type_identity<MigrationSkippedEntry>);
ReadResult<ExperienceMigrationMarker> read_record(const Json& j, std::type_identity<ExperienceMigrationMarker>);
ReadResult<CloudActionJournal> read_record(const Json& j, std::type_identity<CloudActionJournal>);
ReadResult<ReportedActor> read_record(const Json& j, std::type_identity<ReportedActor>);
ReadResult<AuthenticatedActor> read_record(const Json& j, std::type_identity<AuthenticatedActor>);
ReadResult<ExperienceHeadSummary> read_record(const Json& j, std::type_identity<ExperienceHeadSummary>);
ReadResult<CachedExperienceCatalog> read_record(const Json& j, std::type_identity<CachedExperienceCatalog>);
ReadResult<LegacyExperience> read_record(const Json& j, std::type_identity<LegacyExperience>);

// One store document: no byte-order mark, one value, only whitespace after it, nesting below
// 128 levels, no key repeated.
std::expected<Json, std::string> parse_store_document(std::string_view bytes);
// The reader's message with the position of the document's end, where a record fault is found.
std::string at_document_end(std::string message, std::string_view bytes);

// The bytes of one store file read as a record; the error is the reader's message.
// The content's node and edge arrays, taken out of a parsed document so its reader does not
// copy them, then moved into the record that was read.
struct DetachedContentArrays {
  bool taken = false;
  Json nodes;
  Json edges;
};
DetachedContentArrays detach_content_arrays(Json& document);
void attach_content_arrays(DetachedContentArrays& arrays, ExperienceContent& content);

template <class T>
ReadResult<T> parse_store_record(std::string_view bytes) {
  auto doc = parse_store_document(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if constexpr (std::is_same_v<T, LocalExperienceRecord> || std::is_same_v<T, ExperienceRevision>) {
    DetachedContentArrays arrays = detach_content_arrays(*doc);
    auto record = read_value<T>(*doc);
    if (!record) return std::unexpected(at_document_end(std::move(record.error()), bytes));
    attach_content_arrays(arrays, record->content);
    return record;
  } else {
    auto record = read_value<T>(*doc);
    if (!record) return std::unexpected(at_document_end(std::move(record.error()), bytes));
    return record;
  }
}

inline ReadResult<ExperienceRevision> parse_experience_revision(std::string_view bytes) {
  return parse_store_record<ExperienceRevision>(bytes);
}
inline ReadResult<QuarantineReasonManifest> parse_quarantine_manifest(std::string_view bytes) {
  return parse_store_record<QuarantineReasonManifest>(bytes);
}

// --- writers (members in declared order, empty optionals as null) --------------------------

Json to_json(const ExperienceViewport& v);
Json to_json(const ExperienceContent& c);
Json to_json(const LocalMetadata& m);
Json to_json(const ExperienceSyncMetadata& s);
Json to_json(const LocalExperienceRecord& r);
Json to_json(const ExperienceViewRecord& v);
Json to_json(const ExperienceRevision& r);
Json to_json(const QuarantineReasonManifest& m);
Json to_json(const MigrationSkippedEntry& e);
Json to_json(const ExperienceMigrationMarker& m);
Json to_json(const CloudActionJournal& j);
Json to_json(const ReportedActor& a);
Json to_json(const AuthenticatedActor& a);
Json to_json(const ExperienceHeadSummary& h);
Json to_json(const CachedExperienceCatalog& c);

// The upload body of a revision: the thirteen members in order.
inline Json experience_revision_to_json_value(const ExperienceRevision& r) { return to_json(r); }

// Compact text of a record as stored (the scalar forms of the canonical JSON).
// Store text of the records that carry a content, written from the fields: the same bytes as
// the generic form below, without a copy of the nodes and edges.
void write_content_json(const ExperienceContent& content, std::string& out);
// The same, where a given text stands for the store text of the nodes or the edges.
void write_content_json(const ExperienceContent& content, const std::string_view* nodes_text,
                        const std::string_view* edges_text, std::string& out);
// {"x":..,"y":..,"zoom":..}: the same text in the content hash and in store files.
void write_viewport_json(const ExperienceViewport& viewport, std::string& out);
void write_record_json(const LocalExperienceRecord& record, std::string& out);
void write_record_json(const LocalExperienceRecord& record, const std::string_view* nodes_text,
                       const std::string_view* edges_text, std::string& out);
// The same text with the nodes' and edges' texts left out: where each goes in `out`.
struct ArraySlots {
  std::size_t nodes = 0;
  std::size_t edges = 0;
};
void write_record_json(const LocalExperienceRecord& record, ArraySlots& slots, std::string& out);
std::string serialize_record(const LocalExperienceRecord& record);
std::string serialize_record(const ExperienceRevision& revision);
// The same texts around a content already written by write_content_json (the record's own
// content is not read): a revision and its record carry the same content text.
void write_record_json(const LocalExperienceRecord& record, std::string_view content_json, std::string& out);
std::string serialize_record(const LocalExperienceRecord& record, std::string_view content_json);
std::string serialize_revision(const ExperienceRevision& revision, std::string_view content_json);

template <class T>
std::string serialize_record(const T& record) {
  std::string out;
  write_store_json(to_json(record), out);
  return out;
}

std::string serialize_experience_revision(const ExperienceRevision& r);
std::string serialize_quarantine_manifest(const QuarantineReasonManifest& m);

}  // namespace corvane::experience_storage
