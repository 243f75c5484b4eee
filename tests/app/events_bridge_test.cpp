// The events bridge: payload forms, aliases for Shelly plugs, cooldown flags, and failures that
// are logged once and never reach the caller.
#include "app/frontend.hpp"
#include "app_core_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::app::core_test {
namespace {

using frontend::DeviceLifecycleKind;

// The tests call the bridge with a real application object and read back what the shell recorded,
// as pairs of event name and JSON text. Names come from saved_aliases, which a test fills through
// set_aliases; a test that never calls it runs without any alias source.
class EventsBridgeTest : public AppFixture {
 protected:
  void SetUp() override { setup_or_fail(); }

  // The first call registers the source; later calls change what it yields, as a write of the
  // saved names does.
  void set_aliases(DisplayAliasMap aliases) {
    *saved_aliases = aliases;
    // The lambda shares ownership of the map and copies it when called, so a later assignment
    // through saved_aliases is seen without registering anything again.
    app->manage(std::make_shared<DisplayAliasSource>(
        DisplayAliasSource{[saved = saved_aliases](Application&) { return *saved; }}));
    // Where the application already holds a cache of the names, it has to change along with the
    // saved map, or the next publication could still use the old names. This is the last use of
    // aliases, so moving it is fine here but not before the copy above.
    if (auto* cache = app->try_state<DisplayAliasCache>()) cache->replace(std::move(aliases));
  }
  std::shared_ptr<DisplayAliasMap> saved_aliases = std::make_shared<DisplayAliasMap>();

