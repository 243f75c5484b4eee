// Camera object rules: reading the tagged and the older untagged form, and the pre-run check.
#include <gtest/gtest.h>

#include "experience/camera_rules.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// Reading holds class ids only to the u8 range: 80 is read and 256 refused, the limit of 79 being
// left to validation. Members of the other kind are ignored, so an inside_box rule with relation 5
// still reads. A null box or class id is accepted, but a null tolerance or not is an error.
TEST(CameraRuleReading, Messages) {
  const struct {
    const char* rule;
    const char* expected;
  } rows[] = {
      {R"({"type":"relative_position","first_class_id":0,"not":false,"relation":"left_of","second_class_id":1,"tolerance_px":640})",
       "ok"},
      {R"({"type":"inside_box","class_id":0,"box":{"x":0,"y":0,"width":1,"height":1}})", "ok"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":{"inside_box":null}})", "invalid type: map, expected variant identifier"},
      {R"({"type":"circle"})", "unknown variant `circle`, expected `relative_position` or `inside_box`"},
      {R"({"type":"inside_box","class_id":300})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"inside_box","class_id":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"inside_box","class_id":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"inside_box","class_id":3.0})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"type":"inside_box","class_id":"3"})", "invalid type: string \"3\", expected u8"},
      {R"({"type":"inside_box","class_id":80})", "ok"},
      {R"({"type":"inside_box","tolerance":null})", "invalid type: null, expected string or map"},
      {R"({"type":"inside_box","tolerance":"half"})",
       "unknown variant `half`, expected one of `completely_inside`, `mostly_inside`, `partly_inside`, `touching`"},
      {R"({"type":"inside_box","tolerance":{"touching":{}}})", "ok"},
      {R"({"type":"inside_box","not":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"inside_box","box":{"x":0,"y":0,"width":1}})", "missing field `height`"},
      {R"({"type":"inside_box","box":{"x":0,"y":0,"width":1,"height":null}})", "invalid type: null, expected f64"},
      {R"({"type":"inside_box","box":[0,0,1]})",
       "invalid length 3, expected struct CameraObjectNormalizedBox with 4 elements"},
      {R"({"type":"inside_box","box":[0,0,1,1,1]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"inside_box","box":"all"})",
       "invalid type: string \"all\", expected struct CameraObjectNormalizedBox"},
      {R"({"type":"inside_box","box":null,"relation":5})", "ok"},
      {R"({"type":"relative_position","relation":"next_to"})",
       "unknown variant `next_to`, expected one of `left_of`, `right_of`, `above`, `below`"},
      {R"({"type":"relative_position","relation":null,"first_class_id":null})", "ok"},
      {R"({"type":"relative_position","tolerance_px":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"relative_position","relation":{"above":{}}})", "ok"},
      // Without `type`: the older relative-position form, where only null is a unit payload.
      {R"({"first_class_id":1,"relation":"above","second_class_id":2})", "ok"},
      {R"({"relation":{"above":{}}})", "invalid type: map, expected unit"},
      {R"({"class_id":"x","box":7})", "ok"},
      {R"({})", "ok"},
      {R"("rule")", "invalid type: string \"rule\", expected struct CameraObjectRelativePositionRule"},
      {R"([1,2])", "invalid type: sequence, expected struct CameraObjectRelativePositionRule"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(read_camera_object_rule(parse(r.rule))), r.expected) << r.rule;
}

TEST(CameraRuleReading, Values) {
  // The unknown member z is ignored, and the members left out show their defaults: mostly_inside,
  // and not negated.
  auto box = read_camera_object_rule(parse(R"({"type":"inside_box","box":{"x":0,"y":0,"width":1,"height":1,"z":3}})"));
  ASSERT_TRUE(box);
  const auto& b = std::get<CameraObjectInsideBoxRule>(*box);
  EXPECT_EQ(b.tolerance, CameraObjectBoxRelation::mostly_inside);
  EXPECT_EQ(b.box, (CameraObjectNormalizedBox{0.0, 0.0, 1.0, 1.0}));
  EXPECT_FALSE(b.not_);

  // Without a type this reads as a relative position, so class_id and box play no part; the empty
  // box would fail an inside_box rule for its missing fields.
  auto untagged = read_camera_object_rule(parse(R"({"first_class_id":1,"not":true,"class_id":4,"box":{}})"));
  ASSERT_TRUE(untagged);
  const auto& rel = std::get<CameraObjectRelativePositionRule>(*untagged);
  EXPECT_EQ(rel.first_class_id, std::optional<std::uint8_t>(1));
  EXPECT_TRUE(rel.not_);
  EXPECT_EQ(rel.tolerance_px, std::nullopt);

  // The first element, an empty object, reads as an untagged rule; the second fails and takes the
  // whole list with it. The message has no rule number, unlike those of validation.
  EXPECT_EQ(outcome(read_camera_object_rules(parse(R"([{}, {"type":"x"}])"))),
            "unknown variant `x`, expected `relative_position` or `inside_box`");
  // Null is refused here and not taken as an empty list, which would read and then fail
  // validation.
  EXPECT_EQ(outcome(read_camera_object_rules(parse("null"))), "invalid type: null, expected a sequence");
}

// Runs both stages and gives one text. The prefix tells a reading failure from a validation
// failure, as a list that cannot be read does not reach validation.
std::string check(const char* rules_json) {
  auto rules = read_camera_object_rules(parse(rules_json));
  if (!rules) return "unreadable: " + rules.error();
  auto r = validate_camera_object_rules(*rules);
  return r ? std::string("ok") : r.error();
}

// Rules are numbered from 1 and the first failing one is reported: after two good rules, the box
// without a class gives rule 3, and the empty fourth rule goes unmentioned. With an unknown type
// in fourth place the read error wins, since the whole list is read first. Order matters within a
// rule too: class ids 100 and 90 without a relation report the relation, not the range.
TEST(CameraRuleValidation, Messages) {
  // 79 is the highest class id allowed, so this rule also covers the upper limit; a row below
  // fails with 80.
  const char* good_rel = R"({"type":"relative_position","first_class_id":0,"relation":"left_of","second_class_id":79})";
  // Left 0.5 plus width 0.5 gives exactly 1, as does the vertical pair, so a box may end on the
  // edge. Rows below show a little slack: a right edge of 1.0000000005 passes and 1.001 fails.
  const char* good_box = R"({"type":"inside_box","class_id":0,"box":{"x":0.5,"y":0.5,"width":0.5,"height":0.5}})";
  const struct {
    std::string rules;
    const char* expected;
  } rows[] = {
      {"[]", "must have at least one object rule"},
      {std::string("[") + good_rel + "]", "ok"},
      {std::string("[") + good_box + "]", "ok"},
      {std::string("[") + good_rel + "," + good_box + R"(,{"type":"inside_box"},{"type":"x"}])",
       "unreadable: unknown variant `x`, expected `relative_position` or `inside_box`"},
      {std::string("[") + good_rel + "," + good_box + R"(,{"type":"inside_box"},{}])", "rule 3 must select a class"},
      {R"([{"type":"relative_position"}])", "rule 1 must select a first class"},
      {R"([{"type":"relative_position","first_class_id":1}])", "rule 1 must select a second class"},
      {R"([{"type":"relative_position","first_class_id":100,"second_class_id":90}])",
       "rule 1 must select a relative position"},
      {R"([{"first_class_id":0,"second_class_id":80,"relation":"above"}])", "rule 1 class IDs must be between 0 and 79"},
      {R"([{"first_class_id":5,"second_class_id":5,"relation":"above"}])", "rule 1 must use two different classes"},
      {R"([{"first_class_id":5,"second_class_id":6,"relation":"above","tolerance_px":641}])",
       "rule 1 tolerance must be between 0 and 640 pixels"},
      {R"([{"first_class_id":5,"second_class_id":6,"relation":"above","tolerance_px":640,"not":true}])", "ok"},
      {R"([{"first_class_id":5,"second_class_id":6,"relation":"above","tolerance_px":null}])", "ok"},
      {R"([{"type":"inside_box","class_id":80}])", "rule 1 class ID must be between 0 and 79"},
      {R"([{"type":"inside_box","class_id":1}])", "rule 1 must draw an area"},
      {R"([{"type":"inside_box","class_id":1,"box":{"x":0.5,"y":0,"width":0.5000000005,"height":1}}])", "ok"},
      {R"([{"type":"inside_box","class_id":1,"box":{"x":0.5,"y":0,"width":0.501,"height":1}}])",
       "rule 1 area must be a non-empty normalized rectangle"},
      {R"([{"type":"inside_box","class_id":1,"box":{"x":0,"y":0,"width":0,"height":1}}])",
       "rule 1 area must be a non-empty normalized rectangle"},
      {R"([{"type":"inside_box","class_id":1,"box":{"x":-0.1,"y":0,"width":0.5,"height":1}}])",
       "rule 1 area must be a non-empty normalized rectangle"},
      {R"([{"type":"inside_box","class_id":1,"not":true,"tolerance":"touching","box":[0,0,1,1]}])", "ok"},
  };
  for (const auto& r : rows) EXPECT_EQ(check(r.rules.c_str()), r.expected) << r.rules;
}

// JSON cannot write NaN or infinity as numbers, so the rules are built directly and skip the
// reader. NaN makes ordered comparisons false, so a test such as width <= 0 would not catch it
// alone.
TEST(CameraRuleValidation, NonFiniteBoxValuesFail) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    // Only the width is bad; the class, corner and height are valid, so the expected message can
    // come from nothing else.
    std::vector<CameraObjectRule> rules{CameraObjectInsideBoxRule{1, false, CameraObjectNormalizedBox{0, 0, v, 0.5}}};
    EXPECT_EQ(validate_camera_object_rules(rules).error(), "rule 1 area must be a non-empty normalized rectangle");
  }
}

}  // namespace
}  // namespace corvane::experience::test
