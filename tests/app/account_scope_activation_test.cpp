/*
 * Checks how activating an account scope loads stores, publishes rooms, starts background services
 * and requests a reconcile. The fakes write each call into a shared log, so most tests compare
 * that log with the expected sequence and then look at the storage manager and the app state.
 * Failures are injected at chosen steps, or the scope is cleared in the middle of loading, to show
 * what is left behind. The scope generation counter serves as evidence of how many times the scope
 * changed.
 */
#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"

namespace corvane::app {
namespace {

using testing::ScopeFixture;

// The order matters: the failure test treats this list as a timeline and expects exactly the part
// up to the failing step.
const std::vector<std::string> kLoadCalls = {
    "experience.open",
    "settings.initialize:rooms",
    "settings.initialize:room_devices",
    "settings.initialize:rfid_tag_names",
    "settings.initialize:shelly_device_names",
    "settings.initialize:shelly_identify_recovery",
    "settings.initialize:preferences",
    "settings.initialize:network_credentials",
    "remembered.initialize",
    "settings.read:rooms",
    "settings.read:room_devices",
};

// Kept apart from the load calls because these run once per application, while loading repeats
// with each activation.
const std::vector<std::string> kBackgroundCalls = {
    "background:run_mdns_browser",  "background:start_ble_scanner",        "background:run_network_monitor",
    "background:scan_worker",       "background:start_auto_reconnect_task",
};

// The first list is taken by value, so appending to it leaves the shared constants untouched.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AccountScopeActivation : public ScopeFixture {
 protected:
  AccountScopeActivation() { use_fake_maintenance(); }

  ScopeResult activate(std::string user = "user-1") { return activate_auth_scope(*app, user, "Ada Lovelace", "loc-1"); }
};

TEST_F(AccountScopeActivation, FirstActivationRunsEveryStepInOrderAndInstallsRooms) {
  // The rooms are deliberately given as r2 before r1. The dump compared at the end would differ if
  // they were sorted by key on the way into the app state.
  settings->rooms = Json{{"r2", {{"name", "Second"}}}, {"r1", {{"name", "First"}}}};
  settings->room_devices.device_to_room["AABBCCDD"] = "r1";
  settings->room_devices.room_to_devices["r1"] = {"AABBCCDD"};

  ASSERT_TRUE(activate());

  // Eleven load calls, five background calls and one reconcile, 17 in all. Comparing the whole log
  // also catches extra or repeated calls.
  auto expected = concat(concat(kLoadCalls, kBackgroundCalls), {"reconcile:auth_scope:all"});
  EXPECT_EQ(log.calls(), expected);
  auto scope = storage().current_scope(app->state<storage::StorageHost>());
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->user_id, "user-1");
  EXPECT_EQ(scope->display_name, "Ada Lovelace");
  auto state = lock_app_state(*app);
  EXPECT_EQ(state->rooms.dump(), R"({"r2":{"name":"Second"},"r1":{"name":"First"}})");
  EXPECT_EQ(state->room_device_map.device_to_room.at("AABBCCDD"), "r1");
}

TEST_F(AccountScopeActivation, LaterActivationsStartNoBackgroundServiceAgain) {
  ASSERT_TRUE(activate());
  const auto first_generation = storage().generation();
  storage().clear_scope();
  ASSERT_TRUE(activate("user-2"));

  // Clearing and activating again each advance the generation: starting from 1, the clear gives 2
  // and the second activation 3, which is greater than 1 + 1.
  EXPECT_GT(storage().generation(), first_generation + 1);
  for (const auto& call : kBackgroundCalls) EXPECT_EQ(log.count(call), 1u) << call;
  EXPECT_EQ(log.count("reconcile:auth_scope:all"), 2u);
  EXPECT_EQ(log.count("settings.read:rooms"), 2u);
}