  // Gives a null value when no such event was sent, so a test fails on its comparison instead of
  // on back() of an empty list.
  Json last_payload(std::string_view event) {
    auto events = shell.events_named(event);
    if (events.empty()) return Json();
    return Json::parse(events.back().second);
  }
};

// The counter starts at 0 and goes up before the text is written, so the first publication carries
// 1. A table that is empty and unchanged is still published again, with version 2.
TEST_F(EventsBridgeTest, EmptyMapCarriesTheNextVersion) {
  publish_devices_snapshot(*app);
  EXPECT_EQ(shell.events_named("devices-updated").back().second, R"({"snapshotVersion":1,"devices":{}})");
  publish_devices_snapshot(*app);
  EXPECT_EQ(last_payload("devices-updated")["snapshotVersion"], 2);
  // The state keeps the number that was sent last, not the one to send next.
  EXPECT_EQ(lock_app_state(*app)->devices_snapshot_version, 2u);
}

// Adding one to UINT64_MAX would wrap to 0 and make a newer table look older than the one before
// it. The version stays put instead, and both publications still go out.
TEST_F(EventsBridgeTest, VersionStaysAtTheMaximum) {
  lock_app_state(*app)->devices_snapshot_version = UINT64_MAX;
  publish_devices_snapshot(*app);
  publish_devices_snapshot(*app);
  auto events = shell.events_named("devices-updated");
  ASSERT_EQ(events.size(), 2u);
  // The value does not fit a signed 64-bit integer, so it is read back explicitly as unsigned.
  for (auto& e : events) EXPECT_EQ(Json::parse(e.second)["snapshotVersion"].get<std::uint64_t>(), UINT64_MAX);
}

// An alias replaces the name when the type is exactly "Shelly Plug", the id is a MAC and the alias
// has visible text. For plug1, "aabbccddeeff" becomes the key "AABBCCDDEEFF" and yields " Front
// door " with its spaces. The rows for 0A0B0C0D0E0F have a usable alias, "Lamp", and miss it
// through their type alone.
TEST_F(EventsBridgeTest, ShellyAliasRule) {
  // The second alias ends in U+3000, the ideographic space, so the test for a blank alias has to
  // know more than ASCII white space.
  set_aliases({{"AABBCCDDEEFF", " Front door "}, {"112233445566", "  \u3000"}, {"0A0B0C0D0E0F", "Lamp"}});
  struct Row {
    // The table key differs from the device id in each row, so an alias looked up by the key
    // instead of the id would not be found.
    const char* key;
    const char* type;
    const char* device_id;
    const char* expected_name;
  };
  const Row rows[] = {
      {"plug1", "Shelly Plug", "aabbccddeeff", " Front door "},  // untrimmed alias wins
      {"plug2", "Shelly Plug", "112233445566", "own"},            // blank alias
      {"plug3", "Shelly Plug", "AABB", "own"},                    // not a MAC
      {"plug4", "Shelly Plug", "665544332211", "own"},            // no alias
      {"pi1", "Raspberry Pi", "0A0B0C0D0E0F", "own"},             // other type
      {"plug5", "shelly plug", "0A0B0C0D0E0F", "own"},            // type differs in case
      {"plug6", "Shelly Plug ", "0A0B0C0D0E0F", "own"},           // type differs by a space
  };
  {
    // The block gives up AppState before the publication, which has to enter AppState itself to
    // raise the version.
    auto state = lock_app_state(*app);
    for (const auto& r : rows)
      state->devices[r.key] = make_device_entry(r.device_id, "own", r.type, std::nullopt, 0);
  }
  publish_devices_snapshot(*app);
  Json devices = last_payload("devices-updated")["devices"];
  for (const auto& r : rows) EXPECT_EQ(devices[r.key]["display_name"], r.expected_name) << r.key;
  // The stored entries keep their own names.
  EXPECT_EQ(lock_app_state(*app)->devices.at("plug1").display_name, "own");
}

TEST_F(EventsBridgeTest, WithoutAliasSourceEveryNameStays) {
  // Type and id would both qualify for an alias, so the missing source is the one reason the name
  // stays.
  lock_app_state(*app)->devices["p"] = make_device_entry("AABBCCDDEEFF", "own", "Shelly Plug", std::nullopt, 0);
  publish_devices_snapshot(*app);
  EXPECT_EQ(last_payload("devices-updated")["devices"]["p"]["display_name"], "own");
}

// The devices-updated text as the whole table serialised at once: every entry's JSON form, the
// Shelly alias rule applied to that form, in the table's order.
std::string full_serialisation(std::uint64_t version, const std::unordered_map<std::string, DeviceEntry>& devices,
                               const DisplayAliasMap& aliases) {
  // devices_snapshot_json writes the names as stored; the loop below then puts in the aliases.
  Json payload = frontend::devices_snapshot_json(version, devices);
  for (auto& [id, entry] : payload["devices"].items()) {
    (void)id;
    if (entry["device_type"] != "Shelly Plug") continue;
    // The entry's own name goes in as the fallback and comes back when there is no usable alias.
    entry["display_name"] = resolve_display_alias(aliases, entry["device_id"].get<std::string>(),
                                                  entry["display_name"].get<std::string>());
  }
  return dump_compact(payload);
}

// The expected text is built from scratch after each step, so a piece of an earlier publication
// that outlived a change to its record, to the aliases or to the table would show up as a
// difference.
TEST_F(EventsBridgeTest, EachPublicationMatchesTheWholeTableSerialisedAtOnce) {
  DisplayAliasMap aliases{{"AABBCCDDEEFF", "Front door"}};
  set_aliases(aliases);
  using Change = std::function<void(AppState&)>;
  // Wraps an edit of one record. at() throws for an id that is not in the table, so a row using it
  // must stand after the row that adds the device and before the one that removes it.
  auto on = [](const char* id, std::function<void(DeviceEntry&)> edit) -> Change {
    return [id, edit](AppState& s) { edit(s.devices.at(id)); };
  };
  struct Row {
    const char* what;
    Change change;
    DisplayAliasMap aliases;  // replaces the saved names when not empty
  };
  // The rows run in order on one table, each starting from what the rows before it left. An empty
  // alias map means "keep the names", which is why "alias gone" passes a map with an unrelated key
  // rather than an empty one.
  const Row rows[] = {
      {"first table",
       [](AppState& s) {
         s.devices["C0000001"] = make_device_entry("C0000001", "Pi", "RaspberryPi5", boost::asio::ip::make_address_v4("10.0.0.2"), 4000);
         s.devices["C0000002"] = make_device_entry("C0000002", "Tab", "Tablet", std::nullopt, 0);
         // The lower-case id still matches the upper-case alias key, so this plug is published as
         // "Front door" from the first row on, and renaming it later changes the stored name but
         // not the published one.
         s.devices["aabbccddeeff"] = make_device_entry("aabbccddeeff", "plug", "Shelly Plug", std::nullopt, 80);
       }},
      {"nothing changed", [](AppState&) {}},
      {"battery", on("C0000001", [](DeviceEntry& e) { e.battery_status = shared::battery_status::Battery{57}; })},
      {"connection", on("C0000001", [](DeviceEntry& e) { e.connection_state = DeviceConnectionState::Connected; })},
      {"sensor reading", on("C0000001", [](DeviceEntry& e) {
         e.sensors.current.revision = 4;
         e.sensors.current.rfid["r1"] = shared::SensorSample<std::optional<std::string>>{2, std::string("TAG")};
         e.sensors.current.switches["s1"] = shared::SensorUnavailableReason::stalled;
         e.sensors.fresh = true;
       })},
      {"sensor bookkeeping only", on("C0000001", [](DeviceEntry& e) { e.sensors.changed_at["r1"] = 9; })},
      {"capabilities and signal", on("C0000001", [](DeviceEntry& e) {
         e.capabilities = shared::DeviceCapabilities{1, 2, 0, true, shared::CameraInferenceBackend::ncnn, 1};
         e.camera_availability = shared::CameraAvailability::Both;
         e.wifi_signal = shared::WifiSignal{-61};
         e.network_status = DeviceNetworkStatus{"Connected", "enabled", "ready"};
       })},
      {"usage", on("C0000002", [](DeviceEntry& e) {
         e.running_experience = "exp";
         e.running_experience_owner = "ctrl";
         e.room_display_owner = "ctrl";
         e.room_display_room_id = "room-1";
         e.usage_version = 3;
         e.usage_state_known = true;
         e.uncertain_lock = true;
         e.controller = "ctrl";
       })},
      {"screen and protocol", on("C0000002", [](DeviceEntry& e) {
         e.orientation = shared::DeviceOrientation::rotate180;
         e.default_screen_text = "Welcome \"in\"";
         e.protocol_version = 7;
         e.protocol_update_required = true;
       })},
      {"two records between publications",
       [](AppState& s) {
         // Two records change through two kinds of access, find() and operator[], before a single
         // publication, which must carry both.
         s.devices.find("C0000001")->second.battery_status = shared::battery_status::NoBattery{};
         s.devices["C0000002"].default_screen_text = "Two";
       }},
      {"a record changed on a walk over the table",
       [](AppState& s) {
         // The record is reached by reference on a walk, without a lookup by key, so noticing the
         // change must not depend on how the record was reached.
         for (auto& [id, e] : s.devices)
           if (id == "C0000002") e.orientation = shared::DeviceOrientation::rotate_left90;
       }},
      {"plug wifi", on("aabbccddeeff", [](DeviceEntry& e) {
         e.reported_wifi = ReportedWifi{"got ip", "Venue", boost::asio::ip::make_address_v4("10.0.0.9"), -50};
       })},
      {"plug renamed under its alias", on("aabbccddeeff", [](DeviceEntry& e) { e.display_name = "plug 2"; })},
      {"alias changed alone", [](AppState&) {}, DisplayAliasMap{{"AABBCCDDEEFF", " Back door "}}},
      {"alias gone", [](AppState&) {}, DisplayAliasMap{{"000000000000", "other"}}},
      {"type becomes a plug's", on("C0000002", [](DeviceEntry& e) { e.device_type = "Shelly Plug"; })},
      {"address", on("C0000001", [](DeviceEntry& e) { e.addr = boost::asio::ip::make_address_v4("10.0.0.3"); })},
      {"port", on("C0000001", [](DeviceEntry& e) { e.port = 4001; })},
      {"name not UTF-8", on("C0000001", [](DeviceEntry& e) { e.display_name = "Pi \xff\xfe"; })},
      {"device added", [](AppState& s) { s.devices["C0000003"] = make_device_entry("C0000003", "New", "Tablet", std::nullopt, 0); }},
      {"device removed", [](AppState& s) { s.devices.erase("C0000002"); }},
      {"removed and back changed",
       [](AppState& s) {
         // The id is the same before and after, and no publication falls in between, so the id
         // alone cannot tell that the record is a new one.
         s.devices.erase("C0000003");
         s.devices["C0000003"] = make_device_entry("C0000003", "Back", "AndroidTV", std::nullopt, 0);
       }},
      {"table emptied", [](AppState& s) { s.devices.clear(); }},
      {"one again", [](AppState& s) { s.devices["C0000001"] = make_device_entry("C0000001", "Pi", "RaspberryPi5", std::nullopt, 0); }},
  };
  for (const auto& row : rows) {
    if (!row.aliases.empty()) {
      aliases = row.aliases;
      set_aliases(aliases);
    }
    // The temporary guard lives until the end of this statement: the change is made under the
    // lock, and the lock is free again when the publication starts.
    row.change(*lock_app_state(*app));
    publish_devices_snapshot(*app);
    // Taken after the publication, so devices_snapshot_version is already the number that was just
    // sent. The guard also keeps the table still while the expected text is built from it.
    auto state = lock_app_state(*app);
    EXPECT_EQ(shell.events_named("devices-updated").back().second,
              full_serialisation(state->devices_snapshot_version, state->devices, aliases))
        << row.what;
  }
  // A copy a caller holds is written the same way.
  std::unordered_map<std::string, DeviceEntry> copy = lock_app_state(*app)->devices;
  // The version is the caller's 99, not the counter in AppState. Both sides walk the same copy,
  // because a copied unordered_map need not keep the order of its source and the comparison is on
  // the exact text.
  frontend::send_devices_updated(*app, 99, copy);
  EXPECT_EQ(shell.events_named("devices-updated").back().second, full_serialisation(99, copy, aliases));
}

// The window writes a text after the table, and the saved names, may have moved on: each text
// is the table as it was published.
TEST_F(EventsBridgeTest, ATextWrittenLaterIsTheTableAsPublished) {
  DisplayAliasMap aliases{{"AABBCCDDEEFF", "Front door"}};
  set_aliases(aliases);
  // The shell now keeps the payload objects, and their text is first asked for by json() at the
  // end of the test.
  shell.hold_payloads = true;
  std::vector<std::string> expected;
  // Notes the expected text right after each publication, before the test changes the table or the
  // names again.
  auto publish = [&] {
    publish_devices_snapshot(*app);
    auto state = lock_app_state(*app);
    expected.push_back(full_serialisation(state->devices_snapshot_version, state->devices, aliases));
  };
  {
    auto state = lock_app_state(*app);
    state->devices["C0000001"] = make_device_entry("C0000001", "Pi", "RaspberryPi5", std::nullopt, 0);
    // Here the table key is lower case and the device id upper case: the payload is keyed by the
    // first, the alias found through the second.
    state->devices["aabbccddeeff"] = make_device_entry("AABBCCDDEEFF", "plug", "Shelly Plug", std::nullopt, 80);
  }
  publish();
  lock_app_state(*app)->devices.at("C0000001").battery_status = shared::battery_status::Battery{12};
  // The lambda holds aliases by reference, so this assignment changes the names used for the
  // expected text, while set_aliases changes those the bridge sees. Both are needed.
  aliases = {{"AABBCCDDEEFF", "Back door"}};
  set_aliases(aliases);
  publish();
  lock_app_state(*app)->devices.erase("aabbccddeeff");
  lock_app_state(*app)->devices.at("C0000001").display_name = "Pi 2";
  publish();
  ASSERT_EQ(shell.held_payloads.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(shell.held_payloads[i].first, "devices-updated");
    // By now the plug is gone and the Pi renamed, yet text 0 must still show "Front door" and
    // "Pi", and text 1 "Back door" and a battery of 12. A payload that looked at the live table
    // would give the last state three times.
    EXPECT_EQ(shell.held_payloads[i].second->json(), expected[i]) << i;
  }
}

// The cooldown flag that is sent comes from the deadlines in provisioning_cooldowns and the
// application's clock, not from the flag stored with the device.
TEST_F(EventsBridgeTest, BluetoothDevicesCooldownAndAliases) {
  set_aliases({{"AABBCCDDEEFF", "Plug alias"}});
  const SteadyTime now = clock->steady_now();
  {
    auto state = lock_app_state(*app);
    // The stored flag says true while the deadline set below has just been reached, so the two
    // disagree and the payload shows which one counts.
    state->bluetooth_devices["ended_now"] = BluetoothDevice{.id = "ended_now",
                                                            .display_name = "a",
                                                            .kind = BleDeviceType::raspberry_pi,
                                                            .device_type = "RaspberryPi5",
                                                            .wifi_state = "Connected",
                                                            .network_status = DeviceNetworkStatus{"Connected", "enabled", "ready"},
                                                            .provisioning_cooldown = true,
                                                            .ssid = "Venue",
                                                            .ssid_preview = "Venue"};
    state->bluetooth_devices["later"] = BluetoothDevice{.id = "later", .display_name = "b", .device_type = "Tablet"};
    state->bluetooth_devices["plug"] = BluetoothDevice{
        .id = "aabbccddeeff", .display_name = "c", .kind = BleDeviceType::shelly_plug, .device_type = "Shelly Plug"};
    state->provisioning_cooldowns["ended_now"] = now;
    state->provisioning_cooldowns["later"] = now + std::chrono::seconds(1);
  }
  frontend::send_bluetooth_devices_updated(*app);
  Json payload = last_payload("bluetooth-devices-updated");
  // A deadline equal to now is already over, one a second ahead still runs, and a device without a
  // deadline is not cooling down.
  EXPECT_EQ(payload["ended_now"]["provisioning_cooldown"], false);
  EXPECT_EQ(payload["later"]["provisioning_cooldown"], true);
  EXPECT_EQ(payload["plug"]["provisioning_cooldown"], false);
  EXPECT_EQ(payload["plug"]["display_name"], "Plug alias");
  // The comparison is on the text, so it fixes the names and the order of the fields as well as
  // their values.
  EXPECT_EQ(payload["ended_now"].dump(),
            R"({"id":"ended_now","display_name":"a","kind":"raspberry_pi","device_type":"RaspberryPi5",)"
            R"("wifi_state":"Connected","network_status":{"wifi_state":"Connected","wifi_radio":"enabled",)"
            R"("ethernet":"ready"},"provisioning":false,"provisioning_cooldown":false,"ssid":"Venue",)"
            R"("ssid_preview":"Venue","ssid_truncated":false})");
  // Optional values that are absent are written as null, not left out, so the set of fields is the
  // same for both devices.
  EXPECT_EQ(payload["plug"].dump(),
            R"({"id":"aabbccddeeff","display_name":"Plug alias","kind":"shelly_plug","device_type":"Shelly Plug",)"
            R"("wifi_state":null,"network_status":null,"provisioning":false,"provisioning_cooldown":false,)"
            R"("ssid":null,"ssid_preview":null,"ssid_truncated":false})");
  // The stored map keeps whatever it had.
  EXPECT_TRUE(lock_app_state(*app)->bluetooth_devices.at("ended_now").provisioning_cooldown);
  // The alias goes into what is sent; writing it back would lose the device's own name once the
  // alias is removed.
  EXPECT_EQ(lock_app_state(*app)->bluetooth_devices.at("plug").display_name, "c");
}

TEST_F(EventsBridgeTest, BusyAndLifecyclePayloads) {
  // Repeating the same value is not filtered out: three calls make three events.
  frontend::update_ble_operation_busy(*app, true);
  frontend::update_ble_operation_busy(*app, true);
  frontend::update_ble_operation_busy(*app, false);
  auto busy = shell.events_named("ble-operation-busy-changed");
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_EQ(busy[0].second, "true");
  EXPECT_EQ(busy[1].second, "true");
  EXPECT_EQ(busy[2].second, "false");

  const std::pair<DeviceLifecycleKind, const char*> kinds[] = {
      {DeviceLifecycleKind::Connected, "connected"},
      {DeviceLifecycleKind::Reconnected, "reconnected"},
      {DeviceLifecycleKind::Disconnected, "disconnected"},
      {DeviceLifecycleKind::Reconnecting, "reconnecting"},
      {DeviceLifecycleKind::ConnectionFailed, "connectionFailed"},
  };
  for (auto [kind, name] : kinds) {
    // The leading space in the id and the non-ASCII letter in the name must arrive unchanged,
    // neither trimmed nor escaped.
    frontend::emit_device_lifecycle_notification(*app, kind, " dev 1", "Näme");
    EXPECT_EQ(shell.events_named("device-lifecycle-notify").back().second,
              std::string(R"({"kind":")") + name + R"(","deviceId":" dev 1","displayName":"Näme"})");
  }
}

TEST_F(EventsBridgeTest, FailedEmissionsAreLoggedOnceAndDropped) {
  diagnostics::LogCapture capture;
  // With this set, the shell's emissions fail with the given text, which reappears below as the
  // error field of the log record.
  shell.emit_error = "webview gone";
  lock_app_state(*app)->devices["d"] = make_device_entry("d", "", "", std::nullopt, 0);
  publish_devices_snapshot(*app);
  frontend::send_bluetooth_devices_updated(*app);
  frontend::update_ble_operation_busy(*app, true);
  frontend::emit_device_lifecycle_notification(*app, DeviceLifecycleKind::ConnectionFailed, "AABBCCDDEEFF", "x");

  struct Row {
    const char* event;
    const char* message;
  };
  const Row rows[] = {
      {"frontend.send_devices_updated", "Failed to send devices-updated event"},
      {"frontend.send_bluetooth_devices_updated", "Failed to send bluetooth-devices-updated event"},
      {"frontend.update_ble_operation_busy", "Failed to send ble-operation-busy-changed event"},
      {"frontend.emit_device_lifecycle_notification", "Failed to send device lifecycle notification"},
  };
  for (const auto& r : rows) {
    auto records = capture.with_event(r.event);
    // Stops the test on a wrong count, since records[0] below needs an element.
    ASSERT_EQ(records.size(), 1u) << r.event;
    EXPECT_EQ(records[0].level, diagnostics::Level::error);
    EXPECT_EQ(records[0].target, kEventsBridgeTarget);
    EXPECT_EQ(records[0].message, r.message);
  }
  auto lifecycle = capture.with_event("frontend.emit_device_lifecycle_notification");
  // The log names the kind by its enumerator, "ConnectionFailed", unlike the "connectionFailed" of
  // the event's payload.
  const Json& fields = lifecycle[0].kv();
  EXPECT_EQ(fields["device_id"], "AABBCCDDEEFF");
  EXPECT_EQ(fields["kind"], "ConnectionFailed");
  EXPECT_EQ(fields["error"], "webview gone");
  // The caller's change stands.
  EXPECT_EQ(lock_app_state(*app)->devices_snapshot_version, 1u);
}

// White space around the text is dropped and letters become upper case, but twelve hexadecimal
// digits must remain. Separators are not removed, so the form with colons is refused, as are 10 or
// 8 digits and twelve characters with a "g" among them.
TEST(DisplayAlias, NormalizeMac) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {" aabbccddeeff\t", "AABBCCDDEEFF"},
      {"AA:BB:CC:DD:EE:FF", std::nullopt},
      {"aabbccddee", std::nullopt},
      {"deadbeef", std::nullopt},
      {"aabbccddeefg", std::nullopt},
  };
  for (auto [in, out] : rows) EXPECT_EQ(normalize_mac(in), out) << in;
}

}  // namespace
}  // namespace corvane::app::core_test
