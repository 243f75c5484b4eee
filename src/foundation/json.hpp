#pragma once
// JSON layer: insertion-ordered objects, integers kept apart from floats.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json_fwd.hpp"

namespace corvane {

struct ParseOptions {
  // Refuse an object that holds the same key twice ("duplicate field `k`").
  bool refuse_duplicate_keys = false;
  // Objects and arrays nested this deep or deeper are refused (the outermost counts as 1).
  std::size_t max_depth = 128;
};

// Parses one JSON document; only whitespace may follow it; a number too large for a double is
// refused, so every float read is finite. Errors carry " at line L column C"
// where the position is known.
std::expected<Json, std::string> parse_json(std::string_view text, ParseOptions opts = {});

// Never throw: invalid UTF-8 in strings is replaced by U+FFFD; NaN and infinities become null.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);  // two-space indent
// Compact, object keys sorted by byte order at every depth; input for content hashes.
std::string canonical_json(const Json& value);

// Strict structural equality: integer 1 differs from float 1.0; objects compare as maps,
// arrays in order. Signed and unsigned integers of the same value are equal.
bool json_equal(const Json& a, const Json& b);

// The value, or null when it has none (optional fields are always written).
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Lets go of a large document leaves first, leaving null. The library's own destructor moves
// every container's members onto a fresh stack first, one allocation per container.
void release_json(Json& value) noexcept;

// Removes `key` and moves the last member into its place. False when absent or not an object.
bool swap_remove(Json& object, std::string_view key);
// Removes `key`, keeping the order of the others. False when absent or not an object.
bool ordered_remove(Json& object, std::string_view key);

// Member lookup without inserting; nullptr when `object` is no object or lacks the key.
const Json* find_member(const Json& object, std::string_view key);
Json* find_member(Json& object, std::string_view key);

// Later keys of `extra` replace equal keys of `base` in place or are appended. A non-object
// base counts as an empty object; a non-object extra is dropped.
Json merge_fields(Json base, const Json& extra);
// As above, taking the values of `extra` rather than copying them.
Json merge_fields(Json base, Json&& extra);

}  // namespace corvane
