#include "cameras/camera_rule_feedback.hpp"

#include <cmath>
#include <utility>

#include "app/app_state.hpp"
#include "cameras/camera_backend.hpp"
#include "cameras/camera_frame_call.hpp"
#include "devices/camera_rule_evaluation.hpp"
#include "diagnostics/log_line.hpp"
#include "experience/camera_rule_matching.hpp"
#include "foundation/text.hpp"
#include "app/page_events.hpp"

namespace corvane::cameras {

namespace {

constexpr std::string_view kConfidenceError = "minimum confidence must be between 40% and 100%";

std::optional<float> accepted_confidence(double value) {
  const auto f = static_cast<float>(value);
  if (!std::isfinite(f) || f < 0.4f || f > 1.0f) return std::nullopt;
  return f;
}

struct ConsumerCopy {
  std::string consumer_id;
  std::vector<experience::CameraObjectRule> rules;
  std::shared_ptr<app::CameraRuleProgress> progress;
  std::uint64_t rules_version = 0;
  float minimum_confidence = 0;
};

}  // namespace

std::expected<std::vector<experience::CameraObjectRule>, std::string> read_feedback_rules_argument(const Json& value) {
  if (!value.is_array()) return experience::read_camera_object_rules(value);
  if (value.size() > kMaxFeedbackRules)
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most " +
                           std::to_string(kMaxFeedbackRules) + " rules");
  for (const auto& rule : value)
    if (rule.is_object() && !find_member(rule, "type")) return std::unexpected(std::string("missing field `type`"));
  return experience::read_camera_object_rules(value);
}

std::string make_rule_feedback_consumer_id(std::string_view node_id) {
  std::string out = "camera-object-rule-feedback:";
  out += node_id;
  out += ':';
  out += diagnostics::make_uuid_v4();
  return out;
}

