#pragma once
// Calling the device: one client per device link, whose dispatcher writes queued calls,
// matches replies by request id, sends cancellations for abandoned calls and fails every
// pending call when the substream ends. Deadlines run on the injectable clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "shared/messages.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {

// The log target of both halves of a device link's calls.
inline constexpr std::string_view kRpcTarget = "tamberlo_lib::rpc";

// Set-up calls and the heartbeat get 15 s, every other call 10 s.
inline constexpr std::chrono::seconds setup_call_timeout{15};
inline constexpr std::chrono::seconds default_call_timeout{10};
inline constexpr std::size_t call_queue_capacity = 100;
inline constexpr std::size_t max_calls_in_flight = 1000;

// Deadline now + 15 s, trace id zero, span id zero, not sampled.
CallContext rpc_context_with_deadline(const Clock& clock);
CallContext rpc_context_with_deadline();
// Deadline now + 10 s.
CallContext default_call_context(const Clock& clock);
CallContext default_call_context();

struct CallError {
  enum class Kind { shut_down, not_written, channel_failed, deadline, device_failure, wrong_response };
  Kind kind = Kind::shut_down;
  std::optional<CallFailure> failure;  // device_failure: the device's kind and detail
  std::string detail;                  // wrong_response: which method answered

  // The error's own display text, without causes.
  std::string_view message() const noexcept;
  static CallError of(Kind kind) { return CallError{kind, std::nullopt, {}}; }
  bool operator==(const CallError&) const = default;
};

inline constexpr std::string_view call_shut_down_text = "the connection to the server was already shutdown";
inline constexpr std::string_view call_not_written_text =
    "the client failed to buffer the request in the underlying transport";
inline constexpr std::string_view call_channel_failed_text = "the channel was disconnected due to a critical error";
inline constexpr std::string_view call_deadline_text = "the request exceeded its deadline";
inline constexpr std::string_view call_device_failure_text = "the server aborted request processing";
inline constexpr std::string_view call_wrong_response_text = "the server answered with another method's response";

namespace detail {
struct DeviceClientCore;
struct DeviceClientHandle;
}  // namespace detail

// Copyable handle to one device's client. When the last copy goes and no call is in flight,
// the dispatcher ends.
class DeviceServiceClient {
 public:
  struct Options {
    std::size_t queue_capacity = call_queue_capacity;
    std::size_t max_in_flight = max_calls_in_flight;
  };

  // Starts the dispatcher on the device-client substream (its preface already exchanged).
  static DeviceServiceClient start(YamuxStream substream, Clock& clock, Options options);
  static DeviceServiceClient start(YamuxStream substream, Clock& clock) {
    return start(std::move(substream), clock, Options{});
  }

  // The raw pattern: the response of whatever variant the device sent.
  asio::awaitable<std::expected<DeviceServiceResponse, CallError>> call_raw(CallContext ctx, DeviceServiceRequest request) const;

  template <class Method>
  asio::awaitable<std::expected<typename Method::Result, CallError>> call(CallContext ctx, Method method) const {
    // Made before the wait, so the request is not kept in this coroutine's frame: a small frame
    // stays in Asio's per-thread cache of frames.
    auto pending = call_raw(std::move(ctx), DeviceServiceRequest{std::move(method)});
    auto response = co_await std::move(pending);
    if (!response) co_return std::unexpected(std::move(response).error());
    const auto index = response->index();
    auto result = take_result<Method>(std::move(*response));
    if (!result) {
      CallError e = CallError::of(CallError::Kind::wrong_response);
      e.detail = std::string(device_method_name(index));
      co_return std::unexpected(std::move(e));
    }
    co_return std::move(*result);
  }

#define CORVANE_DEVICE_OP(op, Method)                                                           \
  template <class... Args>                                                                      \
  asio::awaitable<std::expected<device_service::Method::Result, CallError>> op(CallContext ctx, Args&&... args) const { \
    return call(std::move(ctx), device_service::Method{std::forward<Args>(args)...});           \
  }
  CORVANE_DEVICE_OP(ping, Ping)
  CORVANE_DEVICE_OP(update_connected_controller, UpdateConnectedController)
  CORVANE_DEVICE_OP(set_device_name, SetDeviceName)
  CORVANE_DEVICE_OP(set_device_orientation, SetDeviceOrientation)
  CORVANE_DEVICE_OP(set_default_screen_text, SetDefaultScreenText)
  CORVANE_DEVICE_OP(device_id, DeviceId)
  CORVANE_DEVICE_OP(fullname, Fullname)
  CORVANE_DEVICE_OP(is_file_present, IsFilePresent)
  CORVANE_DEVICE_OP(start_receive_file_server, StartReceiveFileServer)
  CORVANE_DEVICE_OP(change_screen, ChangeScreen)
  CORVANE_DEVICE_OP(start_background_audio, StartBackgroundAudio)
  CORVANE_DEVICE_OP(background_audio_status, BackgroundAudioStatus)
  CORVANE_DEVICE_OP(stop_background_audio, StopBackgroundAudio)
  CORVANE_DEVICE_OP(update_face_data, UpdateFaceData)
  CORVANE_DEVICE_OP(update_face_tracking_status, UpdateFaceTrackingStatus)
  CORVANE_DEVICE_OP(identify, Identify)
  CORVANE_DEVICE_OP(start_experience, StartExperience)
  CORVANE_DEVICE_OP(release_experience_lock, ReleaseExperienceLock)
  CORVANE_DEVICE_OP(assign_room_display, AssignRoomDisplay)
  CORVANE_DEVICE_OP(release_room_display, ReleaseRoomDisplay)
  CORVANE_DEVICE_OP(get_usage_state, GetUsageState)
  CORVANE_DEVICE_OP(get_touch_sensor_state, GetTouchSensorState)
  CORVANE_DEVICE_OP(set_touch_sensor_point_calibration, SetTouchSensorPointCalibration)
  CORVANE_DEVICE_OP(start_camera_stream, StartCameraStream)
  CORVANE_DEVICE_OP(submit_camera_stream_answer, SubmitCameraStreamAnswer)
  CORVANE_DEVICE_OP(add_camera_stream_ice_candidate, AddCameraStreamIceCandidate)
  CORVANE_DEVICE_OP(poll_camera_stream_events, PollCameraStreamEvents)
  CORVANE_DEVICE_OP(capture_template_from_latest_frame, CaptureTemplateFromLatestFrame)
  CORVANE_DEVICE_OP(set_camera_focus, SetCameraFocus)
  CORVANE_DEVICE_OP(set_camera_inference_backend, SetCameraInferenceBackend)
  CORVANE_DEVICE_OP(start_camera_inference, StartCameraInference)
  CORVANE_DEVICE_OP(stop_camera_inference, StopCameraInference)
  CORVANE_DEVICE_OP(stop_camera_stream, StopCameraStream)
#undef CORVANE_DEVICE_OP

  // True once the dispatcher has ended.
  bool is_shut_down() const;
  std::size_t in_flight() const;

 private:
  explicit DeviceServiceClient(std::shared_ptr<detail::DeviceClientHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::DeviceClientHandle> handle_;
};

}  // namespace corvane::shared
