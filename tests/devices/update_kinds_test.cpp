// Every change of an end-device record: what it does to the record, whether it is logged as a
// status change, and that every update is published with a new version.
#include "device_test_support.hpp"

#include "devices/device_records.hpp"

namespace corvane::devices::test {
namespace {

using app::DeviceEntry;
using shared::CameraAvailability;
using std::chrono::seconds;

// Away from zero so that a neighbour exists on both sides: the rows use 8 for another or newer
// connection and 6 for an older one.
constexpr std::uint64_t kConnection = 7;
const std::string kUpdateDeviceId = "AABBCCDD";

shared::SensorSnapshot live_snapshot() {
  shared::SensorSnapshot s;
  s.revision = 3;
  s.rfid["r1"] = shared::SensorSample<std::optional<std::string>>{1, std::string("TAG")};
  s.switches["s1"] = shared::SensorSample<bool>{1, true};
  // One sensor is unavailable from the start. The counts derived from this snapshot are therefore
  // 1 reader, 1 switch and 0 touch sensors, which shows that an entry without a sample is not
  // counted.
  s.touch["t1"] = shared::SensorUnavailableReason::stalled;
  return s;
}

// A connected sensor box with live readings, capabilities and a client-less link.
DeviceEntry sensor_box(SteadyTime now, std::string type = "RaspberryPi5") {
  auto e = app::make_device_entry(kUpdateDeviceId, "Box", std::move(type), boost::asio::ip::make_address_v4("127.0.0.1"), 4000);
  e.connection_state = app::DeviceConnectionState::Connected;
  e.sensors.connection_id = kConnection;
  e.sensors.current = live_snapshot();
  e.sensors.last_snapshot = live_snapshot();
  // Five seconds is well inside the limit that the expiry rows pin down: 29 seconds is still live
  // and 30 is not.
  e.sensors.applied_at = now - seconds(5);
  e.sensors.fresh = true;
  // The counts 1, 1, 0 agree with the live snapshot above. A refresh on live readings therefore
  // changes nothing, and rows that expect no change stay exact.
  e.capabilities = shared::DeviceCapabilities{1, 1, 0, true, shared::CameraInferenceBackend::hailo, 1};
  e.camera_availability = CameraAvailability::BackOnly;
  e.wifi_signal = shared::WifiSignal{-50};
  return e;
}

// Writes out the expected result by hand instead of calling the code under test. The ids stay and
// their samples go, and t1 changes its reason from stalled to disconnected. Revision, last
// snapshot, connection and time of application are left alone; rows that expect those to change do
// so themselves.
void unavailable_readings(DeviceEntry& e) {
  e.sensors.fresh = false;
  e.sensors.current.rfid["r1"] = shared::SensorUnavailableReason::disconnected;
  e.sensors.current.switches["s1"] = shared::SensorUnavailableReason::disconnected;
  e.sensors.current.touch["t1"] = shared::SensorUnavailableReason::disconnected;
}

// The values differ from those of sensor_box() so that a field that was not taken over shows up.
// The three counts of 4 are a trap: the record must never show them, because it counts its own
// readings.
StatusReport report(std::uint64_t connection) {
  StatusReport r;
  r.connection_number = connection;
  r.battery = shared::battery_status::Battery{80};
  r.camera = CameraAvailability::Both;
  r.orientation = shared::DeviceOrientation::rotate180;
  r.default_screen_text = "Hello";
  r.capabilities = shared::DeviceCapabilities{4, 4, 4, false, std::nullopt, 2};
  r.wifi_signal = shared::WifiSignal{-40};
  return r;
}

// What report() leaves on the record; the capabilities are the record's own derivation.
void reported(DeviceEntry& r, shared::DeviceCapabilities capabilities) {
  // The capabilities are passed in because they depend on the age of the readings: the same report
  // leaves counts of 1, 1, 0 while the readings are live and 0, 0, 0 once they are 30 seconds old.
  r.battery_status = shared::battery_status::Battery{80};
  r.camera_availability = CameraAvailability::Both;
  r.orientation = shared::DeviceOrientation::rotate180;
  r.default_screen_text = "Hello";
  r.capabilities = capabilities;
  r.wifi_signal = shared::WifiSignal{-40};
}

// The end of the sensor session: no readings, no capabilities, no camera.
void session_ended(DeviceEntry& r) {
  // The Wi-Fi signal is not touched here. Retiring a session keeps it, while the rows for
  // connecting and disconnected clear it on their own. The last snapshot and its time also survive
  // the end of a session.
  unavailable_readings(r);
  r.sensors.connection_id.reset();
  r.capabilities.reset();
  r.camera_availability = CameraAvailability::None;
}

// One kind of update as three steps. "before" prepares the record, "kind" runs the code under test
// on the stored record, and "after" applies the expected change to a copy of the prepared one.
// Whatever "after" leaves out is thereby expected to stay the same.
struct KindCase {
  std::string name;
  std::function<void(DeviceEntry&, SteadyTime)> before;  // on top of sensor_box
  std::function<void(DeviceEntry&, SteadyTime)> kind;
  std::function<void(DeviceEntry&, SteadyTime)> after;  // applied to the before record
  bool logged;
};

std::vector<KindCase> kind_cases() {
  // Serves as "no preparation" in the before column and as "no change expected" in the after
  // column.
  auto nothing = [](DeviceEntry&, SteadyTime) {};
  return {
      {"status report of the current connection", nothing,
       [](DeviceEntry& r, SteadyTime now) { apply_status_report(r, report(kConnection), now); },
       [](DeviceEntry& r, SteadyTime) {
         // The sensor counts come from the live readings, not from the report.
         reported(r, shared::DeviceCapabilities{1, 1, 0, false, std::nullopt, 2});
       },
       true},
      {"status report of another connection", nothing,
       [](DeviceEntry& r, SteadyTime now) { apply_status_report(r, report(kConnection + 1), now); }, nothing, false},
      {"status report without capabilities", nothing,
       [](DeviceEntry& r, SteadyTime now) {
         // Battery, camera and signal repeat what the box already has, so the differences are
         // confined to orientation, screen text and capabilities.
         auto rep = report(kConnection);
         rep.capabilities.reset();
         rep.battery = shared::battery_status::Unknown{};
         rep.camera = CameraAvailability::BackOnly;
         rep.wifi_signal = shared::WifiSignal{-50};
         apply_status_report(r, rep, now);
       },
       [](DeviceEntry& r, SteadyTime) {
         r.orientation = shared::DeviceOrientation::rotate180;
         r.default_screen_text = "Hello";
         // The counts still come from the live readings. The camera, the back end and the audio
         // outputs have no other source, so they become empty instead of keeping the earlier true,
         // hailo and 1.
         r.capabilities = shared::DeviceCapabilities{1, 1, 0, std::nullopt, std::nullopt, std::nullopt};
       },
       true},
      {"status report claiming readers while readings are stale",
       [](DeviceEntry& r, SteadyTime now) { r.sensors.applied_at = now - seconds(30); },
       [](DeviceEntry& r, SteadyTime now) { apply_status_report(r, report(kConnection), now); },
       [](DeviceEntry& r, SteadyTime) { reported(r, shared::DeviceCapabilities{0, 0, 0, false, std::nullopt, 2}); },
       true},
      {"status report differing only in the signal", nothing,
       [](DeviceEntry& r, SteadyTime now) {
         // Copies every reported value from the record and changes the signal alone, from -50 to
         // -70. The record takes the new value, but a signal change by itself is not logged as a
         // status change.
         StatusReport rep;
         rep.connection_number = kConnection;
         rep.battery = r.battery_status;
         rep.camera = r.camera_availability;
         rep.orientation = r.orientation;
         rep.default_screen_text = r.default_screen_text;
         rep.capabilities = r.capabilities;
         rep.wifi_signal = shared::WifiSignal{-70};
         apply_status_report(r, rep, now);
       },
       [](DeviceEntry& r, SteadyTime) { r.wifi_signal = shared::WifiSignal{-70}; }, false},
      {"usage state of a tablet", [](DeviceEntry& r, SteadyTime) { r.device_type = "Tablet"; r.uncertain_lock = true; },
       [](DeviceEntry& r, SteadyTime) {
         // The values stand for the running experience, its owner, the room display owner, the
         // room id and the version, as the expected fields below spell out. A report that is
         // accepted also settles an uncertain lock.
         apply_reported_usage_state(r, shared::DeviceUsageState{"exp", "C1", "C1", "room", 4});
       },
       [](DeviceEntry& r, SteadyTime) {
         r.running_experience = "exp";
         r.running_experience_owner = "C1";
         r.room_display_owner = "C1";
         r.room_display_room_id = "room";
         r.usage_version = 4;
         r.usage_state_known = true;
         r.uncertain_lock = false;
       },
       true},
      {"usage state of a sensor box clears the lock fields",
       [](DeviceEntry& r, SteadyTime) { record_experience_lock(r, "exp", "C1"); },
       [](DeviceEntry& r, SteadyTime) {
         apply_reported_usage_state(r, shared::DeviceUsageState{"exp", "C1", "C1", "room", 2});
       },
       [](DeviceEntry& r, SteadyTime) {
         // A sensor box holds no lock, so the reported experience and room are not stored and the
         // lock recorded beforehand is wiped. The version and the known flag are still taken over.
         r.running_experience.reset();
         r.running_experience_owner.reset();
         r.usage_version = 2;
         r.usage_state_known = true;
       },
       true},
      {"usage state of a lower-case tablet type is not a display's",
       [](DeviceEntry& r, SteadyTime) { r.device_type = "tablet"; },
       [](DeviceEntry& r, SteadyTime) {
         apply_reported_usage_state(r, shared::DeviceUsageState{"exp", "C1", "C1", "room", 1});
       },
       [](DeviceEntry& r, SteadyTime) {
         // The type is compared with its letter case, so "tablet" gets none of the display fields.
         // Only the version and the known flag change, and these do not count as a status change
         // for the log.
         r.usage_version = 1;
         r.usage_state_known = true;
       },
       false},
      {"older usage state once one is known",
       [](DeviceEntry& r, SteadyTime) {
         // Version 4 arrives after 5 and is dropped whole: not even the experience it names is
         // stored.
         r.device_type = "Tablet";
         r.usage_version = 5;
         r.usage_state_known = true;
       },
       [](DeviceEntry& r, SteadyTime) { apply_reported_usage_state(r, shared::DeviceUsageState{"exp", {}, {}, {}, 4}); },
       nothing, false},
      {"equal usage version is applied",
       [](DeviceEntry& r, SteadyTime) {
         // Only a lower version is out of date. An equal one is applied, so here 5 after 5 still
         // sets the experience.
         r.device_type = "Tablet";
         r.usage_version = 5;
         r.usage_state_known = true;
       },
       [](DeviceEntry& r, SteadyTime) { apply_reported_usage_state(r, shared::DeviceUsageState{"exp", {}, {}, {}, 5}); },
       [](DeviceEntry& r, SteadyTime) { r.running_experience = "exp"; }, true},
      {"any usage version while none is known",
       [](DeviceEntry& r, SteadyTime) {
         // The stored 9 does not protect itself while usage_state_known is false. Any version is
         // then accepted, and the record goes down from 9 to 0.
         r.device_type = "Tablet";
         r.usage_version = 9;
       },
       [](DeviceEntry& r, SteadyTime) { apply_reported_usage_state(r, shared::DeviceUsageState{{}, {}, {}, {}, 0}); },
       [](DeviceEntry& r, SteadyTime) {
         r.usage_version = 0;
         r.usage_state_known = true;
       },
       false},
      {"usage state while not connected",
       [](DeviceEntry& r, SteadyTime) {
         // Nothing is known yet, so the version could not be the obstacle; the report is ignored
         // because the device is still connecting.
         r.device_type = "Tablet";
         r.connection_state = app::DeviceConnectionState::Connecting;
       },
       [](DeviceEntry& r, SteadyTime) { apply_reported_usage_state(r, shared::DeviceUsageState{"exp", {}, {}, {}, 3}); },
       nothing, false},
      {"expiry of 30 s old readings",
       [](DeviceEntry& r, SteadyTime now) { r.sensors.applied_at = now - seconds(30); },
       [](DeviceEntry& r, SteadyTime now) { EXPECT_TRUE(expire_stale_sensor_snapshot(r, kConnection, now)); },
       [](DeviceEntry& r, SteadyTime) {
         // Exactly 30 seconds is already too old, and the call returns true. The counts of readers
         // and switches follow to 0; the touch count is not listed because it was 0 before. The
         // row after this one shows that 29 seconds changes nothing.
         unavailable_readings(r);
         r.capabilities->rfid_readers = 0;
         r.capabilities->switches = 0;
       },
       true},
      {"expiry of 29 s old readings", [](DeviceEntry& r, SteadyTime now) { r.sensors.applied_at = now - seconds(29); },
       [](DeviceEntry& r, SteadyTime now) { EXPECT_FALSE(expire_stale_sensor_snapshot(r, kConnection, now)); },
       nothing, false},
      {"expiry for another connection",
       [](DeviceEntry& r, SteadyTime now) { r.sensors.applied_at = now - seconds(40); },
       [](DeviceEntry& r, SteadyTime now) { EXPECT_FALSE(expire_stale_sensor_snapshot(r, kConnection + 1, now)); },
       [](DeviceEntry& r, SteadyTime) {
         // Only the refresh acts: the readings are no longer live.
         r.capabilities->rfid_readers = 0;
         // The fresh flag and the samples keep their old values, so it is the age of 40 seconds
         // that takes the counts to 0.
         r.capabilities->switches = 0;
       },
       true},
      {"mark connecting keeps the client and the locks",
       [](DeviceEntry& r, SteadyTime) {
         // Sets the fields that must survive as well as those that must go. The known flag is set
         // to true so that its fall to false can be seen.
         r.device_type = "Tablet";
         record_experience_lock(r, "exp", "C1");
         r.uncertain_lock = true;
         r.usage_state_known = true;
       },
       [](DeviceEntry& r, SteadyTime) { mark_end_device_connecting(r); },
       [](DeviceEntry& r, SteadyTime) {
         r.connection_state = app::DeviceConnectionState::Connecting;
         session_ended(r);
         r.wifi_signal.reset();
         // The locks stay but are no longer confirmed. With the flag down, the next usage report
         // is accepted whatever its version, as in the row where none is known.
         r.usage_state_known = false;
       },
       true},
      {"begin sensor session", nothing,
       [](DeviceEntry& r, SteadyTime now) {
         // Attaching receives the sensor part alone and cannot reach the capabilities. Without the
         // refresh after it the record would go on claiming 1 reader and 1 switch for readings
         // that have been cleared.
         attach_sensors_to_connection(r.sensors, kConnection + 1);
         refresh_sensor_capabilities(r, now);
       },
       [](DeviceEntry& r, SteadyTime) {
         // A new session starts from nothing: revision 0, no last snapshot and no time of
         // application. The camera, back end and audio outputs among the capabilities stay, since
         // they do not depend on the readings.
         unavailable_readings(r);
         r.sensors.connection_id = kConnection + 1;
         r.sensors.current.revision = 0;
         r.sensors.last_snapshot.reset();
         r.sensors.applied_at.reset();
         r.capabilities->rfid_readers = 0;
         r.capabilities->switches = 0;
       },
       true},
      {"retire an older connection's session", nothing,
       [](DeviceEntry& r, SteadyTime now) { retire_sensor_session(r, kConnection - 1, now); }, nothing, false},
      {"retire the current session", nothing,
       [](DeviceEntry& r, SteadyTime now) { retire_sensor_session(r, kConnection, now); },
       [](DeviceEntry& r, SteadyTime) { session_ended(r); },
       true},
      {"reset to disconnected",
       [](DeviceEntry& r, SteadyTime) {
         // Gives the record a room display and an uncertain lock, because disconnecting drops
         // these where connecting leaves the uncertain lock in place.
         r.device_type = "Tablet";
         r.room_display_owner = "C1";
         r.room_display_room_id = "room";
         r.uncertain_lock = true;
       },
       [](DeviceEntry& r, SteadyTime) { mark_device_disconnected(r); },
       [](DeviceEntry& r, SteadyTime) {
         r.connection_state = app::DeviceConnectionState::Disconnected;
         session_ended(r);
         r.wifi_signal.reset();
         r.room_display_owner.reset();
         r.room_display_room_id.reset();
         r.uncertain_lock = false;
       },
       true},
      {"record an experience lock", [](DeviceEntry& r, SteadyTime) { r.uncertain_lock = true; },
       [](DeviceEntry& r, SteadyTime) { record_experience_lock(r, "exp", "C1"); },
       [](DeviceEntry& r, SteadyTime) {
         // Recording a lock also settles an uncertain one. Rows that need both therefore record
         // the lock first and set the flag afterwards.
         r.running_experience = "exp";
         r.running_experience_owner = "C1";
         r.uncertain_lock = false;
       },
       true},
      {"clear the matching lock",
       [](DeviceEntry& r, SteadyTime) {
         record_experience_lock(r, "exp", "C1");
         r.uncertain_lock = true;
       },
       [](DeviceEntry& r, SteadyTime) { clear_experience_lock(r, "exp"); },
       [](DeviceEntry& r, SteadyTime) {
         // The experience named in the call is the one recorded, so the owner goes with it. For
         // another experience, in the next row, both stay.
         r.running_experience.reset();
         r.running_experience_owner.reset();
         r.uncertain_lock = false;
       },
       true},
      {"clear another experience's lock",
       [](DeviceEntry& r, SteadyTime) {
         // The call names "other", so the lock of "exp" remains. The uncertain flag is cleared all
         // the same, and that alone makes it a logged change.
         record_experience_lock(r, "exp", "C1");
         r.uncertain_lock = true;
       },
       [](DeviceEntry& r, SteadyTime) { clear_experience_lock(r, "other"); },
       [](DeviceEntry& r, SteadyTime) { r.uncertain_lock = false; }, true},
      {"mark an uncertain lock", nothing, [](DeviceEntry& r, SteadyTime) { mark_uncertain_lock(r); },
       [](DeviceEntry& r, SteadyTime) { r.uncertain_lock = true; }, true},
      {"rename", nothing, [](DeviceEntry& r, SteadyTime) { rename_device(r, "Lobby box"); },
       [](DeviceEntry& r, SteadyTime) { r.display_name = "Lobby box"; }, true},
      {"record an inference back end", nothing,
       [](DeviceEntry& r, SteadyTime) { record_inference_backend(r, shared::CameraInferenceBackend::ncnn); },
       [](DeviceEntry& r, SteadyTime) { r.capabilities->camera_inference_backend = shared::CameraInferenceBackend::ncnn; },
       true},
      {"inference back end without capabilities", [](DeviceEntry& r, SteadyTime) { r.capabilities.reset(); },
       [](DeviceEntry& r, SteadyTime) { record_inference_backend(r, shared::CameraInferenceBackend::ncnn); }, nothing,
       false},
  };
}

// Adds access to the newest published device list. Without any publication the entry is null and
// the version 0, so a missing update fails a comparison instead of breaking the test.
class UpdateKindsTest : public DeviceLinkTest {
 protected:
  Json published_entry() {
    auto newest = shell.newest_devices_update();
    return newest.is_null() ? Json() : newest["devices"][kUpdateDeviceId];
  }
  std::uint64_t published_version() {
    auto newest = shell.newest_devices_update();
    return newest.is_null() ? 0 : newest["snapshotVersion"].get<std::uint64_t>();
  }
};

TEST_F(UpdateKindsTest, EveryKindAsATable) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    // A new capture and a cleared shell for every row keep the log count and the published list
    // from carrying over from the row before.
    diagnostics::LogCapture capture;
    shell.clear();
    // One reading of the clock serves the preparation, the update and the expectation. The 29 and
    // 30 second rows need exact ages, which separate readings could shift.
    const SteadyTime now = clock->steady_now();
    DeviceEntry before = sensor_box(now);
    c.before(before, now);
    // Stored directly, without update_device_status(), so the preparation is not an update of its
    // own. The lock is a temporary that ends with the statement and is not held when the update
    // runs.
    app::lock_app_state(*app)->devices[kUpdateDeviceId] = before;
    const std::uint64_t version = app::lock_app_state(*app)->devices_snapshot_version;

