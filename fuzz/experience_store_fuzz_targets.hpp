#pragma once
// Fuzz entry point of the experience store's file readers, shared by the libFuzzer program and
// the bounded random-input test in test_experience_storage. Traps on a broken invariant: every
// failure is a non-empty message, what reads writes back to bytes that read the same, and the
// text scan (of records and of revisions) and the view reader agree with the tree on whatever
// they take or refuse, and a revision read against known array texts agrees with the scan.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/records.hpp"
#include "experience_storage/text_scan.hpp"

namespace corvane::fuzz {

inline void store_expect(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void store_round_trip(std::string_view bytes) {
  auto first = experience_storage::parse_store_record<T>(bytes);
  if (!first) {
    store_expect(!first.error().empty());
    return;
  }
  const std::string written = experience_storage::serialize_record(*first);
  auto again = experience_storage::parse_store_record<T>(written);
  store_expect(again.has_value());
  store_expect(*again == *first);
  store_expect(experience_storage::serialize_record(*again) == written);
}

// What the text scan read is the tree's record or revision without its nodes and edges, whose
// canonical texts and content hash are the tree's.
template <class T>
void same_but_arrays(T whole, const T& from_text, const experience_storage::ScannedArrayTexts& texts) {
  using namespace experience_storage;
  std::string nodes, edges;
  write_canonical_json(whole.content.nodes, nodes);
  write_canonical_json(whole.content.edges, edges);
  store_expect(nodes == texts.canonical.nodes && edges == texts.canonical.edges);
  store_expect(content_hash(whole.content) ==
               content_hash_with(from_text.content, &texts.canonical.nodes, &texts.canonical.edges));
  whole.content.nodes = Json::array();
  whole.content.edges = Json::array();
  store_expect(whole == from_text);
}

// A value the scan takes is one the tree reads, with the same canonical text and the text as
// its store text; one it refuses, the tree refuses. A record it reads is the tree's record
// without its nodes and edges, whose texts and content hash are the tree's.
inline void scan_agrees_with_tree(std::string_view bytes) {
  using namespace experience_storage;
  std::string canonical;
  const TextScan scanned = scan_canonical_value(bytes, canonical);
  auto doc = parse_store_document(bytes);
  if (scanned == TextScan::refused) store_expect(!doc);
  if (scanned == TextScan::taken) {
    store_expect(doc.has_value());
    std::string want, store;
    write_canonical_json(*doc, want);
    write_store_json(*doc, store);
    store_expect(canonical == want);
    store_expect(store == bytes);
  }
  ScannedArrayTexts texts;
  auto from_text = read_record_with_array_texts(bytes, texts);
  if (!from_text) return;
  auto whole = parse_store_record<LocalExperienceRecord>(bytes);
  store_expect(whole.has_value());
  std::string nodes_store, edges_store, unused;
  write_canonical_and_store_json(whole->content.nodes, unused, nodes_store);
  write_canonical_and_store_json(whole->content.edges, unused, edges_store);
  store_expect(nodes_store == texts.nodes && edges_store == texts.edges);
  same_but_arrays(std::move(*whole), *from_text, texts);
}

// A revision the scan reads is the tree's revision without its nodes and edges, whose canonical
// texts and content hash are the tree's.
inline void revision_scan_agrees_with_tree(std::string_view bytes) {
  using namespace experience_storage;
  ScannedArrayTexts texts;
  auto from_text = read_revision_with_array_texts(bytes, texts);
  if (!from_text) return;
  auto whole = parse_experience_revision(bytes);
  store_expect(whole.has_value());
  same_but_arrays(std::move(*whole), *from_text, texts);
}

// A revision read against known array texts (texts the scan took) is read exactly when the scan
// reads it with those texts, and as the scan reads it. The texts come from the revision itself,
// and, for an input of two lines, from the first line read as a record or a revision, with the
// second line as the revision.
inline void known_arrays_agree_with_scan(std::string_view known_from, std::string_view bytes) {
  using namespace experience_storage;
  ScannedArrayTexts known;
  if (!read_record_with_array_texts(known_from, known) && !read_revision_with_array_texts(known_from, known)) return;
  ScannedArrayTexts texts;
  auto scanned = read_revision_with_array_texts(bytes, texts);
  auto fast = read_revision_with_known_arrays(bytes, known.nodes, known.edges);
  const bool same_texts = scanned && texts.nodes == known.nodes && texts.edges == known.edges;
  store_expect(fast.has_value() == same_texts);
  if (fast) store_expect(*fast == *scanned);
}

inline void known_arrays_agree(std::string_view bytes) {
  known_arrays_agree_with_scan(bytes, bytes);
  if (const auto line = bytes.find('\n'); line != std::string_view::npos)
    known_arrays_agree_with_scan(bytes.substr(0, line), bytes.substr(line + 1));
}

// A view the text reader takes is the tree's view, to the bit.
inline void view_text_agrees_with_tree(std::string_view bytes) {
  using namespace experience_storage;
  ExperienceViewRecord view;
  if (!read_view_text(bytes, view)) return;
  auto tree = parse_store_record<ExperienceViewRecord>(bytes);
  store_expect(tree.has_value());
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  store_expect(tree->format_version == view.format_version && tree->initialized == view.initialized);
  store_expect(bits(tree->viewport.x) == bits(view.viewport.x) && bits(tree->viewport.y) == bits(view.viewport.y) &&
               bits(tree->viewport.zoom) == bits(view.viewport.zoom));
}

inline int fuzz_experience_store_readers(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace experience_storage;
  store_round_trip<LocalExperienceRecord>(bytes);
  store_round_trip<ExperienceViewRecord>(bytes);
  store_round_trip<ExperienceRevision>(bytes);
  store_round_trip<QuarantineReasonManifest>(bytes);
  store_round_trip<ExperienceMigrationMarker>(bytes);
  store_round_trip<CloudActionJournal>(bytes);
  store_round_trip<CachedExperienceCatalog>(bytes);
  scan_agrees_with_tree(bytes);
  revision_scan_agrees_with_tree(bytes);
  known_arrays_agree(bytes);
  view_text_agrees_with_tree(bytes);
  // The legacy map's members, read as the migration reads them.
  if (auto doc = parse_json(bytes); doc && doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto legacy = read_value<LegacyExperience>(it.value());
      if (!legacy) store_expect(!legacy.error().empty());
    }
  }
  auto id = parse_experience_id(bytes);
  if (id) {
    store_expect(id->size() == 36);
    store_expect(parse_experience_id(*id).value_or("") == *id);
  } else {
    store_expect(id.error() == "invalid_uuid:" + std::string(bytes));
  }
  auto time = normalize_rfc3339(bytes);
  if (time) store_expect(normalize_rfc3339(*time).value_or("") == *time);
  else store_expect(!time.error().empty());
  return 0;
}

}  // namespace corvane::fuzz
