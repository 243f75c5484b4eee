/*
 * Defines the plain value records that device messages are built from, with little behaviour
 * beyond default values and comparison. A record names its wire fields in order, and that list has
 * to change together with its members. Simple choices are one-byte enums; choices that carry data
 * are std::variant types over small structs, where the position of an alternative tells which case
 * it is. An empty struct therefore still matters, because it occupies a position. The first
 * alternative is also what a default-constructed variant holds.
 */
#pragma once
// Records shared by both device services: screens, rooms, device state, sensors, cameras.
// Field and variant order is the wire format; do not reorder.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/encoding.hpp"

namespace corvane::shared {

// ---- screens, rooms and the experience selector ------------------------------------------

enum class PuzzleBackgroundKind : std::uint8_t { image, video };
// The number is the count of enumerators, here 2, and goes up when one is appended.
CORVANE_WIRE_ENUM(PuzzleBackgroundKind, 2);

// `kind` says whether the hash refers to an image or a video; a default record is an unscaled
// image with an empty hash.
struct PuzzleBackground {
  std::string hash;
  PuzzleBackgroundKind kind = PuzzleBackgroundKind::image;
  bool scale_background = false;
  CORVANE_WIRE(hash, kind, scale_background)
  bool operator==(const PuzzleBackground&) const = default;
};

// The image data and the image name are separate optionals, so one can be present without the
// other.
struct Room {
  std::string name;
  std::vector<std::string> experience_ids;
  bool archived = false;
  std::optional<std::string> background_image_data;
  std::optional<std::string> background_image_name;
  std::string background_color;
  std::string experience_color;
  // Light grey, 0xde = 222 in red, green and blue. Only the two text colours have a default; the
  // other two colours start as empty strings.
  std::string room_text_color = "#dedede";
  std::string experience_text_color = "#dedede";
  bool scale_background = false;
  CORVANE_WIRE(name, experience_ids, archived, background_image_data, background_image_name, background_color,
               experience_color, room_text_color, experience_text_color, scale_background)
  bool operator==(const Room&) const = default;
};

struct SelectableExperience {
  std::string name;
  std::string start_message;
  std::optional<std::string> label;
  std::string id;
  // Available unless stated otherwise, so a sender has to clear this explicitly.
  bool available = true;
  CORVANE_WIRE(name, start_message, label, id, available)
  bool operator==(const SelectableExperience&) const = default;
};

namespace screen {
// Variant 0, so a default-constructed Screen is a cleared one.
struct Clear {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Clear&) const = default;
};
// An absent background or font differs from an empty string: the optional says that none was
// given.
struct Puzzle {
  std::string code;
  std::optional<PuzzleBackground> background;
  std::optional<std::string> font_id;
  CORVANE_WIRE(code, background, font_id)
  bool operator==(const Puzzle&) const = default;
};
// The continue text is a field of its own and travels even when `has_continue_button` is false.
// Likewise a background colour and a background may both be set.
struct Story {
  std::string html;
  std::string continue_text;
  bool has_continue_button = false;
  std::string background_color;
  std::optional<PuzzleBackground> background;
  bool is_scroll = false;
  std::uint32_t duration = 0;  // seconds
  CORVANE_WIRE(html, continue_text, has_continue_button, background_color, background, is_scroll, duration)
  bool operator==(const Story&) const = default;
};
struct Video {
  std::string hash;
  CORVANE_WIRE(hash)
  bool operator==(const Video&) const = default;
};
// Direction is a separate flag, not a negative speed; the defaults mean normal speed, forwards.
struct TrackingOut {
  std::string video_hash;
  float animation_speed = 1.0f;
  bool animation_reverse = false;
  CORVANE_WIRE(video_hash, animation_speed, animation_reverse)
  bool operator==(const TrackingOut&) const = default;
};
// Holds position 5 in Screen. Without it Room would move from 6 to 5 and change the wire format.
struct Reserved {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Reserved&) const = default;
};
struct Room {
  // Qualified because plain `Room` inside this namespace means the enclosing struct.
  shared::Room room;
  std::vector<SelectableExperience> experiences;
  // Absent when no experience is running, which is different from an empty id.
  std::optional<std::string> running_experience;
  bool show_unavailable_devices = false;
  CORVANE_WIRE(room, experiences, running_experience, show_unavailable_devices)
  bool operator==(const Room&) const = default;
};
}  // namespace screen

