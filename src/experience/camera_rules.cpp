/*
 * Turns JSON into camera object rules and, as a separate step, checks rules for completeness and
 * range. Reading picks the record by the `type` member, fills it through a table of field readers
 * and passes the first error up unchanged. A list that reads without error can still be refused by
 * the check: a null box, for one, is read as unset and only the check demands it.
 */
#include "experience/camera_rules.hpp"

#include <cmath>

#include "experience/value_readers.hpp"

namespace corvane::experience {

using detail::FieldDef;
using detail::ReadContext;
using detail::Status;

// The enumerator's number is the index into the name table, so the table has to keep the order of
// the enum's declaration; the same holds for the two overloads below.
std::string_view name_of(CameraObjectRelativePosition value) {
  return detail::kRelativePositionNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(CameraObjectBoxRelation value) {
  return detail::kBoxRelationNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(CameraObjectRuleKind value) { return detail::kRuleKindNames[static_cast<std::size_t>(value)]; }

namespace {

constexpr std::string_view kBoxRecord = "CameraObjectNormalizedBox";

// Integers pass as numbers too, so 1 is read as 1.0, while a string such as "0.5" is refused.
// Range is left to box_is_valid.
Status read_box_member(double& out, const Json& j) {
  if (!j.is_number()) return std::unexpected(invalid_type(j, "f64"));
  out = j.get<double>();
  return {};
}

// null is no box; an object by member names, or an array of the four numbers.
Status read_box(std::optional<CameraObjectNormalizedBox>& out, const Json& j) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // Filled locally and copied to `out` only at the end, so a failed read leaves the caller's box
  // as it was.
  CameraObjectNormalizedBox box;
  // `members` and `names` run in parallel, and their order is also the element order of the array
  // form: [0.1, 0.2, 0.3, 0.4] sets x, y, width, height.
  double* members[4] = {&box.x, &box.y, &box.width, &box.height};
  static constexpr std::string_view names[4] = {"x", "y", "width", "height"};
  if (j.is_object()) {
    bool seen[4] = {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (int k = 0; k < 4; ++k) {
        // A key that equals none of the four names passes through the loop without effect, so
        // extra members are ignored.
        if (it.key() != names[k]) continue;
        if (seen[k]) return std::unexpected(duplicate_field(names[k]));
        seen[k] = true;
        if (auto r = read_box_member(*members[k], it.value()); !r) return r;
      }
    }
    // Missing members are looked for in the order of `names`, so an empty object is reported as
    // lacking x.
    for (int k = 0; k < 4; ++k)
      if (!seen[k]) return std::unexpected(missing_field(names[k]));
  } else if (j.is_array()) {
    const std::size_t n = j.size();
    // Elements are read before the length is judged: ["a"] fails on the type of its element, [0,
    // 0, 1] on its length of 3.
    for (std::size_t k = 0; k < 4 && k < n; ++k)
      if (auto r = read_box_member(*members[k], j[k]); !r) return r;
    if (n < 4) return std::unexpected(invalid_length(n, "struct CameraObjectNormalizedBox with 4 elements"));
    if (n > 4) return std::unexpected(invalid_length(n, "4 elements in sequence"));
  } else {
    return std::unexpected(invalid_type(j, "struct " + std::string(kBoxRecord)));
  }
  out = box;
  return {};
}

using RelRule = CameraObjectRelativePositionRule;
using BoxRule = CameraObjectInsideBoxRule;

const std::array<FieldDef<RelRule>, 5> kRelativeFields{{
    {"first_class_id", false, [](RelRule& r, const Json& j, const ReadContext&) { return detail::assign(r.first_class_id, j); }},
    {"not", false, [](RelRule& r, const Json& j, const ReadContext&) { return detail::assign(r.not_, j); }},
    {"relation", false,
     [](RelRule& r, const Json& j, const ReadContext& c) {
       return detail::assign_enum(r.relation, j, detail::kRelativePositionNames, c);
     }},
    {"second_class_id", false,
     [](RelRule& r, const Json& j, const ReadContext&) { return detail::assign(r.second_class_id, j); }},
    {"tolerance_px", false, [](RelRule& r, const Json& j, const ReadContext&) { return detail::assign(r.tolerance_px, j); }},
}};

const std::array<FieldDef<BoxRule>, 4> kInsideBoxFields{{
    {"class_id", false, [](BoxRule& r, const Json& j, const ReadContext&) { return detail::assign(r.class_id, j); }},
    {"not", false, [](BoxRule& r, const Json& j, const ReadContext&) { return detail::assign(r.not_, j); }},
    {"box", false, [](BoxRule& r, const Json& j, const ReadContext&) { return read_box(r.box, j); }},
    {"tolerance", false,
     [](BoxRule& r, const Json& j, const ReadContext& c) {
       return detail::assign_enum(r.tolerance, j, detail::kBoxRelationNames, c);
     }},
}};

}  // namespace

std::expected<CameraObjectRule, std::string> read_camera_object_rule(const Json& value) {
  const Json* type = find_member(value, "type");
  if (!type) {
    // The older form: a bare relative-position rule.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct CameraObjectRelativePositionRule"));
    RelRule rule;
    if (auto r = detail::read_fields(value, rule, kRelativeFields, ReadContext{}); !r)
      return std::unexpected(std::move(r.error()));
    return rule;
  }
  // Once `type` is found there is no way back to the untagged form; a value that is not a string
  // is an error.
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  auto kind = match_variant(type->get_ref<const std::string&>(), detail::kRuleKindNames);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A tagged rule is taken apart from buffered content, where {} may stand for null.
  const ReadContext ctx{.empty_map_is_unit = true, .buffered = true};
  // The index of the matched name is compared with the enumerator's number. Every other index is
  // read as a box rule, so a further kind needs its own branch here.
  if (*kind == static_cast<std::size_t>(CameraObjectRuleKind::relative_position)) {
    RelRule rule;
    if (auto r = detail::read_fields(value, rule, kRelativeFields, ctx, "type"); !r)
      return std::unexpected(std::move(r.error()));
    return rule;
  }
  BoxRule rule;
  if (auto r = detail::read_fields(value, rule, kInsideBoxFields, ctx, "type"); !r)
    return std::unexpected(std::move(r.error()));
  return rule;
}

// An empty array gives an empty list here; it is validate_camera_object_rules that refuses it. The
// error text of a failing element is returned without its position.
std::expected<std::vector<CameraObjectRule>, std::string> read_camera_object_rules(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<CameraObjectRule> rules;
  rules.reserve(value.size());
  for (const auto& element : value) {
    auto rule = read_camera_object_rule(element);
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

namespace {

// Both limits are inclusive: class 79 and 640 pixels pass, 80 and 641 do not. The ids and the
// tolerance are unsigned, so the lower bound of 0 needs no test. The messages below spell these
// numbers out and have to change along with them.
constexpr std::uint8_t kLastClassId = 79;
constexpr std::uint16_t kMaxTolerancePx = 640;
// Sums of edges may overshoot 1 by rounding.
constexpr double kUnitBound = 1.000000001;

std::string rule_text(std::size_t n, std::string_view rest) { return "rule " + std::to_string(n) + " " + std::string(rest); }

bool box_is_valid(const CameraObjectNormalizedBox& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) return false;
  // The comparisons are written so that a NaN would fail them as well. Zero is allowed for the
  // left and top edge but not for the extent.
  if (!(b.width > 0) || !(b.height > 0) || !(b.x >= 0) || !(b.y >= 0)) return false;
  // With x 0.25 a width of 0.75 ends exactly at the frame's edge and passes; a width of 0.85 gives
  // 1.1 and fails.
  return b.x + b.width <= kUnitBound && b.y + b.height <= kUnitBound;
}

}  // namespace

// Stops at the first problem, taking the rules in list order.
std::expected<void, std::string> validate_camera_object_rules(std::span<const CameraObjectRule> rules) {
  if (rules.empty()) return std::unexpected(std::string("must have at least one object rule"));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Messages count rules from 1, so a fault in rules[0] reads "rule 1 ...".
    const std::size_t n = i + 1;
    if (const auto* rel = std::get_if<CameraObjectRelativePositionRule>(&rules[i])) {
      if (!rel->first_class_id) return std::unexpected(rule_text(n, "must select a first class"));
      if (!rel->second_class_id) return std::unexpected(rule_text(n, "must select a second class"));
      if (!rel->relation) return std::unexpected(rule_text(n, "must select a relative position"));
      // The ids are dereferenced here, which relies on the checks for unset values above having
      // come first.
      if (*rel->first_class_id > kLastClassId || *rel->second_class_id > kLastClassId)
        return std::unexpected(rule_text(n, "class IDs must be between 0 and 79"));
      if (*rel->first_class_id == *rel->second_class_id)
        return std::unexpected(rule_text(n, "must use two different classes"));
      // The tolerance may stay unset; only a given value is held to the limit.
      if (rel->tolerance_px && *rel->tolerance_px > kMaxTolerancePx)
        return std::unexpected(rule_text(n, "tolerance must be between 0 and 640 pixels"));
    } else {
      // std::get throws when the variant holds something else, so this branch relies on the
      // variant having just two alternatives.
      const auto& box = std::get<CameraObjectInsideBoxRule>(rules[i]);
      if (!box.class_id) return std::unexpected(rule_text(n, "must select a class"));
      if (*box.class_id > kLastClassId) return std::unexpected(rule_text(n, "class ID must be between 0 and 79"));
      if (!box.box) return std::unexpected(rule_text(n, "must draw an area"));
      if (!box_is_valid(*box.box)) return std::unexpected(rule_text(n, "area must be a non-empty normalized rectangle"));
    }
  }
  return {};
}

}  // namespace corvane::experience
