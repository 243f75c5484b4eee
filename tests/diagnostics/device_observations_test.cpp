/*
 * Checks when signal readings and discovery sightings are stored, when they are logged and how
 * they appear in snapshots. Tables of steps drive the record functions under a manual clock, and
 * after each step the captured log shows whether an event came out. Other tests put connection
 * records straight into the shared state and read the entries built from it. State is touched
 * through a lock guard, kept in a small block wherever later code has to lock again.
 */
#include "diagnostics/device_observations.hpp"

#include "diagnostics/diagnostics_snapshot.hpp"
#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using testing::event_fields;
using testing::keys_of;

using testing::parse;

class SignalObservations : public DiagnosticsTest {};

// Each step moves the clock, records one reading and says whether it is logged.
TEST_F(SignalObservations, ChangeRuleTable) {
  struct Step {
    std::int64_t advance_ms;
    // An empty value is an observation without a reading, which is different from no observation.
    std::optional<std::int16_t> rssi;
    bool logged;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A reading is logged when it is the first, when it appears or vanishes, or when it is at least
  // 10 dB from the last logged one and at least 30 s have passed since then. The comparison is
  // with the logged value, not the latest: after -60 and a silent -75, a reading of -72 at 31 s is
  // 12 dB from -60 and is logged, although it is only 3 dB from -75. Vanishing and returning do
  // not wait for the 30 s.
  const Case cases[] = {
      {"first observation without a reading", {{0, std::nullopt, true}}},
      {"small drifts stay silent", {{0, -60, true}, {5000, -65, false}, {5000, -69, false}, {40000, -69, false}}},
      {"10 dB too soon, then after 30 s", {{0, -60, true}, {29999, -70, false}, {1, -70, true}, {30000, -61, false}}},
      {"a held-back move is logged later", {{0, -60, true}, {10000, -75, false}, {21000, -72, true}}},
      {"reading goes and comes back", {{0, -60, true}, {1, std::nullopt, true}, {1, std::nullopt, false}, {1, -60, true}}},
      {"upward moves count too", {{0, -80, true}, {30000, -70, true}}},
  };
  for (const auto& c : cases) {
    // Makes each case's first step a first observation again. The clock runs on, which does no
    // harm because steps use relative times.
    testing::reset_diagnostics_state();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // Cleared at each step, so the count below belongs to this step alone.
      capture.clear();
      advance_ms(s.advance_ms);
      record_device_signal("D1", "wifi", s.rssi);
      EXPECT_EQ(capture.with_event("device.signal_changed").size(), s.logged ? 1u : 0u) << c.name << " step " << i;
    }
  }
}

TEST_F(SignalObservations, EventFields) {
  record_device_signal("D1", "bluetooth", -55);
  auto line = capture.with_event("device.signal_changed").at(0);
  EXPECT_EQ(line.message, "Device signal observation changed");
  EXPECT_EQ(line.target, kDiagnosticsTarget);
  EXPECT_EQ(keys_of(event_fields(line)),
            (std::vector<std::string>{"device_id", "signal_source", "rssi_dbm", "observed_elapsed_ms"}));
  EXPECT_EQ(line.kv()["rssi_dbm"], -55);
  // Time moves only through advance_ms, so the logged time equals the present one.
  EXPECT_EQ(line.kv()["observed_elapsed_ms"], app_elapsed_ms());
}

// Availability depends on the source: wifi follows the device's connection state and bluetooth
// follows discovery. With nothing to go by, as for D3's unseen bluetooth or the zigbee source, it
// is null and not false.
TEST_F(SignalObservations, EntriesAndSourceAvailability) {
  record_device_signal("D1", "wifi", -60);
  record_device_signal("D1", "bluetooth", -70);
  record_device_signal("D2", "wifi", std::nullopt);
  record_device_signal("D3", "bluetooth", -40);
  record_device_signal("D4", "zigbee", -40);
  record_discovery_seen("D1", "bluetooth", Json::object());
  {
    // The guard ends with this block, before the state is locked again below.
    auto state = diagnostics_runtime_state().lock_or_die();
    state->connections["D1"] = parse(R"({"connection_state":"Connected"})");
    state->connections["D2"] = parse(R"({"connection_state":"Connecting"})");
  }
  advance_ms(1500);
  Json entries;
  {
    auto state = diagnostics_runtime_state().lock_or_die();
    entries = signal_entries(*state, app_elapsed_ms());
  }
  // Two sources for D1 and one each for D2, D3 and D4.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(keys_of(entries[0]), (std::vector<std::string>{"device_id", "source", "rssi_dbm", "observed_elapsed_ms",
                                                           "age_ms", "source_available"}));
  // D1 bluetooth before D1 wifi, byte order.
  EXPECT_EQ(entries[0]["source"], "bluetooth");
  EXPECT_EQ(entries[0]["source_available"], true);
  EXPECT_EQ(entries[0]["age_ms"], 1500);
  EXPECT_EQ(entries[1]["source"], "wifi");
  EXPECT_EQ(entries[1]["source_available"], true);
  EXPECT_EQ(entries[2]["device_id"], "D2");
  EXPECT_EQ(entries[2]["rssi_dbm"], nullptr);
  // D2 has a connection record, but "Connecting" does not count as available.
  EXPECT_EQ(entries[2]["source_available"], false);
  EXPECT_EQ(entries[3]["device_id"], "D3");
  EXPECT_EQ(entries[3]["source_available"], nullptr);
  EXPECT_EQ(entries[4]["source_available"], nullptr);
}

