// The run records and devices of a real AppState as the diagnostics picture them: the device
// diagnostic state, the snapshot's run entries and the runtime status entries.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/diagnostics_source.hpp"
#include "app/device_entry.hpp"
#include "app_core_support.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/diagnostics_fixture.hpp"
#include "diagnostics/runtime_state.hpp"
#include "experience/step_timers.hpp"

namespace corvane::app::core_test {
namespace {

using diagnostics::testing::keys_of;

// A run's steps as its forwarder would keep them, with the lock a reader takes.
struct HandSteps final : ActiveStepsView {
  mutable std::mutex m;
  std::map<std::string, std::string> steps;
  std::vector<std::pair<std::string, std::string>> by_branch() const override {
    std::lock_guard l(m);
    return {steps.begin(), steps.end()};
  }
};

const std::vector<std::string> kDeviceFieldKeys = {
    "device_id",  "device_name", "device_type",      "address",      "port",     "connection_state", "transport",
    "network_status", "network_transport", "wifi_rssi_dbm", "battery", "capabilities", "camera", "controller",
    "experience_id", "experience_owner", "room_id", "room_owner", "uncertain_lock"};

class DiagnosticsProjections : public AppFixture {
 protected:
  void SetUp() override {
    diagnostics::testing::reset_diagnostics_state();
    setup_or_fail();
    auto state = lock_app_state(*app);
    state->devices.emplace("TAB1", make_device_entry("TAB1", "Front tablet", "Tablet", std::nullopt, 0));
  }
  void TearDown() override { diagnostics::testing::reset_diagnostics_state(); }

  std::map<std::string, std::shared_ptr<HandSteps>> steps_of;  // by run id