    update_device_status(*app, kUpdateDeviceId, [&](DeviceEntry& r) { c.kind(r, now); });

    DeviceEntry expected = before;
    c.after(expected, now);
    const DeviceEntry after = *record(kUpdateDeviceId);
    EXPECT_EQ(app::to_json(after), app::to_json(expected));
    // The JSON of a record shows the snapshot and the fresh flag of its sensors, as the last test
    // spells out. Comparing the sensors directly also covers the connection, the last snapshot and
    // the time of application.
    EXPECT_EQ(after.sensors, expected.sensors);
    EXPECT_EQ(capture.with_event("device.status_changed").size(), c.logged ? 1u : 0u);
    // The version rises by exactly one even in rows where the record does not change; an ignored
    // report is still published.
    EXPECT_EQ(published_version(), version + 1);
    EXPECT_EQ(published_entry(), app::to_json(expected));
  }
}

TEST_F(UpdateKindsTest, ConnectedReplacesTheClientAndConnectingKeepsIt) {
  // The table cannot cover the client: its records have none, and the JSON form has no key for it.
  // A simulated device with a real connection provides one.
  auto& sim = add_device(kUpdateDeviceId, true);
  ASSERT_TRUE(connect(known_device(kUpdateDeviceId, "Tablet", sim)));
  // The connection may be completed after connect() returns, so the test waits until the record is
  // connected and has its client before changing its state.
  ASSERT_TRUE(eventually([&] { return connected(kUpdateDeviceId) && record(kUpdateDeviceId)->device_client.has_value(); }));
  // Connecting must come first. Marking the device disconnected drops the client, and after that
  // there would be nothing left to show that connecting keeps it.
  update_device_status(*app, kUpdateDeviceId, [](DeviceEntry& r) { mark_end_device_connecting(r); });
  EXPECT_TRUE(record(kUpdateDeviceId)->device_client.has_value());
  update_device_status(*app, kUpdateDeviceId, [](DeviceEntry& r) { mark_device_disconnected(r); });
  EXPECT_FALSE(record(kUpdateDeviceId)->device_client.has_value());
}

