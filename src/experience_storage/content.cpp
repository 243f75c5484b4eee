/*
 * Hashes experience content through its canonical JSON text and builds local records and import
 * revisions around that hash. Editor-only state can be stripped first, so that selecting or
 * dragging a node does not count as a change. The hashing overloads share one writer and differ in
 * which array texts they hand back to the caller for reuse.
 */
#include "experience_storage/content.hpp"

#include <bit>
#include <cstdint>
#include <utility>

#include "experience_storage/canonical_json.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/scratch.hpp"

namespace corvane::experience_storage {

// Holds the same members as the text written by content_hash_with; a field added to one must be
// added to the other, or the two describe different hashes.
Json content_hash_value(const ExperienceContent& content) { return to_json(content); }

// The canonical text of content_hash_value, written from the fields: no copy of the nodes and
// edges is made. Members stand in the byte order of their keys.
std::string content_hash_with(const ExperienceContent& content, const std::string* nodes_text,
                              const std::string* edges_text) {
  // The text lives only until it is hashed: each thread keeps one buffer instead of growing a
  // new one for every record. Given texts go to the digest as they are, without a copy. The
  // stream starts anew here: a hash that an exception broke off left its bytes in it.
  thread_local std::string text;
  thread_local Sha256Stream digest;
  const ScratchScope bound(text);
  digest.reset();
  text.clear();
  // Flushes the text gathered so far before the given array, so the digest receives the bytes in
  // document order.
  auto put = [&](const std::string& given) {
    digest.update(text);
    text.clear();
    digest.update(given);
  };
  text += "{\"archived\":";
  text += content.archived ? "true" : "false";
  text += ",\"edges\":";
  if (edges_text) put(*edges_text);
  else write_canonical_json(content.edges, text);
  text += ",\"initialized\":";
  text += content.initialized ? "true" : "false";
  text += ",\"label\":";
  // A missing label is written as null and an empty one as "", so the two hash differently.
  if (content.label) write_canonical_string(*content.label, text);
  else text += "null";
  text += ",\"name\":";
  write_canonical_string(content.name, text);
  text += ",\"nodes\":";
  if (nodes_text) put(*nodes_text);
  else write_canonical_json(content.nodes, text);
  text += ",\"start_message\":";
  write_canonical_string(content.start_message, text);
  text += ",\"viewport\":";
  write_viewport_json(content.viewport, text);
  text += '}';
  // Feeds what follows the last given array, or the whole text when none was given.
  digest.update(text);
  return to_hex(digest.finish());
}

// When this is true, two contents can differ in hash only through nodes or edges. A new hashed
// field belongs here too, or a change to it would go unnoticed.
bool same_hashed_fields_but_arrays(const ExperienceContent& a, const ExperienceContent& b) {
  // The members content_hash_with writes besides the arrays; doubles by their bits, since 0.0
  // and -0.0 compare equal but are written apart.
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  return a.archived == b.archived && a.initialized == b.initialized && a.label == b.label && a.name == b.name &&
         a.start_message == b.start_message && bits(a.viewport.x) == bits(b.viewport.x) &&
         bits(a.viewport.y) == bits(b.viewport.y) && bits(a.viewport.zoom) == bits(b.viewport.zoom);
}

std::string content_hash(const ExperienceContent& content) { return content_hash_with(content, nullptr, nullptr); }

std::string content_hash(const ExperienceContent& content, CanonicalArrays& arrays) {
  arrays.nodes.clear();
  arrays.edges.clear();
  write_canonical_json(content.nodes, arrays.nodes);
  write_canonical_json(content.edges, arrays.edges);
  return content_hash_with(content, &arrays.nodes, &arrays.edges);
}

StoreArrays::StoreArrays(StoreArrays&& other) noexcept : StoreArrays() { *this = std::move(other); }

// The views point into held, and moving a short string may copy its characters into the target's
// own buffer, so copied views could dangle. Positions are carried over instead: with held "[1][]",
// nodes is offset 0, size 3 and edges is offset 3, size 2, and both are cut anew from the moved
// string.
StoreArrays& StoreArrays::operator=(StoreArrays&& other) noexcept {
  if (this == &other) return *this;
  // An empty view may have a null data pointer, which must not be subtracted from; offset 0 serves
  // as well for a part of size 0.
  const auto at = [&](std::string_view part) {
    return part.empty() ? std::size_t{0} : static_cast<std::size_t>(part.data() - other.held.data());
  };
  // Taken before the move, while the other object's views and buffer still belong together.
  const std::size_t nodes_at = at(other.nodes), edges_at = at(other.edges);
  const std::size_t nodes_size = other.nodes.size(), edges_size = other.edges.size();
  held = std::move(other.held);
  nodes = std::string_view(held).substr(nodes_at, nodes_size);
  edges = std::string_view(held).substr(edges_at, edges_size);
  other.held.clear();
  other.nodes = {};
  other.edges = {};
  return *this;
}

std::string content_hash(const ExperienceContent& content, CanonicalArrays& arrays, StoreArrays& store) {
  arrays.nodes.clear();
  arrays.edges.clear();
  store.held.clear();
  write_canonical_and_store_json(content.nodes, arrays.nodes, store.held);
  // Both arrays share one buffer; this length marks where nodes end and edges begin.
  const std::size_t nodes_size = store.held.size();
  write_canonical_and_store_json(content.edges, arrays.edges, store.held);
  // The views are set only after both writes, since appending the edges may reallocate the buffer
  // and invalidate an earlier view.
  store.nodes = std::string_view(store.held).substr(0, nodes_size);
  store.edges = std::string_view(store.held).substr(nodes_size);
  return content_hash_with(content, &arrays.nodes, &arrays.edges);
}

// Works in place and reports which of the two arrays lost a member, so texts made from an
// unreported array still hold. The reset of initialized and viewport is not reported.
StrippedArrays strip_editor_only_fields(ExperienceContent& content) {
  StrippedArrays stripped;
  content.initialized = false;
  content.viewport = ExperienceViewport{0.0, 0.0, 1.0};
  for (auto& node : content.nodes) {
    if (!node.is_object()) continue;
    // Each removal is tried, not only the first that hits.
    bool removed = swap_remove(node, "measured");
    // The removal stands left of the ||; the other way round, an earlier hit would skip it and
    // leave the field in place.
    removed = swap_remove(node, "selected") || removed;
    removed = swap_remove(node, "dragging") || removed;
    if (Json* data = find_member(node, "data"); data && data->is_object()) removed = swap_remove(*data, "executing") || removed;
    stripped.nodes = stripped.nodes || removed;
  }
  for (auto& edge : content.edges) {
    if (edge.is_object()) stripped.edges = swap_remove(edge, "selected") || stripped.edges;
  }
  return stripped;
}

ExperienceContent strip_editor_only_node_fields(ExperienceContent content) {
  strip_editor_only_fields(content);
  return content;
}

std::string shareable_hash(const ExperienceContent& content) {
  return content_hash(strip_editor_only_node_fields(content));
}

// Moving a node leaves this hash unchanged, while a change to its other kept fields still shows.
// Only the node's own position is dropped, not one nested deeper.
std::string content_hash_without_positions(const ExperienceContent& content) {
  ExperienceContent stripped = strip_editor_only_node_fields(content);
  for (auto& node : stripped.nodes)
    if (node.is_object()) swap_remove(node, "position");
  return content_hash(stripped);
}

// True means content and hash were both replaced, so the caller holds a changed record; false
// leaves the record untouched.
bool normalize_record_content(LocalExperienceRecord& record) {
  ExperienceContent stored = strip_editor_only_node_fields(record.content);
  std::string hash = content_hash(stored);
  if (hash == record.sync.content_hash) return false;
  record.content = std::move(stored);
  record.sync.content_hash = std::move(hash);
  return true;
}

std::expected<LocalExperienceRecord, std::string> new_local_record(std::string_view experience_id,
                                                                   ExperienceContent content,
                                                                   std::string modified_at,
                                                                   std::optional<std::string> user_id,
                                                                   std::optional<std::string> user_name) {
  if (auto id = parse_experience_id(experience_id); !id) return std::unexpected(std::move(id.error()));
  LocalExperienceRecord record;
  record.format_version = 1;
  record.experience_id = std::string(experience_id);
  // Hashed before the content is moved away on the next line, and as given: nothing is stripped
  // here.
  record.sync.content_hash = content_hash(content);
  record.content = std::move(content);
  record.local.content_modified_at = std::move(modified_at);
  record.local.content_modified_by_user_id = std::move(user_id);
  record.local.content_modified_by_name = std::move(user_name);
  // Drawn anew on each call, so two records made from equal content still have separate lineages.
  record.local.lineage_id = new_uuid_v4();
  return record;
}

// Takes the hash from the record without computing it again, so the record's hash must already
// match its content. The record is changed too: it names the new revision as its latest and its
// current hash as the last enqueued. A second call makes another revision with its own id, and the
// record then points to that one.
ExperienceRevision new_import_revision(LocalExperienceRecord& record, std::string_view controller_id) {
  ExperienceRevision revision;
  revision.revision_id = new_uuid_v4();
  revision.experience_id = record.experience_id;
  revision.lineage_id = record.local.lineage_id;
  revision.source_device_id = std::string(controller_id);
  revision.kind = RevisionKind::import;
  revision.edited_at = record.local.content_modified_at;
  revision.editor_user_id = record.local.content_modified_by_user_id;
  revision.editor_name = record.local.content_modified_by_name;
  revision.content_hash = record.sync.content_hash;
  revision.content = record.content;
  record.local.latest_local_revision_id = revision.revision_id;
  record.sync.last_enqueued_content_hash = record.sync.content_hash;
  return revision;
}

}  // namespace corvane::experience_storage
