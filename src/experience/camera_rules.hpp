#pragma once
// Camera object rules of a camera object sensor step: the records, their reader and the check
// made before a run or a deployment.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json_fwd.hpp"

namespace corvane::experience {

enum class CameraObjectRelativePosition : std::uint8_t { left_of, right_of, above, below };
enum class CameraObjectBoxRelation : std::uint8_t { completely_inside, mostly_inside, partly_inside, touching };
enum class CameraObjectRuleKind : std::uint8_t { relative_position, inside_box };

std::string_view name_of(CameraObjectRelativePosition value);
std::string_view name_of(CameraObjectBoxRelation value);
std::string_view name_of(CameraObjectRuleKind value);

// Fractions of the frame: left and top edge, then extent.
struct CameraObjectNormalizedBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CameraObjectNormalizedBox&) const = default;
};

// `not` is a C++ keyword; the JSON member stays "not".
struct CameraObjectRelativePositionRule {
  std::optional<std::uint8_t> first_class_id;
  bool not_ = false;
  std::optional<CameraObjectRelativePosition> relation;
  std::optional<std::uint8_t> second_class_id;
  std::optional<std::uint16_t> tolerance_px;
  bool operator==(const CameraObjectRelativePositionRule&) const = default;
};

struct CameraObjectInsideBoxRule {
  std::optional<std::uint8_t> class_id;
  bool not_ = false;
  std::optional<CameraObjectNormalizedBox> box;
  CameraObjectBoxRelation tolerance = CameraObjectBoxRelation::mostly_inside;
  bool operator==(const CameraObjectInsideBoxRule&) const = default;
};

using CameraObjectRule = std::variant<CameraObjectRelativePositionRule, CameraObjectInsideBoxRule>;

// One element of a rule list: an object with a `type` key is a tagged rule, anything else the
// older untagged relative-position form.
std::expected<CameraObjectRule, std::string> read_camera_object_rule(const Json& value);
// A JSON array of rules; the first failing element ends the reading.
std::expected<std::vector<CameraObjectRule>, std::string> read_camera_object_rules(const Json& value);

// Nothing when the rules are complete and in range, else the first problem's message.
std::expected<void, std::string> validate_camera_object_rules(std::span<const CameraObjectRule> rules);

}  // namespace corvane::experience
