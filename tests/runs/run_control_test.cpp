// Runs through the command table: prepare, start, stop, jump and the statuses, with the real
// mutation worker, engine and step execution, and simulated tablets on loopback.
#include <gtest/gtest.h>

#include <random>

#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "app/mutation_queue.hpp"
#include "devices/device_test_support.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"

namespace corvane::runs {
namespace {

using namespace corvane::devices::test;
namespace ds = shared::device_service;
using Answer = platform::CommandAnswer;

const std::string kTablet = "A1B2C3D4";

class RunControlTest : public DeviceLinkTest {
 public:
  RunControlTest() {
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::lock_app_state(*app)->mutation_sender = std::move(sender);
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    install_run_control(*app);
  }
  ~RunControlTest() override {
    app::lock_app_state(*app)->mutation_sender.reset();
  }

  Answer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    while (future.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready) manual->advance(std::chrono::milliseconds(50));
    return future.get();
  }
  static Json body(const Answer& a) { return Json::parse(a.body); }

  std::string prepare(const std::string& experience, const Json& nodes, const Json& source = nullptr) {
    auto a = call("lock_experience_devices",
                  Json{{"experienceId", experience}, {"sourceDeviceId", source}, {"nodes", nodes}, {"edges", Json::array()}});
    EXPECT_EQ(a.kind, Answer::Kind::json) << a.body;
    return a.kind == Answer::Kind::json ? body(a).get<std::string>() : "";
  }
  // A tablet connected through a real link, its first usage report applied.
  test_peers::SimDevice& tablet(const std::string& id) {
    auto& sim = add_device(id, true);
    EXPECT_TRUE(connect(known_device(id, "Tablet", sim)));
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
             r->usage_state_known;
    }));
    return sim;
  }
  template <class Method>
  static std::size_t count(const test_peers::SimDevice& sim) {
    std::size_t n = 0;
    for (auto& c : sim.calls()) n += std::holds_alternative<Method>(c.request);
    return n;
  }
  std::optional<app::WorkflowRuntime> run_of(const std::string& experience) {
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(experience);
    if (it == s->workflow_runtimes.end()) return std::nullopt;
    return it->second;
  }
  void add_record(const std::string& experience, const std::string& run, app::WorkflowRuntimeState state,
                  const std::string& source = "") {
    app::WorkflowRuntime r;
    r.experience_id = experience;
    r.run_id = run;
    r.state = state;
    r.source_device_id = source;
    r.timers = experience::ExperienceTimerRegistry::create(*clock);
    app::lock_app_state(*app)->workflow_runtimes[experience] = r;
  }
};

Json timer_graph_nodes() {
  return Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                      Json{{"id", "t"}, {"type", "timer"}, {"data", Json{{"duration", 600}}}},
                      Json{{"id", "t2"}, {"type", "timer"}, {"data", Json{{"duration", 600}}}},
                      Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}}});
}
Json timer_graph_edges() {
  return Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t"}},
                      Json{{"id", "2"}, {"source", "t"}, {"target", "t2"}},
                      Json{{"id", "3"}, {"source", "t2"}, {"target", "e"}}});
}

