#pragma once
// Requests and responses of the device's service (the console calls the device) and of the
// console's service (the device calls the console). A request variant's index is the method;
// the response of method n is variant n of the response enumeration.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/frame.hpp"
#include "shared/types.hpp"

namespace corvane::shared {

// Wraps a method's result so that every response variant has its own type.
template <class Method>
struct Reply {
  typename Method::Result value{};
  auto wire_fields() { return std::tie(value); }
  auto wire_fields() const { return std::tie(value); }
  bool operator==(const Reply&) const = default;
};

#define CORVANE_DEVICE_METHOD(Type, method_name, result_type)                  \
  using Result = result_type;                                                  \
  static constexpr std::string_view full_name = "DeviceService." method_name;  \
  bool operator==(const Type&) const = default

namespace device_service {

struct Ping {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(Ping, "ping", Unit);
};
struct UpdateConnectedController {
  std::string controller_id;
  CORVANE_WIRE(controller_id)
  CORVANE_DEVICE_METHOD(UpdateConnectedController, "update_connected_controller", Unit);
};
struct SetDeviceName {
  std::string name;
  CORVANE_WIRE(name)
  CORVANE_DEVICE_METHOD(SetDeviceName, "set_device_name", Outcome<std::string>);
};
struct SetDeviceOrientation {
  DeviceOrientation orientation = DeviceOrientation::default_;
  CORVANE_WIRE(orientation)
  CORVANE_DEVICE_METHOD(SetDeviceOrientation, "set_device_orientation", Unit);
};
struct SetDefaultScreenText {
  std::string text;
  CORVANE_WIRE(text)
  CORVANE_DEVICE_METHOD(SetDefaultScreenText, "set_default_screen_text", Unit);
};
struct DeviceId {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(DeviceId, "device_id", std::string);
};
struct Fullname {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(Fullname, "fullname", std::string);
};
struct IsFilePresent {
  std::string file_hash;
  std::uint64_t size = 0;
  CORVANE_WIRE(file_hash, size)
  CORVANE_DEVICE_METHOD(IsFilePresent, "is_file_present", std::optional<bool>);
};
struct StartReceiveFileServer {
  std::string file_hash;
  CORVANE_WIRE(file_hash)
  CORVANE_DEVICE_METHOD(StartReceiveFileServer, "start_receive_file_server", std::uint16_t);
};
struct ChangeScreen {
  Screen screen;
  std::string screen_id;
  CORVANE_WIRE(screen, screen_id)
  CORVANE_DEVICE_METHOD(ChangeScreen, "change_screen", Screen);
};
struct StartBackgroundAudio {
  std::string audio_id;
  std::string file;
  float volume = 1.0f;
  bool loop = false;
  CORVANE_WIRE(audio_id, file, volume, loop)
  CORVANE_DEVICE_METHOD(StartBackgroundAudio, "start_background_audio", Outcome<void>);
};
struct BackgroundAudioStatus {
  std::string audio_id;
  CORVANE_WIRE(audio_id)
  CORVANE_DEVICE_METHOD(BackgroundAudioStatus, "background_audio_status", shared::BackgroundAudioStatus);
};
struct StopBackgroundAudio {
  std::string audio_id;
  CORVANE_WIRE(audio_id)
  CORVANE_DEVICE_METHOD(StopBackgroundAudio, "stop_background_audio", bool);
};
struct UpdateFaceData {
  std::vector<FaceData> faces;
  CORVANE_WIRE(faces)
  CORVANE_DEVICE_METHOD(UpdateFaceData, "update_face_data", Unit);
};
struct UpdateFaceTrackingStatus {
  bool active = false;
  bool use_front_camera = false;
  CORVANE_WIRE(active, use_front_camera)
  CORVANE_DEVICE_METHOD(UpdateFaceTrackingStatus, "update_face_tracking_status", Unit);
};
struct Identify {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(Identify, "identify", Unit);
};
struct StartExperience {
  std::string experience_id;
  CORVANE_WIRE(experience_id)
  CORVANE_DEVICE_METHOD(StartExperience, "start_experience", ExperienceStartOutcome);
};
struct ReleaseExperienceLock {
  std::string experience_id;
  std::string owner;  // the requesting console's controller id
  CORVANE_WIRE(experience_id, owner)
  CORVANE_DEVICE_METHOD(ReleaseExperienceLock, "release_experience_lock", ExperienceReleaseOutcome);
};
struct AssignRoomDisplay {
  std::string controller_id;
  std::string room_id;
  CORVANE_WIRE(controller_id, room_id)
  CORVANE_DEVICE_METHOD(AssignRoomDisplay, "assign_room_display", RoomDisplayAssignResult);
};
struct ReleaseRoomDisplay {
  std::string controller_id;
  CORVANE_WIRE(controller_id)
  CORVANE_DEVICE_METHOD(ReleaseRoomDisplay, "release_room_display", bool);
};
struct GetUsageState {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(GetUsageState, "get_usage_state", DeviceUsageState);
};
struct GetTouchSensorState {
  CORVANE_WIRE_EMPTY()
  CORVANE_DEVICE_METHOD(GetTouchSensorState, "get_touch_sensor_state", Outcome<TouchSensorState>);
};
struct SetTouchSensorPointCalibration {
  std::string sensor_id;
  std::uint8_t point_index = 0;
  TouchSensorCalibrationKind kind = TouchSensorCalibrationKind::released;
  std::uint16_t reading = 0;
  std::uint64_t expected_topology_version = 0;
  CORVANE_WIRE(sensor_id, point_index, kind, reading, expected_topology_version)
  CORVANE_DEVICE_METHOD(SetTouchSensorPointCalibration, "set_touch_sensor_point_calibration", Outcome<TouchSensorPointCalibration>);
};
struct StartCameraStream {
  std::string session_id;
  std::string controller_id;
  CORVANE_WIRE(session_id, controller_id)
  CORVANE_DEVICE_METHOD(StartCameraStream, "start_camera_stream", CameraStreamStartResult);
};
struct SubmitCameraStreamAnswer {
  std::string session_id;
  WebRtcSessionDescription answer;
  CORVANE_WIRE(session_id, answer)
  CORVANE_DEVICE_METHOD(SubmitCameraStreamAnswer, "submit_camera_stream_answer", bool);
};
struct AddCameraStreamIceCandidate {
  std::string session_id;
  WebRtcIceCandidate candidate;
  CORVANE_WIRE(session_id, candidate)
  CORVANE_DEVICE_METHOD(AddCameraStreamIceCandidate, "add_camera_stream_ice_candidate", bool);
};
struct PollCameraStreamEvents {
  std::string session_id;
  CORVANE_WIRE(session_id)
  CORVANE_DEVICE_METHOD(PollCameraStreamEvents, "poll_camera_stream_events", std::vector<CameraStreamSignalEvent>);
};
struct CaptureTemplateFromLatestFrame {
  std::string session_id;
  NormalizedPolygonSelection selection;
  CORVANE_WIRE(session_id, selection)
  CORVANE_DEVICE_METHOD(CaptureTemplateFromLatestFrame, "capture_template_from_latest_frame", Outcome<TemplateCaptureResult>);
};
struct SetCameraFocus {
  double focus = 0;
  CORVANE_WIRE(focus)
  CORVANE_DEVICE_METHOD(SetCameraFocus, "set_camera_focus", Outcome<void>);
};
struct SetCameraInferenceBackend {
  CameraInferenceBackend backend = CameraInferenceBackend::hailo;
  CORVANE_WIRE(backend)
  CORVANE_DEVICE_METHOD(SetCameraInferenceBackend, "set_camera_inference_backend", Outcome<void>);
};
struct StartCameraInference {
  std::string consumer_id;
  CORVANE_WIRE(consumer_id)
  CORVANE_DEVICE_METHOD(StartCameraInference, "start_camera_inference", Outcome<void>);
};
struct StopCameraInference {
  std::string consumer_id;
  CORVANE_WIRE(consumer_id)
  CORVANE_DEVICE_METHOD(StopCameraInference, "stop_camera_inference", bool);
};
struct StopCameraStream {
  std::string session_id;
  CORVANE_WIRE(session_id)
  CORVANE_DEVICE_METHOD(StopCameraStream, "stop_camera_stream", bool);
};

}  // namespace device_service

#undef CORVANE_DEVICE_METHOD

template <class... Methods>
struct ServiceMethods {
  using Request = std::variant<Methods...>;
  using Response = std::variant<Reply<Methods>...>;
};

using DeviceServiceMethods = ServiceMethods<
    device_service::Ping, device_service::UpdateConnectedController, device_service::SetDeviceName,
    device_service::SetDeviceOrientation, device_service::SetDefaultScreenText, device_service::DeviceId,
    device_service::Fullname, device_service::IsFilePresent, device_service::StartReceiveFileServer,
    device_service::ChangeScreen, device_service::StartBackgroundAudio, device_service::BackgroundAudioStatus,
    device_service::StopBackgroundAudio, device_service::UpdateFaceData, device_service::UpdateFaceTrackingStatus,
    device_service::Identify, device_service::StartExperience, device_service::ReleaseExperienceLock,
    device_service::AssignRoomDisplay, device_service::ReleaseRoomDisplay, device_service::GetUsageState,
    device_service::GetTouchSensorState, device_service::SetTouchSensorPointCalibration,
    device_service::StartCameraStream, device_service::SubmitCameraStreamAnswer,
    device_service::AddCameraStreamIceCandidate, device_service::PollCameraStreamEvents,
    device_service::CaptureTemplateFromLatestFrame, device_service::SetCameraFocus,
    device_service::SetCameraInferenceBackend, device_service::StartCameraInference,
    device_service::StopCameraInference, device_service::StopCameraStream>;

using DeviceServiceRequest = DeviceServiceMethods::Request;
using DeviceServiceResponse = DeviceServiceMethods::Response;
static_assert(std::variant_size_v<DeviceServiceRequest> == 33);

// ---- the console's service ---------------------------------------------------------------

namespace controller_service {

struct CodeEntered {
  std::string code;
  std::string screen_id;
  CORVANE_WIRE(code, screen_id)
  using Result = std::string;  // the code, characters reversed
  bool operator==(const CodeEntered&) const = default;
};
struct ScreenCompleted {
  std::string screen_id;
  CORVANE_WIRE(screen_id)
  using Result = Unit;
  bool operator==(const ScreenCompleted&) const = default;
};
struct DeviceStatus {
  BatteryStatus battery;
  CameraAvailability camera = CameraAvailability::None;
  DeviceOrientation orientation = DeviceOrientation::default_;
  std::string default_screen_text;
  std::optional<DeviceCapabilities> capabilities;
  std::optional<WifiSignal> wifi_signal;
  CORVANE_WIRE(battery, camera, orientation, default_screen_text, capabilities, wifi_signal)
  using Result = Unit;
  bool operator==(const DeviceStatus&) const = default;
};
struct StartWorkflow {
  std::string experience_id;
  CORVANE_WIRE(experience_id)
  using Result = Unit;
  bool operator==(const StartWorkflow&) const = default;
};
struct FacesUpdate {
  std::vector<FaceData> faces;
  CORVANE_WIRE(faces)
  using Result = Unit;
  bool operator==(const FacesUpdate&) const = default;
};
struct SensorSnapshot {
  shared::SensorSnapshot snapshot;
  CORVANE_WIRE(snapshot)
  using Result = Outcome<std::uint64_t>;  // accepted revision, or why not
  bool operator==(const SensorSnapshot&) const = default;
};
struct DeviceUsageStateUpdated {
  DeviceUsageState usage;
  CORVANE_WIRE(usage)
  using Result = Unit;
  bool operator==(const DeviceUsageStateUpdated&) const = default;
};
struct CameraStreamOffer {
  std::string session_id;
  WebRtcSessionDescription offer;
  CORVANE_WIRE(session_id, offer)
  using Result = Unit;
  bool operator==(const CameraStreamOffer&) const = default;
};
struct CameraStreamIceCandidate {
  std::string session_id;
  WebRtcIceCandidate candidate;
  CORVANE_WIRE(session_id, candidate)
  using Result = Unit;
  bool operator==(const CameraStreamIceCandidate&) const = default;
};
struct CameraStreamStateUpdated {
  std::string session_id;
  CameraStreamState state;
  CORVANE_WIRE(session_id, state)
  using Result = Unit;
  bool operator==(const CameraStreamStateUpdated&) const = default;
};
struct CameraInferenceResult {
  shared::CameraInferenceResult result;
  CORVANE_WIRE(result)
  using Result = Unit;
  bool operator==(const CameraInferenceResult&) const = default;
};
struct BackgroundAudioFinished {
  std::string audio_id;
  BackgroundAudioResult result;
  CORVANE_WIRE(audio_id, result)
  using Result = Unit;
  bool operator==(const BackgroundAudioFinished&) const = default;
};

}  // namespace controller_service

using ControllerServiceMethods = ServiceMethods<
    controller_service::CodeEntered, controller_service::ScreenCompleted, controller_service::DeviceStatus,
    controller_service::StartWorkflow, controller_service::FacesUpdate, controller_service::SensorSnapshot,
    controller_service::DeviceUsageStateUpdated, controller_service::CameraStreamOffer,
    controller_service::CameraStreamIceCandidate, controller_service::CameraStreamStateUpdated,
    controller_service::CameraInferenceResult, controller_service::BackgroundAudioFinished>;

using ControllerServiceRequest = ControllerServiceMethods::Request;
using ControllerServiceResponse = ControllerServiceMethods::Response;
static_assert(std::variant_size_v<ControllerServiceRequest> == 12);

// ---- envelopes of the two substreams -----------------------------------------------------

using DeviceCallMessage = CallMessage<DeviceServiceRequest>;       // console -> device
using DeviceCallReply = CallReply<DeviceServiceResponse>;          // device -> console
using ControllerCallMessage = CallMessage<ControllerServiceRequest>;  // device -> console
using ControllerCallReply = CallReply<ControllerServiceResponse>;     // console -> device

// ---- method helpers ----------------------------------------------------------------------

template <class T, class Variant>
struct VariantIndexOf;
template <class T, class... Ts>
struct VariantIndexOf<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool hits[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !hits[i]) ++i;
    return i;
  }();
  static_assert(value < sizeof...(Ts), "type is not an alternative of the variant");
};

// Wire index of a method (the same for its request and its response).
template <class Method>
constexpr std::size_t device_method_index = VariantIndexOf<Method, DeviceServiceRequest>::value;
template <class Method>
constexpr std::size_t controller_method_index = VariantIndexOf<Method, ControllerServiceRequest>::value;

// "DeviceService.<method>" of a request, for diagnostics.
std::string_view device_method_name(const DeviceServiceRequest& request) noexcept;
std::string_view device_method_name(std::size_t index) noexcept;

// The method's result when the response is the method's own variant; nothing otherwise.
template <class Method, class Response>
std::optional<typename Method::Result> take_result(Response&& response) {
  using R = Reply<Method>;
  if (auto* r = std::get_if<R>(&response)) return std::move(r->value);
  return std::nullopt;
}

// The response variant for a method's result.
template <class Method>
auto make_reply(typename Method::Result value) {
  return Reply<Method>{std::move(value)};
}

// Reverses a code by Unicode scalar values, keeping each character's bytes in order.
std::string reverse_code(std::string_view code);

}  // namespace corvane::shared
