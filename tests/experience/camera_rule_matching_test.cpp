/*
 * Checks how per-rule counters are carried from an old list of camera object rules to a new one.
 * Two small builders make the rules, and a table pairs old counters and rules with the new rules
 * and the counters expected back. The result has one counter for each new rule: the old one where
 * an identical rule was found, otherwise 0.
 */
#include <gtest/gtest.h>

#include "experience/camera_rule_matching.hpp"

namespace corvane::experience {
namespace {

CameraObjectRule rel(std::uint8_t a, std::uint8_t b, bool negated = false, std::optional<std::uint16_t> tol = {}) {
  CameraObjectRelativePositionRule r;
  r.first_class_id = a;
  r.second_class_id = b;
  r.relation = CameraObjectRelativePosition::left_of;
  r.not_ = negated;
  r.tolerance_px = tol;
  return r;
}

CameraObjectRule box(std::uint8_t c, double x, CameraObjectBoxRelation t = CameraObjectBoxRelation::mostly_inside) {
  CameraObjectInsideBoxRule r;
  r.class_id = c;
  r.box = CameraObjectNormalizedBox{x, 0.1, 0.5, 0.5};
  r.tolerance = t;
  return r;
}

using Counters = std::vector<std::uint8_t>;
using Rules = std::vector<CameraObjectRule>;

struct Case {
  const char* name;
  Counters old_counters;
  Rules old_rules;
  Rules new_rules;
  Counters expected;
};

// Swapping A and B turns {1, 2} into {2, 1}, so a counter follows its rule and not its place. With
// A at both ends, counters 2 and 4 return to the first and last place. A rule past the end of the
// counter list starts at 0.
TEST(EngineCameraRuleMatching, CarriesCountersOverToIdenticalRules) {
  const auto A = rel(1, 2), B = rel(3, 4), C = box(5, 0.2), D = box(6, 0.3);
  const Case cases[] = {
      {"no new rules", {1, 2}, {A, B}, {}, {}},
      {"no old rules", {}, {}, {A, B}, {0, 0}},
      {"no old counters", {}, {A, B}, {A, B}, {0, 0}},
      {"unchanged", {1, 2, 3}, {A, B, C}, {A, B, C}, {1, 2, 3}},
      {"swapped", {1, 2}, {A, B}, {B, A}, {2, 1}},
      {"inserted at the front", {1, 2}, {A, B}, {C, A, B}, {0, 1, 2}},
      {"not flag changed", {3}, {A}, {rel(1, 2, true)}, {0}},
      {"tolerance changed", {3}, {C}, {box(5, 0.2, CameraObjectBoxRelation::touching)}, {0}},
      {"box coordinate changed", {3}, {C}, {box(5, 0.21)}, {0}},
      {"minus zero equals zero", {3}, {box(5, 0.0)}, {box(5, -0.0)}, {3}},
      {"absent tolerance_px is not 640", {3}, {A}, {rel(1, 2, false, 640)}, {0}},
      {"kinds never equal", {3}, {A}, {C}, {0}},
      {"duplicates keep their places first", {2, 9, 9, 4}, {A, B, D, A}, {A, C, C, C, C, A}, {2, 0, 0, 0, 0, 4}},
      {"shorter counter list", {7}, {A, B}, {B, A}, {0, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_camera_object_rules(c.old_counters, c.old_rules, c.new_rules), c.expected) << c.name;
}

}  // namespace
}  // namespace corvane::experience
