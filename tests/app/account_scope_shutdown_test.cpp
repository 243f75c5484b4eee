/*
 * Checks the order, the timing and the end state of shutdown_authenticated_scope for runs in
 * different states. The main fixture opens a storage scope and fills the scope's tables, then a
 * test adds a run, lets the shutdown finish on virtual time and compares the recorded calls with
 * the expected list. Whatever happens to the run, expect_scope_closed must hold at the end. The
 * last test swaps the fake maintenance service for the real slot, to show that a shutdown can be
 * started from inside the loop it stops.
 */
#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"
#include "app/lifecycle_maintenance.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeFixture;

// Background work has to stop before any run is touched, so these calls open the expected list
// with or without runs.
const std::vector<std::string> kPrelude = {"snapshot:before_account_scope_cleanup", "maintenance.stop",
                                           "sync.deactivate"};

std::vector<std::string> with_prelude(std::vector<std::string> rest) {
  std::vector<std::string> all = kPrelude;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

class AccountScopeShutdown : public ScopeFixture {
 protected:
  AccountScopeShutdown() {
    // Registered before any test body runs, because the shutdown calls maintenance.stop.
    use_fake_maintenance();
    open_storage_scope();
    auto s = lock_app_state(*app);
    s->rooms = Json{{"r1", Json::object()}};
    s->room_device_map.device_to_room["AABBCCDD"] = "r1";
    s->room_device_map.room_to_devices["r1"] = {"AABBCCDD"};
    // The claim and the lease name run-x, which has no record in the run table, so they go away
    // only if the shutdown empties the whole tables rather than the entries of known runs.
    s->face_tracking_claims["AABBCCDD"]["run-x:t"] = FaceTrackingClaim{"run-x", "t", "11223344", nullptr, false};
    s->camera_inference_leases["consumer"] = CameraInferenceLease{"run-x", "step", "AABBCCDD"};
    s->camera_object_rule_feedback_consumers["c"] = CameraObjectRuleFeedbackConsumer{};
    s->devices["AABBCCDD"] = make_device_entry("AABBCCDD", "", "", std::nullopt, 0);
    // An arbitrary non-zero mark: if it is still 7 afterwards, the shutdown left the device
    // snapshot alone.
    s->devices_snapshot_version = 7;
  }

  void expect_scope_closed() {
    EXPECT_FALSE(storage().has_active_scope());
    auto s = lock_app_state(*app);
    EXPECT_TRUE(s->workflow_runtimes.empty());
    EXPECT_TRUE(s->rooms.empty());
    EXPECT_TRUE(s->room_device_map.device_to_room.empty());
    EXPECT_TRUE(s->room_device_map.room_to_devices.empty());
    EXPECT_TRUE(s->face_tracking_claims.empty());
    EXPECT_TRUE(s->camera_inference_leases.empty());
    EXPECT_TRUE(s->camera_object_rule_feedback_consumers.empty());
    // Devices are not the scope's.
    EXPECT_EQ(s->devices.size(), 1u);
    EXPECT_EQ(s->devices_snapshot_version, 7u);
  }

  diagnostics::LogCapture capture{"debug"};
};

TEST_F(AccountScopeShutdown, WithoutRunsItStopsTheLoopsEmptiesTheTablesAndClearsTheScope) {
  const auto generation = storage().generation();
  const auto waited = run_virtual(shutdown_authenticated_scope(*app));

  // Without a run there is no stop, no release and no plug power-off.
  EXPECT_EQ(log.calls(), kPrelude);
  EXPECT_EQ(waited, Duration::zero());
  EXPECT_EQ(capture.with_event("account.scope_stopping").size(), 1u);
  // The generation moves by exactly one, so the scope is cleared once and not twice.
  EXPECT_EQ(storage().generation(), generation + 1);
  expect_scope_closed();
}

TEST_F(AccountScopeShutdown, PreparingRunReleasedAtOnceNeedsNoWaitAndNoCleanup) {
  add_run("exp-1", "run-1", WorkflowRuntimeState::preparing);
  const auto waited = run_virtual(shutdown_authenticated_scope(*app));
  // A preparing run is released rather than stopped. The fake release erases its record, so the
  // wait finds an empty table and ends without sleeping.
  EXPECT_EQ(log.calls(), with_prelude({"release:exp-1/run-1", "shelly.power_off:authentication_scope_change"}));
  EXPECT_EQ(waited, Duration::zero());
  expect_scope_closed();
}

TEST_F(AccountScopeShutdown, PreparingRunWhoseReleaseFailsIsCleanedUpAfterTheWait) {
  add_run("exp-1", "run-1", WorkflowRuntimeState::preparing);
  // The failure stays in force, so the second release after the wait fails as well.
  log.fail("release:exp-1/run-1", "Mutation worker queue closed");

  const auto waited = run_virtual(shutdown_authenticated_scope(*app));

  EXPECT_EQ(log.calls(), with_prelude({"release:exp-1/run-1", "shelly.power_off:authentication_scope_change",
                                       "cleanup.camera:run-1", "cleanup.tracking:run-1", "release:exp-1/run-1"}));
  EXPECT_GE(waited, kRunWaitBound);
  // The wait may overshoot by at most one poll, because time is noticed only when a sleep ends.
  EXPECT_LE(waited, kRunWaitBound + kRunWaitPoll);
  auto warnings = capture.with_event("lib.shutdown_authenticated_scope");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "Failed to release preparing run during authentication scope change");
  EXPECT_EQ(warnings[1].message, "Failed to release run during authentication scope change");
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, diagnostics::Level::warn);
    const Json& fields = w.kv();
    EXPECT_EQ(fields.at("run_id"), "run-1");
    EXPECT_EQ(fields.at("experience_id"), "exp-1");
    EXPECT_EQ(fields.at("error"), "Mutation worker queue closed");
  }
  expect_scope_closed();
}

