// Forced disconnects, duplicate spawns and the interleavings where an older task ends after a
// newer one was registered for the same device.
#include "device_test_support.hpp"

#include "devices/device_records.hpp"
#include "diagnostics/device_observations.hpp"
#include "devices/session.hpp"

namespace corvane::devices::test {
namespace {

using shared::device_service::Fullname;
using shared::device_service::Ping;

class ForcedDisconnectTest : public DeviceLinkTest {
 protected:
  bool pinged(test_peers::SimDevice& sim) {
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<Ping>) return true;
    return false;
  }
  std::future<void> start(Task<void> task) {
    return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
  }
  static std::uint64_t task_id_of_locked(const app::AppState& s, const std::string& id) {
    auto it = s.connection_tasks.find(id);
    return it == s.connection_tasks.end() ? 0 : it->second.task_id;
  }
  std::uint64_t task_id_of(const std::string& id) {
    auto s = app::lock_app_state(*app);
    auto it = s->connection_tasks.find(id);
    return it == s->connection_tasks.end() ? 0 : it->second.task_id;
  }
};

TEST_F(ForcedDisconnectTest, SessionThatReactsEndsGracefullyAndIsNotReconnected) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  run(force_disconnect_device(app, "AABBCCDD", "test", false));
  const std::vector<std::string> order = {"Device control disconnect requested", "Forcing device disconnect",
                                          "Sent forced disconnect signal", "Forced disconnect completed gracefully"};
  std::vector<std::string> seen;
  for (auto& r : capture.records())
    if (std::find(order.begin(), order.end(), r.message) != order.end()) seen.push_back(r.message);
  EXPECT_EQ(seen, order);
  auto closed = with_message(capture, "Device control connection closed by request");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(fields_of(closed[0])["reason"], "forced_disconnect");
  EXPECT_EQ(fields_of(closed[0])["recovery_requested"], false);
  EXPECT_EQ(state_of("AABBCCDD"), app::DeviceConnectionState::Disconnected);
  EXPECT_FALSE(task_registered("AABBCCDD"));
  EXPECT_FALSE(handle_registered("AABBCCDD"));
  auto kinds = shell.lifecycle("AABBCCDD");
  EXPECT_EQ(kinds.front(), "connected");
  EXPECT_EQ(kinds.back(), "disconnected");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "reconnecting"), 0);
  advance(std::chrono::seconds(30));
  EXPECT_EQ(capture.with_event("device.connection_attempted").size(), 1u);
}

// The attempt's record, the disconnect request and the end of the link describe the device as
// the diagnostics do: its fields, then the runs that hold it and its signals.
TEST_F(ForcedDisconnectTest, ConnectionLinesCarryTheDeviceDiagnosticState) {
  diagnostics::LogCapture capture("debug");
  {
    app::WorkflowRuntime run;
    run.experience_id = "exp-1";
    run.run_id = "run-1";
    run.locked_device_ids = {"AABBCCDD"};
    run.diagnostic_fields = Json{{"experience_name", "Vault"}};
    app::lock_app_state(*app)->workflow_runtimes.emplace("exp-1", std::move(run));
  }
  diagnostics::record_device_signal("AABBCCDD", "bluetooth", -70);
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  run(force_disconnect_device(app, "AABBCCDD", "test", false));

  // Each key list holds this run of keys in this order.
  const auto holds_in_order = [](const Json& fields, std::vector<std::string> run) {
    std::vector<std::string> keys;
    for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
    return std::search(keys.begin(), keys.end(), run.begin(), run.end()) != keys.end();
  };
  const auto check_state = [](const Json& state) {
    ASSERT_EQ(state["affected_runs"].size(), 1u);
    EXPECT_EQ(state["affected_runs"][0]["experience_name"], "Vault");
    // Only this device's observations, the Bluetooth one among them (the table is process-wide).
    bool bluetooth = false;
    for (const auto& signal : state["signals"]) {
      EXPECT_EQ(signal["device_id"], "AABBCCDD");
      bluetooth = bluetooth || signal["source"] == "bluetooth";
    }
    EXPECT_TRUE(bluetooth);
  };
  auto attempted = capture.with_event("device.connection_attempted");
  ASSERT_EQ(attempted.size(), 1u);
  const Json attempt = fields_of(attempted[0]);
  EXPECT_TRUE(holds_in_order(attempt, {"room_owner", "uncertain_lock", "affected_runs", "signals", "connection_id",
                                       "mode", "started_elapsed_ms"}));
  check_state(attempt);
  auto requested = capture.with_event("device.disconnect_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(holds_in_order(fields_of(requested[0]), {"uncertain_lock", "affected_runs", "signals", "reason",
                                                       "reconnect_immediately"}));
  check_state(fields_of(requested[0]));
  auto closed = with_message(capture, "Device control connection closed by request");
  ASSERT_EQ(closed.size(), 1u);
  check_state(fields_of(closed[0])["device_at_disconnect"]);
}