Task<std::expected<Json, std::string>> start_camera_object_rule_feedback(
    std::shared_ptr<app::Application> app, std::string device_id, std::string node_id,
    std::vector<experience::CameraObjectRule> rules, double minimum_confidence, std::uint64_t rules_version) {
  constexpr std::string_view kCommand = "start_camera_object_rule_feedback";
  const auto confidence = accepted_confidence(minimum_confidence);
  if (!confidence) co_return std::unexpected(std::string(kConfidenceError));
  auto id = check_camera_device_id(kCommand, device_id, std::nullopt);
  if (!id) co_return std::unexpected(id.error());
  const std::string node(trim_unicode_whitespace(node_id));
  if (node.empty()) {
    CameraCommandLog{std::string(kCommand), *id, std::nullopt}.summary("missing_node_id");
    co_return std::unexpected(std::string("Missing camera object sensor node ID"));
  }
  const std::string consumer_id = make_rule_feedback_consumer_id(node);
  const CameraCommandLog log{std::string(kCommand), *id, consumer_id};
  const std::size_t rule_count = rules.size();
  auto rule_fields = [&] {
    Json f = Json::object();
    f["node_id"] = node;
    f["rules_version"] = rules_version;
    f["rule_count"] = rule_count;
    f["minimum_confidence"] = static_cast<double>(*confidence);
    return f;
  };
  log.phase("begin", "requested", rule_fields);

  // Lookup first, so that an absent or disconnected device answers as every camera command.
  auto resolved = connected_device_rpc_client(*app, *id);
  if (!resolved) {
    const std::string error = resolved.error();
    log.phase("context_resolve", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
    co_return std::unexpected(error);
  }
  if (!is_camera_inference_backend_ready(*app, *id)) {
    log.phase("backend_check", "error", [] {
      Json f = Json::object();
      f["rejection"] = "not_ready";
      return f;
    });
    co_return std::unexpected(std::string("Camera inference backend is not ready"));
  }
  {
    auto progress = std::make_shared<app::CameraRuleProgress>();
    progress->counters.assign(rules.size(), 0);
    auto state = app::lock_app_state(*app);
    state->camera_object_rule_feedback_consumers[consumer_id] = app::CameraObjectRuleFeedbackConsumer{
        node, *id, std::move(rules), std::move(progress), rules_version, *confidence};
  }
  auto remove_consumer = [&] { app::lock_app_state(*app)->camera_object_rule_feedback_consumers.erase(consumer_id); };

  auto client = std::move(resolved->second);
  auto make = [&consumer_id, &client, &app] {
    return client.start_camera_inference(shared::default_call_context(app->clock()), consumer_id);
  };
  GuardedCall<shared::Outcome<void>> outcome =
      co_await guarded_device_call<shared::Outcome<void>>(*app, kCommand, std::move(make));
  if (outcome.answer && *outcome.answer) {
    log.phase("complete", "success", rule_fields);
    co_return Json(consumer_id);
  }
  remove_consumer();
  if (outcome.answer) {
    const std::string refusal = outcome.answer->error();
    log_camera_rejection(log, refusal);
    co_return std::unexpected(refusal);
  }
  if (outcome.panic) {
    const std::string panic = *outcome.panic;
    log.phase("rpc_panic", "error", [&] {
      Json f = Json::object();
      f["panic"] = panic;
      return f;
    });
    co_return std::unexpected(camera_panic_text("Camera object rule feedback start", panic));
  }
  const std::string error = outcome.rpc_error.value_or("");
  log.phase("rpc_result", "error", [&] {
    Json f = Json::object();
    f["error"] = error;
    return f;
  });
  co_return std::unexpected(error);
}

std::expected<Json, std::string> update_camera_object_rule_feedback(app::Application& app, std::string consumer_id,
                                                                    std::vector<experience::CameraObjectRule> rules,
                                                                    double minimum_confidence,
                                                                    std::uint64_t rules_version) {
  constexpr std::string_view kCommand = "update_camera_object_rule_feedback";
  const auto confidence = accepted_confidence(minimum_confidence);
  if (!confidence) return std::unexpected(std::string(kConfidenceError));
  const std::string consumer(trim_unicode_whitespace(consumer_id));
  if (consumer.empty()) return std::unexpected(std::string("Missing camera object rule feedback consumer ID"));

  // Decided under the lock; the record is written after it is released.
  std::string phase;
  std::string node_id;
  std::string device_id;
  std::uint64_t active_version = 0;
  std::size_t rule_count = rules.size();
  {
    auto state = app::lock_app_state(app);
    auto it = state->camera_object_rule_feedback_consumers.find(consumer);
    if (it == state->camera_object_rule_feedback_consumers.end())
      return std::unexpected("Camera object rule feedback consumer '" + consumer + "' is not active");
    auto& record = it->second;
    node_id = record.node_id;
    device_id = record.device_id;
    active_version = record.rules_version;
    if (rules_version < active_version) {
      phase = "skipped_stale";
    } else if (rules_version == active_version) {
      phase = "skipped_duplicate";
    } else {
      std::vector<std::uint8_t> counters;
      if (*confidence != record.minimum_confidence || !record.rule_progress) {
        counters.assign(rules.size(), 0);
      } else {
        std::lock_guard progress_lock(record.rule_progress->mutex);
        counters = experience::match_camera_object_rules(record.rule_progress->counters, record.rules, rules);
      }
      auto cell = std::make_shared<app::CameraRuleProgress>();
      cell->counters = std::move(counters);
      record.rule_progress = std::move(cell);
      record.rules = std::move(rules);
      record.minimum_confidence = *confidence;
      record.rules_version = rules_version;
      phase = "complete";
    }
  }
  const CameraCommandLog log{std::string(kCommand), device_id, consumer};
  log.phase(phase, "success", [&] {
    Json f = Json::object();
    f["node_id"] = node_id;
    if (phase == "skipped_stale") {
      f["incoming_rules_version"] = rules_version;
      f["active_rules_version"] = active_version;
    } else {
      f["rules_version"] = phase == "complete" ? rules_version : active_version;
    }
    if (phase == "complete") {
      f["rule_count"] = rule_count;
      f["minimum_confidence"] = static_cast<double>(*confidence);
    }
    return f;
  });
  return Json(nullptr);
}

Task<bool> stop_camera_object_rule_feedback(std::shared_ptr<app::Application> app, std::string consumer_id) {
  constexpr std::string_view kCommand = "stop_camera_object_rule_feedback";
  const std::string consumer(trim_unicode_whitespace(consumer_id));
  if (consumer.empty()) co_return false;
  std::optional<app::CameraObjectRuleFeedbackConsumer> removed;
  {
    auto state = app::lock_app_state(*app);
    auto it = state->camera_object_rule_feedback_consumers.find(consumer);
    if (it == state->camera_object_rule_feedback_consumers.end()) co_return false;
    removed = std::move(it->second);
    state->camera_object_rule_feedback_consumers.erase(it);
  }
  const CameraCommandLog log{std::string(kCommand), removed->device_id, consumer};
  log.phase("begin", "requested", [&] {
    Json f = Json::object();
    f["node_id"] = removed->node_id;
    f["rules_version"] = removed->rules_version;
    return f;
  });
  std::optional<shared::DeviceServiceClient> client;
  {
    auto state = app::lock_app_state(*app);
    auto it = std::as_const(state->devices).find(removed->device_id);
    if (it != state->devices.end()) client = it->second.device_client;
  }
  if (!client) {
    log.phase("context_resolve", "error", [] {
      Json f = Json::object();
      f["error"] = "device_not_connected";
      return f;
    });
    co_return false;
  }
  auto make = [&consumer, &client, &app] {
    return client->stop_camera_inference(shared::default_call_context(app->clock()), consumer);
  };
  GuardedCall<bool> outcome = co_await guarded_device_call<bool>(*app, kCommand, std::move(make));
  bool stopped = false;
  if (outcome.answer) {
    stopped = *outcome.answer;
  } else if (outcome.rpc_error) {
    const std::string error = *outcome.rpc_error;
    log.phase("rpc_result", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
  } else {
    const std::string panic = outcome.panic.value_or("unknown panic payload");
    log.phase("rpc_panic", "error", [&] {
      Json f = Json::object();
      f["panic"] = panic;
      return f;
    });
  }
  log.phase("complete", "success", [&] {
    Json f = Json::object();
    f["stopped"] = stopped;
    return f;
  });
  co_return stopped;
}

void publish_camera_object_rule_feedback(app::Application& app, const std::string& device_id,
                                         const shared::CameraInferenceResult& result,
                                         const std::vector<std::uint32_t>& detected_class_ids) {
  std::vector<ConsumerCopy> consumers;
  {
    auto state = app::lock_app_state(app);
    for (const auto& [id, c] : state->camera_object_rule_feedback_consumers)
      if (c.device_id == device_id)
        consumers.push_back(ConsumerCopy{id, c.rules, c.rule_progress, c.rules_version, c.minimum_confidence});
  }
  if (consumers.empty()) return;
  Json classes = Json::array();
  for (const auto c : detected_class_ids) classes.push_back(c);
  for (auto& c : consumers) {
    std::vector<bool> satisfied;
    if (c.progress) {
      std::lock_guard lock(c.progress->mutex);
      satisfied = devices::evaluate_camera_object_rules(c.progress->counters, result, c.rules, c.minimum_confidence);
    }
    Json payload = Json::object();
    payload["consumerId"] = c.consumer_id;
    payload["deviceId"] = device_id;
    payload["rulesVersion"] = c.rules_version;
    Json flags = Json::array();
    for (const bool b : satisfied) flags.push_back(b);
    payload["ruleSatisfaction"] = std::move(flags);
    payload["detectedClassIds"] = classes;
    (void)app.emit(page_events::kCameraObjectRuleFeedback, dump_compact(payload));
  }
}

}  // namespace corvane::cameras