TEST_F(AccountScopeShutdown, RunningRunThatEndsDuringTheWaitGetsOneStopAndNoCleanup) {
  add_run("exp-1", "run-1", WorkflowRuntimeState::running);
  // The run ends by itself once the shutdown has polled a few times.
  std::atomic<int> polls{0};
  // Driven by hand instead of with run_virtual, because the test has to step in at a chosen poll.
  auto task = shutdown_authenticated_scope(*app);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  runtime->spawn([](Task<void> t, std::shared_ptr<std::promise<void>> d) -> Task<void> {
    co_await std::move(t);
    d->set_value();
  }(std::move(task), done));
  const SteadyTime start = clock->steady_now();
  while (future.wait_for(1ms) != std::future_status::ready) {
    // No sleeper means the shutdown has not reached its next poll yet; advancing now would add
    // virtual time that belongs to no poll and spoil the exact sum below.
    if (clock->sleeper_count() == 0) continue;
    // Cleared before the third advance, so the check after the third sleep finds no run: three
    // sleeps, three poll intervals.
    if (++polls == 3) lock_app_state(*app)->workflow_runtimes.clear();
    clock->advance(kRunWaitPoll);
  }
  EXPECT_EQ(clock->steady_now() - start, 3 * kRunWaitPoll);
  // The run left by itself, so neither the cleanup calls nor a release follow.
  EXPECT_EQ(log.calls(), with_prelude({"stop:exp-1/run-1", "shelly.power_off:authentication_scope_change"}));
  expect_scope_closed();
}

TEST_F(AccountScopeShutdown, RunningRunThatNeverEndsIsCleanedUpAndReleasedAfterFiveSeconds) {
  add_run("exp-1", "run-1", WorkflowRuntimeState::running);
  log.fail("release:exp-1/run-1", "not_implemented: mutation worker");

  const auto waited = run_virtual(shutdown_authenticated_scope(*app));

  EXPECT_GE(waited, kRunWaitBound);
  EXPECT_LE(waited, kRunWaitBound + kRunWaitPoll);
  // The fake stop only marks the run as stopping, so the wait runs out. The single release comes
  // last, since a running run is not released up front.
  EXPECT_EQ(log.calls(), with_prelude({"stop:exp-1/run-1", "shelly.power_off:authentication_scope_change",
                                       "cleanup.camera:run-1", "cleanup.tracking:run-1", "release:exp-1/run-1"}));
  // Gone even though its release failed.
  expect_scope_closed();
}

TEST_F(AccountScopeShutdown, StoppingRunGetsNoSecondStopButIsWaitedFor) {
  add_run("exp-1", "run-1", WorkflowRuntimeState::stopping);
  const auto waited = run_virtual(shutdown_authenticated_scope(*app));
  EXPECT_EQ(log.count("stop:exp-1/run-1"), 0u);
  // Already stopping still means present in the table, so the full wait applies.
  EXPECT_GE(waited, kRunWaitBound);
  EXPECT_EQ(log.count("cleanup.camera:run-1"), 1u);
  expect_scope_closed();
}

// The real slot: a loop that closes the scope from its own round must not wait for itself.
class ShutdownOnMaintenanceLoop : public ScopeFixture {};

TEST_F(ShutdownOnMaintenanceLoop, ShutdownStartedOnTheLoopsOwnTaskCompletes) {
  std::atomic<int> rounds{0};
  std::atomic<bool> shutdown_returned{false};
  auto slot = std::make_shared<MaintenanceSlot>([&](Application& a) -> Task<ScopeResult> {
    ++rounds;
    co_await shutdown_authenticated_scope(a);  // the revoked-grant path
    // Reached only if the shutdown did not block on the very loop that is awaiting it.
    shutdown_returned = true;
    co_return ScopeResult{};
  });
  app->manage<MaintenanceService>(slot);
  open_storage_scope();

  // Returns once the start is done; the loop goes on as a task of its own.
  run_virtual(slot->start_maintenance(*app));
  ASSERT_TRUE(slot->is_running());
  // A real-time limit turns a deadlock into a failed assertion instead of a hanging test.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!shutdown_returned && std::chrono::steady_clock::now() < give_up) {
    if (auto next = clock->next_deadline()) clock->advance(std::max(Duration::zero(), *next - clock->steady_now()));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(shutdown_returned);
  EXPECT_FALSE(slot->is_running());
  EXPECT_FALSE(storage().has_active_scope());
  // The loop ended after its round: no further round however long we wait.
  for (int i = 0; i < 5; ++i) {
    clock->advance(kMaintenanceInterval);
    // Gives the worker real time to begin another round, if one were still due.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(rounds.load(), 1);
  // Nothing is left sleeping on the clock, so the loop has really ended and is not just between
  // rounds.
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

}  // namespace
}  // namespace corvane::app