using Screen = std::variant<screen::Clear, screen::Puzzle, screen::Story, screen::Video, screen::TrackingOut,
                            screen::Reserved, screen::Room>;

// ---- device state ------------------------------------------------------------------------

enum class DeviceOrientation : std::uint8_t { default_, rotate_left90, rotate_right90, rotate180 };
// `default_` carries an underscore because `default` is a C++ keyword; the values run from 0 to 3.
CORVANE_WIRE_ENUM(DeviceOrientation, 4);

namespace battery_status {
// Variant 0, so a status that was not filled in reads as unknown and not as a battery at 0
// percent.
struct Unknown {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Unknown&) const = default;
};
// A definite answer that there is no battery, in contrast to Unknown.
struct NoBattery {
  CORVANE_WIRE_EMPTY()
  bool operator==(const NoBattery&) const = default;
};
struct Battery {
  // The type itself does not limit this to 100.
  std::uint32_t percent = 0;
  CORVANE_WIRE(percent)
  bool operator==(const Battery&) const = default;
};
}  // namespace battery_status

using BatteryStatus = std::variant<battery_status::Unknown, battery_status::NoBattery, battery_status::Battery>;

// None is 0, so a value-initialised field claims no camera.
enum class CameraAvailability : std::uint8_t { None, FrontOnly, BackOnly, Both };
CORVANE_WIRE_ENUM(CameraAvailability, 4);

struct WifiSignal {
  // Signed, since received signal strength in dBm is normally negative, such as -60. The default 0
  // is therefore no typical reading.
  std::int16_t dbm = 0;
  CORVANE_WIRE(dbm)
  bool operator==(const WifiSignal&) const = default;
};

enum class CameraInferenceBackend : std::uint8_t { hailo, ncnn };
CORVANE_WIRE_ENUM(CameraInferenceBackend, 2);

// An absent count means the device said nothing, while 0 means it reported none.
struct DeviceCapabilities {
  std::optional<std::uint32_t> rfid_readers;
  std::optional<std::uint32_t> switches;
  std::optional<std::uint32_t> touch_sensors;
  // Three states: absent, false and true. Testing the optional alone is not enough, as it is also
  // true when it holds false; look at the contained value too.
  std::optional<bool> camera;
  std::optional<CameraInferenceBackend> camera_inference_backend;
  std::optional<std::uint32_t> audio_outputs;
  CORVANE_WIRE(rfid_readers, switches, touch_sensors, camera, camera_inference_backend, audio_outputs)
  bool operator==(const DeviceCapabilities&) const = default;
};

// Describes two separate holdings, the running experience and the room display, with an owner
// field for each.
struct DeviceUsageState {
  std::optional<std::string> running_experience;
  std::optional<std::string> running_experience_owner;
  std::optional<std::string> room_display_owner;
  std::optional<std::string> room_display_room_id;
  // Part of the comparison: two states with the same owners but versions 4 and 5 are unequal.
  std::uint64_t usage_version = 0;
  CORVANE_WIRE(running_experience, running_experience_owner, room_display_owner, room_display_room_id,
               usage_version)
  bool operator==(const DeviceUsageState&) const = default;
};

namespace room_display_assign {
struct Assigned {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Assigned&) const = default;
};
// The note is still part of the encoding, so it has to stay in the field list.
struct AlreadyAssigned {
  std::string note;  // not read by the console
  CORVANE_WIRE(note)
  bool operator==(const AlreadyAssigned&) const = default;
};
// Both ids are plain strings, so swapping them compiles; the room given up comes first.
struct ReassignedByRequester {
  std::string from_room_id;
  std::string to_room_id;
  CORVANE_WIRE(from_room_id, to_room_id)
  bool operator==(const ReassignedByRequester&) const = default;
};
struct RunningExperience {
  std::string experience_id;
  CORVANE_WIRE(experience_id)
  bool operator==(const RunningExperience&) const = default;
};
// The owner is always named, but its room may be left out.
struct OwnedByAnotherController {
  std::string owner_controller_id;
  std::optional<std::string> room_id;
  CORVANE_WIRE(owner_controller_id, room_id)
  bool operator==(const OwnedByAnotherController&) const = default;
};
}  // namespace room_display_assign

