// The node data the workflow editor writes (checked in by the front end's tests as
// fixtures/editor_node_data.json) read through the back end's node reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "experience/graph.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// Reads the fixture from the directory in CORVANE_EXPERIENCE_FIXTURES. A file that can't be opened
// is recorded with ADD_FAILURE, because the ASSERT macros return void and can't be used in a
// function with a result; the caller then gets an empty object.
Json load_fixture() {
  std::ifstream in(std::string(CORVANE_EXPERIENCE_FIXTURES) + "/editor_node_data.json");
  if (!in) {
    ADD_FAILURE() << "cannot open the editor fixture in " << CORVANE_EXPERIENCE_FIXTURES;
    return Json::object();
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Wraps one data object in a complete node and hands back the reader's result unjudged, because
// some callers expect a refusal and compare its text.
std::expected<Node, std::string> read_as_node(const std::string& type, const Json& data) {
  Json node = Json::object();
  node["id"] = type + "_1";
  node["type"] = type;
  node["position"] = parse(R"({"x":40,"y":260})");
  node["data"] = data;
  return read_node(node);
}

// Kinds whose data names a device: a new node has none until one is chosen.
bool needs_device(const std::string& type) {
  // The list names the exceptions, so a kind added later counts as needing a device. If it
  // doesn't, DefaultsReadOnceTheDeviceAndMediaAreChosen fails until the kind is listed here.
  return type != "start" && type != "end_step" && type != "join_steps" && type != "timer";
}

// Compares the sorted kind numbers with 0, 1, 2 and so on up to the count. With three kinds, a
// fixture giving 0, 0, 2 would fail both for the missing 1 and for the doubled 0.
TEST(EditorRoundTrip, EveryKindIsInTheFixture) {
  const Json fixture = load_fixture();
  // The fixture is const, so indexing a key it lacks would be undefined behaviour; the check ends
  // the test before that.
  ASSERT_TRUE(fixture.contains("kinds"));
  std::vector<std::size_t> seen;
  for (const auto& entry : fixture["kinds"]) {
    auto kind = node_kind_of(entry["type"].get<std::string>());
    ASSERT_TRUE(kind.has_value()) << entry["type"];
    seen.push_back(*kind);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::size_t> all(kNodeKindCount);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(seen, all);
}

// Takes two forms of each kind: the untouched default, refused when a device is needed, and the
// prepared one, which has to read for every kind.
TEST(EditorRoundTrip, DefaultsReadOnceTheDeviceAndMediaAreChosen) {
  for (const auto& entry : load_fixture()["kinds"]) {
    const auto type = entry["type"].get<std::string>();
    auto fresh = read_as_node(type, entry["default"]);
    if (needs_device(type)) {
      // Comparing the text and not just the failure shows that the null is the reason for the
      // refusal.
      EXPECT_EQ(outcome(fresh), "invalid type: null, expected a string") << type;
    } else {
      EXPECT_EQ(outcome(fresh), "ok") << type;
    }
    auto prepared = read_as_node(type, entry["prepared"]);
    EXPECT_EQ(outcome(prepared), "ok") << type;
    if (prepared) {
      // The reader's variant index and node_kind_of() must use the same numbering; reading without
      // error alone would not show that a type landed in the right alternative.
      EXPECT_EQ(prepared->kind.index(), node_kind_of(type).value()) << type;
    }
  }
}

TEST(EditorRoundTrip, NormalisedExamplesRead) {
  for (const auto& entry : load_fixture()["kinds"]) {
    const auto type = entry["type"].get<std::string>();
    auto read = read_as_node(type, entry["full"]);
    EXPECT_EQ(outcome(read), "ok") << type;
  }
}

TEST(EditorRoundTrip, NormalisedValuesArriveAsWritten) {
  for (const auto& entry : load_fixture()["kinds"]) {
    const auto type = entry["type"].get<std::string>();
    auto read = read_as_node(type, entry["full"]);
    // An entry that doesn't read is passed over, as NormalisedExamplesRead already reports it.
    if (!read) continue;
    // At most one of the get_if calls below gives a pointer. Kinds without a branch, such as a
    // timer, have no values checked here.
    const auto& v = read->kind.value;
    if (auto* pad = std::get_if<NodeType::KeypadPuzzle>(&v)) {
      EXPECT_EQ(pad->code, "AB12CD34");
      EXPECT_EQ(pad->font_id, "orbitron");
      EXPECT_EQ(pad->background_kind, PuzzleBackgroundKind::video);
    } else if (auto* audio = std::get_if<NodeType::Audio>(&v)) {
      EXPECT_EQ(audio->volume_percent, 200u);
      EXPECT_TRUE(audio->loop);
    } else if (auto* cam = std::get_if<NodeType::CameraObjectSensor>(&v)) {
      EXPECT_EQ(cam->focus, 20.0);
      // 0.4 has no exact binary form, so this allows for float rounding, while 20.0 above is exact
      // and compared directly.
      EXPECT_FLOAT_EQ(cam->minimum_confidence, 0.4f);
      EXPECT_EQ(cam->rules.size(), 4u);
    } else if (auto* touch = std::get_if<NodeType::TouchSensor>(&v)) {
      EXPECT_EQ(touch->enabled_touch_points, (std::vector<bool>{true, false, true, false, true, false}));
      EXPECT_EQ(touch->completion_mode, TouchCompletionMode::on_release);
    } else if (auto* rfid = std::get_if<NodeType::ObjectSensorPuzzle>(&v)) {
      // ASSERT, because the next lines index into the list and would run past the end of a shorter
      // one.
      ASSERT_EQ(rfid->rfid_bindings.size(), 3u);
      EXPECT_EQ(rfid->rfid_bindings[0].required_tag, "04AB");
      EXPECT_FALSE(rfid->rfid_bindings[1].enabled);
    } else if (auto* plug = std::get_if<NodeType::ShellyPlug>(&v)) {
      EXPECT_EQ(plug->duration, 20u);
      EXPECT_EQ(plug->mode, ShellyPlugAction::power_off);
    } else if (auto* story = std::get_if<NodeType::Story>(&v)) {
      EXPECT_EQ(story->device, "A1B2C3D4");
      EXPECT_TRUE(story->show_continue_button);
    } else if (auto* hint = std::get_if<NodeType::Hint>(&v)) {
      EXPECT_EQ(hint->referenced_node_ids, (std::vector<std::string>{"pad", "door"}));
      EXPECT_EQ(hint->duration, 5u);
    }
  }
}

// A new prop activation has no power-on time set; the reader keeps that apart from its own default.
TEST(EditorRoundTrip, NewPropActivationHasNoDuration) {
  for (const auto& entry : load_fixture()["kinds"]) {
    // Without such an entry the loop would pass with nothing checked; EveryKindIsInTheFixture
    // covers that.
    if (entry["type"] != "prop_activation") continue;
    auto read = read_as_node("prop_activation", entry["prepared"]);
    ASSERT_TRUE(read.has_value());
    // The prepared form is used because the default is refused for its null device, and std::get
    // throws should the node hold another kind.
    EXPECT_EQ(std::get<NodeType::ShellyPlug>(read->kind.value).duration, std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::experience::test
