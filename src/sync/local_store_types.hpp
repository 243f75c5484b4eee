/*
 * Defines the shape of a stored experience revision and converts it to and from JSON. On the way
 * in, the read_record overloads are chosen by their type_identity tag, and the revision reader
 * pulls each field through one FieldReader whose finish call yields either the filled struct or an
 * error text. On the way out, to_json_value writes the same thirteen keys, so the reader and the
 * writer have to change together. The revision kind travels as text through one shared table,
 * while the content object is carried along whole.
 */
#pragma once
// TEMPORARY STAND-IN, to be replaced by the local experience store's own header (its
// `ExperienceRevision`, `RevisionKind` and content reader) as soon as that module lands; the
// cloud client includes the store's types only through this header. Do not extend it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::experience_storage {

enum class RevisionKind : std::uint8_t { automatic, editor_close, import, archive, restore, resolution };

// Entries must stay in the order of the enumerators, because to_string uses the enum value as an
// index here. For example, restore has the value 4 and must remain the fifth entry.
inline constexpr std::pair<std::string_view, RevisionKind> kRevisionKinds[] = {
    {"automatic", RevisionKind::automatic}, {"editor_close", RevisionKind::editor_close},
    {"import", RevisionKind::import},       {"archive", RevisionKind::archive},
    {"restore", RevisionKind::restore},     {"resolution", RevisionKind::resolution}};

// Nothing checks the index, so the kind must be one of the declared enumerators; a value cast from
// an arbitrary number could read past the table.
inline std::string_view to_string(RevisionKind kind) noexcept { return kRevisionKinds[static_cast<int>(kind)].first; }

inline std::expected<RevisionKind, std::string> read_record(const Json& j, std::type_identity<RevisionKind>) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  return read_unit_enum<RevisionKind>(j, kRevisionKinds);
}

// The content as the store keeps it; the stand-in holds the JSON object unread.
struct ExperienceContent {
  Json value = Json::object();
};

inline std::expected<ExperienceContent, std::string> read_record(const Json& j, std::type_identity<ExperienceContent>) {
  // Only the outer shape is checked: an empty object passes, and missing or mistyped members
  // inside the content are not noticed here.
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct ExperienceContent with 8 elements"));
  return ExperienceContent{j};
}
inline Json to_json_value(const ExperienceContent& content) { return content.value; }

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
};

inline std::expected<ExperienceRevision, std::string> read_record(const Json& j, std::type_identity<ExperienceRevision>) {
  FieldReader r(j, "ExperienceRevision");
  ExperienceRevision v;
  v.format_version = r.required<std::uint8_t>("format_version");
  v.revision_id = r.required<std::string>("revision_id");
  v.experience_id = r.required<std::string>("experience_id");
  v.lineage_id = r.required<std::string>("lineage_id");
  v.parent_revision_id = r.optional<std::string>("parent_revision_id");
  v.source_device_id = r.required<std::string>("source_device_id");
  v.kind = r.required<RevisionKind>("kind");
  v.edited_at = r.required<std::string>("edited_at");
  v.editor_user_id = r.optional<std::string>("editor_user_id");
  v.editor_name = r.optional<std::string>("editor_name");
  v.content_hash = r.required<std::string>("content_hash");
  v.schema_version = r.required<std::uint8_t>("schema_version");
  v.content = r.required<ExperienceContent>("content");
  // Errors from the field reads above are not tested one by one; v may be only partly filled until
  // this call decides the outcome.
  return r.finish(std::move(v));
}

inline Json to_json_value(const ExperienceRevision& r) {
  Json j = Json::object();
  j["format_version"] = r.format_version;
  j["revision_id"] = r.revision_id;
  j["experience_id"] = r.experience_id;
  j["lineage_id"] = r.lineage_id;
  // The key is written even when there is no parent revision, as with the two editor fields below.
  j["parent_revision_id"] = optional_json(r.parent_revision_id);
  j["source_device_id"] = r.source_device_id;
  j["kind"] = std::string(to_string(r.kind));
  j["edited_at"] = r.edited_at;
  j["editor_user_id"] = optional_json(r.editor_user_id);
  j["editor_name"] = optional_json(r.editor_name);
  j["content_hash"] = r.content_hash;
  j["schema_version"] = r.schema_version;
  j["content"] = to_json_value(r.content);
  return j;
}

}  // namespace corvane::experience_storage
