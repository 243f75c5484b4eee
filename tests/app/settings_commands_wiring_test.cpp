// The two settings commands as the front end calls them: through the gate, on real stores.
#include <gtest/gtest.h>

#include "app/frontend.hpp"
#include "app/settings_bodies.hpp"

#include <atomic>
#include "app_core_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/json.hpp"

namespace corvane::app::core_test {
namespace {

// No scope is activated here, because one test needs the commands to run without one; the tests
// activate a scope at the point where they want it.
class SettingsCommandsWiring : public AppFixture {
 protected:
  void SetUp() override {
    setup_or_fail();
    install_settings_commands(*app);
  }
};

TEST_F(SettingsCommandsWiring, UpdatePreferencesKeepsAnOperationRecordAndSnapshotShowsTheChange) {
  activate_scope();
  diagnostics::LogCapture log;
  // Arguments go in with camelCase names; the answer and the snapshot use snake_case.
  auto saved = call("update_preferences", R"({"requireDevice":false,"showUnavailableDevicesRoomMenu":true})");
  ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
  auto preferences = parse_json(saved.body).value();
  EXPECT_EQ(preferences["require_device"], false);
  EXPECT_EQ(preferences["show_unavailable_devices_room_menu"], true);
  EXPECT_EQ(log.with_event("command.update_preferences.started").size(), 1u);
  EXPECT_EQ(log.with_event("command.update_preferences.finished").size(), 1u);

  auto snapshot = call("get_settings");
  // The snapshot is answered as bytes, unlike the update's json kind, but its body is still JSON
  // text.
  ASSERT_EQ(snapshot.kind, platform::CommandAnswer::Kind::bytes) << snapshot.body;
  auto settings = parse_json(snapshot.body).value();
  // Compares the whole object, so the snapshot must agree with the command's answer in every
  // preference.
  EXPECT_EQ(settings["preferences"], preferences);
  EXPECT_EQ(settings["network_ready"], false);
  EXPECT_EQ(settings["scope_generation"], app->state<storage::StorageManager>()
                                              .current_scope(app->state<storage::StorageHost>())
                                              ->generation);
}

TEST_F(SettingsCommandsWiring, ArgumentErrorsAndNoScopeAreRefusedBeforeAnyRecordOpens) {
  diagnostics::LogCapture log;
  // The arguments are valid here, so the missing scope alone causes the refusal. The answer is a
  // JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(call("update_preferences", R"({"requireDevice":true,"showUnavailableDevicesRoomMenu":true})").body,
            "\"authentication_required\"");
  activate_scope();
  // Now a scope is active and the text "yes" stands where a boolean belongs, so the argument is
  // what gets refused.
  auto bad = call("update_preferences", R"({"requireDevice":"yes","showUnavailableDevicesRoomMenu":true})");
  EXPECT_EQ(bad.kind, platform::CommandAnswer::Kind::error);
  // The capture began before both calls, so this covers the two refusals together.
  EXPECT_TRUE(log.with_event("command.update_preferences.started").empty());
}

// A device report reads the aliases from memory: the store is read once per scope, and a write
// through the settings operations replaces what is held without another read.
TEST_F(SettingsCommandsWiring, DisplayAliasesAreReadOncePerScopeAndFollowTheirWrites) {
  // Shared with the source's function, which the application holds on to, so the counter lives as
  // long as either of them.
  auto loads = std::make_shared<std::atomic<int>>(0);
  app->manage(std::make_shared<DisplayAliasSource>(DisplayAliasSource{[loads](Application& a) {
    ++*loads;
    auto scope = a.state<storage::StorageManager>().current_scope(a.state<storage::StorageHost>());
    auto section = settings_access(a).read<Json>(*scope, storage::SettingsStoreKind::shelly_device_names);
    DisplayAliasMap out;
    for (auto it = section->begin(); it != section->end(); ++it) out.emplace(it.key(), it.value().get<std::string>());
    return out;
  }}));
  activate_scope();
  auto scope = *app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>());
  // An empty result counts as loaded: five reads of a scope without names still cost one load.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(display_aliases(*app).empty());
  EXPECT_EQ(loads->load(), 1);
  ASSERT_TRUE(storage::set_name(settings_access(*app), scope, storage::SettingsStoreKind::shelly_device_names,
                                "AABBCCDDEEFF", "Bar lamp"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(display_aliases(*app), (DisplayAliasMap{{"AABBCCDDEEFF", "Bar lamp"}}));
  // The new name came from the write itself; a reload would have made this 2.
  EXPECT_EQ(loads->load(), 1);
  // Another scope starts from its own store.
  ASSERT_TRUE(app->state<storage::StorageManager>()
                  .activate_scope(app->state<storage::StorageHost>(), "user-2", "Bob", "loc-2")
                  .has_value());
  EXPECT_TRUE(display_aliases(*app).empty());
  // The second scope costs one load of its own, and the first scope's lamp does not show up in it.
  EXPECT_EQ(loads->load(), 2);
}

// A rename that commits while the first report of a scope loads the names outside the lock:
// the load's older names never overwrite the committed ones.
TEST_F(SettingsCommandsWiring, AFillOfTheAliasCacheNeverOverwritesANewerRename) {
  // Makes the rename happen on the first load alone, and records that a load took place.
  auto renamed_during_load = std::make_shared<bool>(false);
  // The rename runs inside the load, on the same thread, so the order under test comes about on
  // every run without a second thread or any timing.
  app->manage(std::make_shared<DisplayAliasSource>(DisplayAliasSource{[renamed_during_load](Application& a) {
    auto scope = *a.state<storage::StorageManager>().current_scope(a.state<storage::StorageHost>());
    if (!*renamed_during_load) {
      *renamed_during_load = true;
      EXPECT_TRUE(storage::set_name(settings_access(a), scope, storage::SettingsStoreKind::shelly_device_names,
                                    "AABBCCDDEEFF", "Bar lamp"));
    }
    // Handed back after the rename above has committed, so the cache receives the older names
    // last.
    return DisplayAliasMap{{"AABBCCDDEEFF", "Old lamp"}};  // what was read before the commit
  }}));
  activate_scope();
  (void)display_aliases(*app);
  // Without this, the next check could pass without the two ever having met.
  ASSERT_TRUE(*renamed_during_load);
  // The first read only sets off the load and its result is dropped; this one shows which names
  // the cache kept.
  EXPECT_EQ(display_aliases(*app), (DisplayAliasMap{{"AABBCCDDEEFF", "Bar lamp"}}));
}

}  // namespace
}  // namespace corvane::app::core_test