using RoomDisplayAssignResult =
    std::variant<room_display_assign::Assigned, room_display_assign::AlreadyAssigned,
                 room_display_assign::ReassignedByRequester, room_display_assign::RunningExperience,
                 room_display_assign::OwnedByAnotherController>;

namespace background_audio_result {
struct Completed {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Completed&) const = default;
};
// Kept apart from Completed, so a caller can tell playback that was stopped from playback that ran
// to its end.
struct Stopped {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Stopped&) const = default;
};
// Same name and layout as background_audio_status::Failed, but a distinct type that belongs to
// another variant.
struct Failed {
  std::string message;
  CORVANE_WIRE(message)
  bool operator==(const Failed&) const = default;
};
}  // namespace background_audio_result

using BackgroundAudioResult = std::variant<background_audio_result::Completed, background_audio_result::Stopped,
                                           background_audio_result::Failed>;

// ---- sensors -----------------------------------------------------------------------------

enum class SensorUnavailableReason : std::uint8_t { disconnected, starting, worker_failed, stalled };
// These values are the second alternative of SensorReading and take the place of a sample.
CORVANE_WIRE_ENUM(SensorUnavailableReason, 4);

template <class T>
struct SensorSample {
  // Takes part in the comparison, so generations 4 and 5 with the same value count as different
  // samples.
  std::uint64_t generation = 0;
  // Value-initialised: false for a switch, six times false for TouchPoints.
  T value{};
  // Returns references to the members, so a decoder can write through them; the const overload
  // serves reading. Both must list the fields in the same order.
  auto wire_fields() { return std::tie(generation, value); }
  auto wire_fields() const { return std::tie(generation, value); }
  bool operator==(const SensorSample&) const = default;
};

// Variant 0 `Ready` (a sample), variant 1 `Unavailable` (the reason).
template <class T>
using SensorReading = std::variant<SensorSample<T>, SensorUnavailableReason>;

using TouchPoints = std::array<bool, 6>;

// A sensor can be missing from its map, present but unavailable, or present with a sample. The
// maps iterate in key order, so equal contents are visited in the same order.
struct SensorSnapshot {
  std::uint64_t revision = 0;
  // The inner optional adds a case: the reader works and its sample holds no string.
  std::map<std::string, SensorReading<std::optional<std::string>>> rfid;
  std::map<std::string, SensorReading<bool>> switches;
  std::map<std::string, SensorReading<TouchPoints>> touch;
  CORVANE_WIRE(revision, rfid, switches, touch)
  bool operator==(const SensorSnapshot&) const = default;
};

// The filtered reading and the touched flag travel side by side; neither is computed from the
// other here.
struct TouchSensorPointState {
  std::uint16_t filtered = 0;
  bool touched = false;
  CORVANE_WIRE(filtered, touched)
  bool operator==(const TouchSensorPointState&) const = default;
};

// Two limits allow hysteresis, with touch and release happening at different readings. The record
// does not enforce any relation between them.
struct TouchSensorThresholds {
  std::uint16_t touch = 0;
  std::uint16_t release = 0;
  CORVANE_WIRE(touch, release)
  bool operator==(const TouchSensorThresholds&) const = default;
};

// `released` and `touched` are 16-bit readings here, whereas `touched` in TouchSensorPointState is
// a flag.
struct TouchSensorPointCalibration {
  std::uint16_t released = 0;
  std::uint16_t touched = 0;
  TouchSensorThresholds thresholds;
  CORVANE_WIRE(released, touched, thresholds)
  bool operator==(const TouchSensorPointCalibration&) const = default;
};

struct TouchSensorState {
  std::string sensor_id;
  std::uint64_t topology_version = 0;
  std::uint64_t sample_id = 0;
  // Six entries, the same as `calibrations` and TouchPoints; a different number of points means
  // changing all three.
  std::array<TouchSensorPointState, 6> points{};
  std::array<TouchSensorPointCalibration, 6> calibrations{};
  CORVANE_WIRE(sensor_id, topology_version, sample_id, points, calibrations)
  bool operator==(const TouchSensorState&) const = default;
};