TEST_F(RunControlTest, StatusesAreSortedByBytesAndCarryNullSourcesAndTimers) {
  EXPECT_EQ(body(call("get_workflow_runtime_statuses", Json::object())), Json::array());
  add_record("b", "r-b", app::WorkflowRuntimeState::running);
  add_record("B", "r-B", app::WorkflowRuntimeState::preparing, kTablet);
  add_record("a1", "r-a1", app::WorkflowRuntimeState::stopping);
  auto list = body(call("get_workflow_runtime_statuses", Json::object()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["experienceId"], "B");
  EXPECT_EQ(list[0]["state"], "preparing");
  EXPECT_EQ(list[0]["sourceDeviceId"], kTablet);
  EXPECT_EQ(list[1]["experienceId"], "a1");
  EXPECT_EQ(list[1]["state"], "stopping");
  EXPECT_EQ(list[2]["experienceId"], "b");
  EXPECT_TRUE(list[2].contains("sourceDeviceId") && list[2]["sourceDeviceId"].is_null());
  EXPECT_TRUE(list[2]["timerSnapshot"].contains("revision"));
  EXPECT_EQ(body(call("get_running_experiences", Json::object())), Json::array({"b"}));
}

TEST_F(RunControlTest, RefusalsOfStopJumpStartAndUnlockLeaveRecordsAlone) {
  add_record("prep", "r-prep", app::WorkflowRuntimeState::preparing);
  add_record("stop", "r-stop", app::WorkflowRuntimeState::stopping);
  struct Case {
    std::string command;
    Json args;
    Answer::Kind kind;
    Json answer;
  };
  const auto stale_jump = [](const std::string& run, const std::string& exp) {
    return Json("Rejected stale jump request. expected_run_id=" + run + ", expected_experience_id=" + exp);
  };
  std::vector<Case> cases{
      {"stop_workflow", Json{{"expectedRunId", "x"}, {"expectedExperienceId", "none"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "old"}, {"expectedExperienceId", "prep"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "r-prep"}, {"expectedExperienceId", "prep"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "r-stop"}, {"expectedExperienceId", "stop"}}, Answer::Kind::json, true},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "x"}, {"expectedExperienceId", "none"}},
       Answer::Kind::error, "Cannot jump while experience is not running."},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r-prep"}, {"expectedExperienceId", "prep"}},
       Answer::Kind::error, stale_jump("r-prep", "prep")},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r-stop"}, {"expectedExperienceId", "stop"}},
       Answer::Kind::error, stale_jump("r-stop", "stop")},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "none"}, {"runId", "x"}},
       Answer::Kind::error, "Devices must be locked before starting experience."},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "prep"}, {"runId", "old"}},
       Answer::Kind::error, "Rejected stale start request. experience_id=prep, expected_run_id=old, active_run_id=r-prep"},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "stop"}, {"runId", "r-stop"}},
       Answer::Kind::error, "Cannot start experience while its runtime is stopping."},
      {"unlock_experience_devices", Json{{"experienceId", "none"}, {"runId", "x"}}, Answer::Kind::json, nullptr},
      {"unlock_experience_devices", Json{{"experienceId", "prep"}, {"runId", "old"}}, Answer::Kind::json, nullptr},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.kind, c.kind) << c.command << " " << c.args << " -> " << a.body;
    EXPECT_EQ(body(a), c.answer) << c.command << " " << c.args;
  }
  EXPECT_EQ(run_of("prep")->state, app::WorkflowRuntimeState::preparing);
  EXPECT_EQ(run_of("stop")->state, app::WorkflowRuntimeState::stopping);
}

TEST_F(RunControlTest, ArgumentErrorsAreAnsweredBeforeAnyRecord) {
  struct Case {
    std::string command;
    Json args;
  };
  std::vector<Case> cases{
      {"lock_experience_devices", Json{{"experienceId", 3}, {"nodes", Json::array()}, {"edges", Json::array()}}},
      {"lock_experience_devices", Json{{"experienceId", "e"}, {"nodes", "x"}, {"edges", Json::array()}}},
      {"start_workflow", Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"experienceId", "e"}}},
      {"stop_workflow", Json{{"expectedRunId", 1}, {"expectedExperienceId", "e"}}},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r"}}},
      {"unlock_experience_devices", Json{{"experienceId", "e"}}},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::error) << c.command << " " << c.args << " -> " << a.body;
  }
  EXPECT_TRUE(app::lock_app_state(*app)->workflow_runtimes.empty());
}

TEST_F(RunControlTest, ARunIsPreparedStartedJumpedAndStopped) {
  const auto run = prepare("exp", timer_graph_nodes());
  ASSERT_EQ(run.size(), 36u);
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::preparing);
  // A second prepare of the same experience is refused while the first is current.
  auto again = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                    {"nodes", timer_graph_nodes()}, {"edges", Json::array()}});
  EXPECT_EQ(body(again), "This experience is already preparing or running.");

  auto started = call("start_workflow", Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()},
                                             {"experienceId", "exp"}, {"runId", run}});
  ASSERT_EQ(started.kind, Answer::Kind::json) << started.body;
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::running);
  auto announced = shell.payloads("workflow-started");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (Json{{"experienceId", "exp"}, {"runId", run}, {"sourceDeviceId", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !shell.payloads("step-started").empty(); }));
  ASSERT_TRUE(eventually([&] { return !shell.payloads("timer-state-changed").empty(); }));
  auto timer_event = shell.payloads("timer-state-changed").front();
  EXPECT_EQ(timer_event["experienceId"], "exp");
  EXPECT_EQ(timer_event["runId"], run);
  EXPECT_TRUE(timer_event["revision"].is_number_unsigned());

  auto jumped = call("jump_to_step", Json{{"stepId", "t2"}, {"expectedRunId", run}, {"expectedExperienceId", "exp"}});
  EXPECT_EQ(jumped.kind, Answer::Kind::json) << jumped.body;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : shell.payloads("step-started"))
      if (p["stepId"] == "t2") return true;
    return false;
  }));
  auto stale = call("jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "old"}, {"expectedExperienceId", "exp"}});
  EXPECT_EQ(body(stale), "Rejected stale jump request. expected_run_id=old, expected_experience_id=exp");

  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}})), true);
  ASSERT_TRUE(eventually([&] { return !shell.payloads("workflow-stopped").empty(); }));
  EXPECT_EQ(shell.payloads("workflow-stopped")[0], (Json{{"experienceId", "exp"}, {"runId", run}}));
  EXPECT_TRUE(eventually([&] { return !run_of("exp"); }));
  // Undelivered and duplicate stops after the end find no run.
  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}})), false);
}

