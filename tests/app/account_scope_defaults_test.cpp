#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"
#include "support/scope_stand_ins.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "diagnostics/log_capture.hpp"
#include "experience_storage/experience_storage.hpp"

namespace corvane::app {
namespace {


// The stand-ins alone, as production registers them while the owning modules are missing.
class DefaultScopeServices : public ::testing::Test {
 protected:
  DefaultScopeServices() {
    data_home = std::filesystem::temp_directory_path() / ("corvane-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_home);
    runtime = std::make_shared<Runtime>(Runtime::Options{1, 1});
    clock = std::make_shared<ManualClock>();
    app = std::make_shared<Application>(runtime, clock, AppSettings{}, &shell);
    storage::StorageHost host;
    host.data_home = [dir = data_home]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<experience_storage::ExperienceStorage>());
    app->manage(std::make_shared<SharedAppState>(make_initial_app_state("Controller-0123456789AB")));
  }
  ~DefaultScopeServices() override {
    // Worker threads must be finished before the directory goes, or a task could still write into
    // it.
    runtime->stop();
    runtime->join();
    // The error_code overload reports a failed delete without throwing, which matters because a
    // throw from a destructor ends the process.
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  }

  std::filesystem::path data_home;
  testing::RecordingShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Application> app;
  diagnostics::LogCapture capture{"debug"};
};

TEST_F(DefaultScopeServices, ModulesRegisteredFirstKeepTheirPlace) {
  testing::CallLog log;
  auto mine = std::make_shared<testing::FakeShelly>(log);
  app->manage<ShellyPowerOffService>(mine);
  test_support::register_stand_in_scope_services(*app);
  EXPECT_EQ(&app->state<ShellyPowerOffService>(), mine.get());
  EXPECT_NE(dynamic_cast<MaintenanceSlot*>(&app->state<MaintenanceService>()), nullptr);
}

TEST_F(DefaultScopeServices, ADamagedExperienceStoreFailsTheActivation) {
  test_support::register_stand_in_scope_services(*app);
  const auto experiences = data_home / "Corvane Controller" / "locations" / storage::encode_scope_dir_name("loc-1") / "experiences";
  std::filesystem::create_directories(experiences);  // migrated once, its marker since lost
  auto activated = activate_auth_scope(*app, "user-1", "Corvane user", "loc-1");
  ASSERT_FALSE(activated);
  // Compared by prefix, since further detail may follow the path.
  EXPECT_TRUE(activated.error().starts_with("experience_migration_marker_invalid:" + (experiences / "migration-v1.json").string()))
      << activated.error();
  // A failed activation must not leave a half-open scope behind.
  EXPECT_FALSE(app->state<storage::StorageManager>().has_active_scope());
}

// Sign-in, then an exit-time shutdown with a run whose release cannot reach a worker: the
// scope still closes with every table empty.
TEST_F(DefaultScopeServices, ScopeOpensAndClosesEndToEndWithTheStandIns) {
  test_support::register_stand_in_scope_services(*app);
  ASSERT_TRUE(activate_auth_scope(*app, "user-1", "Corvane user", "loc-1"));
  EXPECT_TRUE(app->state<storage::StorageManager>().background_services_started());
  // Signing in opened the location's experience store: the first open migrated it.
  const auto location = app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>())->location_dir;
  EXPECT_TRUE(std::filesystem::exists(location / "experiences" / "migration-v1.json"));

  auto run = [this](Task<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The task and promise travel as parameters because a coroutine keeps those in its own frame,
    // while captures would die with this temporary lambda.
    runtime->spawn([](Task<void> t, std::shared_ptr<std::promise<void>> d) -> Task<void> {
      co_await std::move(t);
      d->set_value();
    }(std::move(task), done));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      // Jumps to the earliest sleeper. With the clock at 100 ms and a deadline at 350 ms it
      // advances 250 ms; a deadline already passed gives zero, not a negative step.
      if (auto next = clock->next_deadline()) clock->advance(std::max(Duration::zero(), *next - clock->steady_now()));
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  };
  run(start_authenticated_services(*app));
  auto& slot = dynamic_cast<MaintenanceSlot&>(app->state<MaintenanceService>());
  EXPECT_TRUE(slot.is_running());

  {
    // The state lock ends with this block, before the shutdown task needs the same state to empty
    // its tables.
    auto s = lock_app_state(*app);
    WorkflowRuntime w;
    w.experience_id = "exp-1";
    w.run_id = "run-1";
    s->workflow_runtimes["exp-1"] = w;
    s->camera_inference_leases["c1"] = CameraInferenceLease{"run-1", "step", "AABBCCDD"};
    s->face_tracking_claims["AABBCCDD"]["run-1:t"] = FaceTrackingClaim{"run-1", "t", "11223344", nullptr, false};
  }
  run(shutdown_authenticated_scope(*app));

  EXPECT_FALSE(slot.is_running());
  EXPECT_FALSE(app->state<storage::StorageManager>().has_active_scope());
  auto s = lock_app_state(*app);
  EXPECT_TRUE(s->workflow_runtimes.empty());
  EXPECT_TRUE(s->camera_inference_leases.empty());
  EXPECT_TRUE(s->face_tracking_claims.empty());
  EXPECT_EQ(capture.with_event("application.snapshot").size(), 1u);
  // Two entries: the release is tried at the start and again after the wait, and both attempts
  // fail.
  EXPECT_EQ(capture.with_event("lib.shutdown_authenticated_scope").size(), 2u);
}

}  // namespace
}  // namespace corvane::app