enum class TouchSensorCalibrationKind : std::uint8_t { released, touched };
// The two kinds carry the names of the two readings in TouchSensorPointCalibration.
CORVANE_WIRE_ENUM(TouchSensorCalibrationKind, 2);

struct FaceData {
  double x = 0;
  double y = 0;
  double distance = 0;
  // Absent means no id was given; 0 is an ordinary value.
  std::optional<std::int32_t> trackingId;
  CORVANE_WIRE(x, y, distance, trackingId)
  bool operator==(const FaceData&) const = default;
};

// ---- cameras -----------------------------------------------------------------------------

enum class WebRtcSdpType : std::uint8_t { offer, pranswer, answer, rollback };
// The four names are the SDP types that WebRTC defines.
CORVANE_WIRE_ENUM(WebRtcSdpType, 4);

struct WebRtcSessionDescription {
  WebRtcSdpType sdp_type = WebRtcSdpType::offer;
  std::string sdp;
  CORVANE_WIRE(sdp_type, sdp)
  bool operator==(const WebRtcSessionDescription&) const = default;
};

// The media section is identified by its index, counted from 0 and always present, and optionally
// by its mid as well.
struct WebRtcIceCandidate {
  std::string candidate;
  std::uint32_t sdp_m_line_index = 0;
  std::optional<std::string> sdp_mid;
  CORVANE_WIRE(candidate, sdp_m_line_index, sdp_mid)
  bool operator==(const WebRtcIceCandidate&) const = default;
};

enum class CameraStreamStatus : std::uint8_t { starting, waiting_for_answer, streaming, waiting_for_frames, closed, failed };
CORVANE_WIRE_ENUM(CameraStreamStatus, 6);

// A reason can accompany any status, not just `failed`.
struct CameraStreamState {
  CameraStreamStatus status = CameraStreamStatus::starting;
  std::optional<std::string> reason;
  CORVANE_WIRE(status, reason)
  bool operator==(const CameraStreamState&) const = default;
};

enum class CameraStreamSignalKind : std::uint8_t { offer, ice_candidate, state };
CORVANE_WIRE_ENUM(CameraStreamSignalKind, 3);

// `kind` tells which of the three optionals is meant, but the struct does not tie them together. A
// default event says `offer` and holds none, so check the optional before reading it.
struct CameraStreamSignalEvent {
  CameraStreamSignalKind kind = CameraStreamSignalKind::offer;
  std::optional<WebRtcSessionDescription> offer;
  std::optional<WebRtcIceCandidate> candidate;
  std::optional<CameraStreamState> state;
  CORVANE_WIRE(kind, offer, candidate, state)
  bool operator==(const CameraStreamSignalEvent&) const = default;
};

// The name may be missing, so `class_id` is the field to rely on for telling classes apart.
struct CameraInferenceDetection {
  std::uint32_t class_id = 0;
  std::optional<std::string> class_name;
  float confidence = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  CORVANE_WIRE(class_id, class_name, confidence, x, y, width, height)
  bool operator==(const CameraInferenceDetection&) const = default;
};

// The frame size travels with the detections, so boxes can be related to the frame they came from.
// An empty list is a valid result for a frame.
struct CameraInferenceResult {
  std::uint64_t frame_id = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint64_t inference_ms = 0;
  std::vector<CameraInferenceDetection> detections;
  CORVANE_WIRE(frame_id, frame_width, frame_height, inference_ms, detections)
  bool operator==(const CameraInferenceResult&) const = default;
};

// Unsigned whole numbers, so an area cannot start left of or above the origin.
struct ImageBounds {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CORVANE_WIRE(x, y, width, height)
  bool operator==(const ImageBounds&) const = default;
};

struct NormalizedPoint {
  double x = 0;
  double y = 0;
  CORVANE_WIRE(x, y)
  bool operator==(const NormalizedPoint&) const = default;
};

// The order of the points defines the outline and counts in comparison: the same corners listed
// from another starting point are unequal.
struct NormalizedPolygonSelection {
  std::vector<NormalizedPoint> points;
  CORVANE_WIRE(points)
  bool operator==(const NormalizedPolygonSelection&) const = default;
};

