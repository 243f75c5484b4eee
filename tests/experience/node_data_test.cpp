// Node data by kind: what each kind's `data` reads to, and the exact message when it does not.
#include <gtest/gtest.h>

#include "experience/node_types.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// Turns a kind name into the index that read_node_data takes. An unknown name marks the test as
// failed and goes on with index 0, which is start, so the empty optional is not dereferenced.
std::size_t kind(std::string_view name) {
  auto k = node_kind_of(name);
  EXPECT_TRUE(k.has_value()) << name;
  return k.value_or(0);
}

// Holds the members a story requires and leaves out the optional ones, so the tests below can use
// it to see the defaults. It is complete for a hint as well.
constexpr const char* kStory =
    R"({"story_html":"<p>x</p>","continue_button_text":"Go","show_continue_button":true,)"
    R"("background_color":"#000","is_scroll":false,"device":"AABBCCDD"})";

// One case for check_rows: the kind's name or alias, its data as JSON text, and the outcome.
struct Row {
  const char* kind;
  const char* data;
  const char* expected;  // "ok" or the message
};

// Reads each row by the path that source selects and goes on after a mismatch, so one run reports
// all the wrong rows. The kind and the data are printed because many rows share a message.
void check_rows(std::span<const Row> rows, NodeDataSource source) {
  for (const auto& r : rows) {
    auto got = read_node_data(kind(r.kind), parse(r.data), source);
    EXPECT_EQ(outcome(got), r.expected) << r.kind << " " << r.data;
  }
}

