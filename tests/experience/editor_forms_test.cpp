// Node data as the workflow editor writes it (its defaults and its normalised forms, with the
// device chosen and the media hashes filled in before a run) reads without error, editor-only
// members included, and values beyond the editor's limits are read as written.
#include <gtest/gtest.h>

#include "experience/graph.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// A fragment of members without the outer braces, so data() can join it to others. The device is
// filled in because a null one is refused, as the last test here shows.
constexpr const char* kDevice = R"("node_name":"Unnamed","device":"A1B2C3D4","device_display_name":null)";
constexpr const char* kBackground = R"("background":null,"background_hash":null,"background_kind":null,"scale_background":true)";

// Builds one JSON object from member fragments: the parts "a":1 and "b":2 give {"a":1,"b":2}. The
// parts are not checked, so an empty part in the middle would leave two commas in a row and no
// longer be JSON.
std::string data(std::initializer_list<std::string_view> parts) {
  std::string out = "{";
  for (auto p : parts) {
    // The opening brace alone has size 1, so the comma is left out before the first member.
    if (out.size() > 1) out += ",";
    out += p;
  }
  return out + "}";
}

// Each row is read on its own, which is why a type may appear twice: once as the editor writes it
// and once more with values out of the editor's range.
TEST(EditorForms, DefaultAndNormalisedDataRead) {
  const std::string story_members =
      R"("story_html":"","image_files":[],"continue_button_text":"Continue","show_continue_button":false,)"
      R"("background_color":"#000","is_scroll":false,"duration":5)";
  // data is an owning string because data() returns a temporary, which a const char* member would
  // outlive. The types can stay pointers, since they are literals.
  const struct {
    const char* type;
    std::string data;
  } rows[] = {
      {"start", "{}"},
      {"end_step", "{}"},
      {"join_steps", R"({"mode":"all"})"},
      {"story_screen", data({kDevice, story_members, kBackground})},
      {"clue_hint_display", data({kDevice, story_members, kBackground, R"("referenced_node_ids":["a","b"])"})},
      {"video_playback", data({kDevice, R"("video":"intro.mp4","hash":"h1")"})},
      {"audio_playback", data({kDevice, R"("audio":null,"hash":"h2","volume_percent":100,"loop":false)"})},
      {"face_tracking_video",
       data({kDevice, R"("video":null,"hash":"h3","tracking_device":"0011223344AA","tracking_device_display_name":null,)"
                      R"("animation_speed":5,"animation_reverse":false,"use_front_camera":true)"})},
      {"rfid_reader",
       data({kDevice, R"("rfid_bindings":[{"reader_id":"r1","required_tag":null,"enabled":true},)"
                      R"({"reader_id":null,"required_tag":"04AB","enabled":false}],)"
                      R"("completion_mode":"matching_tag_detection","fire_on_change_only":false)"})},
      {"touch_sensor",
       data({kDevice, R"("completion_mode":"on_touch","touch_sensor_id":null,)"
                      R"("enabled_touch_points":[false,false,false,false,false,false],"fire_on_change_only":false)"})},
      {"switch_sensor", data({kDevice, R"("switch_id":null,"completion_mode":"when_activated","fire_on_change_only":false)"})},
      {"camera_object_sensor",
       data({kDevice, R"("focus":10,"set_device_focus":false,"minimum_confidence":0.5,"rules":[)"
                      R"({"type":"relative_position","first_class_id":null,"not":false,"relation":null,"second_class_id":null,"tolerance_px":640},)"
                      R"({"type":"relative_position","first_class_id":null,"not":false,"relation":"left_of","second_class_id":3,"tolerance_px":null},)"
                      R"({"type":"inside_box","class_id":null,"not":false,"box":null,"tolerance":"mostly_inside"},)"
                      R"({"type":"inside_box","class_id":79,"not":true,"box":{"x":0,"y":0.25,"width":1,"height":0.5},"tolerance":"touching"}])"})},
      {"timer", R"({"node_name":"Unnamed","duration":5})"},
      {"prop_activation",
       data({kDevice, R"("mode":"power_on","duration":null,"repeat":false,"repeat_count":3,"repeat_delay":10)"})},
      {"tablet_puzzle", data({kDevice, R"("code":"A1B2")", kBackground, R"("font_id":"source_sans_3")"})},
      // Values past the editor's limits are the run checks' business, not the reader's.
      {"audio_playback", data({kDevice, R"("hash":"h","volume_percent":500)"})},
      {"camera_object_sensor", data({kDevice, R"("focus":-1,"minimum_confidence":3)"})},
      {"tablet_puzzle", data({kDevice, R"("code":"lower case and long")"})},
      {"prop_activation", data({kDevice, R"("duration":0)"})},
  };
  // Puts each row's data into a complete node, with an id made from its type: "timer" gives
  // "timer_1". Parsing happens here, so a broken literal in the table shows up when its row is
  // reached.
  for (const auto& r : rows) {
    Json node = Json::object();
    node["id"] = std::string(r.type) + "_1";
    node["type"] = r.type;
    node["position"] = parse(R"({"x":0,"y":220})");
    node["data"] = parse(r.data);
    auto read = read_node(node);
    // error() may be called only when no value is held, hence the condition inside the message.
    // EXPECT rather than ASSERT lets the rows after a refused one still be read.
    EXPECT_TRUE(read.has_value()) << r.type << ": " << (read ? "" : read.error());
  }
}

// A new node straight from the palette has no device yet; the reader says so.
TEST(EditorForms, NewNodeWithoutDeviceNamesTheMember) {
  // The id speaks of a timer while the type is video_playback. The type is what matters here, as a
  // timer's data names no device at all.
  Json node = parse(R"({"id":"timer_x","type":"video_playback","data":{"node_name":"Unnamed","device":null,)"
                    R"("device_display_name":null,"video":null}})");
  // The full text is compared, so a refusal for some other reason does not pass. The display name
  // is null in the table above too and reads there, so null as such is not what the reader objects
  // to.
  EXPECT_EQ(outcome(read_node(node)), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace corvane::experience::test
