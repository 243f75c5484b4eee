/*
 * Translates the experience service's records between JSON and C++ values. Each struct reader
 * pulls its fields through a FieldReader and lets finish turn the filled value into the result,
 * while the writers append the same keys to a JsonBytes buffer in a fixed order. Nested records
 * are read by asking for their type and written by calling the writer for it, so a revision or a
 * history page is built up from the smaller records. The functions share no mutable state. A field
 * added to a record that goes both ways has to be added to its reader and its writer at the same
 * place.
 */
#include "sync/experience_records.hpp"

namespace corvane::sync {

namespace {

// The spellings accepted on reading. to_string holds the same two for writing, so a new
// disposition needs an entry here, a case there and one in log_name.
constexpr std::pair<std::string_view, HeadDisposition> kDispositions[] = {
    {"advanced", HeadDisposition::advanced}, {"backup_only", HeadDisposition::backup_only}};

// An optional text: absent or null in an object; in the array form every field is present.
std::optional<std::string> optional_text(FieldReader& r, std::string_view key) {
  // In the array form a value is known only by its position, so a missing one cannot be skipped
  // and null has to stand for it. A NodeSummary `["n1", null, "Start"]` and the object `{"id":
  // "n1", "display_label": "Start"}` both give a record without a type.
  if (r.is_array_form()) return r.required<std::optional<std::string>>(key);
  return r.optional<std::string>(key);
}

// Writes the content part of a revision; the viewport is written inline as a nested object, so two
// begin/end pairs must balance here.
void write_content(JsonBytes& out, const ExperienceContent& c) {
  out.begin_object();
  out.key("name");
  out.string(c.name);
  out.key("start_message");
  out.string(c.start_message);
  out.key("initialized");
  out.boolean(c.initialized);
  out.key("archived");
  out.boolean(c.archived);
  out.key("viewport");
  out.begin_object();
  out.key("x");
  // The coordinates are wrapped in Json so that they are written by the same number formatting as
  // the other Json values.
  out.value(Json(c.viewport.x));
  out.key("y");
  out.value(Json(c.viewport.y));
  out.key("zoom");
  out.value(Json(c.viewport.zoom));
  out.end_object();
  out.key("nodes");
  // Nodes and edges are held as JSON already and go out as they are, with no look at their fields.
  out.value(c.nodes);
  out.key("edges");
  out.value(c.edges);
  out.key("label");
  out.optional_string(c.label);
  out.end_object();
}

}  // namespace

// Has two outcomes only: a value other than `advanced` becomes "backup_only", and so would a newly
// added one until it gets its own case.
std::string_view to_string(HeadDisposition value) noexcept {
  return value == HeadDisposition::advanced ? "advanced" : "backup_only";
}

// The spelling for logs, kept apart from the one in JSON: "BackupOnly" here is "backup_only"
// there, and the reader's table does not hold the log form.
std::string_view log_name(HeadDisposition value) noexcept {
  return value == HeadDisposition::advanced ? "Advanced" : "BackupOnly";
}

// --- readers ----------------------------------------------------------------------------------

ReadResult<HeadDisposition> read_record(const Json& j, std::type_identity<HeadDisposition>) {
  return read_unit_enum<HeadDisposition>(j, kDispositions);
}

// Shows the pattern of the struct readers: the field calls give plain values with no check between
// them, and the outcome for the whole record is what finish returns. The value must therefore
// leave through finish. The calls also follow the field order, which the array form depends on.
ReadResult<NodeSummary> read_record(const Json& j, std::type_identity<NodeSummary>) {
  FieldReader r(j, "NodeSummary");
  NodeSummary v;
  v.id = r.required<std::string>("id");
  v.type = optional_text(r, "type");
  v.display_label = r.required<std::string>("display_label");
  return r.finish(std::move(v));
}

// Both lists are required, so a node with no changed data fields still has to carry an empty list.
ReadResult<ChangedNodeSummary> read_record(const Json& j, std::type_identity<ChangedNodeSummary>) {
  FieldReader r(j, "ChangedNodeSummary");
  ChangedNodeSummary v;
  v.id = r.required<std::string>("id");
  v.changed_fields = r.required<std::vector<std::string>>("changed_fields");
  v.changed_data_fields = r.required<std::vector<std::string>>("changed_data_fields");
  return r.finish(std::move(v));
}

// Counts and id lists are read independently and not compared: an added_count of 3 beside two
// added_ids is accepted, so neither may be derived from the other.
ReadResult<EdgeChangeSummary> read_record(const Json& j, std::type_identity<EdgeChangeSummary>) {
  FieldReader r(j, "EdgeChangeSummary");
  EdgeChangeSummary v;
  v.added_count = r.required<std::uint32_t>("added_count");
  v.removed_count = r.required<std::uint32_t>("removed_count");
  v.added_ids = r.required<std::vector<std::string>>("added_ids");
  v.removed_ids = r.required<std::vector<std::string>>("removed_ids");
  return r.finish(std::move(v));
}

// Only the marker may be absent. Added and removed nodes are full NodeSummary records, while
// changed nodes name just the id and the fields that differ.
ReadResult<ChangeSummary> read_record(const Json& j, std::type_identity<ChangeSummary>) {
  FieldReader r(j, "ChangeSummary");
  ChangeSummary v;
  v.marker = optional_text(r, "marker");
  v.changed_fields = r.required<std::vector<std::string>>("changed_fields");
  v.added_nodes = r.required<std::vector<NodeSummary>>("added_nodes");
  v.removed_nodes = r.required<std::vector<NodeSummary>>("removed_nodes");
  v.changed_nodes = r.required<std::vector<ChangedNodeSummary>>("changed_nodes");
  v.edges = r.required<EdgeChangeSummary>("edges");
  v.fallback = r.required<bool>("fallback");
  return r.finish(std::move(v));
}

ReadResult<ExperienceRevisionMetadata> read_record(const Json& j, std::type_identity<ExperienceRevisionMetadata>) {
  FieldReader r(j, "ExperienceRevisionMetadata");
  ExperienceRevisionMetadata v;
  v.revision_id = r.required<std::string>("revision_id");
  v.experience_id = r.required<std::string>("experience_id");
  v.lineage_id = r.required<std::string>("lineage_id");
  // The parent and source revisions may be absent or null, in contrast to the three ids above,
  // without which the record is not read.
  v.parent_revision_id = optional_text(r, "parent_revision_id");
  v.source_revision_id = optional_text(r, "source_revision_id");
  v.source_device_id = r.required<std::string>("source_device_id");
  v.kind = r.required<RevisionKind>("kind");
  // Held in eight bits, so the range is 0 to 255.
  v.schema_version = r.required<std::uint8_t>("schema_version");
  v.content_hash = r.required<std::string>("content_hash");
  v.editor = r.required<ReportedActor>("editor");
  v.uploaded_by = r.required<AuthenticatedActor>("uploaded_by");
  // Both times stay as the received text; they are not parsed, so a written record repeats them
  // exactly.
  v.client_edited_at = r.required<std::string>("client_edited_at");
  v.server_received_at = r.required<std::string>("server_received_at");
  v.head_disposition = r.required<HeadDisposition>("head_disposition");
  v.change_summary = r.required<ChangeSummary>("change_summary");
  v.pinned = r.required<bool>("pinned");
  return r.finish(std::move(v));
}

// Does not check which experience the revision belongs to. check_revision_experience does that,
// and has to be called before a downloaded revision is stored.
ReadResult<ExperienceRevisionResponse> read_record(const Json& j, std::type_identity<ExperienceRevisionResponse>) {
  FieldReader r(j, "ExperienceRevisionResponse");
  ExperienceRevisionResponse v;
  v.metadata = r.required<ExperienceRevisionMetadata>("metadata");
  v.content = r.required<ExperienceContent>("content");
  return r.finish(std::move(v));
}

// The list itself is required, but it may be empty: `{"experiences": []}` is a valid catalog
// without heads.
ReadResult<CatalogResponse> read_record(const Json& j, std::type_identity<CatalogResponse>) {
  FieldReader r(j, "CatalogResponse");
  CatalogResponse v;
  v.experiences = r.required<std::vector<ExperienceHeadSummary>>("experiences");
  return r.finish(std::move(v));
}

ReadResult<ExperienceHistoryPage> read_record(const Json& j, std::type_identity<ExperienceHistoryPage>) {
  FieldReader r(j, "ExperienceHistoryPage");
  ExperienceHistoryPage v;
  v.revisions = r.required<std::vector<ExperienceRevisionMetadata>>("revisions");
  // None when absent or null; the same optional text as the cursor that fetch_history takes.
  v.next_cursor = optional_text(r, "next_cursor");
  return r.finish(std::move(v));
}

// Whether the revision was stored and what became of the head are separate answers, so callers
// must look at both. The last two fields describe the current head, whose id need not equal
// revision_id.
ReadResult<UploadRevisionResult> read_record(const Json& j, std::type_identity<UploadRevisionResult>) {
  FieldReader r(j, "UploadRevisionResult");
  UploadRevisionResult v;
  v.revision_id = r.required<std::string>("revision_id");
  v.stored = r.required<bool>("stored");
  v.head_disposition = r.required<HeadDisposition>("head_disposition");
  v.current_head_revision_id = r.required<std::string>("current_head_revision_id");
  v.current_head_content_hash = r.required<std::string>("current_head_content_hash");
  return r.finish(std::move(v));
}

ReadResult<PromotionResult> read_record(const Json& j, std::type_identity<PromotionResult>) {
  FieldReader r(j, "PromotionResult");
  PromotionResult v;
  v.revision_id = r.required<std::string>("revision_id");
  v.current_head_revision_id = r.required<std::string>("current_head_revision_id");
  v.current_head_content_hash = r.required<std::string>("current_head_content_hash");
  return r.finish(std::move(v));
}

// A body with only an error code is enough: `{"error": "x"}` reads with both head fields none.
// Without "error" the whole body fails to read, even if the head fields are there.
ReadResult<ApiErrorBody> read_record(const Json& j, std::type_identity<ApiErrorBody>) {
  FieldReader r(j, "ApiErrorBody");
  ApiErrorBody v;
  v.error = r.required<std::string>("error");
  v.current_head_revision_id = optional_text(r, "current_head_revision_id");
  v.current_head_content_hash = optional_text(r, "current_head_content_hash");
  return r.finish(std::move(v));
}

// --- writers ----------------------------------------------------------------------------------

void write_json(JsonBytes& out, HeadDisposition value) { out.string(to_string(value)); }
// The text comes from experience_storage, the same source to_json_value uses, so a revision kind
// has one spelling in both forms of a promotion request.
void write_json(JsonBytes& out, RevisionKind value) { out.string(experience_storage::to_string(value)); }

// Both fields may be none here, while the AuthenticatedActor writer below takes plain strings for
// the same two keys.
void write_json(JsonBytes& out, const ReportedActor& v) {
  out.begin_object();
  out.key("user_id");
  out.optional_string(v.user_id);
  out.key("display_name");
  out.optional_string(v.display_name);
  out.end_object();
}

void write_json(JsonBytes& out, const AuthenticatedActor& v) {
  out.begin_object();
  out.key("user_id");
  out.string(v.user_id);
  out.key("display_name");
  out.string(v.display_name);
  out.end_object();
}

void write_json(JsonBytes& out, const NodeSummary& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("type");
  // The key is already out, so a missing type has to appear as null; optional_text reads that back
  // as none.
  out.optional_string(v.type);
  out.key("display_label");
  out.string(v.display_label);
  out.end_object();
}

void write_json(JsonBytes& out, const ChangedNodeSummary& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("changed_fields");
  out.strings(v.changed_fields);
  out.key("changed_data_fields");
  out.strings(v.changed_data_fields);
  out.end_object();
}

void write_json(JsonBytes& out, const EdgeChangeSummary& v) {
  out.begin_object();
  out.key("added_count");
  out.unsigned_integer(v.added_count);
  out.key("removed_count");
  out.unsigned_integer(v.removed_count);
  out.key("added_ids");
  out.strings(v.added_ids);
  out.key("removed_ids");
  out.strings(v.removed_ids);
  out.end_object();
}

// Keeps the key order of the ChangeSummary reader; the nested calls choose their writer by the
// member's type.
void write_json(JsonBytes& out, const ChangeSummary& v) {
  out.begin_object();
  out.key("marker");
  out.optional_string(v.marker);
  out.key("changed_fields");
  out.strings(v.changed_fields);
  out.key("added_nodes");
  write_json(out, v.added_nodes);
  out.key("removed_nodes");
  write_json(out, v.removed_nodes);
  out.key("changed_nodes");
  write_json(out, v.changed_nodes);
  out.key("edges");
  write_json(out, v.edges);
  out.key("fallback");
  out.boolean(v.fallback);
  out.end_object();
}

// modified_by and advanced_by are two separate actors, and each is written in full even when they
// are the same person.
void write_json(JsonBytes& out, const ExperienceHeadSummary& v) {
  out.begin_object();
  out.key("experience_id");
  out.string(v.experience_id);
  out.key("current_revision_id");
  out.string(v.current_revision_id);
  out.key("current_content_hash");
  out.string(v.current_content_hash);
  out.key("name");
  out.string(v.name);
  out.key("archived");
  out.boolean(v.archived);
  out.key("schema_version");
  out.unsigned_integer(v.schema_version);
  out.key("modified_at");
  out.string(v.modified_at);
  out.key("modified_by");
  write_json(out, v.modified_by);
  out.key("advanced_by");
  write_json(out, v.advanced_by);
  out.end_object();
}

// The sixteen keys follow the order of the matching reader. Keep the two in step when a field is
// added.
void write_json(JsonBytes& out, const ExperienceRevisionMetadata& v) {
  out.begin_object();
  out.key("revision_id");
  out.string(v.revision_id);
  out.key("experience_id");
  out.string(v.experience_id);
  out.key("lineage_id");
  out.string(v.lineage_id);
  out.key("parent_revision_id");
  out.optional_string(v.parent_revision_id);
  out.key("source_revision_id");
  out.optional_string(v.source_revision_id);
  out.key("source_device_id");
  out.string(v.source_device_id);
  out.key("kind");
  write_json(out, v.kind);
  out.key("schema_version");
  // schema_version is a std::uint8_t, which C++ usually treats as a character type; writing it as
  // an unsigned integer makes version 3 the number 3.
  out.unsigned_integer(v.schema_version);
  out.key("content_hash");
  out.string(v.content_hash);
  out.key("editor");
  write_json(out, v.editor);
  out.key("uploaded_by");
  write_json(out, v.uploaded_by);
  out.key("client_edited_at");
  out.string(v.client_edited_at);
  out.key("server_received_at");
  out.string(v.server_received_at);
  out.key("head_disposition");
  write_json(out, v.head_disposition);
  out.key("change_summary");
  write_json(out, v.change_summary);
  out.key("pinned");
  out.boolean(v.pinned);
  out.end_object();
}

void write_json(JsonBytes& out, const ExperienceRevisionResponse& v) {
  out.begin_object();
  out.key("metadata");
  write_json(out, v.metadata);
  out.key("content");
  // Content has its own helper in this file, not a write_json overload, so it is called by name.
  write_content(out, v.content);
  out.end_object();
}

void write_json(JsonBytes& out, const CatalogResponse& v) {
  out.begin_object();
  out.key("experiences");
  write_json(out, v.experiences);
  out.end_object();
}

void write_json(JsonBytes& out, const ExperienceHistoryPage& v) {
  out.begin_object();
  out.key("revisions");
  write_json(out, v.revisions);
  out.key("next_cursor");
  out.optional_string(v.next_cursor);
  out.end_object();
}

void write_json(JsonBytes& out, const UploadRevisionResult& v) {
  out.begin_object();
  out.key("revision_id");
  out.string(v.revision_id);
  out.key("stored");
  out.boolean(v.stored);
  out.key("head_disposition");
  write_json(out, v.head_disposition);
  out.key("current_head_revision_id");
  out.string(v.current_head_revision_id);
  out.key("current_head_content_hash");
  out.string(v.current_head_content_hash);
  out.end_object();
}

// The byte form of the promotion body. to_json_value below builds the same five fields as a Json,
// so a change to one belongs in both.
void write_json(JsonBytes& out, const PromotionRequest& v) {
  out.begin_object();
  out.key("resolution_revision_id");
  out.string(v.resolution_revision_id);
  out.key("expected_current_revision_id");
  out.string(v.expected_current_revision_id);
  out.key("source_revision_id");
  out.string(v.source_revision_id);
  out.key("source_device_id");
  out.string(v.source_device_id);
  out.key("kind");
  write_json(out, v.kind);
  out.end_object();
}

void write_json(JsonBytes& out, const PromotionResult& v) {
  out.begin_object();
  out.key("revision_id");
  out.string(v.revision_id);
  out.key("current_head_revision_id");
  out.string(v.current_head_revision_id);
  out.key("current_head_content_hash");
  out.string(v.current_head_content_hash);
  out.end_object();
}

// Gives the request as a Json, the type that ExperienceRequest holds for a body.
Json to_json_value(const PromotionRequest& v) {
  Json j = Json::object();
  j["resolution_revision_id"] = v.resolution_revision_id;
  j["expected_current_revision_id"] = v.expected_current_revision_id;
  j["source_revision_id"] = v.source_revision_id;
  j["source_device_id"] = v.source_device_id;
  j["kind"] = std::string(experience_storage::to_string(v.kind));
  return j;
}

// Maps each experience id to its current revision id. The strings are copied, so the map stays
// valid after `heads` is gone; an empty list gives an empty map.
std::unordered_map<std::string, std::string> catalog_head_revisions(const std::vector<ExperienceHeadSummary>& heads) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(heads.size());
  // If an id occurs twice the later head wins: (e1, r1), (e2, r5), (e1, r2) gives e1 → r2 and e2 →
  // r5. A plain insert would keep r1.
  for (const auto& head : heads) out.insert_or_assign(head.experience_id, head.current_revision_id);
  return out;
}

}  // namespace corvane::sync
