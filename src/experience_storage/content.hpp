#pragma once
// Content hashes, the shareable (stored) form of content, and the constructors of new
// records and import revisions.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "experience_storage/records.hpp"

namespace corvane::experience_storage {

// The hashed value: all eight fields, the label as null when none.
Json content_hash_value(const ExperienceContent& content);
// canonical_json_hash of the content as held.
std::string content_hash(const ExperienceContent& content);
// The canonical texts of a content's nodes and edges, kept from one hash for the next hash of
// the same arrays: hashing again after other fields changed writes only those.
struct CanonicalArrays {
  std::string nodes;
  std::string edges;
};
// content_hash, keeping the arrays' canonical texts.
std::string content_hash(const ExperienceContent& content, CanonicalArrays& arrays);
// The store texts of a content's nodes and edges (members in held order): parts of `held`,
// which is either the two written one after the other or the file they were read from.
// Moving keeps the views on the moved bytes (a short `held` moves by copy); copying is refused.
struct StoreArrays {
  std::string held;
  std::string_view nodes;
  std::string_view edges;

  StoreArrays() = default;
  StoreArrays(StoreArrays&& other) noexcept;
  StoreArrays& operator=(StoreArrays&& other) noexcept;
  StoreArrays(const StoreArrays&) = delete;
  StoreArrays& operator=(const StoreArrays&) = delete;
  ~StoreArrays() = default;
};
// content_hash, keeping both texts of the arrays, written in one walk.
std::string content_hash(const ExperienceContent& content, CanonicalArrays& arrays, StoreArrays& store);
// content_hash where a given text stands for the canonical text of the nodes or the edges.
std::string content_hash_with(const ExperienceContent& content, const std::string* nodes_text,
                              const std::string* edges_text);
// Whether every hashed field but the nodes and edges is the same in both, to the bit: two
// contents with these and the same arrays have one hash.
bool same_hashed_fields_but_arrays(const ExperienceContent& a, const ExperienceContent& b);

// The stored form: view reset, editor-only members ("measured", "selected", "dragging",
// data "executing"; edge "selected") removed from object nodes and edges.
ExperienceContent strip_editor_only_node_fields(ExperienceContent content);
// The same in place; says whether it removed anything from the nodes, from the edges.
struct StrippedArrays {
  bool nodes = false;
  bool edges = false;
};
StrippedArrays strip_editor_only_fields(ExperienceContent& content);
std::string shareable_hash(const ExperienceContent& content);
// The shareable hash after also removing every object node's "position".
std::string content_hash_without_positions(const ExperienceContent& content);

// Replaces the content by its stored form when that form hashes differently from the
// record's hash; says whether it did. Writes nothing.
bool normalize_record_content(LocalExperienceRecord& record);

// A new record for content already in stored form; the id must parse, and is kept as given.
std::expected<LocalExperienceRecord, std::string> new_local_record(std::string_view experience_id,
                                                                   ExperienceContent content,
                                                                   std::string modified_at,
                                                                   std::optional<std::string> user_id,
                                                                   std::optional<std::string> user_name);

// The first revision of a migrated record; points the record at it.
ExperienceRevision new_import_revision(LocalExperienceRecord& record, std::string_view controller_id);

}  // namespace corvane::experience_storage
