/*
 * Pins the byte format of requests and replies for two services by comparing encoded messages with
 * hand-written bytes, then decoding bytes back into values. A message starts with its position in
 * the request or reply variant, followed by its fields in order with no names or padding, so
 * reordering methods or fields changes the expected bytes. Integers up to 250 take one byte, while
 * 251 and 252 announce a two-byte or four-byte little-endian value. Error cases check the exact
 * text for bad indexes, and a final group covers code reversal by character.
 */
#include "shared/messages.hpp"

#include <gtest/gtest.h>

#include "shared/wire_test_support.hpp"

using namespace corvane::shared;
using namespace corvane::shared::test;
namespace ds = corvane::shared::device_service;
namespace cs = corvane::shared::controller_service;

namespace {


}  // namespace

// ---- device's service --------------------------------------------------------------------

struct NoArgumentCase {
  DeviceServiceRequest request;
  // One byte is enough because method indexes stay below 251, where the variable-length form needs
  // no marker.
  std::uint8_t index;
};

class DeviceNoArgumentRequests : public ::testing::TestWithParam<NoArgumentCase> {};

// With no fields to write, the whole message is the method index, so a field added to one of these
// requests would make this fail.
TEST_P(DeviceNoArgumentRequests, AreTheirIndexAlone) { expect_round_trip(GetParam().request, Bytes{GetParam().index}); }

INSTANTIATE_TEST_SUITE_P(Methods, DeviceNoArgumentRequests,
                         ::testing::Values(NoArgumentCase{ds::Ping{}, 0}, NoArgumentCase{ds::DeviceId{}, 5},
                                           NoArgumentCase{ds::Fullname{}, 6}, NoArgumentCase{ds::Identify{}, 15},
                                           NoArgumentCase{ds::GetUsageState{}, 20},
                                           NoArgumentCase{ds::GetTouchSensorState{}, 21}));

// Samples positions along the table, including both ends, so inserting or moving a method shifts
// at least the last one. Index 33 is one past the end and must give an empty name instead of
// reading outside the table.
TEST(DeviceRequests, IndexesFollowTheMethodTable) {
  EXPECT_EQ(device_method_index<ds::Ping>, 0u);
  EXPECT_EQ(device_method_index<ds::ChangeScreen>, 9u);
  EXPECT_EQ(device_method_index<ds::StartExperience>, 16u);
  EXPECT_EQ(device_method_index<ds::SetTouchSensorPointCalibration>, 22u);
  EXPECT_EQ(device_method_index<ds::StopCameraStream>, 32u);
  EXPECT_EQ(device_method_name(DeviceServiceRequest{ds::Ping{}}), "DeviceService.ping");
  EXPECT_EQ(device_method_name(32), "DeviceService.stop_camera_stream");
  EXPECT_EQ(device_method_name(33), "");
}

TEST(DeviceRequests, Golden) {
  expect_round_trip(DeviceServiceRequest{ds::SetDeviceOrientation{DeviceOrientation::rotate_right90}}, Bytes{3, 2});
  expect_round_trip(DeviceServiceRequest{ds::UpdateConnectedController{"c1"}}, cat({{1}, str("c1")}));
  expect_round_trip(DeviceServiceRequest{ds::SetDeviceName{"Lobby"}}, cat({{2}, str("Lobby")}));
  // 70000 is 0x11170, too big for two bytes, so marker 252 is followed by 70 11 01 00, lowest byte
  // first.
  expect_round_trip(DeviceServiceRequest{ds::IsFilePresent{"h", 70000}}, cat({{7}, str("h"), {252, 0x70, 0x11, 1, 0}}));
  // The nested screen variant writes its own index right after the method index: 9 picks the
  // method, 0 picks Clear, and Clear adds nothing before the id.
  expect_round_trip(DeviceServiceRequest{ds::ChangeScreen{screen::Clear{}, "id"}}, cat({{9, 0}, str("id")}));
  expect_round_trip(DeviceServiceRequest{ds::StartBackgroundAudio{"a", "f", 2.0f, true}},
                    cat({{10}, str("a"), str("f"), {0, 0, 0, 64, 1}}));
  expect_round_trip(DeviceServiceRequest{ds::UpdateFaceTrackingStatus{false, false}}, Bytes{14, 0, 0});
  expect_round_trip(DeviceServiceRequest{ds::ReleaseExperienceLock{"e", "o"}}, cat({{17}, str("e"), str("o")}));
  // The focus is a double and takes eight raw bytes: 0.5 is 0x3FE0000000000000, lowest byte first.
  // The float volume above takes four.
  expect_round_trip(DeviceServiceRequest{ds::SetCameraFocus{0.5}}, Bytes{28, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F});
  expect_round_trip(DeviceServiceRequest{ds::SetCameraInferenceBackend{CameraInferenceBackend::ncnn}}, Bytes{29, 1});
}

