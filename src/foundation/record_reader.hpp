#pragma once
// Reads JSON values into C++ records with the error texts the system quotes
// ("missing field `x`", "invalid type: string \"abc\", expected u32", ...).
//
// A record type opts in with an ADL-found function in its own namespace:
//
//   std::expected<Door, std::string> read_record(const corvane::Json& j,
//                                                std::type_identity<Door>) {
//     corvane::FieldReader r(j, "Door");
//     auto id = r.required<std::string>("id");
//     auto open = r.optional<bool>("open");
//     return r.finish(Door{std::move(id), open});
//   }
//
// Enumerations use read_unit_enum (string or {"name": null}) or read_variant_tag.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json.hpp"

namespace corvane {

template <class T>
using ReadResult = std::expected<T, std::string>;

// --- error texts ----------------------------------------------------------------------------

// How a value is named in "invalid type" texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
// A text in its debug form: quoted, with \" \\ \n \r \t \0 and \u{..} for other controls.
std::string debug_quoted(std::string_view s);
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_one_of(std::span<const std::string_view> names);
// "unknown variant `y`, expected ..." ("there are no variants" for an empty list)
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `z`, expected ..." ("there are no fields" for an empty list)
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);

// --- value readers --------------------------------------------------------------------------

template <class T>
struct ReadTag {};

template <class T>
ReadResult<T> read_value(const Json& j);

namespace detail {

template <class T>
concept HasReadRecord = requires(const Json& j) {
  { read_record(j, std::type_identity<T>{}) } -> std::same_as<ReadResult<T>>;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_string_map = false;
template <class T, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, T, C, A>> = true;

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return "u64";
  else return "i64";
}

template <class T>
ReadResult<T> read_integer(const Json& j) {
  constexpr auto name = integer_name<T>();
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(j, name));
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(j, name));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(j, name));
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(j, name));
}

}  // namespace detail

// What a type expects, as worded in "invalid type" texts.
template <class T>
constexpr std::string_view expecting() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return detail::integer_name<T>();
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (detail::is_vector<T>) return "a sequence";
  else if constexpr (detail::is_string_map<T>) return "a map";
  else if constexpr (detail::is_optional<T>) return expecting<typename T::value_type>();
  else return "a value";
}

template <class T>
ReadResult<T> read_value(const Json& j) {
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(invalid_type(j, expecting<T>()));
    return static_cast<T>(j.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get_ref<const std::string&>();
  } else if constexpr (detail::is_optional<T>) {
    if (j.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(j);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& item : j) {
      auto v = read_value<typename T::value_type>(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    T out;
    for (const auto& [k, item] : j.items()) {
      auto v = read_value<typename T::mapped_type>(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(k, std::move(*v));
    }
    return out;
  } else {
    static_assert(detail::HasReadRecord<T>,
                  "declare read_record(const Json&, std::type_identity<T>) beside the type");
    return read_record(j, std::type_identity<T>{});
  }
}

// Parses `text` (duplicate keys refused, as a record reader does) and reads a T from it.
template <class T>
ReadResult<T> read_json_text(std::string_view text, ParseOptions opts = {.refuse_duplicate_keys = true}) {
  auto parsed = parse_json(text, opts);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_value<T>(*parsed);
}

// --- records --------------------------------------------------------------------------------

// Reads the fields of one record, given as an object or as an array of its fields in order.
// Field calls must come in the record's field order. The first problem is kept; finish()
// reports it as the system's reader does: in object form the value error or unknown field that
// comes first in the document wins, then the first missing field in field order.
class FieldReader {
 public:
  FieldReader(const Json& json, std::string_view record_name);

  // Refuse keys that name no field ("unknown field `z`, expected ..."), checked by finish().
  FieldReader& deny_unknown_fields();
  // Refuse the array form (then an array is an "invalid type").
  FieldReader& objects_only();

  // A field that must be present (null is an invalid type unless T is std::optional).
  template <class T>
  T required(std::string_view key) {
    const Json* v = next(key, false);
    if (!v) return T{};
    return take<T>(*v);
  }
  // A field that may be absent or null.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* v = next(key, true);
    if (!v || v->is_null()) return std::nullopt;
    return take<T>(*v);
  }
  // A field that falls back to `fallback` when absent (null still goes to T's reader).
  template <class T>
  T with_default(std::string_view key, T fallback) {
    const Json* v = next(key, true);
    if (!v) return fallback;
    return take<T>(*v);
  }
  // The raw value of a field read by hand; nullptr when absent. Report problems with fail().
  const Json* raw(std::string_view key, bool may_be_absent = true) { return next(key, may_be_absent); }
  // Records an error for the field last asked for.
  void fail(std::string message);

  bool ok() const { return !failed_; }
  bool is_array_form() const { return array_form_; }

  // Checks what only the end can tell (unknown fields, length) and reports the first error.
  std::expected<void, std::string> finish();
  template <class T>
  ReadResult<T> finish(T&& value) {
    auto r = finish();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::forward<T>(value);
  }

 private:
  const Json* next(std::string_view key, bool may_be_absent);
  template <class T>
  T take(const Json& v) {
    auto r = read_value<T>(v);
    if (!r) {
      fail(std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }
  void record_error(std::size_t position, std::string message, bool length_error);

  const Json& json_;
  std::string record_name_;
  bool array_form_ = false;
  bool type_error_ = false;
  bool deny_unknown_ = false;
  bool objects_only_ = false;
  bool failed_ = false;
  std::vector<std::string> fields_;
  std::size_t current_position_ = 0;  // document position of the field last asked for
  std::size_t error_position_ = 0;
  bool error_is_length_ = false;       // formatted in finish(), once the field count is known
  bool error_is_missing_ = false;
  std::string error_;
};

// --- enumerations ---------------------------------------------------------------------------

// An enumeration value as written: "name" (payload null) or {"name": payload}.
struct VariantTag {
  std::string_view name;
  const Json* payload = nullptr;  // nullptr for the string form
};
// Errors: "invalid type: <found>, expected string or map",
// "invalid value: map, expected map with a single key".
ReadResult<VariantTag> read_variant_tag(const Json& j);
// Index of `name` in `names`, or the "unknown variant" text.
ReadResult<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> names);

// Reads an enumeration without payloads: a string, or {"name": null}.
template <class E>
ReadResult<E> read_unit_enum(const Json& j, std::span<const std::pair<std::string_view, E>> table) {
  auto tag = read_variant_tag(j);
  if (!tag) return std::unexpected(std::move(tag.error()));
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const auto& [n, _] : table) names.push_back(n);
  auto idx = match_variant(tag->name, names);
  if (!idx) return std::unexpected(std::move(idx.error()));
  if (tag->payload && !tag->payload->is_null())
    return std::unexpected(invalid_type(*tag->payload, "unit"));
  return table[*idx].second;
}
template <class E, std::size_t N>
ReadResult<E> read_unit_enum(const Json& j, const std::pair<std::string_view, E> (&table)[N]) {
  return read_unit_enum<E>(j, std::span<const std::pair<std::string_view, E>>(table, N));
}

}  // namespace corvane