TEST_F(ForcedDisconnectTest, ImmediateReconnectStartsANormalAttempt) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  run(force_disconnect_device(app, "AABBCCDD", "address changed", true));
  ASSERT_TRUE(eventually([&] { return capture.with_event("device.connection_attempted").size() == 2; }));
  EXPECT_EQ(fields_of(capture.with_event("device.connection_attempted")[1])["mode"], "Normal");
  EXPECT_TRUE(eventually([&] { return connected("AABBCCDD"); }));
}

TEST_F(ForcedDisconnectTest, DeviceWithoutATaskIsStillCleanedUp) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  known_device("AABBCCDD", "RaspberryPi5", sim);
  run(force_disconnect_device(app, "AABBCCDD", "test", false));
  EXPECT_EQ(with_message(capture, "No forced disconnect signal sender found").size(), 1u);
  EXPECT_TRUE(with_message(capture, "Forced disconnect completed gracefully").empty());
  EXPECT_EQ(shell.lifecycle("AABBCCDD"), std::vector<std::string>{"disconnected"});
}

TEST_F(ForcedDisconnectTest, ForgottenDeviceIsNeitherCleanedUpNorReconnected) {
  diagnostics::LogCapture capture("debug");
  run(force_disconnect_device(app, "AABBCCDD", "test", true));
  EXPECT_EQ(with_message(capture, "Forced disconnect local cleanup skipped: device missing").size(), 1u);
  EXPECT_FALSE(task_registered("AABBCCDD"));
}

TEST_F(ForcedDisconnectTest, WaitingReconnectIsEndedWithoutAnAttempt) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  sim.reset_connections();
  ASSERT_TRUE(eventually([&] { return state_of("AABBCCDD") == app::DeviceConnectionState::Reconnecting; }));
  ASSERT_TRUE(eventually([&] { return task_registered("AABBCCDD"); }));
  run(force_disconnect_device(app, "AABBCCDD", "test", false));
  EXPECT_EQ(capture.with_event("device.connection_attempted").size(), 1u);
  EXPECT_FALSE(task_registered("AABBCCDD"));
  EXPECT_EQ(state_of("AABBCCDD"), app::DeviceConnectionState::Disconnected);
  EXPECT_EQ(shell.lifecycle("AABBCCDD").back(), "disconnected");
}

TEST_F(ForcedDisconnectTest, DuplicateSpawnIsRefusedAndWritesOnce) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  auto entry = known_device("AABBCCDD", "RaspberryPi5", sim);
  const auto before = shell.payloads("devices-updated").size();
  // The first task waits for the test's clock, so no write of its own comes in between.
  ASSERT_TRUE(spawn_device_connection_task_inner(app, entry, app::DeviceConnectionState::Connecting,
                                                 DeviceConnectionMode::Normal, clock->steady_now() + std::chrono::seconds(1)));
  EXPECT_FALSE(connect(entry));
  EXPECT_EQ(with_message(capture, "Skipping duplicate device connection spawn").size(), 1u);
  EXPECT_EQ(shell.payloads("devices-updated").size(), before + 1) << [&] {
    std::string states;
    for (auto& p : shell.payloads("devices-updated")) states += p.dump() + "\n";
    return states;
  }();
  advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD"); }));
  EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(ForcedDisconnectTest, SpawnWithReconnectingClearsTheLiveData) {
  auto& sim = add_device("AABBCCDD");
  auto entry = known_device("AABBCCDD", "RaspberryPi5", sim);
  {
    auto s = app::lock_app_state(*app);
    auto& r = s->devices.at("AABBCCDD");
    r.capabilities.emplace();
    r.camera_availability = shared::CameraAvailability::Both;
    r.wifi_signal = shared::WifiSignal{-40};
    r.usage_state_known = true;
    r.sensors.fresh = true;
    s->devices_snapshot_version = UINT64_MAX;
  }
  sim.stop();
  ASSERT_TRUE(spawn_device_connection_task_inner(app, entry, app::DeviceConnectionState::Reconnecting,
                                                 DeviceConnectionMode::Recovery,
                                                 clock->steady_now() + std::chrono::seconds(10)));
  auto s = app::lock_app_state(*app);
  const auto& r = s->devices.at("AABBCCDD");
  EXPECT_EQ(r.connection_state, app::DeviceConnectionState::Reconnecting);
  EXPECT_FALSE(r.capabilities);
  EXPECT_EQ(r.camera_availability, shared::CameraAvailability::None);
  EXPECT_FALSE(r.wifi_signal);
  EXPECT_FALSE(r.usage_state_known);
  EXPECT_FALSE(r.sensors.fresh);
  EXPECT_EQ(s->devices_snapshot_version, UINT64_MAX);
}

