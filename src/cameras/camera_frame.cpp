#include "cameras/camera_frame.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "diagnostics/log.hpp"

namespace corvane::cameras {

using diagnostics::kLibTarget;

using diagnostics::Level;

namespace {

struct RecordKind {
  Level level;
  std::string_view event;
  std::string_view text;
};

RecordKind kind_of(std::string_view command, std::string_view outcome) {
  if (outcome == "error") return {Level::warn, "camera.command_failed", "Camera session command failed"};
  const bool quiet = (command.size() >= 5 && command.starts_with("poll_")) ||
                     command.find("ice_candidate") != std::string_view::npos;
  return {quiet ? Level::debug : Level::info, "camera.command", "Camera session command"};
}

}  // namespace

bool camera_command_record_enabled(std::string_view command, std::string_view outcome) {
  return diagnostics::enabled(kind_of(command, outcome).level, kLibTarget);
}

void log_camera_session_command(std::string_view command, std::string_view device_id,
                                const std::optional<std::string>& session, std::string_view outcome, Json own_fields) {
  const RecordKind kind = kind_of(command, outcome);
  if (!diagnostics::enabled(kind.level, kLibTarget)) return;
  Json fields = own_fields.is_object() ? std::move(own_fields) : Json::object();
  fields["command"] = std::string(command);
  fields["device_id"] = std::string(device_id);
  fields["stream_session_id"] = session ? Json(*session) : Json(nullptr);
  fields["reason"] = std::string(outcome);
  diagnostics::log_event(kind.level, kLibTarget, kind.event, kind.text, fields);
}

void CameraCommandLog::write(std::string_view outcome, const std::function<Json()>& own) const {
  if (!camera_command_record_enabled(command, outcome)) return;
  log_camera_session_command(command, device_id, session, outcome, own ? own() : Json::object());
}

void CameraCommandLog::phase(std::string_view phase, std::string_view outcome,
                             const std::function<Json()>& extra) const {
  write(outcome, [&] {
    Json f = Json::object();
    f["phase"] = std::string(phase);
    if (extra) f = merge_fields(std::move(f), extra());
    return f;
  });
}

void CameraCommandLog::summary(std::string_view code) const {
  write("error", [&] {
    Json f = Json::object();
    f["summary"] = std::string(code);
    return f;
  });
}

std::expected<std::pair<std::string, shared::DeviceServiceClient>, std::string> connected_device_rpc_client(
    app::Application& app, const std::string& device_id) {
  auto locked = app.state<app::SharedAppState>().lock();
  if (!locked) return std::unexpected(std::string("Controller app state lock is poisoned"));
  auto& state = **locked;
  auto it = std::as_const(state.devices).find(device_id);
  if (it == state.devices.end()) return std::unexpected("Device '" + device_id + "' is not available");
  if (!it->second.device_client) return std::unexpected("Device '" + device_id + "' is not connected");
  return std::pair{state.controller_id, *it->second.device_client};
}

std::string panic_payload_text(std::exception_ptr payload) {
  if (!payload) return "unknown panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown panic payload");
  } catch (...) {
  }
  return "unknown panic payload";
}

std::string camera_panic_text(std::string_view subject, std::string_view payload) {
  std::string out(subject);
  out += " panicked in controller backend: ";
  out += payload;
  return out;
}

std::expected<std::string, std::string> check_camera_device_id(std::string_view command, const std::string& raw,
                                                               const std::optional<std::string>& session) {
  if (auto id = app::normalize_device_id(raw)) return std::move(*id);
  CameraCommandLog{std::string(command), raw, session}.summary("invalid_device_id");
  return std::unexpected("Invalid device ID '" + raw + "'");
}

}  // namespace corvane::cameras