// A row belongs here when both paths give the same text; rows that differ go into
// PathSpecificMessages.
TEST(NodeData, MessagesOfEitherPath) {
  // Values are checked as they are met and absent members afterwards: a story with {"device":7} is
  // refused for the 7, not for the missing story_html. Null is refused for a member that has a
  // default but is not optional, such as scale_background. Reading checks types and integer
  // widths, not sensible ranges, so a volume_percent of 500 passes while a class_id of 300 does
  // not fit a u8.
  const Row rows[] = {
      {"timer", "{}", "ok"},
      {"timer", R"({"duration":0})", "ok"},
      {"timer", R"({"duration":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {"timer", R"({"duration":-3})", "invalid value: integer `-3`, expected u32"},
      {"timer", R"({"duration":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"timer", R"({"duration":"5"})", "invalid type: string \"5\", expected u32"},
      {"timer", "null", "invalid type: null, expected struct variant NodeType::Timer"},
      {"prop_activation", R"({"device":"D","mode":"toggle"})",
       "unknown variant `toggle`, expected `power_on` or `power_off`"},
      {"prop_activation", R"({"device":"D","mode":{"power_on":5}})", "invalid type: integer `5`, expected unit"},
      {"prop_activation", R"({"device":"D","mode":{"a":null,"b":null}})",
       "invalid value: map, expected map with a single key"},
      {"prop_activation", R"({"device":"D","mode":0})", "invalid type: integer `0`, expected string or map"},
      {"prop_activation", R"({"device":"D","mode":"Power_On"})",
       "unknown variant `Power_On`, expected `power_on` or `power_off`"},
      {"join_steps", "{}", "ok"},
      {"join_steps", R"({"mode":{"any":null}})", "ok"},
      {"join_steps", R"({"mode":[]})", "invalid type: sequence, expected string or map"},
      {"join_steps", R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {"join_steps", R"({"mode":null})", "invalid type: null, expected string or map"},
      {"join_steps", R"({"mode":"first"})", "unknown variant `first`, expected `all` or `any`"},
      {"story_screen", "{}", "missing field `story_html`"},
      {"story_screen", R"({"story_html":"a","continue_button_text":"b","show_continue_button":true,)"
                       R"("background_color":"c","device":"d"})",
       "missing field `is_scroll`"},
      {"story_screen", R"({"story_html":"a","continue_button_text":"b","show_continue_button":true,)"
                       R"("background_color":"c","is_scroll":true})",
       "missing field `device`"},
      {"story_screen", R"({"continue_button_text":"b","duration":"7"})", "invalid type: string \"7\", expected u32"},
      {"story_screen", R"({"device":7})", "invalid type: integer `7`, expected a string"},
      {"story_screen", R"({"device":null})", "invalid type: null, expected a string"},
      {"story_screen", R"({"scale_background":null})", "invalid type: null, expected a boolean"},
      {"story_screen", "[]", "invalid type: sequence, expected struct variant NodeType::Story"},
      {"story_screen", "null", "invalid type: null, expected struct variant NodeType::Story"},
      {"story", kStory, "ok"},
      {"story", R"({"story_html":"a","continue_button_text":"b","show_continue_button":true,"background_color":"c",)"
                R"("is_scroll":true,"device":"d","background_kind":"gif"})",
       "unknown variant `gif`, expected `image` or `video`"},
      {"clue_hint_display", R"({"referenced_node_ids":null})", "invalid type: null, expected a sequence"},
      {"clue_hint_display", R"({"referenced_node_ids":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"hint", "5", "invalid type: integer `5`, expected struct variant NodeType::Hint"},
      {"video", R"({"device":"d"})", "missing field `hash`"},
      {"audio_playback", R"({"hash":"h","device":"d","loop":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"audio", R"({"hash":"h","device":"d","volume_percent":500})", "ok"},
      {"face_tracking_video", R"({"hash":"h","device":"d","tracking_device":"t","animation_reverse":true,)"
                              R"("use_front_camera":true})",
       "missing field `animation_speed`"},
      {"tracking", R"({"hash":"h","device":"d","tracking_device":"t","animation_speed":1,"animation_reverse":true})",
       "missing field `use_front_camera`"},
      {"tracking", R"({"hash":"h","device":"d","tracking_device":"t","animation_speed":"1"})",
       "invalid type: string \"1\", expected f32"},
      {"tablet_puzzle", R"({"code":"ab12","device":"d"})", "ok"},
      {"keypad_puzzle", R"({"device":"d"})", "missing field `code`"},
      {"rfid_reader", R"({"device":"d","rfid_bindings":[{"enabled":null}]})", "invalid type: null, expected a boolean"},
      {"rfid_reader", R"({"device":"d","rfid_bindings":[5]})", "invalid type: integer `5`, expected struct RfidBinding"},
      {"rfid_reader", R"({"device":"d","rfid_bindings":[{"reader_id":3}]})",
       "invalid type: integer `3`, expected a string"},
      {"rfid_reader", R"({"device":"d","rfid_bindings":{}})", "invalid type: map, expected a sequence"},
      {"rfid_reader", R"({"device":"d","completion_mode":"any_tag"})",
       "unknown variant `any_tag`, expected `matching_tag_detection` or `non_matching_tag_detection`"},
      {"camera_object_sensor", R"({"device":"d","focus":"near"})", "invalid type: string \"near\", expected f64"},
      {"camera_object_sensor", R"({"device":"d","rules":[{"type":"inside_box","class_id":300}]})",
       "invalid value: integer `300`, expected u8"},
      {"touch_sensor", R"({"device":"d","enabled_touch_points":[true,1]})",
       "invalid type: integer `1`, expected a boolean"},
      {"switch_sensor", R"({"device":"d","completion_mode":"on"})",
       "unknown variant `on`, expected `when_activated` or `when_deactivated`"},
      {"start", "{}", "ok"},
      {"start", R"({"x":1})", "ok"},
      {"end_step", "[]", "ok"},
      {"start", "null", "invalid type: null, expected struct EmptyData"},
      {"end", R"("x")", "invalid type: string \"x\", expected struct EmptyData"},
      // Members kept by the editor are skipped whatever they hold; so is a key of another case.
      {"story", R"({"node_name":5,"device_display_name":[],"video":{},"audio":1,"background":true,)"
                R"("image_files":null,"tracking_device_display_name":2,"Device":null,"story_html":"a",)"
                R"("continue_button_text":"b","show_continue_button":true,"background_color":"c",)"
                R"("is_scroll":true,"device":"d"})",
       "ok"},
  };
  // The same rows run through both paths, so a change to one that alters a shared message fails
  // here.
  check_rows(rows, NodeDataSource::direct);
  check_rows(rows, NodeDataSource::buffered);
}

// The two paths word a non-empty start or end array, and take {} as the null of an
// enumeration's one-member form, differently.
TEST(NodeData, PathSpecificMessages) {
  // On the buffered path {} passes as the null in {"any":{}}, while the direct path refuses it.
  // The leniency ends there: {"x":1} and [] are refused by both. Arrays that are too long fail on
  // both paths, but the buffered wording names the exact number of elements, such as 3 for a
  // binding of four.
  const struct {
    const char* kind;
    const char* data;
    const char* direct;
    const char* buffered;
  } rows[] = {
      {"start", "[1]", "invalid length 1, expected fewer elements in array",
       "invalid length 1, expected 0 elements in sequence"},
      {"end_step", "[{},{}]", "invalid length 2, expected fewer elements in array",
       "invalid length 2, expected 0 elements in sequence"},
      {"join_steps", R"({"mode":{"any":{}}})", "invalid type: map, expected unit", "ok"},
      {"prop_activation", R"({"device":"d","mode":{"power_off":{}}})", "invalid type: map, expected unit", "ok"},
      {"join_steps", R"({"mode":{"any":{"x":1}}})", "invalid type: map, expected unit",
       "invalid type: map, expected unit"},
      {"join_steps", R"({"mode":{"any":[]}})", "invalid type: sequence, expected unit",
       "invalid type: sequence, expected unit"},
      {"rfid_reader", R"({"device":"d","rfid_bindings":[[null,"t",true,1]]})",
       "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& r : rows) {
    // Both entry points are used here: the general reader with its source given, and
    // read_buffered_node_data, which has the buffered path built in.
    EXPECT_EQ(outcome(read_node_data(kind(r.kind), parse(r.data), NodeDataSource::direct)), r.direct) << r.data;
    EXPECT_EQ(outcome(read_buffered_node_data(kind(r.kind), parse(r.data))), r.buffered) << r.data;
  }
}

TEST(NodeData, AbsentMembersTakeTheirDefaults) {
  // The source argument is left out here and in the calls below, so they take the function's
  // default path.
  auto timer = read_node_data(kind("timer"), parse("{}"));
  ASSERT_TRUE(timer);
  EXPECT_EQ(std::get<NodeType::Timer>(timer->value).duration, 5u);

  auto plug = read_node_data(kind("prop_activation"), parse(R"({"device":"d"})"));
  ASSERT_TRUE(plug);
  // The prop_activation kind is held as a ShellyPlug. std::get throws when the variant holds
  // another type, so a wrong mapping fails the test.
  const auto& p = std::get<NodeType::ShellyPlug>(plug->value);
  EXPECT_EQ(p.mode, ShellyPlugAction::power_on);
  // An absent duration gives 60, while an explicit null, read below as unset, gives no duration.
  // Code that writes such data must keep the two apart, because dropping the null would bring back
  // the 60 on the next reading.
  EXPECT_EQ(p.duration, std::optional<std::uint32_t>(60));
  EXPECT_FALSE(p.repeat);
  EXPECT_EQ(p.repeat_count, 3u);
  EXPECT_EQ(p.repeat_delay, 10u);
  auto unset = read_node_data(kind("shelly_plug"), parse(R"({"device":"d","duration":null})"));
  ASSERT_TRUE(unset);
  EXPECT_EQ(std::get<NodeType::ShellyPlug>(unset->value).duration, std::nullopt);
  // shelly_plug and prop_activation are two names of kind 13.
  EXPECT_EQ(unset->index(), 13u);

  // The one-member object {"any":null} means the same as the plain string "any".
  auto join = read_node_data(kind("join"), parse(R"({"mode":{"any":null}})"));
  ASSERT_TRUE(join);
  EXPECT_EQ(std::get<NodeType::Join>(join->value).mode, JoinMode::any);

  auto story = read_node_data(kind("story_screen"), parse(kStory));
  ASSERT_TRUE(story);
  const auto& s = std::get<NodeType::Story>(story->value);
  // Defaults are not all false or zero: scaling is on and the duration is 5, while the optional
  // background members stay empty.
  EXPECT_TRUE(s.scale_background);
  EXPECT_EQ(s.duration, 5u);
  EXPECT_EQ(s.background_hash, std::nullopt);
  EXPECT_EQ(s.background_kind, std::nullopt);

  // The story's data is enough for a hint, since the list of referenced nodes may be absent and is
  // then empty.
  auto hint = read_node_data(kind("clue_hint_display"), parse(kStory));
  ASSERT_TRUE(hint);
  EXPECT_TRUE(std::get<NodeType::Hint>(hint->value).referenced_node_ids.empty());

  auto touch = read_node_data(kind("touch_sensor"), parse(R"({"device":"d"})"));
  ASSERT_TRUE(touch);
  const auto& t = std::get<NodeType::TouchSensor>(touch->value);
  // Without a list there are six touch points, all off.
  EXPECT_EQ(t.enabled_touch_points, std::vector<bool>(6, false));
  EXPECT_EQ(t.completion_mode, TouchCompletionMode::on_touch);
  auto two = read_node_data(kind("touch_sensor"), parse(R"({"device":"d","enabled_touch_points":[true,true]})"));
  ASSERT_TRUE(two);
  // A given list is taken at its own length and not filled up to six, so code that indexes touch
  // points must check the size.
  EXPECT_EQ(std::get<NodeType::TouchSensor>(two->value).enabled_touch_points, std::vector<bool>(2, true));

  auto camera = read_node_data(kind("camera_object_sensor"), parse(R"({"device":"d"})"));
  ASSERT_TRUE(camera);
  const auto& c = std::get<NodeType::CameraObjectSensor>(camera->value);
  EXPECT_EQ(c.focus, 10.0);
  EXPECT_FALSE(c.set_device_focus);
  // 0.5 is exact in binary, so comparing floats for equality is sound here.
  EXPECT_EQ(c.minimum_confidence, 0.5f);
  EXPECT_TRUE(c.rules.empty());
  // Whole numbers are accepted for floating point members: 12 reads as 12.0 and 1 as 1.0f. The
  // reverse does not hold, as a timer's duration of 5.0 is refused.
  auto whole = read_node_data(kind("camera_object_sensor"), parse(R"({"device":"d","focus":12,"minimum_confidence":1})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<NodeType::CameraObjectSensor>(whole->value).focus, 12.0);
  EXPECT_EQ(std::get<NodeType::CameraObjectSensor>(whole->value).minimum_confidence, 1.0f);

  // The first binding is an empty object and the second an array with one element, so each form is
  // tested with members left out.
  auto rfid = read_node_data(kind("rfid_reader"), parse(R"({"device":"d","rfid_bindings":[{},["r"]]})"));
  ASSERT_TRUE(rfid);
  const auto& bindings = std::get<NodeType::ObjectSensorPuzzle>(rfid->value).rfid_bindings;
  // Stops the test on a wrong size, because the next lines index both elements.
  ASSERT_EQ(bindings.size(), 2u);
  // An absent enabled reads as true, so a binding is active unless the document turns it off.
  EXPECT_EQ(bindings[0], (RfidBinding{std::nullopt, std::nullopt, true}));
  // Array elements fill the members from the front, and those past the end of the array take their
  // defaults.
  EXPECT_EQ(bindings[1], (RfidBinding{"r", std::nullopt, true}));

  auto keypad = read_node_data(kind("tablet_puzzle"), parse(R"({"code":"ab-12","device":"d"})"));
  ASSERT_TRUE(keypad);
  // The code is kept as text exactly as written, with its letters and hyphen.
  EXPECT_EQ(std::get<NodeType::KeypadPuzzle>(keypad->value).code, "ab-12");
  EXPECT_TRUE(std::get<NodeType::KeypadPuzzle>(keypad->value).scale_background);
}

TEST(NodeData, FloatsBeyondSinglePrecisionBecomeInfinite) {
  auto r = read_node_data(kind("camera_object_sensor"), parse(R"({"device":"d","minimum_confidence":1e300})"));
  ASSERT_TRUE(r);
  // 1e300 is a valid double but far above the largest float, about 3.4e38. The reader accepts it
  // and the narrowed value is infinite, so code that uses the confidence cannot count on a finite
  // number.
  EXPECT_TRUE(std::isinf(std::get<NodeType::CameraObjectSensor>(r->value).minimum_confidence));
}

TEST(NodeData, KindIndexOutsideTheTableIsRefused) {
  // Kinds run from 0 for start to 14 for timer, so 15 is the first index outside. The data is a
  // plain {}, which a timer would accept, so the index is what makes the reading fail, and it does
  // so with an error value.
  EXPECT_FALSE(read_node_data(15, parse("{}")).has_value());
}

}  // namespace
}  // namespace corvane::experience::test
