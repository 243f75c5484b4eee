#include "cameras/camera_template.hpp"

#include "cameras/camera_frame_call.hpp"
#include "foundation/base64.hpp"
#include "foundation/text.hpp"
#include "shared/types_json.hpp"

namespace corvane::cameras {

std::expected<shared::NormalizedPolygonSelection, std::string> read_selection_argument(const Json& value) {
  // Count before reading, so an oversized list is refused without being copied.
  const Json* points = nullptr;
  if (value.is_object()) points = find_member(value, "points");
  if (value.is_array() && value.size() == 1) points = &value[0];
  if (points && points->is_array() && points->size() > kMaxSelectionPoints)
    return std::unexpected("invalid length " + std::to_string(points->size()) + ", expected at most " +
                           std::to_string(kMaxSelectionPoints) + " points");
  return shared::polygon_selection_from_named_json(value);
}

Json template_capture_result_json(const shared::TemplateCaptureResult& r) {
  Json out = Json::object();
  out["matcher_format"] = r.matcher_format;
  const std::string_view bytes(reinterpret_cast<const char*>(r.matcher_bytes.data()), r.matcher_bytes.size());
  out["matcher_data_base64"] = base64_encode(bytes, Base64Alphabet::standard, Base64Padding::required);
  out["template_width"] = r.template_width;
  out["template_height"] = r.template_height;
  out["source_frame_width"] = r.source_frame_width;
  out["source_frame_height"] = r.source_frame_height;
  out["source_bounds"] = shared::to_named_json(r.source_bounds);
  return out;
}

Task<std::expected<Json, std::string>> capture_device_camera_template(std::shared_ptr<app::Application> app,
                                                                      std::string device_id, std::string session_id,
                                                                      shared::NormalizedPolygonSelection selection) {
  constexpr std::string_view kCommand = "capture_device_camera_template";
  auto id = check_camera_device_id(kCommand, device_id, session_id);
  if (!id) co_return std::unexpected(id.error());
  const std::string trimmed(trim_unicode_whitespace(session_id));
  if (trimmed.empty()) {
    CameraCommandLog{std::string(kCommand), *id, std::nullopt}.summary("missing_session_id");
    co_return std::unexpected(std::string("Missing camera stream session ID"));
  }
  const CameraCommandLog log{std::string(kCommand), *id, trimmed};
  const std::size_t point_count = selection.points.size();
  log.phase("begin", "requested", [point_count] {
    Json f = Json::object();
    f["selection_points"] = point_count;
    return f;
  });
  auto make = [&trimmed, &selection, &app](const std::string&, const shared::DeviceServiceClient& client) {
    return client.capture_template_from_latest_frame(shared::default_call_context(app->clock()), trimmed, selection);
  };
  auto answer = co_await camera_frame_call<shared::Outcome<shared::TemplateCaptureResult>>(
      *app, log, "Template capture", false, std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) {
    log_camera_rejection(log, answer->error());
    co_return std::unexpected(answer->error());
  }
  const shared::TemplateCaptureResult& t = **answer;
  if (t.matcher_bytes.size() > kMaxMatcherBytes) {
    const std::string error = "Device answered with " + std::to_string(t.matcher_bytes.size()) +
                              " bytes of matcher data, more than " + std::to_string(kMaxMatcherBytes);
    log.phase("rpc_result", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
    co_return std::unexpected(error);
  }
  log.phase("complete", "success", [&] {
    Json f = Json::object();
    f["template"] = std::to_string(t.template_width) + "x" + std::to_string(t.template_height);
    f["source"] = std::to_string(t.source_frame_width) + "x" + std::to_string(t.source_frame_height);
    f["matcher_format"] = t.matcher_format;
    return f;
  });
  co_return template_capture_result_json(t);
}

}  // namespace corvane::cameras
