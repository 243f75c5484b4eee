// The device commands through the command table, against simulated devices over loopback TLS
// and the real stores in a temp dir.
#include "device_management_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::devices::test {
namespace {

using namespace shared::device_service;
using test_peers::SimReply;

// Records, stores and events are keyed by these upper-case forms, while commands may be given
// lower case. The Shelly naming command accepts the 12-digit form and refuses the 8-digit one.
constexpr const char* kPi = "0A1B2C3D";
constexpr const char* kMac = "AABBCCDDEEFF";

TEST_F(DeviceCommandsTest, ConnectRemembersOnlyWhenAskedAndStartsTheConnection) {
  auto& sim = add_device(kPi);
  known_device(kPi, "RaspberryPi5", sim);

  // The lower-case ID must resolve to the record stored under kPi. With autoConnect false the
  // device is connected but neither stored nor announced.
  EXPECT_EQ(call("connect_device", {{"deviceId", "0a1b2c3d"}, {"autoConnect", false}}),
            (Json{{"remember_warning", nullptr}}));
  EXPECT_TRUE(shell.payloads("autoconnect-updated").empty());
  EXPECT_TRUE(remembered().empty());
  // The command's answer does not mean that the connection is up, so the test waits for it before
  // it goes on to the already-connected case.
  EXPECT_TRUE(eventually([&] { return connected(kPi); }));

  // Already connected: the task still runs, so the record stays Connected.
  EXPECT_EQ(call("connect_device", {{"deviceId", kPi}, {"autoConnect", true}}), (Json{{"remember_warning", nullptr}}));
  EXPECT_EQ(state_of(kPi), app::DeviceConnectionState::Connected);
  ASSERT_EQ(remembered().count(kPi), 1u);
  // The request carries only an ID and a flag, so the stored type has to come from the device's
  // record.
  EXPECT_EQ(remembered()[kPi].device_type, "RaspberryPi5");
  auto events = shell.payloads("autoconnect-updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["devices"][kPi]["display_name"], "Device 0A1B2C3D");

  // Nothing changes: no event. Forgetting: an event with a greater version.
  call("connect_device", {{"deviceId", kPi}, {"autoConnect", true}});
  EXPECT_EQ(shell.payloads("autoconnect-updated").size(), 1u);
  EXPECT_EQ(call("forget_device", {{"deviceId", kPi}}), Json(nullptr));
  events = shell.payloads("autoconnect-updated");
  ASSERT_EQ(events.size(), 2u);
  // A growing version lets a receiver tell the newer snapshot from an older one, even when the
  // newer one is empty.
  EXPECT_GT(events[1]["snapshot_version"].get<std::uint64_t>(), events[0]["snapshot_version"].get<std::uint64_t>());
  EXPECT_TRUE(events[1]["devices"].empty());
  EXPECT_TRUE(connected(kPi));  // forgetting does not disconnect
  // Forgetting a device that is no longer remembered still succeeds, but since nothing changes the
  // event count stays at 2.
  EXPECT_EQ(call("forget_device", {{"deviceId", kPi}}), Json(nullptr));
  EXPECT_EQ(shell.payloads("autoconnect-updated").size(), 2u);
}

// Signed out, every publication fails to load the names the same way: warned once per change
// of that state, again once signed in and out again.
TEST_F(DeviceCommandsTest, TheSignedOutAliasWarningIsLoggedOncePerStateChange) {
  diagnostics::LogCapture capture("info");
  auto& manager = app->state<storage::StorageManager>();
  auto warned = [&] { return capture.with_event("settings.aliases_failed").size(); };
  manager.clear_scope();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(device_management::load_display_aliases(*app).empty());
  // Three failed loads in the same signed-out state share one warning.
  EXPECT_EQ(warned(), 1u);
  // The load made while signed in separates the two signed-out periods. This has to succeed, or
  // the later failures would belong to the first period and add no second warning.
  ASSERT_TRUE(manager.activate_scope(app->state<storage::StorageHost>(), "user-1", "Ada", "loc-1"));
  (void)device_management::load_display_aliases(*app);
  manager.clear_scope();
  for (int i = 0; i < 3; ++i) (void)device_management::load_display_aliases(*app);
  // The capture is cumulative: six failed loads, one warning for each signed-out period, 2 in
  // total.
  EXPECT_EQ(warned(), 2u);
}

TEST_F(DeviceCommandsTest, ConnectAndForgetRefuseBadIdsAndUnknownDevices) {
  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  // The first ID has seven digits, the second is well formed but has no record, and the third
  // contains a colon. Both connect cases ask to be remembered, so the empty store checked below
  // shows that a refusal leaves no entry behind.
  const Case cases[] = {
      {"connect_device", {{"deviceId", "0a1b2c3"}, {"autoConnect", true}}, error("Invalid device ID.")},
      {"connect_device", {{"deviceId", "11223344"}, {"autoConnect", true}}, error("The device is unavailable.")},
      {"forget_device", {{"deviceId", "AA:BB"}}, error("Invalid device ID.")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.args.dump();
  EXPECT_TRUE(remembered().empty());
  EXPECT_TRUE(shell.payloads("autoconnect-updated").empty());
  // The unknown device passes the ID format check, so this confirms that the later refusal leaves
  // no connection task either.
  EXPECT_FALSE(task_registered("11223344"));
}

TEST_F(DeviceCommandsTest, RenameTakesTheDevicesAnswerOnlyWhenItIsNormal) {
  auto& sim = connected_device(kPi, "RaspberryPi5");
  struct Case {
    std::string name;
    // Empty when the command has to refuse the name by itself, without any request to the device.
    std::optional<SimReply> reply;
    Json answer;
    std::string shown;  // the record's name afterwards
  };
  const std::string rename_failed = "Couldn't rename the device. Please try again.";
  // The cases share one device and run in order, so "Lobby" from the first remains the shown name
  // through every failure. An answer of "Vault " with a trailing blank is rejected just like a
  // reported error or a failed call, and all three give the same message. The length limit is 24
  // bytes, not letters: 25 times 'a' is refused, and so are 13 two-byte letters (26 bytes), while
  // 24 times 'b' passes.
  const Case cases[] = {
      {"  Lobby  ", SimReply::value(shared::make_reply<SetDeviceName>(std::string("Lobby"))),
       Json{{"remember_warning", nullptr}}, "Lobby"},
      {"Vault", SimReply::value(shared::make_reply<SetDeviceName>(std::string("Vault "))), error(rename_failed),
       "Lobby"},
      {"Vault", SimReply::value(shared::make_reply<SetDeviceName>(std::unexpected(std::string("busy")))),
       error(rename_failed), "Lobby"},
      {"Vault", SimReply::fail(shared::IoErrorKind::other, "boom"), error(rename_failed), "Lobby"},
      {"   ", std::nullopt, error("Enter a device name."), "Lobby"},
      {std::string(25, 'a'), std::nullopt, error("That name is too long. Please shorten it."), "Lobby"},
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       std::nullopt, error("That name is too long. Please shorten it."), "Lobby"},
      {std::string(24, 'b'), SimReply::value(shared::make_reply<SetDeviceName>(std::string(24, 'b'))),
       Json{{"remember_warning", nullptr}}, std::string(24, 'b')},
  };
  for (const auto& c : cases) {
    if (c.reply) sim.on<SetDeviceName>(*c.reply);
    // The simulated device keeps its requests across cases, so each case compares against the
    // count taken just before its call: one more if a reply was set up, otherwise unchanged.
    const auto before = seen<SetDeviceName>(sim).size();
    EXPECT_EQ(call("set_device_name", {{"deviceId", kPi}, {"newName", c.name}}), c.answer) << c.name;
    EXPECT_EQ(record(kPi)->display_name, c.shown) << c.name;
    EXPECT_EQ(seen<SetDeviceName>(sim).size(), before + (c.reply ? 1 : 0)) << c.name;
  }
  // The user typed "  Lobby  "; the blanks are removed before the request goes out, not by the
  // device.
  EXPECT_EQ(seen<SetDeviceName>(sim).front().name, "Lobby");
  // These refusals quote the ID and differ in wording from those of connect_device for the same
  // mistakes.
  EXPECT_EQ(call("set_device_name", {{"deviceId", "zz"}, {"newName", "x"}}), error("Invalid device ID 'zz'"));
  EXPECT_EQ(call("set_device_name", {{"deviceId", "11223344"}, {"newName", "x"}}),
            error("Device '11223344' is unavailable"));
  EXPECT_TRUE(shell.payloads("autoconnect-updated").empty());  // not remembered
}

TEST_F(DeviceCommandsTest, RenameOfARememberedDeviceUpdatesItsEntry) {
  auto& sim = connected_device(kPi, "Tablet");
  // The device is already connected, so this call serves to store the entry, and it publishes the
  // first of the two events counted below.
  call("connect_device", {{"deviceId", kPi}, {"autoConnect", true}});
  sim.on<SetDeviceName>(SimReply::value(shared::make_reply<SetDeviceName>(std::string("Door"))));
  EXPECT_EQ(call("set_device_name", {{"deviceId", kPi}, {"newName", "Door"}}), (Json{{"remember_warning", nullptr}}));
  EXPECT_EQ(remembered()[kPi].display_name, "Door");
  auto events = shell.payloads("autoconnect-updated");
  // One event for remembering and one for the rename; the second must carry the new name.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["devices"][kPi]["display_name"], "Door");
}

TEST_F(DeviceCommandsTest, OrientationAndDefaultTextAreForwardedAndNeverFail) {
  auto& sim = connected_device(kPi, "Tablet");
  EXPECT_EQ(call("set_device_orientation", {{"deviceId", kPi}, {"orientation", "rotate180"}}), Json(nullptr));
  // An unknown orientation is an error, whereas the invalid device ID in the next call is answered
  // with null.
  auto bad = call("set_device_orientation", {{"deviceId", kPi}, {"orientation", "sideways"}});
  EXPECT_TRUE(bad.contains("error"));
  EXPECT_EQ(call("set_device_orientation", {{"deviceId", "nope"}, {"orientation", "default"}}), Json(nullptr));
  // Of the three calls only the first reaches the device.
  ASSERT_EQ(seen<SetDeviceOrientation>(sim).size(), 1u);
  EXPECT_EQ(seen<SetDeviceOrientation>(sim)[0].orientation, shared::DeviceOrientation::rotate180);

  // Text is trimmed and then cut to 35 letters instead of being refused as a long device name is.
  // Blank input becomes an empty text that is still sent. In the last case 36 two-byte letters (72
  // bytes) become 35 (70 bytes), so no letter is split.
  const std::pair<std::string, std::string> texts[] = {
      {"  Welcome  ", "Welcome"},
      {std::string(40, 'x'), std::string(35, 'x')},
      {"    ", ""},
      // 36 two-byte letters: cut by letters, not bytes.
      {[] { std::string s; for (int i = 0; i < 36; ++i) s += "\xC3\xA4"; return s; }(),
       [] { std::string s; for (int i = 0; i < 35; ++i) s += "\xC3\xA4"; return s; }()},
  };
  for (const auto& [in, out] : texts) {
    EXPECT_EQ(call("set_device_default_screen_text", {{"deviceId", kPi}, {"defaultScreenText", in}}), Json(nullptr));
    // The answer is null whatever happens, so the text that was really sent can be checked only at
    // the device.
    EXPECT_EQ(seen<SetDefaultScreenText>(sim).back().text, out);
  }
  // A failing device, an unknown one: still null.
  sim.on<SetDefaultScreenText>(SimReply::fail(shared::IoErrorKind::other, "no"));
  EXPECT_EQ(call("set_device_default_screen_text", {{"deviceId", kPi}, {"defaultScreenText", "a"}}), Json(nullptr));
  EXPECT_EQ(call("set_device_default_screen_text", {{"deviceId", "11223344"}, {"defaultScreenText", "a"}}),
            Json(nullptr));
}

TEST_F(DeviceCommandsTest, RfidTagNamesAreStoredAsGiven) {
  // The UID is used as a key exactly as spelled, so 04ab and 04AB are two entries. An empty name
  // is stored as a value and does not remove the entry, and a second name for the same spelling
  // replaces the first.
  EXPECT_EQ(call("set_rfid_tag_name", {{"uidHex", "04ab"}, {"name", "Key"}}), Json(nullptr));
  EXPECT_EQ(call("set_rfid_tag_name", {{"uidHex", "04AB"}, {"name", ""}}), Json(nullptr));
  EXPECT_EQ(call("set_rfid_tag_name", {{"uidHex", "04ab"}, {"name", "Gold key"}}), Json(nullptr));
  // Removing a UID that was never named is answered with null and changes nothing.
  EXPECT_EQ(call("remove_rfid_tag_name", {{"uidHex", "ffff"}}), Json(nullptr));
  EXPECT_EQ(store(storage::SettingsStoreKind::rfid_tag_names), (Json{{"04ab", "Gold key"}, {"04AB", ""}}));
  // Removal matches the exact spelling too, so 04AB stays.
  EXPECT_EQ(call("remove_rfid_tag_name", {{"uidHex", "04ab"}}), Json(nullptr));
  EXPECT_EQ(store(storage::SettingsStoreKind::rfid_tag_names), (Json{{"04AB", ""}}));
}

TEST_F(DeviceCommandsTest, ShellyNamesAreAnOverlayOnEveryListNeverOnTheRecords) {
  auto plug = app::make_device_entry(kMac, "Shelly Plug AABBCCDDEEFF", "Shelly Plug", std::nullopt, 0);
  app::lock_app_state(*app)->devices[kMac] = plug;
  // The remembered entry is written straight to the store under the discovered name, which gives
  // the later checks a stored name that the alias must not overwrite.
  ASSERT_TRUE(app->state<storage::RememberedDeviceStorage>()
                  .run_operation(app->state<storage::StorageManager>(), scope,
                                 storage::remembered_op::Remember{{kMac, plug.display_name, "Shelly Plug"}})
                  .has_value());

  // The colon form is refused instead of normalised, an 8-digit ID is not a Shelly ID, and a name
  // of blanks counts as empty.
  const std::pair<Json, Json> refusals[] = {
      {Json{{"deviceId", "AA:BB:CC:DD:EE:FF"}, {"name", "Lamp"}}, error("Invalid Shelly device ID.")},
      {Json{{"deviceId", kPi}, {"name", "Lamp"}}, error("Invalid Shelly device ID.")},
      {Json{{"deviceId", kMac}, {"name", "   "}}, error("Shelly display name cannot be empty.")},
  };
  for (const auto& [args, answer] : refusals) EXPECT_EQ(call("set_shelly_device_display_name", args), answer);
  EXPECT_TRUE(shell.payloads("devices-updated").empty());

  // Taken right before the write, because setting up the remembered entry may already have synced
  // files.
  const int syncs = settings_files->syncs;
  // The ID is trimmed and upper-cased to match the key, and the name loses its outer blanks only.
  EXPECT_EQ(call("set_shelly_device_display_name", {{"deviceId", " aabbccddeeff "}, {"name", "  Fog machine "}}),
            Json(nullptr));
  EXPECT_EQ(store(storage::SettingsStoreKind::shelly_device_names), (Json{{kMac, "Fog machine"}}));
  // The synced write leaves the runtime's threads free.
  EXPECT_GT(settings_files->syncs, syncs);
  EXPECT_EQ(settings_files->syncs_on_runtime, 0);
  // One rename may publish a list more than once, so the checks look at the last payload, which is
  // the state a receiver ends up with.
  auto lists = shell.payloads("devices-updated");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back()["devices"][kMac]["display_name"], "Fog machine");
  auto remembered_events = shell.payloads("autoconnect-updated");
  ASSERT_FALSE(remembered_events.empty());
  EXPECT_EQ(remembered_events.back()["devices"][kMac]["display_name"], "Fog machine");
  EXPECT_FALSE(shell.payloads("bluetooth-devices-updated").empty());
  // The stored records keep the discovered name.
  EXPECT_EQ(record(kMac)->display_name, "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(remembered()[kMac].display_name, "Shelly Plug AABBCCDDEEFF");
  // The alias lives in its own store and is applied when lists are built. Code that reads a record
  // directly therefore sees the discovered name and has to load the aliases to show the user's
  // one.
  EXPECT_EQ(device_management::load_display_aliases(*app).at(kMac), "Fog machine");
}

TEST_F(DeviceCommandsTest, IdentifyCallsAConnectedEndDeviceAndSkipsOthersQuietly) {
  auto& sim = connected_device(kPi, "Tablet");
  diagnostics::LogCapture capture("debug");
  EXPECT_EQ(call("identify_device", {{"deviceId", kPi}}), Json(nullptr));
  EXPECT_EQ(seen<Identify>(sim).size(), 1u);
  // From here on the device fails the call, yet the command still answers null.
  sim.on<Identify>(SimReply::fail(shared::IoErrorKind::other, "no"));
  EXPECT_EQ(call("identify_device", {{"deviceId", kPi}}), Json(nullptr));
  EXPECT_EQ(call("identify_device", {{"deviceId", "bad"}}), Json(nullptr));
  EXPECT_EQ(call("identify_device", {{"deviceId", "11223344"}}), Json(nullptr));
  // This record exists but has no connection, unlike 11223344, which has no record at all.
  app::lock_app_state(*app)->devices["55667788"] = app::make_device_entry("55667788", "Off", "Tablet", std::nullopt, 0);
  EXPECT_EQ(call("identify_device", {{"deviceId", "55667788"}}), Json(nullptr));
  // Three calls are skipped, for an invalid, an unknown and a disconnected device, yet each of
  // these two messages may appear just once.
  EXPECT_EQ(with_message(capture, "Identify_device rejected invalid device_id").size(), 1u);
  EXPECT_EQ(with_message(capture, "Identify_device ignored for disconnected device").size(), 1u);
  // This also covers the failed call to the connected device above: unlike a failed Shelly
  // identify, it is not shown to the user.
  EXPECT_TRUE(shell.payloads("error-notify").empty());
}

TEST_F(DeviceCommandsTest, AFailedShellyIdentifyNotifiesWithThePlugsAlias) {
  app::lock_app_state(*app)->devices[kMac] =
      app::make_device_entry(kMac, "Shelly Plug AABBCCDDEEFF", "Shelly Plug", std::nullopt, 0);
  // The alias is set first so that the notification can be told apart from one that uses the
  // record's discovered name.
  ASSERT_EQ(call("set_shelly_device_display_name", {{"deviceId", kMac}, {"name", "Fog"}}), Json(nullptr));
  // The answer is null even though identifying fails; the event is the only sign of the failure
  // for the user.
  EXPECT_EQ(call("identify_device", {{"deviceId", kMac}}), Json(nullptr));
  auto notes = shell.payloads("error-notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Failed to identify device 'Fog'.");
}

TEST_F(DeviceCommandsTest, TouchCommandsCheckTheDeviceAndForwardTheCalibration) {
  auto& sim = connected_device(kPi, "RaspberryPi5");
  // Replaces the capabilities as a whole, so everything except the sensor count returns to its
  // default.
  auto with_touch = [&](std::optional<std::uint32_t> count) {
    update_device_status(*app, kPi, [&](app::DeviceEntry& r) {
      r.capabilities = shared::DeviceCapabilities{};
      r.capabilities->touch_sensors = count;
    });
  };
  const Json get{{"deviceId", kPi}};
  // Starts from a valid request and overwrites just the given keys, so each refusal below can be
  // traced to the value it changes.
  auto set_args = [](Json overrides) {
    Json a{{"deviceId", kPi}, {"sensorId", "t0"}, {"pointIndex", 2}, {"kind", "touched"}, {"reading", 355},
           {"expectedTopologyVersion", 7}};
    a.update(overrides);
    return a;
  };
  const std::string not_connected = "Touch sensor is not connected";
  EXPECT_EQ(call("get_device_touch_sensor_state", get), error(not_connected));  // no capabilities
  // A count of two is refused like missing capabilities; the calls succeed only after the count is
  // set to one.
  with_touch(2);
  EXPECT_EQ(call("get_device_touch_sensor_state", get), error(not_connected));
  // This request has two faults, point 6 and an unknown device. The answer names the point, so the
  // range is checked before the device is looked up.
  EXPECT_EQ(call("set_device_touch_sensor_point_calibration", set_args({{"pointIndex", 6}, {"deviceId", "11223344"}})),
            error("Touch sensor point must be between 0 and 5"));
  EXPECT_EQ(call("set_device_touch_sensor_point_calibration", set_args({{"reading", 1024}})),
            error("Touch sensor reading must be between 0 and 1023"));
  // For 70000 and for an unknown kind only the presence of an error is checked, since the range
  // message above is not promised for them.
  EXPECT_TRUE(call("set_device_touch_sensor_point_calibration", set_args({{"reading", 70000}})).contains("error"));
  EXPECT_TRUE(call("set_device_touch_sensor_point_calibration", set_args({{"kind", "pressed"}})).contains("error"));
  EXPECT_EQ(call("get_device_touch_sensor_state", {{"deviceId", "11223344"}}),
            error("Sensor device is not connected"));
  // The message quotes the ID with its blanks, as it was given; without them it has seven digits
  // and is still invalid.
  EXPECT_EQ(call("get_device_touch_sensor_state", {{"deviceId", " 0a1b2c3 "}}), error("Invalid device ID ' 0a1b2c3 '"));
  // None of the refused calibrations may reach the device, as it would act on them.
  EXPECT_TRUE(seen<SetTouchSensorPointCalibration>(sim).empty());

  with_touch(1);
  shared::TouchSensorState state;
  state.sensor_id = "t0";
  state.topology_version = 7;
  // Only point 1 gets a value, so finding 512 at index 1 of the answer also shows that the order
  // of the points is kept.
  state.points[1] = {512, true};
  sim.on<GetTouchSensorState>(SimReply::value(shared::make_reply<GetTouchSensorState>(state)));
  auto got = call("get_device_touch_sensor_state", get);
  EXPECT_EQ(got["sensor_id"], "t0");
  EXPECT_EQ(got["points"][1], (Json{{"filtered", 512}, {"touched", true}}));

  // The touched value of 355 differs from the 1023 sent below, which shows that the answer is the
  // device's calibration and not an echo of the request.
  shared::TouchSensorPointCalibration calibration{612, 355, {440, 520}};
  sim.on<SetTouchSensorPointCalibration>(
      SimReply::value(shared::make_reply<SetTouchSensorPointCalibration>(calibration)));
  // 1023 is the highest reading accepted, the counterpart to the refusal of 1024 above.
  EXPECT_EQ(call("set_device_touch_sensor_point_calibration", set_args({{"reading", 1023}})),
            Json::parse(R"({"released":612,"touched":355,"thresholds":{"touch":440,"release":520}})"));
  auto sent = seen<SetTouchSensorPointCalibration>(sim).back();
  EXPECT_EQ(sent.sensor_id, "t0");
  EXPECT_EQ(sent.point_index, 2);
  EXPECT_EQ(sent.kind, shared::TouchSensorCalibrationKind::touched);
  EXPECT_EQ(sent.reading, 1023);
  // The version is passed on unchanged, so the device can compare it with its own topology and
  // refuse an outdated request.
  EXPECT_EQ(sent.expected_topology_version, 7u);
  sim.on<SetTouchSensorPointCalibration>(SimReply::value(
      shared::make_reply<SetTouchSensorPointCalibration>(std::unexpected(std::string("topology changed")))));
  // The device's own error text reaches the caller word for word, unlike a failed rename, where a
  // general message replaces it. The empty overrides leave the valid base request as it is.
  EXPECT_EQ(call("set_device_touch_sensor_point_calibration", set_args(Json::object())), error("topology changed"));
}

}  // namespace
}  // namespace corvane::devices::test
