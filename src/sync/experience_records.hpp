#pragma once
// The records of the cloud experience service: head summaries, revision metadata with its
// change summary, revision responses, history pages, upload and promotion records and the
// service's error body. Readers refuse what the service must not send (a key twice, a
// missing field, a wrong type or range, an array of the wrong length) and skip unknown
// keys; writers put out every key in declaration order, an absent value as null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "sync/json_bytes.hpp"
#include "experience_storage/records.hpp"

namespace corvane::sync {

// The local experience store's records, which the cloud sends and receives as they are.
using experience_storage::AuthenticatedActor;
using experience_storage::ExperienceContent;
using experience_storage::ExperienceHeadSummary;
using experience_storage::ExperienceRevision;
using experience_storage::ReportedActor;
using experience_storage::RevisionKind;

enum class HeadDisposition : std::uint8_t { advanced, backup_only };
// "advanced", "backup_only"
std::string_view to_string(HeadDisposition value) noexcept;
// "Advanced", "BackupOnly" (log texts)
std::string_view log_name(HeadDisposition value) noexcept;

struct NodeSummary {
  std::string id;
  std::optional<std::string> type;
  std::string display_label;
  friend bool operator==(const NodeSummary&, const NodeSummary&) = default;
};

struct ChangedNodeSummary {
  std::string id;
  std::vector<std::string> changed_fields;
  std::vector<std::string> changed_data_fields;
  friend bool operator==(const ChangedNodeSummary&, const ChangedNodeSummary&) = default;
};

struct EdgeChangeSummary {
  std::uint32_t added_count = 0;
  std::uint32_t removed_count = 0;
  std::vector<std::string> added_ids;
  std::vector<std::string> removed_ids;
  friend bool operator==(const EdgeChangeSummary&, const EdgeChangeSummary&) = default;
};

struct ChangeSummary {
  std::optional<std::string> marker;
  std::vector<std::string> changed_fields;
  std::vector<NodeSummary> added_nodes;
  std::vector<NodeSummary> removed_nodes;
  std::vector<ChangedNodeSummary> changed_nodes;
  EdgeChangeSummary edges;
  bool fallback = false;
  friend bool operator==(const ChangeSummary&, const ChangeSummary&) = default;
};

struct ExperienceRevisionMetadata {
  std::string revision_id;
  std::string experience_id;
  std::string lineage_id;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> source_revision_id;
  std::string source_device_id;
  RevisionKind kind = RevisionKind::automatic;
  std::uint8_t schema_version = 0;
  std::string content_hash;
  ReportedActor editor;
  AuthenticatedActor uploaded_by;
  std::string client_edited_at;
  std::string server_received_at;
  HeadDisposition head_disposition = HeadDisposition::advanced;
  ChangeSummary change_summary;
  bool pinned = false;
  friend bool operator==(const ExperienceRevisionMetadata&, const ExperienceRevisionMetadata&) = default;
};

struct ExperienceRevisionResponse {
  ExperienceRevisionMetadata metadata;
  ExperienceContent content;
};

struct CatalogResponse {
  std::vector<ExperienceHeadSummary> experiences;
};

struct ExperienceHistoryPage {
  std::vector<ExperienceRevisionMetadata> revisions;
  std::optional<std::string> next_cursor;
};

struct UploadRevisionResult {
  std::string revision_id;
  bool stored = false;
  HeadDisposition head_disposition = HeadDisposition::advanced;
  std::string current_head_revision_id;
  std::string current_head_content_hash;
  friend bool operator==(const UploadRevisionResult&, const UploadRevisionResult&) = default;
};

struct PromotionRequest {
  std::string resolution_revision_id;
  std::string expected_current_revision_id;
  std::string source_revision_id;
  std::string source_device_id;
  RevisionKind kind = RevisionKind::resolution;
};

struct PromotionResult {
  std::string revision_id;
  std::string current_head_revision_id;
  std::string current_head_content_hash;
  friend bool operator==(const PromotionResult&, const PromotionResult&) = default;
};

// The service's error body.
struct ApiErrorBody {
  std::string error;
  std::optional<std::string> current_head_revision_id;
  std::optional<std::string> current_head_content_hash;
};

// --- readers (record reader form, found by read_value) ---------------------------------------

ReadResult<HeadDisposition> read_record(const Json& j, std::type_identity<HeadDisposition>);
ReadResult<NodeSummary> read_record(const Json& j, std::type_identity<NodeSummary>);
ReadResult<ChangedNodeSummary> read_record(const Json& j, std::type_identity<ChangedNodeSummary>);
ReadResult<EdgeChangeSummary> read_record(const Json& j, std::type_identity<EdgeChangeSummary>);
ReadResult<ChangeSummary> read_record(const Json& j, std::type_identity<ChangeSummary>);
ReadResult<ExperienceRevisionMetadata> read_record(const Json& j, std::type_identity<ExperienceRevisionMetadata>);
ReadResult<ExperienceRevisionResponse> read_record(const Json& j, std::type_identity<ExperienceRevisionResponse>);
ReadResult<CatalogResponse> read_record(const Json& j, std::type_identity<CatalogResponse>);
ReadResult<ExperienceHistoryPage> read_record(const Json& j, std::type_identity<ExperienceHistoryPage>);
ReadResult<UploadRevisionResult> read_record(const Json& j, std::type_identity<UploadRevisionResult>);
ReadResult<PromotionResult> read_record(const Json& j, std::type_identity<PromotionResult>);
ReadResult<ApiErrorBody> read_record(const Json& j, std::type_identity<ApiErrorBody>);

// A whole answer body: one JSON value and nothing after it but whitespace, no key twice,
// at most 128 levels deep.
inline constexpr std::size_t kMaxAnswerDepth = 128;
template <class T>
ReadResult<T> read_answer(std::string_view body) {
  // The JSON layer refuses a document as deep as its limit, so the limit is one more.
  return read_json_text<T>(body, ParseOptions{.refuse_duplicate_keys = true, .max_depth = kMaxAnswerDepth + 1});
}

// --- writers ----------------------------------------------------------------------------------

void write_json(JsonBytes& out, HeadDisposition value);
void write_json(JsonBytes& out, RevisionKind value);
void write_json(JsonBytes& out, const ReportedActor& value);
void write_json(JsonBytes& out, const AuthenticatedActor& value);
void write_json(JsonBytes& out, const NodeSummary& value);
void write_json(JsonBytes& out, const ChangedNodeSummary& value);
void write_json(JsonBytes& out, const EdgeChangeSummary& value);
void write_json(JsonBytes& out, const ChangeSummary& value);
void write_json(JsonBytes& out, const ExperienceHeadSummary& value);
void write_json(JsonBytes& out, const ExperienceRevisionMetadata& value);
void write_json(JsonBytes& out, const ExperienceRevisionResponse& value);
void write_json(JsonBytes& out, const CatalogResponse& value);
void write_json(JsonBytes& out, const ExperienceHistoryPage& value);
void write_json(JsonBytes& out, const UploadRevisionResult& value);
void write_json(JsonBytes& out, const PromotionRequest& value);
void write_json(JsonBytes& out, const PromotionResult& value);
template <class T>
void write_json(JsonBytes& out, const std::vector<T>& list) {
  out.begin_array();
  for (const auto& item : list) write_json(out, item);
  out.end_array();
}

// The compact text of a record (for records whose texts are UTF-8, which read ones are).
template <class T>
std::string to_json_text(const T& value) {
  JsonBytes out;
  write_json(out, value);
  return out.take();
}

// The promotion body as a JSON value, members in declaration order.
Json to_json_value(const PromotionRequest& value);

// Experience id to current revision id; a later duplicate replaces an earlier one.
std::unordered_map<std::string, std::string> catalog_head_revisions(const std::vector<ExperienceHeadSummary>& heads);

}  // namespace corvane::sync
