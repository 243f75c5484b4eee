#pragma once
// Live feedback on camera-object rules while a step is edited: one consumer per editor panel,
// its rules evaluated against every inference result of its device.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "experience/camera_rules.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::cameras {

// The `rules` argument: an array of tagged rules (each an object with `type`), bounded.
std::expected<std::vector<experience::CameraObjectRule>, std::string> read_feedback_rules_argument(const Json& value);

// "camera-object-rule-feedback:" + node + ":" + a random v4 UUID.
std::string make_rule_feedback_consumer_id(std::string_view node_id);

Task<std::expected<Json, std::string>> start_camera_object_rule_feedback(
    std::shared_ptr<app::Application> app, std::string device_id, std::string node_id,
    std::vector<experience::CameraObjectRule> rules, double minimum_confidence, std::uint64_t rules_version);

std::expected<Json, std::string> update_camera_object_rule_feedback(app::Application& app, std::string consumer_id,
                                                                    std::vector<experience::CameraObjectRule> rules,
                                                                    double minimum_confidence,
                                                                    std::uint64_t rules_version);

Task<bool> stop_camera_object_rule_feedback(std::shared_ptr<app::Application> app, std::string consumer_id);

// Evaluates every consumer of the device with the result and emits one event per consumer.
void publish_camera_object_rule_feedback(app::Application& app, const std::string& device_id,
                                         const shared::CameraInferenceResult& result,
                                         const std::vector<std::uint32_t>& detected_class_ids);

}  // namespace corvane::cameras
