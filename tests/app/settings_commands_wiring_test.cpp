// The two settings commands as the front end calls them: through the gate, on real stores.
#include <gtest/gtest.h>

#include "app/settings_bodies.hpp"
#include "app_core_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/json.hpp"

namespace corvane::app::core_test {
namespace {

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
  auto saved = call("update_preferences", R"({"requireDevice":false,"showUnavailableDevicesRoomMenu":true})");
  ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
  auto preferences = parse_json(saved.body).value();
  EXPECT_EQ(preferences["require_device"], false);
  EXPECT_EQ(preferences["show_unavailable_devices_room_menu"], true);
  EXPECT_EQ(log.with_event("command.update_preferences.started").size(), 1u);
  EXPECT_EQ(log.with_event("command.update_preferences.finished").size(), 1u);

  auto snapshot = call("get_settings");
  ASSERT_EQ(snapshot.kind, platform::CommandAnswer::Kind::bytes) << snapshot.body;
  auto settings = parse_json(snapshot.body).value();
  EXPECT_EQ(settings["preferences"], preferences);
  EXPECT_EQ(settings["network_ready"], false);
  EXPECT_EQ(settings["scope_generation"], app->state<storage::StorageManager>()
                                              .current_scope(app->state<storage::StorageHost>())
                                              ->generation);
}

TEST_F(SettingsCommandsWiring, ArgumentErrorsAndNoScopeAreRefusedBeforeAnyRecordOpens) {
  diagnostics::LogCapture log;
  EXPECT_EQ(call("update_preferences", R"({"requireDevice":true,"showUnavailableDevicesRoomMenu":true})").body,
            "\"authentication_required\"");
  activate_scope();
  auto bad = call("update_preferences", R"({"requireDevice":"yes","showUnavailableDevicesRoomMenu":true})");
  EXPECT_EQ(bad.kind, platform::CommandAnswer::Kind::error);
  EXPECT_TRUE(log.with_event("command.update_preferences.started").empty());
}

}  // namespace
}  // namespace corvane::app::core_test