// A failing step clears the scope and hands back its text; later steps never run.
TEST_F(AccountScopeActivation, FailureAfterTheStorageScopeClearsItAndStopsAtTheFailingStep) {
  struct Case {
    std::string failing;
  };
  const std::vector<Case> cases = {
      {"experience.open"},
      {"settings.initialize:rooms"},
      {"settings.initialize:shelly_device_names"},
      {"settings.initialize:network_credentials"},
      {"remembered.initialize"},
      {"settings.read:rooms"},
      {"settings.read:room_devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Each case builds a new application with its own storage manager, so the generation and the
    // background flag start afresh and no calls from an earlier case remain in the log.
    testing::CallLog local;
    // Swap in a log of this case only.
    app = std::make_shared<Application>(runtime, clock, AppSettings{}, &shell);
    storage::StorageHost host;
    host.data_home = [dir = data_home]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<SharedAppState>(make_initial_app_state("Controller-0123456789AB")));
    app->manage<ExperienceStoreService>(std::make_shared<testing::FakeExperienceStore>(local));
    auto local_settings = std::make_shared<testing::FakeSettings>(local);
    // A room is supplied so that the final check for empty rooms means nothing was published, not
    // that there was nothing to publish.
    local_settings->rooms = Json{{"r1", Json::object()}};
    app->manage<SettingsStoresService>(local_settings);
    app->manage<RememberedDevicesService>(std::make_shared<testing::FakeRemembered>(local));
    app->manage<RoomReconcileService>(std::make_shared<testing::FakeReconcile>(local));
    app->manage<BackgroundServicesService>(std::make_shared<testing::FakeBackground>(local));
    // The text includes the step name, so comparing the error also proves which step produced it.
    local.fail(c.failing, "boom: " + c.failing);

    auto result = activate_auth_scope(*app, "user-1", "Ada Lovelace", "loc-1");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "boom: " + c.failing);
    EXPECT_FALSE(storage().has_active_scope());
    EXPECT_EQ(storage().generation(), 2u);  // the activation and the clearing
    // The flag must stay unset, so that a later successful activation can still start the
    // services.
    EXPECT_FALSE(storage().background_services_started());
    auto calls = local.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.failing);
    auto it = std::find(kLoadCalls.begin(), kLoadCalls.end(), c.failing);
    // The range includes the failing call itself. For settings.initialize:rooms the iterator is at
    // index 1, so two calls are expected. A case name absent from kLoadCalls would make it + 1 run
    // past the end.
    EXPECT_EQ(calls, std::vector<std::string>(kLoadCalls.begin(), it + 1));
    EXPECT_TRUE(lock_app_state(*app)->rooms.empty());
  }
}

TEST_F(AccountScopeActivation, StorageRefusalIsReturnedUnchangedWithNothingElseRun) {
  // At the largest 64-bit value the counter cannot advance without wrapping, so opening the scope
  // is refused before any store is touched.
  storage().set_generation_for_test(UINT64_MAX);
  auto result = activate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), storage::kGenerationExhausted);
  EXPECT_TRUE(log.calls().empty());
  EXPECT_EQ(storage().generation(), UINT64_MAX);
}

TEST_F(AccountScopeActivation, ScopeClearedBeforeRoomsAreInstalledGivesStaleScope) {
  lock_app_state(*app)->rooms = Json{{"old", Json::object()}};
  settings->rooms = Json{{"new", Json::object()}};
  // The hook fires on the last load call, which places the clearing after the settings are read
  // but before the rooms are installed.
  log.on("settings.read:room_devices", [this] { storage().clear_scope(); });

  auto result = activate();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), diagnostics::kStaleScope);
  EXPECT_FALSE(storage().has_active_scope());
  // The earlier rooms survive: a result loaded for a scope that has ended must not overwrite the
  // current state.
  EXPECT_EQ(lock_app_state(*app)->rooms.dump(), R"({"old":{}})");
  EXPECT_EQ(log.count("reconcile:auth_scope:all"), 0u);
}

TEST_F(AccountScopeActivation, PublishRefusesAPoisonedAppState) {
  auto scope = open_storage_scope();
  app->state<SharedAppState>().poison_for_test();
  auto result = publish_scope_settings(*app, scope, Json::object(), RoomDeviceMap{});
  // The poison is lifted before the assertions because ASSERT_FALSE leaves the test at once on
  // failure, which would otherwise skip this line.
  app->state<SharedAppState>().clear_poison();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "app state lock poisoned");
}

TEST_F(AccountScopeActivation, AuthenticatedServicesStartMaintenanceBeforeSync) {
  run_virtual(start_authenticated_services(*app));
  // Comparing the full list fixes both the order and the fact that each service is started just
  // once.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"maintenance.start", "sync.activate"}));
}

}  // namespace
}  // namespace corvane::app
