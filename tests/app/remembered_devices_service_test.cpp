// The scope activation's remembered-device step on the real store: announced only when the
// stored list changed, with the saved display aliases applied.
#include <gtest/gtest.h>

#include "app/frontend.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/scope_services.hpp"
#include "app_core_support.hpp"
#include "foundation/json.hpp"

namespace corvane::app::core_test {
namespace {

class RememberedDevicesStep : public AppFixture {
 protected:
  void SetUp() override {
    setup_or_fail();
    install_remembered_devices(*app);
    activate_scope();
    scope = *app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>());
  }
  storage::StorageScope scope;
};

TEST_F(RememberedDevicesStep, FirstInitialiseAnnouncesTheSnapshotAndASecondDoesNot) {
  auto& step = app->state<RememberedDevicesService>();
  ASSERT_TRUE(step.initialize_and_publish(*app, scope).has_value());
  auto first = shell.events_named(kAutoconnectUpdated);
  ASSERT_EQ(first.size(), 1u);
  auto payload = parse_json(first[0].second).value();
  EXPECT_EQ(payload["scope_generation"], scope.generation);
  EXPECT_EQ(payload["devices"], Json::object());

  ASSERT_TRUE(step.initialize_and_publish(*app, scope).has_value());
  EXPECT_EQ(shell.events_named(kAutoconnectUpdated).size(), 1u);
}

TEST_F(RememberedDevicesStep, SavedAliasesNameTheRememberedDevices) {
  app->manage(std::make_shared<DisplayAliasSource>(
      DisplayAliasSource{[](Application&) { return DisplayAliasMap{{"AABBCCDDEEFF", "Front door plug"}}; }}));
  auto remembered = publish_remembered_devices(
      *app, scope, storage::remembered_op::Remember{{"aabbccddeeff", "shellyplug-1", "ShellyPlug"}});
  ASSERT_TRUE(remembered.has_value()) << remembered.error();
  EXPECT_EQ(remembered->devices.begin()->second.display_name, "Front door plug");
  auto events = shell.events_named(kAutoconnectUpdated);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].second.find("Front door plug"), std::string::npos);
}

TEST_F(RememberedDevicesStep, AnEndedScopeFailsTheStep) {
  auto stale = scope;
  stale.generation += 1;
  EXPECT_FALSE(app->state<RememberedDevicesService>().initialize_and_publish(*app, stale).has_value());
  EXPECT_TRUE(shell.events_named(kAutoconnectUpdated).empty());
}

}  // namespace
}  // namespace corvane::app::core_test
