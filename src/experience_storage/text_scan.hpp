#pragma once
// A validating scan of a store file's text that yields a value's canonical text straight from
// the text, without a JSON tree. It vouches only for what it can prove equal to the tree's
// result: compact text, strings without an escape, numbers already in their canonical form.
// Anything else is left to the tree, which has the last word on every fault.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "experience_storage/content.hpp"
#include "experience_storage/records.hpp"

namespace corvane::experience_storage {

enum class TextScan : std::uint8_t {
  // A store document with exactly this value: its canonical text was appended, and the text is
  // its own store text.
  taken,
  // parse_store_document refuses this text.
  refused,
  // Possibly well-formed, but not in a form the scan vouches for.
  left,
};
// The one JSON value `text` holds, nested below 100 levels.
TextScan scan_canonical_value(std::string_view text, std::string& canonical);

// The texts of a record's nodes and edges as its file holds them (the store texts, parts of the
// bytes read), and the canonical texts of both.
struct ScannedArrayTexts {
  std::string_view nodes;
  std::string_view edges;
  CanonicalArrays canonical;
};
// "current.json" read from its bytes as parse_store_record reads it, except that the content's
// nodes and edges stay empty: the scan takes their texts instead of building them. None where
// the scan does not take both arrays or the rest of the record does not read; the whole file
// then goes to parse_store_record, for the record or its exact fault.
std::optional<LocalExperienceRecord> read_record_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts);
// The same for a revision file, read as parse_experience_revision reads it.
std::optional<ExperienceRevision> read_revision_with_array_texts(std::string_view bytes, ScannedArrayTexts& texts);
// The same where the revision's nodes and edges are expected to be `nodes` and `edges`, texts
// that the scan took (of the record beside it): they are compared, not scanned again. None
// where either differs; what it reads is what read_revision_with_array_texts reads, with
// those texts.
std::optional<ExperienceRevision> read_revision_with_known_arrays(std::string_view bytes, std::string_view nodes,
                                                                 std::string_view edges);

// "view.json" in the one form the store writes it, compact with format version 1, read without
// a JSON tree; false for anything else, which parse_store_record then reads.
bool read_view_text(std::string_view bytes, ExperienceViewRecord& view);

}  // namespace corvane::experience_storage