TEST(DeviceRequests, TouchCalibrationPointIsRawReadingIsVarint) {
  // 300 is 0x012C, so it becomes 251, 44, 1, while the point 5, the kind 1 and the final 2 each
  // fit in a single byte.
  DeviceServiceRequest req{ds::SetTouchSensorPointCalibration{"t", 5, TouchSensorCalibrationKind::touched, 300, 2}};
  expect_round_trip(req, cat({{22}, str("t"), {5, 1, 251, 44, 1, 2}}));
}

TEST(DeviceRequests, VolumeEncodings) {
  // The audio step sends percent / 100 with 0 counted as 1 and the top at 200.
  EXPECT_EQ(encode_to_vector(ds::StartBackgroundAudio{"", "", 0.01f, false}),
            (Bytes{0, 0, 0x0A, 0xD7, 0x23, 0x3C, 0}));
  // Floats are raw little-endian bits: 2.0f is 0x40000000, and 0.01f above is 0x3C23D70A, giving
  // 0A D7 23 3C.
  EXPECT_EQ(encode_to_vector(2.0f), (Bytes{0, 0, 0, 0x40}));
}

TEST(DeviceResponses, IsFilePresentThreeAnswers) {
  using R = Reply<ds::IsFilePresent>;
  // The reply is an optional bool, so "no answer" stays distinct from "false": a lone 0 means
  // absent, while 1 means a value follows.
  expect_round_trip(DeviceServiceResponse{R{std::nullopt}}, Bytes{7, 0});
  expect_round_trip(DeviceServiceResponse{R{false}}, Bytes{7, 1, 0});
  expect_round_trip(DeviceServiceResponse{R{true}}, Bytes{7, 1, 1});
}

TEST(DeviceResponses, OutcomesAndResults) {
  // A Ping reply has no body at all, whereas replies built on Outcome add a tag after the index, 0
  // for success and 1 for an error, before their text.
  expect_round_trip(DeviceServiceResponse{make_reply<ds::Ping>({})}, Bytes{0});
  expect_round_trip(DeviceServiceResponse{make_reply<ds::SetDeviceName>(Outcome<std::string>{"ok"})},
                    cat({{2, 0}, str("ok")}));
  expect_round_trip(
      DeviceServiceResponse{make_reply<ds::SetDeviceName>(Outcome<std::string>{std::unexpect, "bad"})},
      cat({{2, 1}, str("bad")}));
  // 8080 is 0x1F90 and above 250, hence 251, 0x90, 0x1F.
  expect_round_trip(DeviceServiceResponse{make_reply<ds::StartReceiveFileServer>(8080)}, Bytes{8, 251, 0x90, 0x1F});
  expect_round_trip(DeviceServiceResponse{make_reply<ds::StartBackgroundAudio>({})}, Bytes{10, 0});
  expect_round_trip(DeviceServiceResponse{make_reply<ds::StartExperience>(experience_start::RoomOwned{"x"})},
                    cat({{16, 3}, str("x")}));
  expect_round_trip(DeviceServiceResponse{make_reply<ds::BackgroundAudioStatus>(background_audio_status::Failed{"m"})},
                    cat({{11, 3}, str("m")}));
  // After method 23 come the status 2, then 1 for a present optional message, then its text.
  expect_round_trip(DeviceServiceResponse{make_reply<ds::StartCameraStream>(
                        {CameraStreamStartStatus::rejected, std::string("busy")})},
                    cat({{23, 2, 1}, str("busy")}));
}

TEST(DeviceResponses, ReleaseWithAbsentStringCountsAsReleased) {
  // Result variant 2 carries an optional string, and the 0 marks it absent. That still counts as
  // released, while variant 3 with a string does not.
  auto back = decode_exact<DeviceServiceResponse>(Bytes{17, 2, 0});
  ASSERT_TRUE(back);
  auto result = take_result<ds::ReleaseExperienceLock>(std::move(*back));
  ASSERT_TRUE(result);
  EXPECT_TRUE(is_released(*result));
  auto denied = decode_exact<DeviceServiceResponse>(cat({{17, 3}, str("other")}));
  ASSERT_TRUE(denied);
  EXPECT_FALSE(is_released(*take_result<ds::ReleaseExperienceLock>(std::move(*denied))));
}

