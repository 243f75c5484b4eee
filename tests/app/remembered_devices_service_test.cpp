// The scope activation's remembered-device step on the real store: announced only when the
// stored list changed, with the saved display aliases applied.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/diagnostics_source.hpp"
#include "app/frontend.hpp"
#include "diagnostics/application_diagnostics.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/log_capture.hpp"
#include "storage/settings_store.hpp"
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

struct AliasCase {
  const char* name;
  Json saved;  // the scope's shelly_device_names section
  const char* plug_name;
  const char* tablet_name;
  bool fails;  // the names cannot be read: a warning, and the stored names go out
};

// The saved names come from the scope being published and rename Shelly plugs only; a section
// that cannot be read as names is reported and the stored names go out.
TEST_F(RememberedDevicesStep, SavedAliasesNameTheRememberedShellyPlugs) {
  // Another source registered for labels plays no part here.
  app->manage(std::make_shared<DisplayAliasSource>(
      DisplayAliasSource{[](Application&) { return DisplayAliasMap{{"AABBCCDDEEFF", "From elsewhere"}}; }}));
  const AliasCase cases[] = {
      {"saved names", Json{{"AABBCCDDEEFF", "Front door plug"}, {"112233445566", "Not a plug"}}, "Front door plug",
       "room tablet", false},
      {"a name that is not text", Json{{"AABBCCDDEEFF", "Front door plug"}, {"112233445566", 7}}, "shellyplug-1",
       "room tablet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture capture("debug");
    {
      // Written as a file: the store's own operations accept only text names.
      std::ofstream file(storage::SettingsStorage::store_path(scope, storage::SettingsStoreKind::shelly_device_names),
                         std::ios::trunc);
      file << Json{{std::string(storage::section_key(storage::SettingsStoreKind::shelly_device_names)), c.saved}}.dump();
    }
    (void)publish_remembered_devices(*app, scope,
                                     storage::remembered_op::Remember{{"112233445566", "room tablet", "Tablet"}});
    auto remembered = publish_remembered_devices(
        *app, scope, storage::remembered_op::Remember{{"aabbccddeeff", "shellyplug-1", "Shelly Plug"}});
    ASSERT_TRUE(remembered.has_value()) << remembered.error();
    std::map<std::string, std::string> names;
    for (const auto& [id, device] : remembered->devices) names[device.device_type] = device.display_name;
    EXPECT_EQ(names["Shelly Plug"], c.plug_name);
    EXPECT_EQ(names["Tablet"], c.tablet_name);
    auto failed = capture.with_event("remembered_devices.aliases_failed");
    if (!c.fails) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].level, diagnostics::Level::warn);
    EXPECT_EQ(failed[0].message, "Could not load remembered-device display aliases");
    // The store's own reading words the fault.
    EXPECT_EQ(failed[0].kv()["error"], "invalid type: integer `7`, expected a string");
  }
}

// The application snapshot reads the remembered devices of the active scope from the store.
TEST_F(RememberedDevicesStep, SnapshotsCarryTheRememberedDevices) {
  ASSERT_TRUE(publish_remembered_devices(*app, scope,
                                         storage::remembered_op::Remember{{"aabbccddeeff", "shellyplug-1", "Shelly Plug"}})
                  .has_value());
  AppStateDiagnosticsSource source(*app);
  auto snapshot = [&] {
    diagnostics::LogCapture capture("debug");
    diagnostics::log_application_snapshot(source, "test");
    auto lines = capture.with_event("application.snapshot");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json() : lines[0].kv();
  };
  Json kv = snapshot();
  EXPECT_EQ(kv["remembered_devices_error"], nullptr);
  ASSERT_TRUE(kv["remembered_devices"].is_object());
  ASSERT_EQ(kv["remembered_devices"].size(), 1u);
  EXPECT_EQ(kv["remembered_devices"].begin().value()["display_name"], "shellyplug-1");
  EXPECT_EQ(kv["remembered_devices"].begin().value()["device_type"], "Shelly Plug");

  {
    std::ofstream broken(storage::RememberedDeviceStorage::file_path(scope), std::ios::trunc);
    broken << "[1, 2";
  }
  kv = snapshot();
  EXPECT_EQ(kv["remembered_devices"], nullptr);
  ASSERT_TRUE(kv["remembered_devices_error"].is_string());
  EXPECT_FALSE(kv["remembered_devices_error"].get<std::string>().empty());
}

TEST_F(RememberedDevicesStep, AnEndedScopeFailsTheStep) {
  auto stale = scope;
  stale.generation += 1;
  EXPECT_FALSE(app->state<RememberedDevicesService>().initialize_and_publish(*app, stale).has_value());
  EXPECT_TRUE(shell.events_named(kAutoconnectUpdated).empty());
}

// The activation's step leaves the signed-in scope's plug names held: the scope's first device
// reports, on a runtime thread, read no file for them.
TEST_F(RememberedDevicesStep, TheStepHoldsTheScopesPlugNamesForItsDeviceReports) {
  if (!app->try_state<DisplayAliasCache>()) app->manage(std::make_shared<DisplayAliasCache>());
  {
    std::ofstream file(storage::SettingsStorage::store_path(scope, storage::SettingsStoreKind::shelly_device_names),
                       std::ios::trunc);
    file << Json{{std::string(storage::section_key(storage::SettingsStoreKind::shelly_device_names)),
                  Json{{"AABBCCDDEEFF", "Front door plug"}}}}.dump();
  }
  EXPECT_FALSE(held_display_aliases(*app).has_value());
  ASSERT_TRUE(app->state<RememberedDevicesService>().initialize_and_publish(*app, scope).has_value());
  auto held = held_display_aliases(*app);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->at("AABBCCDDEEFF"), "Front door plug");

}

}  // namespace
}  // namespace corvane::app::core_test
