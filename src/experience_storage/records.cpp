/*
 * Turns the store's records into JSON and back. Reading goes through read_record overloads that
 * pull fields from a FieldReader, which reports any failure at finish. Writing has two routes with
 * the same member order: to_json builds a document, while the write functions append straight to a
 * string and can take ready text for the content or its two arrays. Field order matters
 * throughout, since the readers also accept an array form without keys. A field added to a record
 * therefore needs its place in the reader and in both routes where both exist.
 */
#include "experience_storage/records.hpp"

#include "experience_storage/canonical_json.hpp"

#include <array>
#include <utility>

namespace corvane::experience_storage {
namespace {

// An optional field that the array form must still carry (as null when empty).
template <class T>
std::optional<T> optional_element(FieldReader& r, std::string_view key) {
  // The second argument says whether the field may be missing. An object may leave it out; in
  // array form the element must be there, because dropping it would shift the ones after it. A key
  // missing from an object and an explicit null both give nullopt.
  const Json* v = r.raw(key, !r.is_array_form());
  if (!v || v->is_null()) return std::nullopt;
  auto value = read_value<T>(*v);
  if (!value) {
    r.fail(std::move(value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

// An array field whose elements are any JSON values, kept as read.
Json json_array_field(FieldReader& r, std::string_view key) {
  // The field must be present in both forms. On a wrong type the empty array is a placeholder,
  // since the reader already holds the failure.
  const Json* v = r.raw(key, false);
  if (!v) return Json::array();
  if (!v->is_array()) {
    r.fail(invalid_type(*v, "a sequence"));
    return Json::array();
  }
  return *v;
}

// Used in both directions: readers search by text, to_string indexes by the enumerator's value.
// The rows must therefore stand in enum order, with import at index 2, and a new kind needs its
// row at the matching position.
constexpr std::pair<std::string_view, RevisionKind> kKinds[] = {
    {"automatic", RevisionKind::automatic}, {"editor_close", RevisionKind::editor_close},
    {"import", RevisionKind::import},       {"archive", RevisionKind::archive},
    {"restore", RevisionKind::restore},     {"resolution", RevisionKind::resolution},
};

}  // namespace

// Compares all eight fields; nodes and edges go through json_equal instead of the JSON type's own
// operator.
bool operator==(const ExperienceContent& a, const ExperienceContent& b) {
  return a.name == b.name && a.start_message == b.start_message && a.initialized == b.initialized &&
         a.archived == b.archived && a.viewport == b.viewport && json_equal(a.nodes, b.nodes) &&
         json_equal(a.edges, b.edges) && a.label == b.label;
}

// There is no bounds check, so the value must be one of the six kinds in the table. The view
// points at a string literal and stays valid for the whole run.
std::string_view to_string(RevisionKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].first;
}

// Wraps the text in a JSON string so that the lookup, and the error for unknown text, are the same
// as when reading a document.
std::expected<RevisionKind, std::string> revision_kind_from_string(std::string_view text) {
  return read_unit_enum<RevisionKind>(Json(std::string(text)), kKinds);
}

// --- readers --------------------------------------------------------------------------------

ReadResult<ExperienceViewport> read_record(const Json& j, std::type_identity<ExperienceViewport>) {
  // The readers below share one pattern. The unused type_identity argument selects the overload,
  // as C++ cannot overload on return type alone. A field that fails does not stop the reading;
  // finish then returns the error in place of the record.
  FieldReader r(j, "ExperienceViewport");
  ExperienceViewport v;
  v.x = r.required<double>("x");
  v.y = r.required<double>("y");
  v.zoom = r.required<double>("zoom");
  return r.finish(std::move(v));
}

// The calls follow the element order of the array form, so moving one changes which element fills
// which field.
ReadResult<ExperienceContent> read_record(const Json& j, std::type_identity<ExperienceContent>) {
  FieldReader r(j, "ExperienceContent");
  ExperienceContent c;
  c.name = r.required<std::string>("name");
  c.start_message = r.required<std::string>("start_message");
  c.initialized = r.required<bool>("initialized");
  c.archived = r.required<bool>("archived");
  c.viewport = r.required<ExperienceViewport>("viewport");
  c.nodes = json_array_field(r, "nodes");
  c.edges = json_array_field(r, "edges");
  c.label = optional_element<std::string>(r, "label");
  return r.finish(std::move(c));
}

ReadResult<LocalMetadata> read_record(const Json& j, std::type_identity<LocalMetadata>) {
  FieldReader r(j, "LocalMetadata");
  LocalMetadata m;
  m.content_modified_at = r.required<std::string>("content_modified_at");
  m.content_modified_by_user_id = optional_element<std::string>(r, "content_modified_by_user_id");
  m.content_modified_by_name = optional_element<std::string>(r, "content_modified_by_name");
  m.lineage_id = r.required<std::string>("lineage_id");
  m.latest_local_revision_id = optional_element<std::string>(r, "latest_local_revision_id");
  return r.finish(std::move(m));
}

// The first six fields must be present in array form, the optional ones as null if need be. The
// final three may be missing in either form, so an array of six elements is read as well as one of
// nine.
ReadResult<ExperienceSyncMetadata> read_record(const Json& j, std::type_identity<ExperienceSyncMetadata>) {
  FieldReader r(j, "ExperienceSyncMetadata");
  ExperienceSyncMetadata s;
  s.content_hash = r.required<std::string>("content_hash");
  s.last_enqueued_content_hash = optional_element<std::string>(r, "last_enqueued_content_hash");
  s.last_backed_up_revision_id = optional_element<std::string>(r, "last_backed_up_revision_id");
  s.last_backed_up_content_hash = optional_element<std::string>(r, "last_backed_up_content_hash");
  s.base_cloud_revision_id = optional_element<std::string>(r, "base_cloud_revision_id");
  s.known_cloud_head_revision_id = optional_element<std::string>(r, "known_cloud_head_revision_id");
  // Older records end here; their array form leaves the last three out.
  s.last_backed_up_at = r.optional<std::string>("last_backed_up_at");
  s.base_shareable_hash = r.optional<std::string>("base_shareable_hash");
  s.last_backed_up_shareable_hash = r.optional<std::string>("last_backed_up_shareable_hash");
  return r.finish(std::move(s));
}

// Nested types are read through their own overloads, so an error in content, local or sync fails
// the whole record. The version is read but its value is not compared here.
ReadResult<LocalExperienceRecord> read_record(const Json& j, std::type_identity<LocalExperienceRecord>) {
  FieldReader r(j, "LocalExperienceRecord");
  LocalExperienceRecord rec;
  rec.format_version = r.required<std::uint8_t>("format_version");
  rec.experience_id = r.required<std::string>("experience_id");
  rec.content = r.required<ExperienceContent>("content");
  rec.local = r.required<LocalMetadata>("local");
  rec.sync = r.required<ExperienceSyncMetadata>("sync");
  return r.finish(std::move(rec));
}

ReadResult<ExperienceViewRecord> read_record(const Json& j, std::type_identity<ExperienceViewRecord>) {
  FieldReader r(j, "ExperienceViewRecord");
  ExperienceViewRecord v;
  v.format_version = r.required<std::uint8_t>("format_version");
  v.initialized = r.required<bool>("initialized");
  v.viewport = r.required<ExperienceViewport>("viewport");
  return r.finish(std::move(v));
}

// Lets required<RevisionKind> work like any other field type, which the revision and the cloud
// action journal rely on.
ReadResult<RevisionKind> read_record(const Json& j, std::type_identity<RevisionKind>) {
  return read_unit_enum<RevisionKind>(j, kKinds);
}

// The stored content_hash is taken as it stands and not recomputed, so a caller that needs it to
// match the content has to compare them itself.
ReadResult<ExperienceRevision> read_record(const Json& j, std::type_identity<ExperienceRevision>) {
  FieldReader r(j, "ExperienceRevision");
  ExperienceRevision v;
  v.format_version = r.required<std::uint8_t>("format_version");
  v.revision_id = r.required<std::string>("revision_id");
  v.experience_id = r.required<std::string>("experience_id");
  v.lineage_id = r.required<std::string>("lineage_id");
  v.parent_revision_id = optional_element<std::string>(r, "parent_revision_id");
  v.source_device_id = r.required<std::string>("source_device_id");
  v.kind = r.required<RevisionKind>("kind");
  v.edited_at = r.required<std::string>("edited_at");
  v.editor_user_id = optional_element<std::string>(r, "editor_user_id");
  v.editor_name = optional_element<std::string>(r, "editor_name");
  v.content_hash = r.required<std::string>("content_hash");
  v.schema_version = r.required<std::uint8_t>("schema_version");
  v.content = r.required<ExperienceContent>("content");
  return r.finish(std::move(v));
}

ReadResult<QuarantineReasonManifest> read_record(const Json& j, std::type_identity<QuarantineReasonManifest>) {
  FieldReader r(j, "QuarantineReasonManifest");
  QuarantineReasonManifest m;
  m.format_version = r.required<std::uint8_t>("format_version");
  m.revision_id = r.required<std::string>("revision_id");
  m.reason = r.required<std::string>("reason");
  m.quarantined_at = r.required<std::string>("quarantined_at");
  m.content_hash = r.optional<std::string>("content_hash");
  return r.finish(std::move(m));
}

ReadResult<MigrationSkippedEntry> read_record(const Json& j, std::type_identity<MigrationSkippedEntry>) {
  FieldReader r(j, "MigrationSkippedEntry");
  MigrationSkippedEntry e;
  e.legacy_id = r.required<std::string>("legacy_id");
  e.error = r.required<std::string>("error");
  return r.finish(std::move(e));
}

// skipped_entries must be present even when nothing was skipped. Its elements go through the
// MigrationSkippedEntry reader, so one bad entry fails the marker and with it the migration check.
ReadResult<ExperienceMigrationMarker> read_record(const Json& j, std::type_identity<ExperienceMigrationMarker>) {
  FieldReader r(j, "ExperienceMigrationMarker");
  ExperienceMigrationMarker m;
  m.format_version = r.required<std::uint8_t>("format_version");
  m.source_fingerprint = r.required<std::string>("source_fingerprint");
  m.completed_at = r.required<std::string>("completed_at");
  m.migrated_count = r.required<std::uint64_t>("migrated_count");
  m.skipped_entries = r.required<std::vector<MigrationSkippedEntry>>("skipped_entries");
  return r.finish(std::move(m));
}

ReadResult<CloudActionJournal> read_record(const Json& j, std::type_identity<CloudActionJournal>) {
  FieldReader r(j, "CloudActionJournal");
  CloudActionJournal a;
  a.format_version = r.required<std::uint8_t>("format_version");
  a.experience_id = r.required<std::string>("experience_id");
  a.resolution_revision_id = r.required<std::string>("resolution_revision_id");
  a.source_revision_id = r.required<std::string>("source_revision_id");
  a.expected_current_revision_id = r.required<std::string>("expected_current_revision_id");
  a.expected_local_content_hash = r.required<std::string>("expected_local_content_hash");
  a.source_device_id = r.required<std::string>("source_device_id");
  a.kind = r.required<RevisionKind>("kind");
  a.confirmed = r.required<bool>("confirmed");
  a.created_at = r.required<std::string>("created_at");
  return r.finish(std::move(a));
}

// Both fields may be absent, so an empty object is a valid actor here, in contrast to
// AuthenticatedActor.
ReadResult<ReportedActor> read_record(const Json& j, std::type_identity<ReportedActor>) {
  FieldReader r(j, "ReportedActor");
  ReportedActor a;
  a.user_id = r.optional<std::string>("user_id");
  a.display_name = r.optional<std::string>("display_name");
  return r.finish(std::move(a));
}

ReadResult<AuthenticatedActor> read_record(const Json& j, std::type_identity<AuthenticatedActor>) {
  FieldReader r(j, "AuthenticatedActor");
  AuthenticatedActor a;
  a.user_id = r.required<std::string>("user_id");
  a.display_name = r.required<std::string>("display_name");
  return r.finish(std::move(a));
}

ReadResult<ExperienceHeadSummary> read_record(const Json& j, std::type_identity<ExperienceHeadSummary>) {
  FieldReader r(j, "ExperienceHeadSummary");
  ExperienceHeadSummary h;
  h.experience_id = r.required<std::string>("experience_id");
  h.current_revision_id = r.required<std::string>("current_revision_id");
  h.current_content_hash = r.required<std::string>("current_content_hash");
  h.name = r.required<std::string>("name");
  h.archived = r.required<bool>("archived");
  h.schema_version = r.required<std::uint8_t>("schema_version");
  h.modified_at = r.required<std::string>("modified_at");
  h.modified_by = r.required<ReportedActor>("modified_by");
  h.advanced_by = r.required<AuthenticatedActor>("advanced_by");
  return r.finish(std::move(h));
}

// One summary that does not read fails the whole catalog, not just its own element.
ReadResult<CachedExperienceCatalog> read_record(const Json& j, std::type_identity<CachedExperienceCatalog>) {
  FieldReader r(j, "CachedExperienceCatalog");
  CachedExperienceCatalog c;
  c.format_version = r.required<std::uint8_t>("format_version");
  c.etag = optional_element<std::string>(r, "etag");
  c.fetched_at = r.required<std::string>("fetched_at");
  c.experiences = r.required<std::vector<ExperienceHeadSummary>>("experiences");
  return r.finish(std::move(c));
}

// Takes the eight content fields in the order of ExperienceContent, then date_modified as
// unchecked text. During migration an error from this reader skips the entry, whereas a date that
// does not normalize is replaced by the migration time.
ReadResult<LegacyExperience> read_record(const Json& j, std::type_identity<LegacyExperience>) {
  FieldReader r(j, "LegacyExperience");
  LegacyExperience e;
  e.name = r.required<std::string>("name");
  e.start_message = r.required<std::string>("start_message");
  e.initialized = r.required<bool>("initialized");
  e.archived = r.required<bool>("archived");
  e.viewport = r.required<ExperienceViewport>("viewport");
  e.nodes = json_array_field(r, "nodes");
  e.edges = json_array_field(r, "edges");
  e.label = optional_element<std::string>(r, "label");
  e.date_modified = optional_element<std::string>(r, "date_modified");
  return r.finish(std::move(e));
}

// Stricter than the plain parse_json call used for the legacy file: a byte-order mark, a repeated
// key and nesting past the limit of 128 are refused. A parse error that comes without a position
// is given one at the end of the text.
std::expected<Json, std::string> parse_store_document(std::string_view bytes) {
  // The JSON library would skip a byte-order mark; the store's files never carry one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto doc = parse_json(bytes, ParseOptions{.refuse_duplicate_keys = true, .max_depth = 128});
  // Repeated keys and the nesting limit are found without a position; name the document's end.
  if (!doc && doc.error().find(" at line ") == std::string::npos)
    return std::unexpected(at_document_end(std::move(doc.error()), bytes));
  // A number too large for a double is refused by the reader itself ("number overflow").
  return doc;
}

// Takes the two arrays out of a parsed document so that json_array_field, which copies what it
// reads, copies empty ones. The order is detach, read the record, then attach to its content;
// without the last step nodes and edges stay empty. It is all or nothing: if either is missing or
// not an array, the document is left unchanged.
DetachedContentArrays detach_content_arrays(Json& document) {
  DetachedContentArrays out;
  if (!document.is_object()) return out;
  Json* content = find_member(document, "content");
  if (!content || !content->is_object()) return out;
  Json* nodes = find_member(*content, "nodes");
  Json* edges = find_member(*content, "edges");
  // Only arrays leave: anything else stays for the reader to refuse.
  if (!nodes || !nodes->is_array() || !edges || !edges->is_array()) return out;
  out.taken = true;
  // An empty array stays behind in each place, since the reader requires the field and refuses
  // anything but an array.
  out.nodes = std::exchange(*nodes, Json::array());
  out.edges = std::exchange(*edges, Json::array());
  return out;
}

// Does nothing if the arrays were not taken, leaving what the reader produced. It is meant for one
// call per detach: taken stays set, so a second call would put moved-from values into the content.
void attach_content_arrays(DetachedContentArrays& arrays, ExperienceContent& content) {
  if (!arrays.taken) return;
  content.nodes = std::move(arrays.nodes);
  content.edges = std::move(arrays.edges);
}

std::string at_document_end(std::string message, std::string_view bytes) {
  std::size_t end = bytes.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::move(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// --- writers --------------------------------------------------------------------------------

Json to_json(const ExperienceViewport& v) {
  Json j = Json::object();
  j["x"] = v.x;
  j["y"] = v.y;
  j["zoom"] = v.zoom;
  return j;
}

// write_content_json writes the same members as text, so a change here has to be made there as
// well. An empty label is written as null, not left out.
Json to_json(const ExperienceContent& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["start_message"] = c.start_message;
  j["initialized"] = c.initialized;
  j["archived"] = c.archived;
  j["viewport"] = to_json(c.viewport);
  j["nodes"] = c.nodes;
  j["edges"] = c.edges;
  j["label"] = optional_json(c.label);
  return j;
}

// Both metadata objects have a second writer in write_record_tail, which has to give the same
// text. Empty optionals become null so that the key is still present.
Json to_json(const LocalMetadata& m) {
  Json j = Json::object();
  j["content_modified_at"] = m.content_modified_at;
  j["content_modified_by_user_id"] = optional_json(m.content_modified_by_user_id);
  j["content_modified_by_name"] = optional_json(m.content_modified_by_name);
  j["lineage_id"] = m.lineage_id;
  j["latest_local_revision_id"] = optional_json(m.latest_local_revision_id);
  return j;
}

Json to_json(const ExperienceSyncMetadata& s) {
  Json j = Json::object();
  j["content_hash"] = s.content_hash;
  j["last_enqueued_content_hash"] = optional_json(s.last_enqueued_content_hash);
  j["last_backed_up_revision_id"] = optional_json(s.last_backed_up_revision_id);
  j["last_backed_up_content_hash"] = optional_json(s.last_backed_up_content_hash);
  j["base_cloud_revision_id"] = optional_json(s.base_cloud_revision_id);
  j["known_cloud_head_revision_id"] = optional_json(s.known_cloud_head_revision_id);
  j["last_backed_up_at"] = optional_json(s.last_backed_up_at);
  j["base_shareable_hash"] = optional_json(s.base_shareable_hash);
  j["last_backed_up_shareable_hash"] = optional_json(s.last_backed_up_shareable_hash);
  return j;
}

Json to_json(const LocalExperienceRecord& r) {
  Json j = Json::object();
  j["format_version"] = r.format_version;
  j["experience_id"] = r.experience_id;
  j["content"] = to_json(r.content);
  j["local"] = to_json(r.local);
  j["sync"] = to_json(r.sync);
  return j;
}

Json to_json(const ExperienceViewRecord& v) {
  Json j = Json::object();
  j["format_version"] = v.format_version;
  j["initialized"] = v.initialized;
  j["viewport"] = to_json(v.viewport);
  return j;
}

namespace {

// Every member of a revision but its content.
Json revision_members(const ExperienceRevision& r) {
  // serialize_revision adds the content as ready text after these members, so content must not be
  // added here.
  Json j = Json::object();
  j["format_version"] = r.format_version;
  j["revision_id"] = r.revision_id;
  j["experience_id"] = r.experience_id;
  j["lineage_id"] = r.lineage_id;
  j["parent_revision_id"] = optional_json(r.parent_revision_id);
  j["source_device_id"] = r.source_device_id;
  j["kind"] = std::string(to_string(r.kind));
  j["edited_at"] = r.edited_at;
  j["editor_user_id"] = optional_json(r.editor_user_id);
  j["editor_name"] = optional_json(r.editor_name);
  j["content_hash"] = r.content_hash;
  j["schema_version"] = r.schema_version;
  return j;
}

}  // namespace

Json to_json(const ExperienceRevision& r) {
  Json j = revision_members(r);
  j["content"] = to_json(r.content);
  return j;
}

Json to_json(const QuarantineReasonManifest& m) {
  Json j = Json::object();
  j["format_version"] = m.format_version;
  j["revision_id"] = m.revision_id;
  j["reason"] = m.reason;
  j["quarantined_at"] = m.quarantined_at;
  // An absent hash leaves the key out instead of writing null, unlike the optional fields of the
  // other writers. The reader accepts a manifest without it.
  if (m.content_hash) j["content_hash"] = *m.content_hash;
  return j;
}

Json to_json(const MigrationSkippedEntry& e) {
  Json j = Json::object();
  j["legacy_id"] = e.legacy_id;
  j["error"] = e.error;
  return j;
}

Json to_json(const ExperienceMigrationMarker& m) {
  Json j = Json::object();
  j["format_version"] = m.format_version;
  j["source_fingerprint"] = m.source_fingerprint;
  j["completed_at"] = m.completed_at;
  j["migrated_count"] = m.migrated_count;
  // Starts as an array and not a null value, so a migration that skipped nothing still writes the
  // list its reader requires.
  Json skipped = Json::array();
  for (const auto& e : m.skipped_entries) skipped.push_back(to_json(e));
  j["skipped_entries"] = std::move(skipped);
  return j;
}

Json to_json(const CloudActionJournal& a) {
  Json j = Json::object();
  j["format_version"] = a.format_version;
  j["experience_id"] = a.experience_id;
  j["resolution_revision_id"] = a.resolution_revision_id;
  j["source_revision_id"] = a.source_revision_id;
  j["expected_current_revision_id"] = a.expected_current_revision_id;
  j["expected_local_content_hash"] = a.expected_local_content_hash;
  j["source_device_id"] = a.source_device_id;
  j["kind"] = std::string(to_string(a.kind));
  j["confirmed"] = a.confirmed;
  j["created_at"] = a.created_at;
  return j;
}

Json to_json(const ReportedActor& a) {
  Json j = Json::object();
  j["user_id"] = optional_json(a.user_id);
  j["display_name"] = optional_json(a.display_name);
  return j;
}

Json to_json(const AuthenticatedActor& a) {
  Json j = Json::object();
  j["user_id"] = a.user_id;
  j["display_name"] = a.display_name;
  return j;
}

Json to_json(const ExperienceHeadSummary& h) {
  Json j = Json::object();
  j["experience_id"] = h.experience_id;
  j["current_revision_id"] = h.current_revision_id;
  j["current_content_hash"] = h.current_content_hash;
  j["name"] = h.name;
  j["archived"] = h.archived;
  j["schema_version"] = h.schema_version;
  j["modified_at"] = h.modified_at;
  j["modified_by"] = to_json(h.modified_by);
  j["advanced_by"] = to_json(h.advanced_by);
  return j;
}

Json to_json(const CachedExperienceCatalog& c) {
  Json j = Json::object();
  j["format_version"] = c.format_version;
  j["etag"] = optional_json(c.etag);
  j["fetched_at"] = c.fetched_at;
  Json list = Json::array();
  for (const auto& h : c.experiences) list.push_back(to_json(h));
  j["experiences"] = std::move(list);
  return j;
}

void write_viewport_json(const ExperienceViewport& v, std::string& out) {
  out += "{\"x\":";
  write_canonical_double(v.x, out);
  out += ",\"y\":";
  write_canonical_double(v.y, out);
  out += ",\"zoom\":";
  write_canonical_double(v.zoom, out);
  out += '}';
}

void write_content_json(const ExperienceContent& c, std::string& out) { write_content_json(c, nullptr, nullptr, out); }

namespace {

// With `slots`, the arrays are left out and where they go is noted instead.
void write_content_json(const ExperienceContent& c, const std::string_view* nodes_text,
                        const std::string_view* edges_text, ArraySlots* slots, std::string& out) {
  // Each of the two arrays is handled in one of three ways: its place is noted in slots, its ready
  // text is copied in, or its value is serialized. slots takes precedence over ready text.
  out += "{\"name\":";
  write_canonical_string(c.name, out);
  out += ",\"start_message\":";
  write_canonical_string(c.start_message, out);
  out += ",\"initialized\":";
  out += c.initialized ? "true" : "false";
  out += ",\"archived\":";
  out += c.archived ? "true" : "false";
  out += ",\"viewport\":";
  write_viewport_json(c.viewport, out);
  out += ",\"nodes\":";
  // The offset counts from the start of out, including text that was there before the call. If
  // nodes is at 120, edges is at 129, as the nine characters of the edges key lie between. Insert
  // edges first, because inserting nodes moves the place for edges. Until both are in, the text is
  // not valid JSON.
  if (slots) slots->nodes = out.size();
  else if (nodes_text) out += *nodes_text;
  else write_store_json(c.nodes, out);
  out += ",\"edges\":";
  if (slots) slots->edges = out.size();
  else if (edges_text) out += *edges_text;
  else write_store_json(c.edges, out);
  out += ",\"label\":";
  if (c.label) write_canonical_string(*c.label, out);
  else out += "null";
  out += '}';
}

}  // namespace

// A text that is given is copied in without a check, so it must be a complete JSON array that
// matches the content. The two are independent: one may be given while the other is null and gets
// serialized.
void write_content_json(const ExperienceContent& c, const std::string_view* nodes_text,
                        const std::string_view* edges_text, std::string& out) {
  write_content_json(c, nodes_text, edges_text, nullptr, out);
}

namespace {

// A record's text up to its content, and after it.
void write_record_head(const LocalExperienceRecord& r, std::string& out) {
  out += "{\"format_version\":";
  // Goes through std::to_string because appending the number itself would add a single character
  // with that code.
  out += std::to_string(r.format_version);
  out += ",\"experience_id\":";
  write_canonical_string(r.experience_id, out);
  out += ",\"content\":";
}

// `"key":` and the text or null; the members of the two metadata objects.
void write_member(std::string_view key, const std::string& text, std::string& out) {
  // A plain string binds to this overload and an optional one to the next, so the field's type
  // decides whether null can appear.
  write_canonical_string(key, out);
  out += ':';
  write_canonical_string(text, out);
}
void write_member(std::string_view key, const std::optional<std::string>& text, std::string& out) {
  write_canonical_string(key, out);
  out += ':';
  if (text) write_canonical_string(*text, out);
  else out += "null";
}

// The same text as to_json of the metadata, without building it.
void write_record_tail(const LocalExperienceRecord& r, std::string& out) {
  // The members are listed by hand, so a new metadata field has to go in here, in to_json and in
  // the reader. write_member adds no commas; they are placed between the calls.
  const LocalMetadata& m = r.local;
  out += ",\"local\":{";
  write_member("content_modified_at", m.content_modified_at, out);
  out += ',';
  write_member("content_modified_by_user_id", m.content_modified_by_user_id, out);
  out += ',';
  write_member("content_modified_by_name", m.content_modified_by_name, out);
  out += ',';
  write_member("lineage_id", m.lineage_id, out);
  out += ',';
  write_member("latest_local_revision_id", m.latest_local_revision_id, out);
  const ExperienceSyncMetadata& s = r.sync;
  out += "},\"sync\":{";
  write_member("content_hash", s.content_hash, out);
  out += ',';
  write_member("last_enqueued_content_hash", s.last_enqueued_content_hash, out);
  out += ',';
  write_member("last_backed_up_revision_id", s.last_backed_up_revision_id, out);
  out += ',';
  write_member("last_backed_up_content_hash", s.last_backed_up_content_hash, out);
  out += ',';
  write_member("base_cloud_revision_id", s.base_cloud_revision_id, out);
  out += ',';
  write_member("known_cloud_head_revision_id", s.known_cloud_head_revision_id, out);
  out += ',';
  write_member("last_backed_up_at", s.last_backed_up_at, out);
  out += ',';
  write_member("base_shareable_hash", s.base_shareable_hash, out);
  out += ',';
  write_member("last_backed_up_shareable_hash", s.last_backed_up_shareable_hash, out);
  // The first brace closes sync, the second the record that write_record_head opened, so the head
  // is not complete JSON without this tail.
  out += "}}";
}

}  // namespace

// r.content is not looked at here, as content_json goes in as given. The caller has to pass text
// made from the same content, or the output would pair the record's content_hash with something
// else.
void write_record_json(const LocalExperienceRecord& r, std::string_view content_json, std::string& out) {
  write_record_head(r, out);
  out += content_json;
  write_record_tail(r, out);
}

void write_record_json(const LocalExperienceRecord& r, std::string& out) { write_record_json(r, nullptr, nullptr, out); }

void write_record_json(const LocalExperienceRecord& r, const std::string_view* nodes_text,
                       const std::string_view* edges_text, std::string& out) {
  write_record_head(r, out);
  write_content_json(r.content, nodes_text, edges_text, nullptr, out);
  write_record_tail(r, out);
}

// Writes the record with both array places left empty and their offsets set in slots, for a caller
// that fills them in afterwards.
void write_record_json(const LocalExperienceRecord& r, ArraySlots& slots, std::string& out) {
  write_record_head(r, out);
  write_content_json(r.content, nullptr, nullptr, &slots, out);
  write_record_tail(r, out);
}

std::string serialize_record(const LocalExperienceRecord& r) {
  std::string out;
  out.reserve(4096);
  write_record_json(r, out);
  return out;
}

std::string serialize_record(const LocalExperienceRecord& r, std::string_view content_json) {
  std::string out;
  // The extra 1024 bytes are room for the head and the tail. It is a starting capacity and not a
  // limit, so longer ones just make the string grow.
  out.reserve(content_json.size() + 1024);
  write_record_json(r, content_json, out);
  return out;
}

std::string serialize_revision(const ExperienceRevision& r, std::string_view content_json) {
  // The content comes last.
  Json j = revision_members(r);
  std::string out;
  out.reserve(content_json.size() + 1024);
  write_store_json(j, out);
  // Removes the closing brace so that one more member can follow: {"a":1} becomes {"a":1 and then
  // takes the content key, its text and a new brace. This needs the text to end in that brace, and
  // at least one member before the comma, which revision_members provides.
  out.pop_back();
  out += ",\"content\":";
  out += content_json;
  out += '}';
  return out;
}

// The content is written straight to text and joined on by serialize_revision, so the result has
// the same member order as to_json, with content last.
std::string serialize_record(const ExperienceRevision& r) {
  std::string content;
  write_content_json(r.content, content);
  return serialize_revision(r, content);
}

std::string serialize_experience_revision(const ExperienceRevision& r) { return serialize_record(r); }
std::string serialize_quarantine_manifest(const QuarantineReasonManifest& m) { return serialize_record(m); }

}  // namespace corvane::experience_storage