// One device's entries are the whole table's entries of that device, whatever ids sit beside it.
TEST_F(SignalObservations, OneDevicesEntriesMatchTheWholeTable) {
  // These ids sit close to TAB1 in byte order or differ only by a suffix, a trailing space or
  // case, so a lookup that matched by prefix or ignored case would pick up a neighbour's entries.
  for (const char* id : {"TAB", "TAB1", "TAB10", "TAB1 ", "TAB2", "tab1"}) {
    record_device_signal(id, "wifi", -60);
    record_device_signal(id, "bluetooth", -70);
  }
  // An empty source sorts before every other source of the device, so a lookup that starts too
  // late would miss it.
  record_device_signal("TAB1", "", -50);
  record_device_signal("TAB1", "zigbee", std::nullopt);
  record_discovery_seen("TAB1", "bluetooth", Json::object());
  {
    auto state = diagnostics_runtime_state().lock_or_die();
    state->connections["TAB1"] = parse(R"({"connection_state":"Connected"})");
  }
  advance_ms(700);
  // Held to the end of the test, so both functions read the same state.
  auto state = diagnostics_runtime_state().lock_or_die();
  const Json all = signal_entries(*state, app_elapsed_ms());
  // The last two ids have no entries and must give an empty array.
  for (const char* id : {"TAB1", "TAB", "TAB10", "tab1", "NOBODY", ""}) {
    Json expected = Json::array();
    for (const auto& e : all)
      if (e["device_id"] == id) expected.push_back(e);
    // Comparing text checks the order of entries and keys as well as the values.
    EXPECT_EQ(dump_compact(device_signal_entries(*state, id, app_elapsed_ms())), dump_compact(expected)) << id;
  }
  // The empty source, bluetooth, wifi and zigbee. A fixed count keeps the loop from passing on two
  // empty lists.
  EXPECT_EQ(device_signal_entries(*state, "TAB1", app_elapsed_ms()).size(), 4u);
}

class DiscoveryDiagnostics : public DiagnosticsTest {
 protected:
  // Returns a copy, so the lock is gone before the caller looks at it. The pair must have been
  // recorded, since at() throws for an unknown key.
  DiscoveryEntry entry(const std::string& id, const std::string& source) {
    auto state = diagnostics_runtime_state().lock_or_die();
    return state->discovery.at({id, source});
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.emplace_back(r.event());
    return out;
  }
};