// Three sizes appear here: that of the template, that of the whole source frame, and the area in
// `source_bounds`. `matcher_format` is what tells a reader how to take the bytes.
struct TemplateCaptureResult {
  std::string matcher_format;
  std::vector<std::uint8_t> matcher_bytes;
  std::uint32_t template_width = 0;
  std::uint32_t template_height = 0;
  std::uint32_t source_frame_width = 0;
  std::uint32_t source_frame_height = 0;
  ImageBounds source_bounds;
  CORVANE_WIRE(matcher_format, matcher_bytes, template_width, template_height, source_frame_width,
               source_frame_height, source_bounds)
  bool operator==(const TemplateCaptureResult&) const = default;
};

// ---- results of the device's service -----------------------------------------------------

namespace experience_start {
// Variant 0, so a default-constructed outcome reads as a lock obtained; set the outcome explicitly
// on other paths.
struct Locked {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Locked&) const = default;
};
// Separate from Locked, so a repeated request can be told from the first one.
struct AlreadyLocked {
  CORVANE_WIRE_EMPTY()
  bool operator==(const AlreadyLocked&) const = default;
};
struct RunningOtherExperience {
  std::string experience_id;
  CORVANE_WIRE(experience_id)
  bool operator==(const RunningOtherExperience&) const = default;
};
struct RoomOwned {
  std::string owner;
  CORVANE_WIRE(owner)
  bool operator==(const RoomOwned&) const = default;
};
}  // namespace experience_start

using ExperienceStartOutcome =
    std::variant<experience_start::Locked, experience_start::AlreadyLocked,
                 experience_start::RunningOtherExperience, experience_start::RoomOwned>;

// Variants 0, 1 and 2 all count as released; 3 is the owner's refusal.
namespace experience_release {
struct Released {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Released&) const = default;
};
// Counts as released, so releasing something that is not held is a success for the caller.
struct NotHeld {
  CORVANE_WIRE_EMPTY()
  bool operator==(const NotHeld&) const = default;
};
// Counts as released whether or not a note is present.
struct ReleasedWithNote {
  std::optional<std::string> note;
  CORVANE_WIRE(note)
  bool operator==(const ReleasedWithNote&) const = default;
};
// Has to stay at position 3, the one is_released() tests for.
struct DeniedByOwner {
  std::string owner;
  CORVANE_WIRE(owner)
  bool operator==(const DeniedByOwner&) const = default;
};
}  // namespace experience_release

using ExperienceReleaseOutcome =
    std::variant<experience_release::Released, experience_release::NotHeld,
                 experience_release::ReleasedWithNote, experience_release::DeniedByOwner>;

using ExperienceLockAcquireResult = ExperienceStartOutcome;
using ExperienceLockReleaseResult = ExperienceReleaseOutcome;

// Goes by position: NotHeld is 1 and gives true, DeniedByOwner is 3 and gives false. An
// alternative inserted before DeniedByOwner would make the refusal count as a release, and one
// appended at 4 would count as released.
inline bool is_released(const ExperienceReleaseOutcome& o) { return o.index() != 3; }

namespace background_audio_status {
struct Playing {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Playing&) const = default;
};
struct Finished {
  CORVANE_WIRE_EMPTY()
  bool operator==(const Finished&) const = default;
};
// Tells a playback that is not known apart from one that has finished.
struct NotFound {
  CORVANE_WIRE_EMPTY()
  bool operator==(const NotFound&) const = default;
};
struct Failed {
  std::string message;
  CORVANE_WIRE(message)
  bool operator==(const Failed&) const = default;
};
}  // namespace background_audio_status

using BackgroundAudioStatus =
    std::variant<background_audio_status::Playing, background_audio_status::Finished,
                 background_audio_status::NotFound, background_audio_status::Failed>;

enum class CameraStreamStartStatus : std::uint8_t { started, already_active, rejected };
CORVANE_WIRE_ENUM(CameraStreamStartStatus, 3);

// The default status is `started`, so a refusal must set the status as well as any reason.
struct CameraStreamStartResult {
  CameraStreamStartStatus status = CameraStreamStartStatus::started;
  std::optional<std::string> reason;
  CORVANE_WIRE(status, reason)
  bool operator==(const CameraStreamStartResult&) const = default;
};

}  // namespace corvane::shared