// The forced disconnect has taken the old task's entries; a newer task is registered before
// the old one ends. Neither the old task's end nor the forced disconnect's clean-up may
// remove the newer task's entries or mark its device disconnected.
TEST_F(ForcedDisconnectTest, LateEndOfAnAbortedTaskLeavesTheNewerTaskAlone) {
  diagnostics::LogCapture capture("debug");
  const auto tasks_before = link_counters().connection_tasks.load();
  test_peers::SimDevice::Options o;
  auto& sim = add_device("AABBCCDD", false, o);
  sim.on<Fullname>(test_peers::SimReply::silence());  // the set-up never finishes by itself
  auto entry = known_device("AABBCCDD", "RaspberryPi5", sim);
  ASSERT_TRUE(connect(entry));
  ASSERT_TRUE(eventually([&] {
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<Fullname>) return true;
    return false;
  }));
  const auto old_task = task_id_of("AABBCCDD");
  auto forced = start(force_disconnect_device(app, "AABBCCDD", "test", false));
  ASSERT_TRUE(eventually([&] { return !task_registered("AABBCCDD"); }));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Sent forced disconnect signal").empty(); }));
  // Discovery starts a new connection meanwhile.
  ASSERT_TRUE(connect(entry));
  const auto new_task = task_id_of("AABBCCDD");
  ASSERT_NE(new_task, old_task);
  // The old task does not react within the grace period and is aborted.
  while (forced.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
    manual->advance(std::chrono::milliseconds(250));
  forced.get();
  EXPECT_EQ(with_message(capture, "Forced disconnect timed out; aborting connection task").size(), 1u);
  EXPECT_EQ(task_id_of("AABBCCDD"), new_task);
  {
    auto s = app::lock_app_state(*app);
    EXPECT_TRUE(s->forced_disconnect_signals.contains("AABBCCDD"));
    EXPECT_EQ(s->forced_disconnect_signals.at("AABBCCDD").task_id, new_task);
  }
  EXPECT_NE(state_of("AABBCCDD"), app::DeviceConnectionState::Disconnected);
  // Only the newer task still runs.
  EXPECT_TRUE(eventually([&] { return link_counters().connection_tasks.load() == tasks_before + 1; }));
}

TEST_F(ForcedDisconnectTest, AbortedSessionClosesItsSocketAndEndsItsTasks) {
  const auto tasks_before = link_counters().session_tasks.load();
  const auto sessions_before = link_counters().sessions.load();
  auto& sim = add_device("AABBCCDD");
  sim.on<Fullname>(test_peers::SimReply::silence());
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return sim.ready_sessions() == 1; }));
  ASSERT_TRUE(eventually([&] { return link_counters().session_tasks.load() > tasks_before; }));
  auto forced = boost::asio::co_spawn(runtime->executor(), force_disconnect_device(app, "AABBCCDD", "test", false),
                                      boost::asio::use_future);
  while (forced.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
    manual->advance(std::chrono::milliseconds(250));
  forced.get();
  EXPECT_TRUE(eventually([&] { return link_counters().session_tasks.load() == tasks_before; }));
  EXPECT_EQ(link_counters().sessions.load(), sessions_before);

  EXPECT_FALSE(app::lock_app_state(*app)->camera_backend_states.contains("AABBCCDD"));
}

// The end of an older task after a newer one took the device over keeps the newer task's
// display screen.
TEST_F(ForcedDisconnectTest, OlderTaskEndingLeavesTheNewerTasksScreen) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  const auto tasks_before = link_counters().connection_tasks.load();
  CancellationSignal park;
  TaskHandle newer = spawn_task(runtime->executor(), [&park]() -> Task<void> { co_await park.cancelled(); });
  {
    auto s = app::lock_app_state(*app);
    s->connection_tasks["AABBCCDD"] = app::ConnectionTaskEntry{task_id_of_locked(*s, "AABBCCDD") + 1000, newer};
    s->room_selector_screens["AABBCCDD"] = std::string("newer-screen");
  }
  sim.drop_connections();
  ASSERT_TRUE(eventually([&] { return link_counters().connection_tasks.load() == tasks_before - 1; }));
  {
    auto s = app::lock_app_state(*app);
    ASSERT_TRUE(s->room_selector_screens.contains("AABBCCDD"));
    EXPECT_EQ(s->room_selector_screens.at("AABBCCDD"), "newer-screen");
  }
  park.cancel();
}

TEST(JoinFailureText, NamesHowTheTaskEnded) {
  Runtime rt(Runtime::Options{.threads = 1, .blocking_threads = 1});
  TaskHandle ok = spawn_task(rt.executor(), []() -> Task<void> { co_return; });
  TaskHandle failed = spawn_task(rt.executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  CancellationSignal never;
  TaskHandle cancelled = spawn_task(rt.executor(), [&never]() -> Task<void> { co_await never.cancelled(); });
  cancelled.abort();
  ASSERT_TRUE(eventually([&] { return ok.is_finished() && failed.is_finished() && cancelled.is_finished(); }));
  EXPECT_EQ(join_failure_text(ok), "");
  EXPECT_EQ(join_failure_text(failed), "task panicked with message boom");
  EXPECT_EQ(join_failure_text(cancelled), "task was cancelled");
}

}  // namespace
}  // namespace corvane::devices::test