// Each step is a sighting, patch or removal of D1 over one source, with the event it logs
// (empty: none) and its changes.
TEST_F(DiscoveryDiagnostics, StateTable) {
  // A patch changes only a present entry whose metadata is an object. It is ignored before the
  // first sighting, after a removal, on null metadata and when the patch itself is not an object;
  // a patch that sets an equal value is silent.
  enum class Op { seen, patch, removed };
  struct Step {
    Op op;
    const char* value;  // metadata, patch or reason
    const char* event;
    const char* changes;  // nullptr: not checked
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Metadata is compared by value without regard to key order, but 1 and 1.0 differ, even when
  // nested. The changes list keys of the new metadata with their old and new values, so a dropped
  // key gives an update with "{}". Removal keeps the old metadata: with {"a":1} removed and then
  // seen as {"a":2}, the rediscovery reports a going from 1 to 2. A second removal, or one for an
  // unseen device, logs nothing.
  const Case cases[] = {
      {"appeared lists every key",
       {{Op::seen, R"({"address":"10.0.0.2","port":443})", "discovery.appeared",
         R"({"address":{"previous":null,"current":"10.0.0.2"},"port":{"previous":null,"current":443}})"}}},
      {"same metadata in another order is silent",
       {{Op::seen, R"({"a":1,"b":2})", "discovery.appeared", nullptr}, {Op::seen, R"({"b":2,"a":1})", "", nullptr}}},
      {"one changed value",
       {{Op::seen, R"({"a":1,"b":2})", "discovery.appeared", nullptr},
        {Op::seen, R"({"a":1,"b":3})", "discovery.updated", R"({"b":{"previous":2,"current":3}})"}}},
      {"a dropped key is an update with no changes",
       {{Op::seen, R"({"a":1,"b":2})", "discovery.appeared", nullptr},
        {Op::seen, R"({"a":1})", "discovery.updated", "{}"}}},
      {"removal, second removal, rediscovery",
       {{Op::seen, R"({"a":1})", "discovery.appeared", nullptr},
        {Op::removed, "advertisement_timeout", "discovery.removed", nullptr},
        {Op::removed, "advertisement_timeout", "", nullptr},
        {Op::patch, R"({"a":2})", "", nullptr},
        {Op::seen, R"({"a":1})", "discovery.rediscovered", "{}"}}},
      {"rediscovered with another value",
       {{Op::seen, R"({"a":1})", "discovery.appeared", nullptr},
        {Op::removed, "service_removed", "discovery.removed", nullptr},
        {Op::seen, R"({"a":2})", "discovery.rediscovered", R"({"a":{"previous":1,"current":2}})"}}},
      {"removal of a never seen device", {{Op::removed, "service_removed", "", nullptr}}},
      {"patches",
       {{Op::patch, R"({"device_name":"x"})", "", nullptr},
        {Op::seen, R"({"device_name":"Lamp","bluetooth_address":"AA"})", "discovery.appeared", nullptr},
        {Op::patch, R"({"device_name":"Lamp"})", "", nullptr},
        {Op::patch, R"({"device_name":"Desk"})", "discovery.updated",
         R"({"device_name":{"previous":"Lamp","current":"Desk"}})"},
        {Op::patch, "[1]", "", nullptr}}},
      {"null metadata",
       {{Op::seen, "null", "discovery.appeared", "{}"}, {Op::patch, R"({"device_name":"x"})", "", nullptr}}},
      {"integer and float differ",
       {{Op::seen, R"({"port":1})", "discovery.appeared", nullptr},
        {Op::seen, R"({"port":1.0})", "discovery.updated", nullptr}}},
      {"the same sighting member for member is silent, a nested float is not",
       {{Op::seen, R"({"a":[1,{"b":null}],"c":"x"})", "discovery.appeared", nullptr},
        {Op::seen, R"({"a":[1,{"b":null}],"c":"x"})", "", nullptr},
        {Op::seen, R"({"a":[1.0,{"b":null}],"c":"x"})", "discovery.updated", nullptr}}},
  };
  for (const auto& c : cases) {
    // D1 over mdns is reused by each case, so an entry left by the one before would turn
    // "appeared" into something else.
    testing::reset_diagnostics_state();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      capture.clear();
      switch (s.op) {
        case Op::seen: record_discovery_seen("D1", "mdns", parse(s.value)); break;
        case Op::patch: record_discovery_patch("D1", "mdns", parse(s.value)); break;
        case Op::removed: record_discovery_removed("D1", "mdns", s.value); break;
      }
      auto recs = capture.records();
      // No event means no records of any kind, so an unexpected log line fails the step too.
      if (std::string_view(s.event).empty()) {
        EXPECT_TRUE(recs.empty()) << c.name << " step " << i;
        continue;
      }
      // Stops here on a mismatch, because the lines below read the first record.
      ASSERT_EQ(recs.size(), 1u) << c.name << " step " << i;
      EXPECT_EQ(recs[0].event(), s.event) << c.name << " step " << i;
      if (s.changes) {
        // The expected text is parsed and dumped again, so spacing in the table does not matter,
        // but key order does.
        EXPECT_EQ(dump_compact(recs[0].kv()["changes"]), dump_compact(parse(s.changes))) << c.name << " step " << i;
      }
    }
  }
}