TEST_F(UpdateKindsTest, RenameLogsPreviousAndCurrentName) {
  diagnostics::LogCapture capture;
  app::lock_app_state(*app)->devices[kUpdateDeviceId] = sensor_box(clock->steady_now());
  update_device_status(*app, kUpdateDeviceId, [](DeviceEntry& r) { rename_device(r, "Lobby box"); });
  auto logged = capture.with_event("device.status_changed");
  ASSERT_EQ(logged.size(), 1u);
  const Json& fields = logged[0].kv();
  EXPECT_EQ(fields["device_id"], kUpdateDeviceId);
  // The changes hold the renamed field and nothing else, with the old and the new value. The log
  // calls it device_name, while the record's JSON calls it display_name.
  EXPECT_EQ(fields["changes"], Json::parse(R"({"device_name":{"previous":"Box","current":"Lobby box"}})"));
  // The box does have a signal of -50, so its absence from the logged device is a choice of the
  // log format and not a lack of data.
  EXPECT_FALSE(fields["device"].contains("wifi_rssi_dbm"));
}

TEST_F(UpdateKindsTest, UnknownDeviceStillPublishesAndTheVersionSaturates) {
  diagnostics::LogCapture capture;
  app::lock_app_state(*app)->devices[kUpdateDeviceId] = sensor_box(clock->steady_now());
  bool ran = false;
  // No record has this id, so the callback is not run and nothing is logged. The list is published
  // all the same, taking the version from 0 to 1 with the known device unchanged in it.
  update_device_status(*app, "11223344", [&](DeviceEntry&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture.with_event("device.status_changed").empty());
  EXPECT_EQ(published_version(), 1u);
  EXPECT_EQ(published_entry(), app::to_json(sensor_box(clock->steady_now())));
  // At the largest value an ordinary increment would wrap to 0, and the second update would then
  // publish 1. The version has to stay at the maximum both times.
  app::lock_app_state(*app)->devices_snapshot_version = UINT64_MAX;
  update_device_status(*app, kUpdateDeviceId, [](DeviceEntry& r) { mark_uncertain_lock(r); });
  update_device_status(*app, kUpdateDeviceId, [](DeviceEntry& r) { mark_uncertain_lock(r); });
  EXPECT_EQ(published_version(), UINT64_MAX);
}

TEST(DeviceEntryJson, FreshRecordAndClearedReadings) {
  auto e = app::make_device_entry(kUpdateDeviceId, "Box", "RaspberryPi5", boost::asio::ip::make_address_v4("10.0.0.2"), 4000);
  const Json fresh = app::to_json(e);
  // Compared as a sequence, so the order of the keys counts as well as their names. Json keeps the
  // order of insertion; a new field has to be added here at the place where it is written.
  const std::vector<std::string> keys = {
      "display_name", "device_id", "battery_status", "camera_availability", "orientation", "default_screen_text",
      "connection_state", "controller", "running_experience", "running_experience_owner", "usage_version",
      "usage_state_known", "uncertain_lock", "room_display_owner", "room_display_room_id", "device_type",
      "protocol_version", "protocol_update_required", "capabilities", "wifi_signal", "network_status",
      "reported_wifi", "addr", "port", "sensors"};
  std::vector<std::string> seen;
  for (auto& [k, v] : fresh.items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(fresh["battery_status"], "Unknown");
  EXPECT_EQ(fresh["connection_state"], "Disconnected");
  EXPECT_TRUE(fresh["capabilities"].is_null());
  EXPECT_EQ(fresh["addr"], "10.0.0.2");
  // Comparing the dumped text fixes the order and spelling of the nested keys too. A new record
  // shows empty groups and fresh false, not null.
  EXPECT_EQ(fresh["sensors"].dump(), R"({"snapshot":{"revision":0,"rfid":{},"switches":{},"touch":{}},"fresh":false})");

  // The snapshot has two live samples and one stalled sensor. Clearing turns all three into
  // "disconnected" but keeps their ids and revision 3, so a reader can still see which sensors the
  // box had.
  e.sensors.current = live_snapshot();
  clear_sensor_readings(e.sensors);
  EXPECT_EQ(app::to_json(e)["sensors"].dump(),
            R"({"snapshot":{"revision":3,"rfid":{"r1":{"unavailable":"disconnected"}},)"
            R"("switches":{"s1":{"unavailable":"disconnected"}},"touch":{"t1":{"unavailable":"disconnected"}}},)"
            R"("fresh":false})");
}

}  // namespace
}  // namespace corvane::devices::test
