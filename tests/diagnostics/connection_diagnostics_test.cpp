/*
 * Checks how device records and run views become JSON, and how a new connection updates the stored
 * record and logs it. The field tests start from a nearly empty record, change a few members and
 * compare exact text or key order, so a reordered key fails as well as a wrong value. The
 * connection tests put a record into the shared runtime state, call log_device_connected and read
 * back both the state and the captured events. The last test feeds one set of run views to several
 * projections.
 */
#include "diagnostics/connection_diagnostics.hpp"

#include "diagnostics/diagnostics_snapshot.hpp"
#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using testing::event_fields;
using testing::keys_of;

// Sets just the id, name and type, so whatever else appears in the output comes from the record's
// defaults.
DeviceDiagnosticRecord bare(std::string type = "Puzzle Box") {
  DeviceDiagnosticRecord r;
  r.device_id = "AABBCCDD";
  r.display_name = "Box";
  r.device_type = std::move(type);
  return r;
}

TEST(DeviceDiagnosticFields, BareRecordHasAllNineteenKeys) {
  Json f = device_diagnostic_fields(bare());
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"device_id", "device_name", "device_type", "address", "port",
                                                  "connection_state", "transport", "network_status",
                                                  "network_transport", "wifi_rssi_dbm", "battery", "capabilities",
                                                  "camera", "controller", "experience_id", "experience_owner",
                                                  "room_id", "room_owner", "uncertain_lock"}));
  // Exact text also fixes how absent values look: most are null, but port is 0, battery is
  // "Unknown" and camera is "None".
  EXPECT_EQ(dump_compact(f),
            R"({"device_id":"AABBCCDD","device_name":"Box","device_type":"Puzzle Box","address":null,"port":0,)"
            R"("connection_state":"Disconnected","transport":"rpc_tls","network_status":null,"network_transport":null,)"
            R"("wifi_rssi_dbm":null,"battery":"Unknown","capabilities":null,"camera":"None","controller":null,)"
            R"("experience_id":null,"experience_owner":null,"room_id":null,"room_owner":null,"uncertain_lock":false})");
}

// The type is matched exactly: a lower-case spelling or a trailing space falls back to rpc_tls.
TEST(DeviceDiagnosticFields, Transport) {
  const std::pair<const char*, const char*> cases[] = {
      {"Shelly Plug", "shelly_websocket"}, {"shelly plug", "rpc_tls"}, {"Shelly Plug ", "rpc_tls"}, {"Box", "rpc_tls"}};
  for (const auto& [type, transport] : cases) EXPECT_EQ(device_diagnostic_fields(bare(type))["transport"], transport) << type;
}

TEST(DeviceDiagnosticFields, NetworkTransport) {
  struct Case {
    const char* wifi_state;
    const char* radio;
    const char* ethernet;
    const char* expected;
  };
  // A ready ethernet wins even when wifi is connected. Otherwise wifi needs the state "Connected"
  // and a radio that is not "disabled"; an "unknown" radio still counts. Other combinations here
  // give "none".
  const Case cases[] = {
      {"Connected", "unknown", "disconnected", "wifi"},
      {"Connected", "enabled", "unavailable", "wifi"},
      {"Connected", "disabled", "disconnected", "none"},
      {"Connecting", "enabled", "disconnected", "none"},
      {"NotConnected", "disabled", "ready", "ethernet"},
      {"Connected", "enabled", "ready", "ethernet"},
  };
  for (const auto& c : cases) {
    auto r = bare();
    r.network_status = DeviceDiagnosticRecord::NetworkStatus{c.wifi_state, c.radio, c.ethernet};
    Json f = device_diagnostic_fields(r);
    EXPECT_EQ(f["network_transport"], c.expected) << c.wifi_state << c.radio << c.ethernet;
    // The three raw values stay in the output next to the transport derived from them.
    EXPECT_EQ(keys_of(f["network_status"]), (std::vector<std::string>{"wifi_state", "wifi_radio", "ethernet"}));
  }
}

TEST(DeviceDiagnosticFields, FullRecord) {
  auto r = bare();
  r.address = "192.168.1.20";
  r.port = 50051;
  r.connection_state = "Connected";
  r.wifi_signal = -61;
  r.battery = "Battery";
  // With a percentage the battery turns from a plain string into an object,
  // {"Battery":{"percent":57}}.
  r.battery_percent = 57;
  // Filled by position; the second value is the switch count, and leaving it empty gives null in
  // the output, not 0.
  r.capabilities = DeviceDiagnosticRecord::Capabilities{2, std::nullopt, 1, true, "hailo", 1};
  r.camera_availability = "Both";
  r.controller = "Controller-abc";
  // Comes out as experience_id, just as the room field below comes out as room_id.
  r.running_experience = "e1";
  r.room_display_room_id = "r1";
  r.uncertain_lock = true;
  Json f = device_diagnostic_fields(r);
  EXPECT_EQ(dump_compact(f["battery"]), R"({"Battery":{"percent":57}})");
  EXPECT_EQ(dump_compact(f["capabilities"]),
            R"({"rfid_readers":2,"switches":null,"touch_sensors":1,"camera":true,"camera_inference_backend":"hailo","audio_outputs":1})");
  EXPECT_EQ(f["address"], "192.168.1.20");
  EXPECT_EQ(f["wifi_rssi_dbm"], -61);
  EXPECT_EQ(f["experience_id"], "e1");
  EXPECT_EQ(f["room_id"], "r1");
  EXPECT_EQ(f["uncertain_lock"], true);
}

