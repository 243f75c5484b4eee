#pragma once
// What the run benches share: a run host kept by the run's record in AppState, a chain of
// steps, and a run registered as start_workflow registers it.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/run_task.hpp"
#include "experience/step_context.hpp"

namespace corvane::bench {

// The run stays active while its record says so; the finish removes the record.
class RecordRunHost : public experience::RunHost {
 public:
  explicit RecordRunHost(std::shared_ptr<app::Application> a) : app(std::move(a)) {}
  std::shared_ptr<app::Application> app;
  bool is_run_active(std::string_view experience_id, std::string_view run_id) override {
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(std::string(experience_id));
    return it != s->workflow_runtimes.end() && it->second.run_id == run_id &&
           it->second.state == app::WorkflowRuntimeState::running;
  }
  std::shared_ptr<experience::CompletedStepSet> completed_steps(std::string_view) override { return nullptr; }
  std::shared_ptr<experience::ExperienceTimerRegistry> timer_registry(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::unique_ptr<experience::SleepPreventionGuard> acquire_sleep_prevention(std::string) override { return nullptr; }
  experience::RunRecordClaim claim_run_record(std::string_view experience_id, std::string_view run_id) override {
    experience::RunRecordClaim c;
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(std::string(experience_id));
    if (it == s->workflow_runtimes.end() || it->second.run_id != run_id) return c;
    c.kind = experience::RunRecordClaim::Kind::Owned;
    it->second.state = app::WorkflowRuntimeState::stopping;
    it->second.trigger_sender.reset();
    it->second.camera_inference_sender.reset();
    return c;
  }
  Task<void> cleanup_camera_inference_after_run(std::string) override { co_return; }
  Task<void> cleanup_tracking_after_run(std::string) override { co_return; }
  std::vector<std::string> shelly_plug_device_ids(std::span<const experience::Node>) override { return {}; }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string>, std::string) override {
    co_return;
  }
  Task<std::expected<void, std::string>> release_experience_locks(std::string experience_id, std::string) override {
    app::lock_app_state(*app)->workflow_runtimes.erase(experience_id);
    co_return std::expected<void, std::string>{};
  }
  void run_stopping(std::string_view, std::string_view) override {}
  void run_stopped(std::string_view, std::string_view) override {}
  void reload_room_displays() override {}
};

// Each node leads to the next.
inline std::vector<experience::Edge> chain_edges(const std::vector<experience::Node>& nodes) {
  std::vector<experience::Edge> edges;
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    experience::Edge edge;
    edge.id = "e" + std::to_string(i);
    edge.source = nodes[i].id;
    edge.target = nodes[i + 1].id;
    edges.push_back(edge);
  }
  return edges;
}

// Puts a running record for the run in AppState and gives the run's inputs with its channels;
// the caller adds the host, steps, clock and plan.
inline experience::RunInputs register_run(app::Application& app, const std::string& experience_id,
                                          std::string run_id) {
  app::WorkflowRuntime record;
  record.experience_id = experience_id;
  record.run_id = std::move(run_id);
  record.state = app::WorkflowRuntimeState::running;
  record.trigger_sender.emplace(experience::kTriggerChannelCapacity);
  record.camera_inference_sender.emplace(experience::kStepBroadcastCapacity);
  experience::RunInputs in;
  in.run_id = record.run_id;
  in.experience_id = experience_id;
  in.trigger_sender = *record.trigger_sender;
  in.step_broadcast_sender = *record.camera_inference_sender;
  app::lock_app_state(app)->workflow_runtimes[experience_id] = std::move(record);
  return in;
}

}  // namespace corvane::bench