TEST(DeviceResponses, TakeResultRefusesAnotherMethodsVariant) {
  DeviceServiceResponse r{make_reply<ds::DeviceId>("x")};
  // Asking for the wrong method's result yields an empty optional and leaves the response usable,
  // as the next call on the same object shows.
  EXPECT_FALSE(take_result<ds::Fullname>(r));
  EXPECT_EQ(take_result<ds::DeviceId>(r), std::optional<std::string>("x"));
}

TEST(DeviceResponses, TouchSensorStateOutcome) {
  TouchSensorState st;
  st.sensor_id = "t1";
  st.topology_version = 3;
  st.sample_id = 4;
  // Only the last of six points is set, so five zero pairs come first in the expected bytes. This
  // proves that array elements are written in index order with no count in front.
  st.points[5] = {1023, true};
  st.calibrations[0] = {10, 900, {600, 400}};
  DeviceServiceResponse resp{make_reply<ds::GetTouchSensorState>(Outcome<TouchSensorState>{st})};
  Bytes points;
  for (int i = 0; i < 5; ++i) points.insert(points.end(), {0, 0});
  points.insert(points.end(), {251, 0xFF, 0x03, 1});
  // The values 10, 900, 600 and 400 in order: 10 fits one byte, the others need marker 251 and two
  // bytes, such as 900 = 0x0384 as 0x84, 0x03. Five untouched calibrations of four zeros follow.
  Bytes cals = {10, 251, 0x84, 0x03, 251, 0x58, 0x02, 251, 0x90, 0x01};
  for (int i = 0; i < 5; ++i) cals.insert(cals.end(), {0, 0, 0, 0});
  expect_round_trip(resp, cat({{21, 0}, str("t1"), {3, 4}, points, cals}));
}

