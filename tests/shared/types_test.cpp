/*
 * Pins the binary and JSON forms of the shared types to literal bytes and literal text. The binary
 * tests build the expected bytes by hand with cat and str; expect_round_trip then checks encoding
 * and decoding against them, while decode_error yields the message for input that must be refused.
 * In those bytes a small integer takes one byte, 251 introduces a two-byte value and 252 a
 * four-byte one, low byte first. The JSON tests compare dump() text, so field order counts, and
 * feed parsed text to the readers. The tests share no mutable state.
 */
#include "shared/types.hpp"
#include "shared/types_json.hpp"

#include <gtest/gtest.h>

#include "shared/wire_test_support.hpp"
#include <nlohmann/json.hpp>

using namespace corvane::shared;
using namespace corvane::shared::test;

namespace {


// Leaves the two text colours unset, so the tests that use it see their default #dedede in both
// the bytes and the JSON.
Room sample_room() {
  Room r;
  r.name = "R";
  r.background_color = "#000";
  r.experience_color = "#111";
  return r;
}

}  // namespace

// ---- screens -----------------------------------------------------------------------------

TEST(Screens, Golden) {
  expect_round_trip(Screen{screen::Clear{}}, Bytes{0});
  expect_round_trip(Screen{screen::Reserved{}}, Bytes{5});
  expect_round_trip(Screen{screen::Video{"abc"}}, Bytes{3, 3, 97, 98, 99});
  expect_round_trip(Screen{screen::Puzzle{"1234", std::nullopt, std::nullopt}}, cat({{1}, str("1234"), {0, 0}}));
  // The three ones before "orbitron" belong to different fields: index 1 for the kind video, 1 for
  // the bool, and 1 to mark the optional string as present.
  expect_round_trip(Screen{screen::Puzzle{"1", PuzzleBackground{"h", PuzzleBackgroundKind::video, true},
                                          std::string("orbitron")}},
                    cat({{1}, str("1"), {1}, str("h"), {1, 1, 1}, str("orbitron")}));
  // 1.0f is 0x3F800000, which gives 0, 0, 128, 63 with the low byte first; the last 1 is the bool.
  expect_round_trip(Screen{screen::TrackingOut{"v", 1.0f, true}}, cat({{4}, str("v"), {0, 0, 128, 63, 1}}));
}

TEST(Screens, StoryFieldOrder) {
  screen::Story s{"<p>", "Go", true, "#000", PuzzleBackground{"b", PuzzleBackgroundKind::image, false}, true, 5};
  // After "Go" come 1 for the bool, the colour, 1 for a background that is present, its "b", 0 for
  // image, 0 for false, 1 for the second bool and 5 for the number.
  expect_round_trip(Screen{s}, cat({{2}, str("<p>"), str("Go"), {1}, str("#000"), {1}, str("b"), {0, 0}, {1}, {5}}));
}

TEST(Screens, RoomSelectorWritesDefaultColoursAndEmptyLists) {
  screen::Room rs{sample_room(), {}, std::nullopt, true};
  // The four zeros after the name are the empty experience_ids, archived, and the two absent
  // background image fields; the last zero is scale_background.
  Bytes room = cat({str("R"), {0}, {0}, {0}, {0}, str("#000"), str("#111"), str("#dedede"), str("#dedede"), {0}});
  expect_round_trip(Screen{rs}, cat({{6}, room, {0}, {0}, {1}}));

  // The list count becomes 1, followed by the entry's two strings, 0 for its absent optional, the
  // id and 0 for false. The running id then needs a leading 1 because it is now present.
  rs.experiences.push_back({"Exp", "Hi", std::nullopt, "e1", false});
  rs.running_experience = "e1";
  expect_round_trip(Screen{rs},
                    cat({{6}, room, {1}, str("Exp"), str("Hi"), {0}, str("e1"), {0}, {1}, str("e1"), {1}}));
}

