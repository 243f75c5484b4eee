/*
 * Reads records and enumerations out of JSON values and words the errors for input that does not
 * fit. A caller asks a FieldReader for its fields one by one in declaration order, reports bad
 * values through fail(), and calls finish() last. A record may come as an object, matched by key,
 * or as an array, matched by position. The reader keeps a single error, the one earliest in the
 * document, and ranks missing fields of an object behind it. The text functions above it supply
 * the wording shared by these errors.
 */
#include "foundation/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane {
namespace {

// Shortest digits that read back as the same double, written out without an exponent and
// with ".0" for a whole value ("10.0", "0.001", "1e19" as 10000000000000000000.0).
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation needs over 300 characters at the extremes of double, such as 309 digits for the
  // largest value, so the buffer is sized for that.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return std::to_string(v);
  std::string s(buf, end);
  // Keeps a whole float distinguishable from an integer: 10 becomes 10.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A JSON integer too large for 64 bits reaches us as a double; it is quoted as the integer
// it was written as (exact up to the double's precision). A whole float written that large
// is quoted the same way: the parsed value no longer tells the two apart.
bool beyond_64_bit_integer(double v) {
  // The lower bound is inclusive because -9223372036854775809, one below the signed range, rounds
  // to exactly -2^63 as a double. The upper bound, 2^64, is the first value past the unsigned
  // range.
  return std::isfinite(v) && v == std::trunc(v) && (v >= 0x1p64 || v <= -0x1p63);
}

std::string whole_text(double v) {
  char buf[400];
  // Precision 0 prints the exact whole value without a point, so 2^64 gives 18446744073709551616.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  if (ec != std::errc{}) return std::to_string(v);
  return std::string(buf, end);
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Quoted, with \" \\ \n \r \t \0 and \u{..} for other controls.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes of 0x80 and above are not taken for negative values below 0x20;
  // they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      // Tested first, so that an integer which became a double for lack of range is not reported
      // as floating point.
      if (beyond_64_bit_integer(v)) return "integer `" + whole_text(v) + "`";
      return "floating point `" + float_text(v) + "`";
    }
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_text(describe_unexpected(found), expected);
}

// For a description that is already text; invalid_type() makes one from a JSON value and passes it
// here.
std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The wording follows the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`. Callers deal
// with an empty list themselves, since it yields no text.
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return quoted_list(names);
    case 2: return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default: return "one of " + quoted_list(names);
  }
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + expected_one_of(expected);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + expected_one_of(expected);
}

// --- FieldReader ----------------------------------------------------------------------------

FieldReader::FieldReader(const Json& json, std::string_view record_name)
    : json_(json), record_name_(record_name) {
  // Arrays are accepted at first and read by position; objects_only() takes that back.
  array_form_ = json.is_array();
  if (!json.is_object() && !json.is_array()) {
    type_error_ = true;
    failed_ = true;
  }
}

FieldReader& FieldReader::deny_unknown_fields() {
  deny_unknown_ = true;
  return *this;
}

FieldReader& FieldReader::objects_only() {
  objects_only_ = true;
  if (array_form_) {
    type_error_ = true;
    failed_ = true;
  }
  return *this;
}

// Returns the field's value or null, and registers the name even when nothing is found. In array
// form the order of calls decides which element a field gets.
const Json* FieldReader::next(std::string_view key, bool may_be_absent) {
  const std::size_t index = fields_.size();
  fields_.emplace_back(key);
  if (type_error_) return nullptr;
  if (array_form_) {
    // Remembered so that a following fail() is placed at this field. Call fail() before asking for
    // the next one.
    current_position_ = index;
    if (index >= json_.size()) {
      if (!may_be_absent) record_error(index, "", /*length_error=*/true);
      return nullptr;
    }
    return &json_[index];
  }
  // The members are walked by hand because the position in the document is needed to rank errors,
  // as well as the value.
  std::size_t position = 0;
  for (auto it = json_.begin(); it != json_.end(); ++it, ++position) {
    if (it.key() == key) {
      current_position_ = position;
      return &it.value();
    }
  }
  if (!may_be_absent) {
    // Missing fields rank after every error found in the document.
    if (!failed_) {
      failed_ = true;
      error_is_missing_ = true;
      error_position_ = static_cast<std::size_t>(-1);
      error_ = missing_field(key);
    }
  }
  return nullptr;
}

void FieldReader::record_error(std::size_t position, std::string message, bool length_error) {
  // The earlier position wins, and on a tie the first report stays. Fields are requested in
  // declaration order while members may come in any order, so an error at position 1 can still
  // replace one at position 3. A missing-field error gives way to either.
  if (failed_ && !error_is_missing_ && error_position_ <= position) return;
  failed_ = true;
  error_is_missing_ = false;
  error_position_ = position;
  error_is_length_ = length_error;
  error_ = std::move(message);
}

void FieldReader::fail(std::string message) { record_error(current_position_, std::move(message), false); }

// Call this after the last next(): the names gathered so far decide which keys are unknown, and
// their number appears in the length errors.
std::expected<void, std::string> FieldReader::finish() {
  const std::string expectation = "struct " + record_name_;
  if (type_error_) return std::unexpected(invalid_type(json_, expectation));
  if (array_form_) {
    // Surplus elements are reported only when the fields themselves were read without error.
    if (!failed_ && json_.size() > fields_.size())
      return std::unexpected(invalid_length(json_.size(), "fewer elements in array"));
  } else if (deny_unknown_) {
    std::size_t position = 0;
    for (auto it = json_.begin(); it != json_.end(); ++it, ++position) {
      // An error already found at or before this member outranks any unknown key from here on. In
      // an object whose first key is unknown and whose second value is bad, the unknown key is
      // reported.
      if (failed_ && !error_is_missing_ && error_position_ <= position) break;
      if (std::find(fields_.begin(), fields_.end(), it.key()) == fields_.end()) {
        std::vector<std::string_view> names(fields_.begin(), fields_.end());
        return std::unexpected(unknown_field(it.key(), names));
      }
    }
  }
  if (!failed_) return {};
  // A one-element array for three required fields gives "invalid length 1", followed by the
  // expected struct "with 3 elements".
  if (error_is_length_) {
    // The length named is the position of the first required field the array lacks, so
    // defaulted fields that precede it count as present.
    return std::unexpected(invalid_length(
        error_position_, expectation + " with " + std::to_string(fields_.size()) +
                          (fields_.size() == 1 ? " element" : " elements")));
  }
  return std::unexpected(error_);
}

// --- enumerations ---------------------------------------------------------------------------

ReadResult<VariantTag> read_variant_tag(const Json& j) {
  // A bare string names a variant without content, marked by the null pointer.
  if (j.is_string()) return VariantTag{j.get_ref<const std::string&>(), nullptr};
  if (j.is_object()) {
    // The single key is the variant's name, so an empty object is refused as well as one with
    // several keys.
    if (j.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = j.begin();
    // Points at the content inside the given value, which must therefore outlive the tag.
    return VariantTag{it.key(), &it.value()};
  }
  return std::unexpected(invalid_type(j, "string or map"));
}

// Returns the index of the name in the list, so the caller's order of names gives the number its
// meaning.
ReadResult<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace corvane