TEST(DeviceResponses, IndexOutOfRange) {
  EXPECT_EQ(decode_error<DeviceServiceResponse>({33}),
            "invalid value: integer `33`, expected variant index 0 <= i < 33");
  EXPECT_EQ(decode_error<DeviceServiceResponse>({2, 2}),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A bad optional tag has its own error text, unlike a bad variant index, which reports the value
  // and the allowed range. The same range text appears for outer method indexes and for nested
  // variants.
  EXPECT_EQ(decode_error<DeviceServiceResponse>({7, 3}), "tag for enum is not valid, found 3");
  EXPECT_EQ(decode_error<DeviceServiceResponse>({16, 4}),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(decode_error<DeviceServiceRequest>({33}),
            "invalid value: integer `33`, expected variant index 0 <= i < 33");
}

// Every request and response variant survives a round trip with default values.
template <class V, std::size_t... Is>
void round_trip_all(std::index_sequence<Is...>) {
  (
      [] {
        // Selecting by position works even if two alternatives share a type, and default
        // construction means each alternative must be default-constructible.
        V v{std::in_place_index<Is>};
        auto bytes = encode_to_vector(v);
        EXPECT_EQ(bytes.size(), encoded_size(v));
        EXPECT_EQ(bytes.at(0), Is);
        auto back = decode_exact<V>(bytes);
        // A failed ASSERT returns only from this lambda, so the remaining alternatives are still
        // checked.
        ASSERT_TRUE(back) << Is << ": " << back.error().text();
        EXPECT_EQ(back->index(), Is);
        EXPECT_EQ(*back, v);
      }(),
      ...);
}

TEST(AllVariants, RoundTripWithDefaults) {
  // These counts must follow the variants: too large a number does not compile, but too small a
  // number silently leaves the last alternatives untested.
  round_trip_all<DeviceServiceRequest>(std::make_index_sequence<33>{});
  round_trip_all<DeviceServiceResponse>(std::make_index_sequence<33>{});
  round_trip_all<ControllerServiceRequest>(std::make_index_sequence<12>{});
  round_trip_all<ControllerServiceResponse>(std::make_index_sequence<12>{});
}

// Every proper prefix of a valid message is an unexpected end of file, never a crash.
TEST(AllVariants, TruncationIsUnexpectedEof) {
  // The text and the reading 1000 span several bytes, so some cuts land inside a string or between
  // a marker and its value, not just between fields.
  DeviceServiceRequest req{ds::SetTouchSensorPointCalibration{"sensor", 2, TouchSensorCalibrationKind::touched, 1000, 9}};
  auto bytes = encode_to_vector(req);
  // The loop stops before the full length, since the complete message would decode successfully.
  // Length 0 covers empty input.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode_exact<DeviceServiceRequest>(std::span<const std::uint8_t>(bytes.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof) << n;
  }
}

// ---- console's service -------------------------------------------------------------------

TEST(ControllerRequests, Golden) {
  // Spells out the string form: method 3, length 2, then the bytes of "e1" with no terminator.
  expect_round_trip(ControllerServiceRequest{cs::StartWorkflow{"e1"}}, Bytes{3, 2, 101, 49});
  expect_round_trip(ControllerServiceRequest{cs::DeviceStatus{battery_status::Unknown{}, CameraAvailability::None,
                                                              DeviceOrientation::rotate180, "", std::nullopt,
                                                              std::nullopt}},
                    Bytes{2, 0, 0, 3, 0, 0, 0});
  // Signed values are zigzag encoded so small negatives stay short: -60 becomes 2 * 60 - 1 = 119.
  // The two 1 bytes mark the optional capabilities and signal as present, with six zero bytes of
  // default capabilities between them.
  expect_round_trip(ControllerServiceRequest{cs::DeviceStatus{battery_status::Battery{85}, CameraAvailability::Both,
                                                              DeviceOrientation::default_, "hi", DeviceCapabilities{},
                                                              WifiSignal{-60}}},
                    cat({{2, 2, 85, 3, 0}, str("hi"), {1, 0, 0, 0, 0, 0, 0, 1, 119}}));
  expect_round_trip(ControllerServiceRequest{cs::CodeEntered{"1234", "s"}}, cat({{0}, str("1234"), str("s")}));
  expect_round_trip(ControllerServiceRequest{cs::ScreenCompleted{"s"}}, cat({{1}, str("s")}));
  expect_round_trip(ControllerServiceRequest{cs::BackgroundAudioFinished{"a", background_audio_result::Failed{"x"}}},
                    cat({{11}, str("a"), {2}, str("x")}));
  expect_round_trip(ControllerServiceRequest{cs::CameraStreamStateUpdated{"s", {CameraStreamStatus::failed, {}}}},
                    cat({{9}, str("s"), {5, 0}}));
}

TEST(ControllerRequests, IndexOutOfRange) {
  EXPECT_EQ(decode_error<ControllerServiceRequest>({12}),
            "invalid value: integer `12`, expected variant index 0 <= i < 12");
  // The valid index 2 moves decoding on to the nested battery variant, which rejects 3. In the
  // next case battery 0 passes and the camera value 4 is rejected.
  EXPECT_EQ(decode_error<ControllerServiceRequest>({2, 3}),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_error<ControllerServiceRequest>({2, 0, 4}),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
}

TEST(ControllerResponses, Golden) {
  expect_round_trip(ControllerServiceResponse{make_reply<cs::CodeEntered>(reverse_code("1234"))},
                    Bytes{0, 4, '4', '3', '2', '1'});
  expect_round_trip(ControllerServiceResponse{make_reply<cs::CodeEntered>(reverse_code(""))}, Bytes{0, 0});
  expect_round_trip(ControllerServiceResponse{make_reply<cs::ScreenCompleted>({})}, Bytes{1});
  expect_round_trip(ControllerServiceResponse{make_reply<cs::BackgroundAudioFinished>({})}, Bytes{11});
  expect_round_trip(ControllerServiceResponse{make_reply<cs::SensorSnapshot>(Outcome<std::uint64_t>{7})},
                    Bytes{5, 0, 7});
  const std::string refusal = "Sensor device is no longer connected";
  // The length must stay at 250 or less for its prefix to be one byte; here it is 36.
  ASSERT_EQ(refusal.size(), 36u);
  expect_round_trip(
      ControllerServiceResponse{make_reply<cs::SensorSnapshot>(Outcome<std::uint64_t>{std::unexpect, refusal})},
      cat({{5, 1}, str(refusal)}));
}

TEST(ReverseCode, ByCharacters) {
  EXPECT_EQ(reverse_code("abcd"), "dcba");
  // Reversal keeps multi-byte UTF-8 characters whole, so C3 A9 stays in that order. The expected
  // literal is split because a hex escape takes every hex digit after it, and "\xA9a" would
  // swallow the letter a.
  EXPECT_EQ(reverse_code("a\xC3\xA9z"), "z\xC3\xA9" "a");
  // A four-byte character and a three-byte one swap places with their inner bytes untouched.
  EXPECT_EQ(reverse_code("\xF0\x9F\x98\x80\xE2\x82\xAC"), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(reverse_code(""), "");
}
