#pragma once
// Capturing a match template from the latest frame of a camera stream session, inside a lasso.
#include <expected>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::cameras {

// The `selection` argument: an object with `points` or [points]; each point {x, y} or [x, y].
std::expected<shared::NormalizedPolygonSelection, std::string> read_selection_argument(const Json& value);

// The device's template with its matcher bytes as base64, keys in their declared order.
Json template_capture_result_json(const shared::TemplateCaptureResult& result);

Task<std::expected<Json, std::string>> capture_device_camera_template(std::shared_ptr<app::Application> app,
                                                                      std::string device_id, std::string session_id,
                                                                      shared::NormalizedPolygonSelection selection);

}  // namespace corvane::cameras