TEST_F(RunControlTest, AFailedEngineBuildReleasesTheRunAndAnnouncesNothing) {
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                            Json{{"id", "t"}, {"type", "timer"}, {"data", Json{{"duration", 1}}}}});
  const auto run = prepare("exp", nodes);
  auto started = call("start_workflow", Json{{"nodes", nodes}, {"edges", Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t"}}})},
                                             {"experienceId", "exp"}, {"runId", run}});
  ASSERT_EQ(started.kind, Answer::Kind::error);
  EXPECT_EQ(body(started), "Cannot start experience: The ending point must be reachable.");
  EXPECT_FALSE(run_of("exp"));
  EXPECT_TRUE(shell.payloads("workflow-started").empty());
}

TEST_F(RunControlTest, TabletLocksAreTakenRecordedAndReleased) {
  auto& sim = add_device(kTablet, true);
  EXPECT_TRUE(connect(known_device(kTablet, "Tablet", sim)));
  ASSERT_TRUE(eventually([&] {
    auto r = record(kTablet);
    return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
           r->usage_state_known;
  }));
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                            Json{{"id", "v"}, {"type", "video"}, {"data", Json{{"device", "a1b2c3d4"}, {"hash", "h"}}}}});
  const auto run = prepare("exp", nodes, kTablet);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run_of("exp")->locked_device_ids, (std::set<std::string>{kTablet}));
  EXPECT_EQ(record(kTablet)->running_experience, "exp");
  // The same tablet cannot start a second experience.
  auto second = call("lock_experience_devices", Json{{"experienceId", "other"}, {"sourceDeviceId", kTablet},
                                                     {"nodes", Json::array()}, {"edges", Json::array()}});
  EXPECT_EQ(body(second), "This room tablet has already started an active experience.");

  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  EXPECT_FALSE(run_of("exp"));
  EXPECT_FALSE(record(kTablet)->running_experience);
  bool released = false;
  for (auto& c : sim.calls())
    if (auto* m = std::get_if<ds::ReleaseExperienceLock>(&c.request)) released = m->experience_id == "exp";
  EXPECT_TRUE(released);
}

TEST_F(RunControlTest, LockRefusalsEndTheAttemptWithTheirText) {
  auto& sim = add_device(kTablet, true);
  EXPECT_TRUE(connect(known_device(kTablet, "Tablet", sim)));
  ASSERT_TRUE(eventually([&] {
    auto r = record(kTablet);
    return r && r->device_client.has_value() && r->usage_state_known;
  }));
  struct Case {
    shared::ExperienceStartOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases{
      {shared::experience_start::RunningOtherExperience{"x"}, "Device 'Device A1B2C3D4' is running experience 'x'."},
      {shared::experience_start::RoomOwned{"c2"}, "Device 'Device A1B2C3D4' is room-owned by 'c2'."},
  };
  Json nodes = Json::array({Json{{"id", "v"}, {"type", "video"}, {"data", Json{{"device", kTablet}, {"hash", "h"}}}}});
  for (const auto& c : cases) {
    sim.on<ds::StartExperience>(
        test_peers::SimReply::value(shared::DeviceServiceResponse{shared::Reply<ds::StartExperience>{c.outcome}}));
    auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                  {"nodes", nodes}, {"edges", Json::array()}});
    EXPECT_EQ(body(a), c.text);
    EXPECT_FALSE(run_of("exp"));
  }
}