  WorkflowRuntime& add_run(const std::string& experience, const std::string& run, std::set<std::string> locked,
                           Json context) {
    WorkflowRuntime record;
    record.experience_id = experience;
    record.run_id = run;
    record.locked_device_ids = std::move(locked);
    record.diagnostic_fields = std::move(context);
    record.timers = experience::ExperienceTimerRegistry::create(*clock);
    auto steps = std::make_shared<HandSteps>();
    record.active_steps = steps;
    steps_of[run] = steps;
    auto state = lock_app_state(*app);
    return state->workflow_runtimes.insert_or_assign(experience, std::move(record)).first->second;
  }
};

TEST_F(DiagnosticsProjections, TheDeviceStateListsTheRunsThatHoldItAndItsSignals) {
  WorkflowRuntime& held = add_run("exp-b", "run-b", {"TAB1", "PLUG"},
                                  Json{{"experience_id", "exp-b"}, {"experience_name", "Vault"}});
  held.state = WorkflowRuntimeState::running;
  steps_of["run-b"]->steps["0"] = "step-a";
  add_run("exp-a", "run-a", {"TAB1"}, Json::object());  // no name in its context
  add_run("exp-c", "run-c", {}, Json{{"experience_name", "Idle"}});
  diagnostics::record_device_signal("TAB1", "wifi", -60);
  diagnostics::record_device_signal("TAB1", "bluetooth", std::nullopt);
  diagnostics::record_device_signal("OTHER", "wifi", -50);

  const Json state = device_diagnostic_state(*app, "TAB1");
  auto keys = kDeviceFieldKeys;
  keys.insert(keys.end(), {"affected_runs", "signals"});
  EXPECT_EQ(keys_of(state), keys);
  EXPECT_EQ(state["device_name"], "Front tablet");
  // Two runs hold the device; the one that locks nothing is never listed.
  ASSERT_EQ(state["affected_runs"].size(), 2u);
  EXPECT_EQ(dump_compact(state["affected_runs"][0]),
            R"({"experience_id":"exp-a","run_id":"run-a","experience_name":null,"state":"preparing","active_steps":{}})");
  EXPECT_EQ(dump_compact(state["affected_runs"][1]),
            R"({"experience_id":"exp-b","run_id":"run-b","experience_name":"Vault","state":"running",)"
            R"("active_steps":{"0":"step-a"}})");
  ASSERT_EQ(state["signals"].size(), 2u);
  EXPECT_EQ(state["signals"][0]["source"], "bluetooth");
  EXPECT_EQ(state["signals"][1]["source"], "wifi");
  EXPECT_EQ(keys_of(state["signals"][1]), (std::vector<std::string>{"device_id", "source", "rssi_dbm",
                                                                    "observed_elapsed_ms", "age_ms",
                                                                    "source_available"}));

  // Devices AppState does not know: only the id, with the runs that still hold it.
  EXPECT_EQ(dump_compact(device_diagnostic_state(*app, "NOBODY")),
            R"({"device_id":"NOBODY","affected_runs":[],"signals":[]})");
  const Json plug = device_diagnostic_state(*app, "PLUG");
  EXPECT_EQ(keys_of(plug), (std::vector<std::string>{"device_id", "affected_runs", "signals"}));
  ASSERT_EQ(plug["affected_runs"].size(), 1u);
  EXPECT_EQ(plug["affected_runs"][0]["experience_id"], "exp-b");
}

TEST_F(DiagnosticsProjections, RunAndStatusEntriesReadTheRecordsThemselves) {
  WorkflowRuntime& run = add_run("exp-a", "run-a", {"TAB1"}, Json{{"experience_name", "Vault"}});
  run.state = WorkflowRuntimeState::running;
  run.stop_requested = true;  // the flag, whatever the state says
  steps_of["run-a"]->steps["1"] = "wait";
  WorkflowRuntime& tablet_run = add_run("exp-b", "run-b", {}, Json::object());
  tablet_run.source_device_id = "TAB1";
  tablet_run.timers.reset();  // a hand-made record without timers still has a snapshot

  Json entries;
  std::vector<diagnostics::WorkflowRuntimeStatus> statuses;
  {
    auto state = lock_app_state(*app);
    entries = run_entries(*state);
    statuses = runtime_status_entries(*state);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(dump_compact(entries[0]),
            R"({"experience_id":"exp-a","run_id":"run-a","experience_name":"Vault","state":"running",)"
            R"("source_device_id":null,"locked_device_ids":["TAB1"],"active_steps":{"1":"wait"},"stop_requested":true})");
  EXPECT_EQ(entries[1]["source_device_id"], "TAB1");
  EXPECT_EQ(entries[1]["stop_requested"], false);

  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].experience_id, "exp-a");
  EXPECT_EQ(statuses[0].run_id, "run-a");
  EXPECT_EQ(statuses[0].state, "running");
  EXPECT_FALSE(statuses[0].source_device_id.has_value());
  EXPECT_EQ(keys_of(statuses[0].timers), (std::vector<std::string>{"revision", "sampledAtMs", "timers"}));
  EXPECT_EQ(statuses[1].source_device_id, std::optional<std::string>("TAB1"));
  EXPECT_EQ(dump_compact(statuses[1].timers), R"({"revision":0,"sampledAtMs":0,"timers":[]})");
}

// The device state reads AppState (and a run's step lock inside it), lets go, and only then
// takes the diagnostics state: a holder of the diagnostics state can always get AppState.
TEST_F(DiagnosticsProjections, TheDeviceStateNeverHoldsAppStateWhileItWaitsForTheDiagnosticsState) {
  add_run("exp-a", "run-a", {"TAB1"}, Json::object());
  const auto steps = steps_of["run-a"];
  auto& app_state = app->state<SharedAppState>();

  std::unique_lock step_lock(steps->m);
  std::optional<Guarded<diagnostics::DiagnosticsRuntimeState>::Guard> diag(diagnostics::diagnostics_runtime_state().lock_or_die());
  auto reader = std::async(std::launch::async, [&] { return device_diagnostic_state(*app, "TAB1"); });
  // The reader is inside AppState once AppState is taken while the run's step lock is ours.
  while (auto free = app_state.try_lock_ignoring_poison()) {
    free.reset();
    std::this_thread::yield();
  }
  step_lock.unlock();
  auto prober = std::async(std::launch::async, [&] { (void)app_state.lock_ignoring_poison(); });
  const bool got_app_state = prober.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  diag.reset();
  EXPECT_TRUE(got_app_state);
  const Json state = reader.get();
  prober.get();
  EXPECT_EQ(state["affected_runs"].size(), 1u);
}

}  // namespace
}  // namespace corvane::app::core_test