TEST(Screens, BadIndexes) {
  // The room selector has index 6, the highest, so 7 is the first value past the end.
  EXPECT_EQ(decode_error<Screen>({7}), "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // The bad index belongs to the background kind nested in the puzzle; the error reads the same as
  // for an outer variant.
  EXPECT_EQ(decode_error<Screen>(cat({{1}, str("1"), {1}, str("h"), {2}})),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A bool accepts just 0 and 1; other non-zero bytes are not read as true.
  EXPECT_EQ(decode_error<Screen>(cat({{4}, str("v"), {0, 0, 128, 63, 2}})),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

// ---- device state ------------------------------------------------------------------------

TEST(DeviceState, Golden) {
  expect_round_trip(BatteryStatus{battery_status::Battery{85}}, Bytes{2, 85});
  expect_round_trip(BatteryStatus{battery_status::Unknown{}}, Bytes{0});
  expect_round_trip(DeviceCapabilities{}, Bytes{0, 0, 0, 0, 0, 0});
  // Signed values are zigzag coded, so -60 becomes 2 * 60 - 1 = 119; the leading 1 marks the
  // optional as present.
  expect_round_trip(std::optional<WifiSignal>{WifiSignal{-60}}, Bytes{1, 119});
  // Each optional has its own 0 or 1 in front. 300 is above the one-byte range, so it is written
  // as 251, 44, 1, that is 44 + 1 * 256.
  expect_round_trip(DeviceUsageState{"e", std::nullopt, "c", std::nullopt, 300}, cat({{1}, str("e"), {0, 1}, str("c"), {0, 251, 44, 1}}));
  expect_round_trip(RoomDisplayAssignResult{room_display_assign::OwnedByAnotherController{"o", std::nullopt}},
                    cat({{4}, str("o"), {0}}));
  expect_round_trip(BackgroundAudioResult{background_audio_result::Stopped{}}, Bytes{1});
}

// The error is stored as finished text because each row decodes a different type, which a loop
// over one element type could not do itself.
struct VariantCountCase {
  std::string name;
  std::string error;
  std::string expected;
};

TEST(DeviceState, VariantCounts) {
  // Index 9 is out of range for each type listed, so each message reveals that type's variant
  // count. Adding a variant to one of these types means raising its number here.
  const std::vector<VariantCountCase> cases = {
      {"BatteryStatus", decode_error<BatteryStatus>({9}), "3"},
      {"CameraStreamSignalKind", decode_error<CameraStreamSignalKind>({9}), "3"},
      {"BackgroundAudioResult", decode_error<BackgroundAudioResult>({9}), "3"},
      {"CameraAvailability", decode_error<CameraAvailability>({9}), "4"},
      {"DeviceOrientation", decode_error<DeviceOrientation>({9}), "4"},
      {"WebRtcSdpType", decode_error<WebRtcSdpType>({9}), "4"},
      {"SensorUnavailableReason", decode_error<SensorUnavailableReason>({9}), "4"},
      {"RoomDisplayAssignResult", decode_error<RoomDisplayAssignResult>({9}), "5"},
      {"CameraStreamStatus", decode_error<CameraStreamStatus>({9}), "6"},
      {"CameraInferenceBackend", decode_error<CameraInferenceBackend>({9}), "2"},
      {"SensorReading", decode_error<SensorReading<bool>>({9}), "2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error, "invalid value: integer `9`, expected variant index 0 <= i < " + c.expected) << c.name;
}

TEST(DeviceState, WifiSignalBeyondI16) {
  // 252 introduces the four bytes 0, 0, 1, 0, which are 65536; undoing the zigzag gives 32768, one
  // more than an i16 can hold. The value must be refused, not wrapped to a negative signal.
  EXPECT_EQ(decode_error<WifiSignal>({252, 0, 0, 1, 0}), "Invalid i16 32768: you may have a version disagreement?");
}

// ---- sensors -----------------------------------------------------------------------------

TEST(Sensors, SnapshotGolden) {
  SensorSnapshot s;
  s.revision = 7;
  s.switches["s1"] = SensorSample<bool>{2, true};
  // Read in order: revision 7, no rfid entries, one switch, key length 2 and "s1", 0 for a ready
  // sample, generation 2, true, and no touch entries.
  expect_round_trip(s, Bytes{7, 0, 1, 2, 115, 49, 0, 2, 1, 0});
}

TEST(Sensors, UnavailableTouchAndRfid) {
  // A reading is either a sample, index 0, or a reason for its absence, index 1; stalled is reason
  // 3.
  SensorReading<TouchPoints> t = SensorUnavailableReason::stalled;
  expect_round_trip(t, Bytes{1, 3});
  // A ready sample whose value is nullopt is still a sample: 0 for ready, generation 1, then 0 for
  // the empty optional. It must stay distinct from an unavailable reader.
  SensorReading<std::optional<std::string>> rfid = SensorSample<std::optional<std::string>>{1, std::nullopt};
  expect_round_trip(rfid, Bytes{0, 1, 0});
  // The six touch flags have a fixed count, so they follow generation 4 directly with no length in
  // front.
  SensorReading<TouchPoints> touched = SensorSample<TouchPoints>{4, {{true, false, false, false, false, true}}};
  expect_round_trip(touched, Bytes{0, 4, 1, 0, 0, 0, 0, 1});
}

TEST(Sensors, RepeatedKeyKeepsLast) {
  // The switch count says 2 and both entries have the key "a", first with generation 1 and true,
  // then with generation 2 and false. The map ends up smaller than the count, which must not be an
  // error.
  auto r = decode_exact<SensorSnapshot>(Bytes{1, 0, 2, 1, 'a', 0, 1, 1, 1, 'a', 0, 2, 0, 0});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->switches.size(), 1u);
  EXPECT_EQ(std::get<0>(r->switches.at("a")).generation, 2u);
  EXPECT_EQ(std::get<0>(r->switches.at("a")).value, false);
}

TEST(Sensors, FaceData) {
  FaceData f{0.5, 0.25, 2.0, 3};
  Bytes b = encode_to_vector(f);
  // Three 8-byte doubles make 24 bytes, then one byte marks the id as present and one holds it: 3
  // is zigzag coded as 6.
  ASSERT_EQ(b.size(), 26u);
  EXPECT_EQ(Bytes(b.end() - 2, b.end()), (Bytes{1, 6}));
  f.trackingId.reset();
  EXPECT_EQ(encode_to_vector(f).back(), 0);
}

TEST(Sensors, TouchCalibrationOrder) {
  expect_round_trip(TouchSensorPointCalibration{1, 2, {3, 4}}, Bytes{1, 2, 3, 4});
}

// ---- cameras -----------------------------------------------------------------------------

TEST(Cameras, Golden) {
  expect_round_trip(CameraStreamState{CameraStreamStatus::failed, std::nullopt}, Bytes{5, 0});
  expect_round_trip(WebRtcIceCandidate{"c", 1, std::nullopt}, cat({str("c"), {1, 0}}));
  expect_round_trip(WebRtcSessionDescription{WebRtcSdpType::answer, "v=0"}, cat({{2}, str("v=0")}));
  // Kind state is 2, the absent offer and candidate are 0 and 0, then 1 for a present state, 2 for
  // streaming and 1 for a present reason.
  expect_round_trip(CameraStreamSignalEvent{CameraStreamSignalKind::state, std::nullopt, std::nullopt,
                                            CameraStreamState{CameraStreamStatus::streaming, std::string("ok")}},
                    cat({{2, 0, 0, 1, 2, 1}, str("ok")}));
  // 640 is 0x0280 and 480 is 0x01E0, so both need the 251 form; 70000 is 0x00011170 and needs the
  // 252 form. The five floats take 20 bytes.
  CameraInferenceResult r{1, 640, 480, 12, {{70000, std::string("cat"), 1.0f, 0, 0, 1.0f, 1.0f}}};
  expect_round_trip(r, cat({{1, 251, 0x80, 0x02, 251, 0xE0, 0x01, 12, 1, 252, 0x70, 0x11, 1, 0, 1}, str("cat"),
                            {0, 0, 128, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 63, 0, 0, 128, 63}}));
  TemplateCaptureResult t{"orb", {1, 2, 3}, 4, 5, 6, 7, {8, 9, 10, 11}};
  expect_round_trip(t, cat({str("orb"), {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}));
}

TEST(Cameras, MatcherBytesCountBeyondPayload) {
  // The count is 0x40000000, over a billion bytes, with nothing after it. The decoder must answer
  // with unexpected_eof instead of relying on the count.
  auto r = decode_exact<TemplateCaptureResult>(cat({str("orb"), {252, 0, 0, 0, 64}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
}

// ---- named forms -------------------------------------------------------------------------

TEST(NamedForms, DeviceState) {
  // A variant with fields becomes an object keyed by the variant's name, while one without fields
  // becomes the bare name.
  EXPECT_EQ(to_named_json(BatteryStatus{battery_status::Battery{85}}).dump(), R"({"Battery":{"percent":85}})");
  EXPECT_EQ(to_named_json(BatteryStatus{battery_status::Unknown{}}).dump(), R"("Unknown")");
  EXPECT_EQ(to_named_json(CameraAvailability::FrontOnly).dump(), R"("FrontOnly")");
  // The underscore exists because default is a C++ keyword; it must not show up in the JSON.
  EXPECT_EQ(to_named_json(DeviceOrientation::default_).dump(), R"("default")");
  EXPECT_EQ(to_named_json(WifiSignal{-60}).dump(), R"({"dbm":-60})");
  DeviceCapabilities caps;
  caps.camera = true;
  caps.camera_inference_backend = CameraInferenceBackend::ncnn;
  // Absent optionals are written as null instead of being left out, so the page sees the full set
  // of keys.
  EXPECT_EQ(to_named_json(caps).dump(),
            R"({"rfid_readers":null,"switches":null,"touch_sensors":null,"camera":true,"camera_inference_backend":"ncnn","audio_outputs":null})");
}

TEST(NamedForms, Sensors) {
  SensorSnapshot s;
  s.revision = 3;
  s.rfid["r1"] = SensorSample<std::optional<std::string>>{1, std::nullopt};
  s.touch["t1"] = SensorUnavailableReason::stalled;
  EXPECT_EQ(to_named_json(s).dump(),
            R"({"revision":3,"rfid":{"r1":{"ready":{"generation":1,"value":null}}},"switches":{},"touch":{"t1":{"unavailable":"stalled"}}})");
  EXPECT_EQ(to_named_json(TouchSensorPointCalibration{1, 2, {3, 4}}).dump(),
            R"({"released":1,"touched":2,"thresholds":{"touch":3,"release":4}})");
  // The doubles keep a decimal point even for whole values, while trackingId is an integer.
  EXPECT_EQ(to_named_json(FaceData{1, 2, 3, 4}).dump(), R"({"x":1.0,"y":2.0,"distance":3.0,"trackingId":4})");
}

TEST(NamedForms, Cameras) {
  EXPECT_EQ(to_named_json(CameraStreamState{CameraStreamStatus::waiting_for_answer, std::nullopt}).dump(),
            R"({"status":"waiting_for_answer","reason":null})");
  EXPECT_EQ(to_named_json(WebRtcIceCandidate{"c", 0, std::string("0")}).dump(),
            R"({"candidate":"c","sdp_m_line_index":0,"sdp_mid":"0"})");
  EXPECT_EQ(to_named_json(CameraStreamSignalEvent{CameraStreamSignalKind::offer,
                                                  WebRtcSessionDescription{WebRtcSdpType::offer, "s"}, {}, {}})
                .dump(),
            R"({"kind":"offer","offer":{"sdp_type":"offer","sdp":"s"},"candidate":null,"state":null})");
}

TEST(NamedForms, EnumerationReaders) {
  EXPECT_EQ(from_name<DeviceOrientation>("rotate180").value(), DeviceOrientation::rotate180);
  // Names match by exact case. With two variants the message joins them with "or"; with more it
  // says "expected one of".
  EXPECT_EQ(from_name<CameraInferenceBackend>("Hailo").error(), "unknown variant `Hailo`, expected `hailo` or `ncnn`");
  EXPECT_EQ(from_name<WebRtcSdpType>("x").error(),
            "unknown variant `x`, expected one of `offer`, `pranswer`, `answer`, `rollback`");
  EXPECT_EQ(from_name<PuzzleBackgroundKind>("video").value(), PuzzleBackgroundKind::video);
  EXPECT_EQ(from_name<TouchSensorCalibrationKind>("touched").value(), TouchSensorCalibrationKind::touched);
}

TEST(NamedForms, RoomRoundTripAndDefaults) {
  Room r = sample_room();
  r.experience_ids = {"a"};
  r.background_image_name = "bg.png";
  auto j = to_named_json(r);
  EXPECT_EQ(j.dump(),
            R"({"name":"R","experience_ids":["a"],"archived":false,"background_image_data":null,"background_image_name":"bg.png","background_color":"#000","experience_color":"#111","room_text_color":"#dedede","experience_text_color":"#dedede","scale_background":false})");
  EXPECT_EQ(room_from_named_json(j).value(), r);

  // The keys are out of order, one is unknown, and the text colours and image fields are missing;
  // the reader accepts all of this and fills in defaults.
  auto minimal = NamedJson::parse(
      R"({"scale_background":true,"name":"R","experience_ids":[],"archived":false,"background_color":"#000","experience_color":"#111","extra":1})");
  auto m = room_from_named_json(minimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->room_text_color, "#dedede");
  EXPECT_EQ(m->experience_text_color, "#dedede");
  EXPECT_FALSE(m->background_image_data);

  // Unlike the text colours, scale_background has no fallback when it is missing, and a string is
  // not converted to a bool.
  minimal.erase("scale_background");
  EXPECT_EQ(room_from_named_json(minimal).error(), "missing field `scale_background`");
  minimal["scale_background"] = "yes";
  EXPECT_EQ(room_from_named_json(minimal).error(), R"(invalid type: string "yes", expected a boolean)");
}

TEST(NamedForms, CameraReaders) {
  auto d = session_description_from_named_json(NamedJson::parse(R"({"sdp_type":"answer","sdp":"v=0"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (WebRtcSessionDescription{WebRtcSdpType::answer, "v=0"}));
  auto bad = session_description_from_named_json(NamedJson::parse(R"({"sdp_type":"Answer","sdp":""})"));
  EXPECT_EQ(bad.error(), "unknown variant `Answer`, expected one of `offer`, `pranswer`, `answer`, `rollback`");
  auto c = ice_candidate_from_named_json(NamedJson::parse(R"({"candidate":"c","sdp_m_line_index":1,"sdp_mid":null})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (WebRtcIceCandidate{"c", 1, std::nullopt}));
  // The index is unsigned, so a negative number is an error and does not wrap to a large one.
  EXPECT_EQ(ice_candidate_from_named_json(NamedJson::parse(R"({"candidate":"c","sdp_m_line_index":-1})")).error(),
            "invalid value: integer `-1`, expected u32");
  // The integer 1 is accepted for y and read as 1.0.
  auto p = polygon_selection_from_named_json(NamedJson::parse(R"({"points":[{"x":0.5,"y":1}]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->points.at(0), (NormalizedPoint{0.5, 1.0}));
}
