// The clean-up guards: what their release changes, however the owning task ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/guards.hpp"
#include "app_core_support.hpp"

namespace corvane::app::core_test {
namespace {

// Plants records in the application state, lets a clean-up guard end and reads the state back. A
// run preparation guard removes a workflow run that is still being prepared; a provisioning guard
// clears a device's provisioning marks and announces the device list. The guards are ended by
// leaving a block, by an exception, by a move and by cancelling the task that owns them. Each test
// gives up its own state lock before a guard ends, since the release changes that same state.
class GuardsTest : public AppFixture {
 protected:
  void SetUp() override { setup_or_fail(); }

  // Records are keyed by experience, so this replaces whatever run the experience had before.
  void put_run(const std::string& experience, const std::string& run, WorkflowRuntimeState st) {
    lock_app_state(*app)->workflow_runtimes[experience] = WorkflowRuntime{experience, run, st, "", Json::array()};
  }
  // Returns a copy, so the result can be examined after the lock is gone.
  std::optional<WorkflowRuntime> run_of(const std::string& experience) {
    auto state = lock_app_state(*app);
    auto it = state->workflow_runtimes.find(experience);
    if (it == state->workflow_runtimes.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(GuardsTest, RunPreparationGuardRemovesOnlyItsOwnPreparingRecord) {
  struct Row {
    const char* name;
    const char* record_run;
    WorkflowRuntimeState state;
    bool disarm;
    bool removed;
  };
  // The guard is made for run r1 each time. Only the first row meets all three conditions: same
  // run, still preparing, guard not disarmed. The r2 row protects a newer run from the guard of an
  // older one.
  const Row rows[] = {
      {"preparing, same run", "r1", WorkflowRuntimeState::preparing, false, true},
      {"already running", "r1", WorkflowRuntimeState::running, false, false},
      {"stopping", "r1", WorkflowRuntimeState::stopping, false, false},
      {"replaced by another run", "r2", WorkflowRuntimeState::preparing, false, false},
      {"disarmed", "r1", WorkflowRuntimeState::preparing, true, false},
  };
  for (const auto& r : rows) {
    // Rows that keep their record leave it behind, and this call overwrites it for the next row.
    put_run("exp", r.record_run, r.state);
    {
      auto guard = run_preparation_guard(app, "exp", "r1");
      if (r.disarm) guard.disarm();
    }
    EXPECT_EQ(!run_of("exp").has_value(), r.removed) << r.name;
  }
  // No record at all: nothing happens.
  lock_app_state(*app)->workflow_runtimes.clear();
  { auto guard = run_preparation_guard(app, "exp", "r1"); }
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(GuardsTest, RunPreparationGuardCleansUpWhenTheTaskThrows) {
  put_run("exp", "r1", WorkflowRuntimeState::preparing);
  // The application is a parameter, not a capture, because a coroutine keeps its parameters in its
  // own frame while captures stay in the lambda object.
  auto task = [](std::shared_ptr<Application> app) -> Task<void> {
    auto guard = run_preparation_guard(app, "exp", "r1");
    // Suspends and resumes once, so the exception is thrown from a resumed coroutine and not
    // during its first run.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("preparation failed");
  };
  EXPECT_THROW(run_task(*runtime, task(app)), std::runtime_error);
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(GuardsTest, MovedGuardReleasesOnce) {
  put_run("exp", "r1", WorkflowRuntimeState::preparing);
  // Kept on the heap so that the moved-from guard can be destroyed while the new owner is still
  // alive.
  auto outer = std::make_unique<RunPreparationGuard>(run_preparation_guard(app, "exp", "r1"));
  {
    RunPreparationGuard moved(std::move(*outer));
    outer.reset();  // the moved-from guard does nothing
    // The record survives the end of the moved-from guard and goes only with the new owner.
    EXPECT_TRUE(run_of("exp"));
  }
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(GuardsTest, ProvisioningGuardResetsFlagsAndAnnounces) {
  {
    auto state = lock_app_state(*app);
    state->bluetooth_devices["A"] = BluetoothDevice{
        .id = "A", .display_name = "a", .device_type = "Tablet", .wifi_state = "Connecting", .provisioning = true};
    state->bluetooth_devices["B"] = BluetoothDevice{
        .id = "B", .display_name = "b", .device_type = "Tablet", .wifi_state = "Connected", .provisioning = true};
    // "GONE" is marked as provisioning but has no device record, which covers a device that
    // disappeared during the work.
    state->provisioning_devices = {"A", "B", "GONE"};
  }
  { auto guard = provisioning_guard(app, "A", true); }
  { auto guard = provisioning_guard(app, "B", false); }
  { auto guard = provisioning_guard(app, "GONE", true); }  // vanished device still cleaned up
  auto state = lock_app_state(*app);
  EXPECT_FALSE(state->bluetooth_devices.at("A").provisioning);
  // The last argument decides this: true clears the Wi-Fi state of A, false leaves "Connected" on
  // B.
  EXPECT_FALSE(state->bluetooth_devices.at("A").wifi_state);
  EXPECT_FALSE(state->bluetooth_devices.at("B").provisioning);
  EXPECT_EQ(state->bluetooth_devices.at("B").wifi_state, "Connected");
  EXPECT_TRUE(state->provisioning_devices.empty());
  // Three guards give three announcements, the one for the vanished device included.
  EXPECT_EQ(shell.events_named("bluetooth-devices-updated").size(), 3u);
  // The first event belongs to A. Its null Wi-Fi state shows that the list was announced after the
  // reset, not before.
  auto payload = Json::parse(shell.events_named("bluetooth-devices-updated")[0].second);
  EXPECT_TRUE(payload["A"]["wifi_state"].is_null());
}

TEST_F(GuardsTest, ProvisioningGuardCleansUpWhenTheTaskIsCancelled) {
  {
    auto state = lock_app_state(*app);
    state->bluetooth_devices["A"] = BluetoothDevice{.id = "A", .provisioning = true};
    state->provisioning_devices = {"A"};
  }
  // Stays locked for the whole test, so the task can leave its wait only by cancellation. The copy
  // passed to the task shares the lock's state, which is why waiter_count() here sees it waiting.
  AsyncMutex never;
  auto held = never.try_lock();
  boost::asio::cancellation_signal stop;
  auto provisioning = [](std::shared_ptr<Application> app, AsyncMutex m) -> Task<void> {
    auto guard = provisioning_guard(app, "A", true);
    (void)co_await m.lock();  // parks until cancelled
  };
  auto outcome = std::make_shared<std::promise<void>>();
  auto fut = outcome->get_future();
  boost::asio::co_spawn(runtime->executor(), provisioning(app, never),
                        boost::asio::bind_cancellation_slot(stop.slot(), [outcome](std::exception_ptr) {
                          // Set however the task ends; the exception is ignored because only the
                          // state left behind matters.
                          outcome->set_value();
                        }));
  ASSERT_TRUE(wait_for_state([&] { return never.waiter_count() != 0; }));
  ASSERT_EQ(never.waiter_count(), 1u);
  // Emitted on the runtime's executor, because a cancellation signal must not be used from another
  // thread while the task is using its slot.
  boost::asio::post(runtime->executor(), [&] { stop.emit(boost::asio::cancellation_type::all); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto state = lock_app_state(*app);
  EXPECT_FALSE(state->bluetooth_devices.at("A").provisioning);
  EXPECT_FALSE(state->provisioning_devices.contains("A"));
}

}  // namespace
}  // namespace corvane::app::core_test