class DeviceConnected : public DiagnosticsTest {};

// A device without a stored record logs nothing, and the call must not create an entry for it.
TEST_F(DeviceConnected, NoRecordNoEvent) {
  log_device_connected("AABBCCDD", false);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(diagnostics_runtime_state().lock_or_die()->connections.empty());
}

TEST_F(DeviceConnected, MarksRecordAndKeepsKeyPositions) {
  Json record = device_diagnostic_fields(bare());
  // Makes a twentieth key; the connection time added later is the twenty-first.
  record["connection_id"] = 4;
  diagnostics_runtime_state().lock_or_die()->connections["AABBCCDD"] = record;
  advance_ms(100);
  log_device_connected("AABBCCDD", false);
  // The manual clock has not moved since the call, so this equals the time stored for the first
  // connection.
  const std::uint64_t first = app_elapsed_ms();
  advance_ms(100);
  log_device_connected("AABBCCDD", true);
  Json stored = diagnostics_runtime_state().lock_or_die()->connections["AABBCCDD"];
  auto keys = keys_of(stored);
  // The state is overwritten in place and keeps its sixth position, while the new time key goes to
  // the end.
  EXPECT_EQ(keys[5], "connection_state");
  EXPECT_EQ(keys.back(), "connected_elapsed_ms");
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(stored["connection_state"], "Connected");
  // The reconnection replaces the earlier time, so the stored value is 100 ms after the first.
  EXPECT_EQ(stored["connected_elapsed_ms"], first + 100);
  auto connected = capture.with_event("device.connected");
  auto reconnected = capture.with_event("device.reconnected");
  ASSERT_EQ(connected.size(), 1u);
  ASSERT_EQ(reconnected.size(), 1u);
  EXPECT_EQ(connected[0].target, kDiagnosticsRuntimeTarget);
  EXPECT_EQ(connected[0].message, "Device control connection established");
  // Keys added to the stored record travel into the event too.
  EXPECT_EQ(event_fields(reconnected[0])["connection_id"], 4);
}

TEST(RunProjections, EntriesAndAffectedRuns) {
  // The three runs differ on purpose: a is filled in, b lacks a name and a source device, and c is
  // stopping and holds no devices.
  RunDiagnosticView a;
  a.experience_id = "e1";
  a.run_id = "run1";
  // The name is taken from this context; run b has none, so its experience_name is null.
  a.diagnostic_context = Json{{"experience_name", "Vault"}};
  a.state = "running";
  a.source_device_id = "D9";
  a.locked_device_ids = {"D1", "D2"};
  // Step pairs become one JSON object keyed by the first member, here {"branch":"step1"}.
  a.active_steps = {{"branch", "step1"}};
  RunDiagnosticView b;
  b.experience_id = "e2";
  b.run_id = "run2";
  b.locked_device_ids = {"D1"};
  RunDiagnosticView c;
  c.experience_id = "e3";
  c.run_id = "run3";
  c.state = "stopping";
  c.stop_requested = true;
  const std::vector<RunDiagnosticView> runs{a, b, c};

  Json entries = run_entries(runs);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(dump_compact(entries[0]),
            R"({"experience_id":"e1","run_id":"run1","experience_name":"Vault","state":"running","source_device_id":"D9",)"
            R"("locked_device_ids":["D1","D2"],"active_steps":{"branch":"step1"},"stop_requested":false})");
  EXPECT_EQ(entries[1]["experience_name"], nullptr);
  EXPECT_EQ(entries[1]["source_device_id"], nullptr);

  // Runs a and b both lock D1 and c does not, so two entries come back, with a shorter set of keys
  // than run_entries gives.
  Json d1 = affected_run_entries(runs, "D1");
  ASSERT_EQ(d1.size(), 2u);
  EXPECT_EQ(keys_of(d1[0]), (std::vector<std::string>{"experience_id", "run_id", "experience_name", "state", "active_steps"}));
  EXPECT_EQ(affected_run_entries(runs, "D2").size(), 1u);
  // An empty device id matches no run, not even c with its empty list of locked devices.
  EXPECT_TRUE(affected_run_entries(runs, "").empty());

  auto status = runtime_status_entries(runs);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].source_device_id, "D9");
  // Here an absent source stays an empty optional, where the JSON form has null.
  EXPECT_FALSE(status[1].source_device_id);
  EXPECT_EQ(status[2].state, "stopping");

  const std::vector<std::pair<std::string, std::string>> pairs{{"room1", "D1"}};
  EXPECT_EQ(dump_compact(room_assignment_entries(pairs)), R"([{"room_id":"room1","device_id":"D1"}])");
}

}  // namespace
}  // namespace corvane::diagnostics
