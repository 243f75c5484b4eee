// Camera object rules: four matching results in a row, validity, clipping and negation.
#include <gtest/gtest.h>

#include <cmath>

#include "devices/camera_rule_evaluation.hpp"

namespace corvane::devices {
namespace {

using experience::CameraObjectBoxRelation;
using experience::CameraObjectInsideBoxRule;
using experience::CameraObjectNormalizedBox;
using experience::CameraObjectRelativePosition;
using experience::CameraObjectRelativePositionRule;
using experience::CameraObjectRule;

// Coordinates and sizes are fractions of the frame, with x and y at the top-left corner. In the
// default 1000 by 1000 frame, 0.1f is therefore 100 px.
shared::CameraInferenceDetection det(std::uint32_t cls, float x, float y, float w, float h, float conf = 0.9f) {
  shared::CameraInferenceDetection d;
  d.class_id = cls;
  d.confidence = conf;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

// The default size makes 0.01 equal 10 px, which keeps the pixel sums in these tests easy. Passing
// a width of 0 gives the unusable frame that clears the streaks.
shared::CameraInferenceResult frame(std::vector<shared::CameraInferenceDetection> ds, std::uint32_t w = 1000,
                                    std::uint32_t h = 1000) {
  shared::CameraInferenceResult r;
  r.frame_width = w;
  r.frame_height = h;
  r.detections = std::move(ds);
  return r;
}

// With no tolerance given, the evaluator falls back on its own overlap allowance, which is what
// the overlap test measures.
CameraObjectRule left_of(std::uint8_t a, std::uint8_t b, std::optional<std::uint16_t> tol = std::nullopt) {
  CameraObjectRelativePositionRule r;
  r.first_class_id = a;
  r.second_class_id = b;
  r.relation = CameraObjectRelativePosition::left_of;
  r.tolerance_px = tol;
  return r;
}

// The field is spelled not_ because plain "not" is a reserved operator word in C++.
CameraObjectRule inside(std::uint8_t cls, CameraObjectNormalizedBox box, CameraObjectBoxRelation rel, bool negate = false) {
  CameraObjectInsideBoxRule r;
  r.class_id = cls;
  r.box = box;
  r.tolerance = rel;
  r.not_ = negate;
  return r;
}

TEST(CameraRules, SatisfiedOnlyAfterFourMatchesInARow) {
  std::vector<CameraObjectRule> rules{left_of(1, 2)};
  // The streaks carry the state between calls, so the same vector has to go into each one. It
  // starts empty and the evaluator sizes it to the rules.
  std::vector<std::uint8_t> streaks;
  auto hit = frame({det(1, 0.1f, 0.1f, 0.1f, 0.1f), det(2, 0.5f, 0.1f, 0.1f, 0.1f)});
  auto miss = frame({det(1, 0.6f, 0.1f, 0.1f, 0.1f), det(2, 0.1f, 0.1f, 0.1f, 0.1f)});
  // The count runs 1, 2, 3, then the miss puts it back to 0 and the next hits count 1, 2, 3 again.
  // Had the miss only paused the count, the first hit after it would already be the fourth.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(evaluate_camera_object_rules(streaks, hit, rules, 0.5f)[0]);
  EXPECT_FALSE(evaluate_camera_object_rules(streaks, miss, rules, 0.5f)[0]);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(evaluate_camera_object_rules(streaks, hit, rules, 0.5f)[0]);
  EXPECT_TRUE(evaluate_camera_object_rules(streaks, hit, rules, 0.5f)[0]);
  // A fifth match keeps the rule satisfied; the result is not a single pulse on the fourth.
  EXPECT_TRUE(evaluate_camera_object_rules(streaks, hit, rules, 0.5f)[0]);
  // A zero-sized frame resets every streak.
  EXPECT_FALSE(evaluate_camera_object_rules(streaks, frame({}, 0, 1000), rules, 0.5f)[0]);
  EXPECT_EQ(streaks[0], 0);
  // A longer rule list starts all streaks over.
  streaks.assign(1, 4);
  // One stored streak of 4 now faces two rules. Had the old entry been kept, rule 0 would come out
  // satisfied here, so the false result shows that it was dropped.
  rules.push_back(left_of(1, 2));
  EXPECT_FALSE(evaluate_camera_object_rules(streaks, hit, rules, 0.5f)[0]);
}

TEST(CameraRules, OverlapAllowanceAndConfidence) {
  // A's right edge 10 px past B's left edge: allowed when the narrower box is >= 10/0.15 px wide.
  std::vector<CameraObjectRule> rules{left_of(1, 2)};
  // Each call starts with fresh streaks, so no case inherits matches from the one before, and only
  // the fourth result is returned.
  auto run4 = [&](const shared::CameraInferenceResult& r, float min_conf) {
    std::vector<std::uint8_t> s;
    bool out = false;
    for (int i = 0; i < 4; ++i) out = evaluate_camera_object_rules(s, r, rules, min_conf)[0];
    return out;
  };
  // The narrower box is 67 px wide and 15% of that is 10.05 px, just enough for the 10 px overlap.
  // At 60 px the allowance is 9 px and the next case fails.
  EXPECT_TRUE(run4(frame({det(1, 0.0f, 0.0f, 0.1f, 0.1f), det(2, 0.09f, 0.0f, 0.067f, 0.1f)}), 0.5f));
  EXPECT_FALSE(run4(frame({det(1, 0.0f, 0.0f, 0.1f, 0.1f), det(2, 0.09f, 0.0f, 0.06f, 0.1f)}), 0.5f));
  // A confidence equal to the minimum still counts.
  EXPECT_TRUE(run4(frame({det(1, 0.0f, 0.0f, 0.1f, 0.1f, 0.5f), det(2, 0.5f, 0.0f, 0.1f, 0.1f, 0.5f)}), 0.5f));
  // NaN has to be rejected even at a minimum of 0, where a real confidence would pass. The boxes
  // themselves would satisfy the rule.
  EXPECT_FALSE(run4(frame({det(1, 0.0f, 0.0f, 0.1f, 0.1f, NAN), det(2, 0.5f, 0.0f, 0.1f, 0.1f)}), 0.0f));
}

TEST(CameraRules, InsideBoxNegationAndInvalidRules) {
  const CameraObjectNormalizedBox box{0.0, 0.0, 0.5, 0.5};
  std::vector<CameraObjectRule> rules{
      inside(3, box, CameraObjectBoxRelation::mostly_inside, /*negate=*/true),
      inside(80, box, CameraObjectBoxRelation::touching),
      inside(3, CameraObjectNormalizedBox{0.5, 0.0, 0.51, 0.5}, CameraObjectBoxRelation::touching, true),
      inside(3, box, CameraObjectBoxRelation::mostly_inside),
  };
  std::vector<std::uint8_t> s;
  // The detection pokes out of the frame; clipped, it lies wholly in the box.
  auto r = frame({det(3, -0.1f, -0.1f, 0.3f, 0.3f)});
  std::vector<bool> out;
  for (int i = 0; i < 4; ++i) out = evaluate_camera_object_rules(s, r, rules, 0.5f);
  EXPECT_FALSE(out[0]);  // negated and matching
  EXPECT_FALSE(out[1]);  // class 80 is invalid
  // The box starts at 0.5 and is 0.51 wide, so it ends at 1.01. Negation must not turn an invalid
  // rule into a satisfied one.
  EXPECT_FALSE(out[2]);  // box past the frame is invalid, also negated
  EXPECT_TRUE(out[3]);
  // Without any detection the negated rule is satisfied.
  std::vector<std::uint8_t> s2;
  // An empty frame of normal size counts as a real observation, unlike a zero-sized one, so four
  // of them build up the negated rule's streak.
  for (int i = 0; i < 4; ++i) out = evaluate_camera_object_rules(s2, frame({}), rules, 0.5f);
  EXPECT_TRUE(out[0]);
  EXPECT_FALSE(out[1]);
  EXPECT_FALSE(out[2]);
}

}  // namespace
}  // namespace corvane::devices