TEST_F(RunControlTest, TheUncertainLockAlertNamesDevicesInOrder) {
  std::unordered_map<std::string, app::DeviceEntry> devices;
  devices["AAAAAAAA"].display_name = "Lobby";
  emit_uncertain_lock_alert(*app, devices, {}, "e");
  EXPECT_TRUE(shell.payloads("error-notify").empty());
  emit_uncertain_lock_alert(*app, devices, {"BBBBBBBB", "AAAAAAAA"}, "e");
  auto toast = shell.payloads("error-notify");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0], "Critical: could not verify experience-lock rollback for 'BBBBBBBB, Lobby'. Manual lock "
                      "validation required.");
}

Json videos_on(std::initializer_list<std::string> ids) {
  Json nodes = Json::array();
  for (const auto& id : ids)
    nodes.push_back(Json{{"id", "v" + id}, {"type", "video"}, {"data", Json{{"device", id}, {"hash", "h"}}}});
  return nodes;
}

TEST_F(RunControlTest, ARefusalRollsBackAndAlertsWhenTheRollbackIsNotConfirmed) {
  auto& first = tablet("A1B2C3D4");
  auto& second = tablet("B1B2C3D4");
  second.on<ds::StartExperience>(test_peers::SimReply::value(shared::DeviceServiceResponse{
      shared::Reply<ds::StartExperience>{shared::experience_start::RunningOtherExperience{"x"}}}));
  first.on<ds::ReleaseExperienceLock>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
  shared::DeviceUsageState usage;
  usage.running_experience = "exp";
  first.on<ds::GetUsageState>(
      test_peers::SimReply::value(shared::DeviceServiceResponse{shared::Reply<ds::GetUsageState>{usage}}));
  auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                {"nodes", videos_on({"A1B2C3D4", "B1B2C3D4"})}, {"edges", Json::array()}});
  EXPECT_EQ(body(a), "Device 'Device B1B2C3D4' is running experience 'x'. Rollback failed: Failed to roll back lock "
                     "on 'Device A1B2C3D4': device still reports running experience 'exp'");
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(first), 2u);  // the retry after 200 ms
  EXPECT_EQ(shell.payloads("error-notify"),
            std::vector<Json>{"Critical: could not verify experience-lock rollback for 'Device A1B2C3D4'. Manual lock "
                              "validation required."});
  EXPECT_TRUE(record("A1B2C3D4")->uncertain_lock);
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(RunControlTest, ADeviceGoneAtReleaseCountsAsReleasedAndIsFlagged) {
  tablet(kTablet);
  const auto run = prepare("exp", videos_on({kTablet}));
  ASSERT_FALSE(run.empty());
  app::lock_app_state(*app)->devices.at(kTablet).device_client.reset();
  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  EXPECT_FALSE(run_of("exp"));
  EXPECT_TRUE(record(kTablet)->uncertain_lock);
  EXPECT_EQ(shell.payloads("error-notify").size(), 1u);
}

}  // namespace
}  // namespace corvane::runs

#include "../../fuzz/run_commands_fuzz_targets.hpp"

namespace corvane::runs {
namespace {

TEST_F(RunControlTest, ArbitraryArgumentsGetAValueOrAnError) {
  std::mt19937 random(21);
  const std::vector<Json> pieces{nullptr, 1, "x", "r", Json::array(), Json::object(), timer_graph_nodes(),
                                 timer_graph_edges(), true, -3.5};
  const std::vector<std::string> keys{"experienceId", "runId", "nodes", "edges", "sourceDeviceId", "stepId",
                                      "expectedRunId", "expectedExperienceId"};
  std::vector<std::string> inputs{"", "{", "[]", "null", "{\"experienceId\":\"\\u0000\"}"};
  for (int i = 0; i < 60; ++i) {
    Json args = Json::object();
    for (const auto& key : keys)
      if (random() % 2) args[key] = pieces[random() % pieces.size()];
    inputs.push_back(args.dump());
  }
  for (const auto& input : inputs)
    fuzz::fuzz_run_commands(*app, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                            [&] { manual->advance(std::chrono::milliseconds(50)); });
  // Whatever was prepared along the way can still be released.
  std::vector<std::pair<std::string, std::string>> runs;
  for (const auto& [id, run] : app::lock_app_state(*app)->workflow_runtimes) runs.emplace_back(id, run.run_id);
  for (const auto& [id, run] : runs) {
    (void)stop_workflow(*app, run, id);
    (void)call("unlock_experience_devices", Json{{"experienceId", id}, {"runId", run}});
  }
}

}  // namespace
}  // namespace corvane::runs
