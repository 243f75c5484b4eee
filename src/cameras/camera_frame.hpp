#pragma once
// The frame every camera command follows: argument checks, the client lookup, one guarded
// device call, and the "camera.command" records written at each step.
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/application.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::cameras {

// Size bounds of camera data, far below the device link's frame bound.
inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;
inline constexpr std::size_t kMaxIceCandidateBytes = 4 * 1024;
inline constexpr std::size_t kMaxPollEvents = 1024;
inline constexpr std::size_t kMaxMatcherBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSelectionPoints = 10000;
inline constexpr std::size_t kMaxFeedbackRules = 256;

// A test's way into the guarded region of every camera device call; runs just before the call.
struct CameraDeviceCallHook {
  std::function<void(std::string_view command)> before_call;
};

// Writes one camera command record when its level is enabled for "tamberlo_lib": the own
// fields first, then command, device_id, stream_session_id and reason (a standard key that
// the own fields already hold keeps its position and takes the standard value).
void log_camera_session_command(std::string_view command, std::string_view device_id,
                                const std::optional<std::string>& session, std::string_view outcome, Json own_fields);

// Whether a record of this command and outcome would be written.
bool camera_command_record_enabled(std::string_view command, std::string_view outcome);

// The records of one command invocation; fields are built only when the record is written.
struct CameraCommandLog {
  std::string command;
  std::string device_id;
  std::optional<std::string> session;

  void write(std::string_view outcome, const std::function<Json()>& own) const;
  // A record with `phase` first and the extra fields after it.
  void phase(std::string_view phase, std::string_view outcome, const std::function<Json()>& extra = {}) const;
  void summary(std::string_view code) const;
};

// (controller identifier, client) of a connected device, or the lookup's error text.
std::expected<std::pair<std::string, shared::DeviceServiceClient>, std::string> connected_device_rpc_client(
    app::Application& app, const std::string& device_id);

// The text of a thrown value: a std::exception's what(), a string's text, else
// "unknown panic payload".
std::string panic_payload_text(std::exception_ptr payload);

// subject + " panicked in controller backend: " + payload text.
std::string camera_panic_text(std::string_view subject, std::string_view payload);

// What one guarded device call gave: exactly one member is set.
template <class T>
struct GuardedCall {
  std::optional<T> answer;
  std::optional<std::string> rpc_error;
  std::optional<std::string> panic;
};

// Runs `make_call()` (returning an awaitable of std::expected<T, CallError>) once; anything it
// throws becomes the panic text instead of ending the command's task.
template <class T, class F>
Task<GuardedCall<T>> guarded_device_call(app::Application& app, std::string_view command, F make_call) {
  GuardedCall<T> out;
  std::exception_ptr thrown;
  try {
    if (auto* hook = app.try_state<CameraDeviceCallHook>(); hook && hook->before_call) hook->before_call(command);
    auto call = make_call();
    auto reply = co_await std::move(call);
    if (reply)
      out.answer.emplace(std::move(*reply));
    else
      out.rpc_error = std::string(reply.error().message());
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) out.panic = panic_payload_text(thrown);
  co_return out;
}

// The device-ID check: the normalised ID, or (after the "invalid_device_id" record) the error.
std::expected<std::string, std::string> check_camera_device_id(std::string_view command, const std::string& raw,
                                                               const std::optional<std::string>& session);

}  // namespace corvane::cameras
