#include "cameras/camera_commands.hpp"

#include "app/command_bodies.hpp"
#include "cameras/camera_backend.hpp"
#include "cameras/camera_rule_feedback.hpp"
#include "cameras/camera_signalling.hpp"
#include "cameras/camera_template.hpp"
#include "media/preview_server.hpp"
#include "shared/types_json.hpp"

namespace corvane::cameras {

namespace {

using app::Application;
using Outcome = std::expected<Json, std::string>;

Outcome invalid_argument(std::string_view command, std::string_view key, const std::string& reason) {
  return std::unexpected(app::argument_error(command, key, reason));
}

Task<Outcome> submit_answer(std::shared_ptr<Application> app, std::string device_id, std::string session_id,
                            Json answer) {
  auto read = read_session_description_argument(answer);
  if (!read) co_return invalid_argument("submit_device_camera_stream_answer", "answer", read.error());
  co_return co_await submit_device_camera_stream_answer(std::move(app), std::move(device_id), std::move(session_id),
                                                        std::move(*read));
}

Task<Outcome> add_candidate(std::shared_ptr<Application> app, std::string device_id, std::string session_id,
                            Json candidate) {
  auto read = read_ice_candidate_argument(candidate);
  if (!read) co_return invalid_argument("add_device_camera_stream_ice_candidate", "candidate", read.error());
  co_return co_await add_device_camera_stream_ice_candidate(std::move(app), std::move(device_id),
                                                            std::move(session_id), std::move(*read));
}

Task<Outcome> capture(std::shared_ptr<Application> app, std::string device_id, std::string session_id,
                      Json selection) {
  auto read = read_selection_argument(selection);
  if (!read) co_return invalid_argument("capture_device_camera_template", "selection", read.error());
  co_return co_await capture_device_camera_template(std::move(app), std::move(device_id), std::move(session_id),
                                                    std::move(*read));
}

Task<Outcome> set_backend(std::shared_ptr<Application> app, std::string device_id, std::string backend) {
  auto read = shared::from_name<shared::CameraInferenceBackend>(backend);
  if (!read) co_return invalid_argument("set_device_camera_inference_backend", "backend", read.error());
  auto applied = co_await apply_camera_inference_backend(std::move(app), std::move(device_id), *read);
  if (!applied) co_return std::unexpected(applied.error());
  co_return Json(nullptr);
}

Task<Outcome> start_feedback(std::shared_ptr<Application> app, std::string device_id, std::string node_id,
                             Json rules, double minimum_confidence, std::uint64_t rules_version) {
  auto read = read_feedback_rules_argument(rules);
  if (!read) co_return invalid_argument("start_camera_object_rule_feedback", "rules", read.error());
  co_return co_await start_camera_object_rule_feedback(std::move(app), std::move(device_id), std::move(node_id),
                                                       std::move(*read), minimum_confidence, rules_version);
}

Outcome update_feedback(Application& app, std::string consumer_id, Json rules, double minimum_confidence,
                        std::uint64_t rules_version) {
  auto read = read_feedback_rules_argument(rules);
  if (!read) return invalid_argument("update_camera_object_rule_feedback", "rules", read.error());
  return update_camera_object_rule_feedback(app, std::move(consumer_id), std::move(*read), minimum_confidence,
                                            rules_version);
}

Task<Outcome> preview_url(std::shared_ptr<Application> app, std::string path) {
  auto url = media::get_media_preview_url(app->state<media::PreviewServerState>(), app->runtime(), path);
  if (!url) co_return std::unexpected(url.error());
  co_return Json(std::move(*url));
}

}  // namespace

void install_camera_commands(Application& app) {
  auto& c = app.commands();
  c.install_async("start_device_camera_stream",
                  app::async_command<std::string, std::string>(start_device_camera_stream));
  c.install_async("stop_device_camera_stream", app::async_command<std::string, std::string>(stop_device_camera_stream));
  c.install_async("poll_device_camera_stream_events",
                  app::async_command<std::string, std::string>(poll_device_camera_stream_events));
  c.install_async("submit_device_camera_stream_answer",
                  app::async_command<std::string, std::string, Json>(submit_answer));
  c.install_async("add_device_camera_stream_ice_candidate",
                  app::async_command<std::string, std::string, Json>(add_candidate));
  c.install_async("set_device_camera_focus", app::async_command<std::string, double>(set_device_camera_focus));
  c.install_async("set_device_camera_inference_backend", app::async_command<std::string, std::string>(set_backend));
  c.install_async("capture_device_camera_template", app::async_command<std::string, std::string, Json>(capture));
  c.install_async("start_camera_object_rule_feedback",
                  app::async_command<std::string, std::string, Json, double, std::uint64_t>(start_feedback));
  c.install_async("stop_camera_object_rule_feedback",
                  app::async_command<std::string>(stop_camera_object_rule_feedback));
  c.install_sync("update_camera_object_rule_feedback",
                 app::sync_command<std::string, Json, double, std::uint64_t>(update_feedback));
  c.install_async("get_media_preview_url", app::async_command<std::string>(preview_url));
}

}  // namespace corvane::cameras
