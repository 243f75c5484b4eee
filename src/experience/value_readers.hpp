#pragma once
// Building blocks of the experience readers (internal to the module): enumeration matching,
// field walks over JSON objects, and the name tables of the small enumerations.
#include <array>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::experience::detail {

using Status = std::expected<void, std::string>;

inline constexpr std::array<std::string_view, 2> kJoinModeNames{"all", "any"};
inline constexpr std::array<std::string_view, 2> kRepeatModeNames{"until_experience_ends", "number_of_times"};
inline constexpr std::array<std::string_view, 2> kBackgroundKindNames{"image", "video"};
inline constexpr std::array<std::string_view, 2> kShellyPlugActionNames{"power_on", "power_off"};
inline constexpr std::array<std::string_view, 2> kRfidCompletionNames{"matching_tag_detection",
                                                                      "non_matching_tag_detection"};
inline constexpr std::array<std::string_view, 2> kTouchCompletionNames{"on_touch", "on_release"};
inline constexpr std::array<std::string_view, 2> kSwitchCompletionNames{"when_activated", "when_deactivated"};
inline constexpr std::array<std::string_view, 4> kRelativePositionNames{"left_of", "right_of", "above", "below"};
inline constexpr std::array<std::string_view, 4> kBoxRelationNames{"completely_inside", "mostly_inside",
                                                                   "partly_inside", "touching"};
inline constexpr std::array<std::string_view, 2> kRuleKindNames{"relative_position", "inside_box"};

// How a value is being read. Buffered content (and a tagged camera rule) lets an empty object
// stand for the null payload of an enumeration's one-member form, and words a too-long record
// array by its field count.
struct ReadContext {
  bool empty_map_is_unit = false;
  bool buffered = false;
};

// A string naming a value, or a one-member object {"name": null}.
inline std::expected<std::size_t, std::string> read_enum_index(const Json& j, std::span<const std::string_view> names,
                                                               bool empty_map_is_unit) {
  auto tag = read_variant_tag(j);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto index = match_variant(tag->name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  if (tag->payload && !tag->payload->is_null()) {
    const bool empty_map = tag->payload->is_object() && tag->payload->empty();
    if (!(empty_map && empty_map_is_unit)) return std::unexpected(invalid_type(*tag->payload, "unit"));
  }
  return *index;
}

template <class E, std::size_t N>
Status assign_enum(E& out, const Json& j, const std::array<std::string_view, N>& names, const ReadContext& ctx) {
  auto index = read_enum_index(j, names, ctx.empty_map_is_unit);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <class E, std::size_t N>
Status assign_enum(std::optional<E>& out, const Json& j, const std::array<std::string_view, N>& names,
                   const ReadContext& ctx) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  E value{};
  auto r = assign_enum(value, j, names, ctx);
  if (!r) return r;
  out = value;
  return {};
}

// Nearest single-precision value; beyond its range an infinity, as a float cast would give.
inline float to_f32(double v) {
  if (v > static_cast<double>(std::numeric_limits<float>::max())) {
    // Values that round down to the largest float stay finite.
    if (v < static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + 0x1p-25))
      return std::numeric_limits<float>::max();
    return std::numeric_limits<float>::infinity();
  }
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -to_f32(-v);
  return static_cast<float>(v);
}

inline Status assign(float& out, const Json& j) {
  if (!j.is_number()) return std::unexpected(invalid_type(j, "f32"));
  out = to_f32(j.get<double>());
  return {};
}

template <class T>
Status assign(T& out, const Json& j) {
  auto v = read_value<T>(j);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

template <class Rec>
struct FieldDef {
  std::string_view name;
  bool required;
  Status (*read)(Rec&, const Json&, const ReadContext&);
};

// Walks the object's members in document order: unknown keys are skipped unread, the first
// value that fails ends the walk; then the first required field not met, in declared order.
template <class Rec, std::size_t N>
Status read_fields(const Json& object, Rec& rec, const std::array<FieldDef<Rec>, N>& defs, const ReadContext& ctx,
                   std::string_view skip_key = {}) {
  std::array<bool, N> seen{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (!skip_key.empty() && key == skip_key) continue;
    std::size_t k = 0;
    while (k < N && defs[k].name != key) ++k;
    if (k == N) continue;
    if (seen[k]) return std::unexpected(duplicate_field(defs[k].name));
    seen[k] = true;
    auto r = defs[k].read(rec, it.value(), ctx);
    if (!r) return r;
  }
  for (std::size_t k = 0; k < N; ++k)
    if (defs[k].required && !seen[k]) return std::unexpected(missing_field(defs[k].name));
  return {};
}

// The array form of a record: element k is field k, missing trailing fields keep their
// defaults (no field of such a record is required).
template <class Rec, std::size_t N>
Status read_field_array(const Json& array, Rec& rec, const std::array<FieldDef<Rec>, N>& defs, const ReadContext& ctx) {
  const std::size_t n = array.size();
  for (std::size_t k = 0; k < N && k < n; ++k) {
    auto r = defs[k].read(rec, array[k], ctx);
    if (!r) return r;
  }
  if (n > N) {
    if (ctx.buffered)
      return std::unexpected(invalid_length(n, std::to_string(N) + (N == 1 ? " element" : " elements") + " in sequence"));
    return std::unexpected(invalid_length(n, "fewer elements in array"));
  }
  return {};
}

}  // namespace corvane::experience::detail