TEST_F(DiscoveryDiagnostics, TimesAndFieldsOfSightingsAndRemoval) {
  record_discovery_seen("D1", "bluetooth", parse(R"({"device_name":null,"bluetooth_address":"AA"})"));
  auto appeared = capture.with_event("discovery.appeared").at(0);
  EXPECT_EQ(appeared.message, "Device appeared in discovery");
  EXPECT_EQ(keys_of(event_fields(appeared)),
            (std::vector<std::string>{"device_id", "discovery_source", "device", "changes"}));
  const std::uint64_t t0 = app_elapsed_ms();
  advance_ms(4000);
  // Same values in another order: nothing is logged, yet the last-seen time moves on while the
  // changed time stays at t0.
  record_discovery_seen("D1", "bluetooth", parse(R"({"bluetooth_address":"AA","device_name":null})"));
  EXPECT_EQ(entry("D1", "bluetooth").last_seen_ms, t0 + 4000);
  EXPECT_EQ(entry("D1", "bluetooth").changed_ms, t0);
  advance_ms(3000);
  record_discovery_patch("D1", "bluetooth", parse(R"({"device_name":"Lamp"})"));
  auto updated = capture.with_event("discovery.updated").at(0);
  // The unchanged sighting stored its own member order.
  EXPECT_EQ(dump_compact(updated.kv()["device"]), R"({"bluetooth_address":"AA","device_name":"Lamp"})");
  // A patch is not a sighting, so only the changed time moves, to t0 + 4000 + 3000.
  EXPECT_EQ(entry("D1", "bluetooth").last_seen_ms, t0 + 4000);
  EXPECT_EQ(entry("D1", "bluetooth").changed_ms, t0 + 7000);
  // Another source of the same device has its own entry, which the bluetooth removal below must
  // leave present.
  record_discovery_seen("D1", "mdns", parse(R"({"address":"10.0.0.2"})"));
  advance_ms(2000);
  record_discovery_removed("D1", "bluetooth", "advertisement_timeout");
  auto removed = capture.with_event("discovery.removed").at(0);
  EXPECT_EQ(removed.message, "Device is no longer present in discovery");
  EXPECT_EQ(keys_of(event_fields(removed)), (std::vector<std::string>{"device_id", "discovery_source", "reason", "device",
                                                                      "last_seen_age_ms", "connection"}));
  // Counted from the last sighting and not from the patch: removal is at t0 + 9000, the sighting
  // was at t0 + 4000, which leaves 5000.
  EXPECT_EQ(removed.kv()["last_seen_age_ms"], 5000);
  // No connection was recorded for D1, so the key is there with null.
  EXPECT_EQ(removed.kv()["connection"], nullptr);
  EXPECT_TRUE(entry("D1", "mdns").present);
  EXPECT_FALSE(entry("D1", "bluetooth").present);
}

// The stored connection record is put into the removal event as it stands.
TEST_F(DiscoveryDiagnostics, RemovalCarriesTheConnectionRecord) {
  record_discovery_seen("D1", "mdns", Json::object());
  diagnostics_runtime_state().lock_or_die()->connections["D1"] = parse(R"({"connection_id":3})");
  record_discovery_removed("D1", "mdns", "rediscovery_timeout");
  EXPECT_EQ(dump_compact(capture.with_event("discovery.removed").at(0).kv()["connection"]), R"({"connection_id":3})");
}

TEST_F(DiscoveryDiagnostics, LocationChangeStartsOver) {
  set_process_context(parse(R"({"user_id":"u","location_id":"l1"})"));
  record_discovery_seen("D1", "mdns", parse(R"({"a":1})"));
  // The user is the same and only the location differs, which is enough to forget earlier
  // sightings. Without that, the equal metadata below would be silent.
  set_process_context(parse(R"({"user_id":"u","location_id":"l2"})"));
  record_discovery_seen("D1", "mdns", parse(R"({"a":1})"));
  EXPECT_EQ(capture.with_event("discovery.appeared").size(), 2u);
}

TEST_F(DiscoveryDiagnostics, SnapshotEntries) {
  // D2 is recorded first but D1 is listed first, as entries are ordered by device id.
  record_discovery_seen("D2", "mdns", parse(R"({"a":1})"));
  record_discovery_seen("D1", "mdns", parse(R"({"b":1})"));
  advance_ms(700);
  record_discovery_removed("D1", "mdns", "service_removed");
  advance_ms(300);
  Json snapshot;
  {
    auto state = diagnostics_runtime_state().lock_or_die();
    // Inserted out of order to show that services come out sorted by name.
    state->services["zeta"] = Json{{"status", 1}};
    state->services["alpha"] = Json{{"status", 2}};
    snapshot = diagnostics_snapshot(*state, app_elapsed_ms());
  }
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"discovery", "signals", "connections", "uploads", "active_steps", "services"}));
  const Json& d = snapshot["discovery"];
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(keys_of(d[0]),
            (std::vector<std::string>{"device_id", "source", "present", "metadata", "age_ms", "changed_elapsed_ms"}));
  EXPECT_EQ(d[0]["device_id"], "D1");
  // A removed device stays in the snapshot, marked as not present.
  EXPECT_EQ(d[0]["present"], false);
  // Age runs from the sighting, 700 + 300 ms ago, while the changed time is that of the removal,
  // 300 ms ago.
  EXPECT_EQ(d[0]["age_ms"], 1000);
  EXPECT_EQ(d[0]["changed_elapsed_ms"], app_elapsed_ms() - 300);
  EXPECT_EQ(keys_of(snapshot["services"]), (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
}  // namespace corvane::diagnostics
