#pragma once
// The frame's lookup and device call, shared by the camera command bodies.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "cameras/camera_frame.hpp"

namespace corvane::cameras {

// Client lookup (with its "context_resolve" record on failure), the optional
// "context_resolved" record, then one guarded call of `make_call(controller_id, client)`.
// An RPC error or a panic is recorded here and answered as the command's error text; an
// answer is handed back for the command to record.
template <class T, class F>
Task<std::expected<T, std::string>> camera_frame_call(app::Application& app, const CameraCommandLog& log,
                                                      std::string_view subject, bool record_resolved, F make_call) {
  auto resolved = connected_device_rpc_client(app, log.device_id);
  if (!resolved) {
    const std::string error = resolved.error();
    log.phase("context_resolve", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
    co_return std::unexpected(error);
  }
  if (record_resolved) log.phase("context_resolved", "success");
  auto controller_id = std::move(resolved->first);
  auto client = std::move(resolved->second);
  auto call = [&controller_id, &client, &make_call] { return make_call(controller_id, client); };
  GuardedCall<T> outcome = co_await guarded_device_call<T>(app, log.command, std::move(call));
  if (outcome.answer) co_return std::move(*outcome.answer);
  if (outcome.rpc_error) {
    const std::string error = *outcome.rpc_error;
    log.phase("rpc_result", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
    co_return std::unexpected(error);
  }
  const std::string panic = outcome.panic.value_or("unknown panic payload");
  log.phase("rpc_panic", "error", [&] {
    Json f = Json::object();
    f["panic"] = panic;
    return f;
  });
  co_return std::unexpected(camera_panic_text(subject, panic));
}

// The "rpc_rejected" record: the device's text in the own field `rejection`, since the
// standard `reason` holds the outcome.
inline void log_camera_rejection(const CameraCommandLog& log, const std::string& text) {
  log.phase("rpc_rejected", "error", [&] {
    Json f = Json::object();
    f["rejection"] = text;
    return f;
  });
}

}  // namespace corvane::cameras
