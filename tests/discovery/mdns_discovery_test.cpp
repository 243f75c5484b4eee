// The device list kept from mDNS: resolved services into records and devices-updated, the
// removal grace, remembered devices connected, a moved Raspberry Pi handed over; and the
// browser task's sessions, restarts and shutdowns against a scripted daemon in virtual time.
#include "discovery/mdns_discovery.hpp"

#include "device_management/device_management_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "storage/support.hpp"
#include "throw_count.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using Ipv4 = std::array<std::uint8_t, 4>;

// Every record built here carries the same instance name and host, so two of them count as two
// answers of one service until a test gives one its own fullname. Loopback and port 5000 are the
// defaults; tests that open a real connection pass the simulator's port instead.
MdnsServiceRecord tablet_record(TxtProperties txt, std::vector<Ipv4> addresses = {{127, 0, 0, 1}},
                                std::uint16_t port = 5000) {
  MdnsServiceRecord r;
  r.service_type = std::string(kEndDeviceServiceType);
  r.fullname = "Lobby Tablet._corvane-sync._tcp.local.";
  r.host_name = "tablet.local.";
  r.port = port;
  r.ipv4_addresses = std::move(addresses);
  r.txt = std::move(txt);
  return r;
}

// Each value is turned into a std::string, so a key without any value cannot be written with this
// helper. Order and duplicates are kept as given.
TxtProperties mdns_txt(std::initializer_list<std::pair<const char*, const char*>> items) {
  TxtProperties out;
  for (auto [k, v] : items) out.push_back({k, std::string(v)});
  return out;
}

MdnsEvent resolved_event(MdnsServiceRecord r) { return mdns_event::ServiceResolved{std::move(r)}; }

// Feeds events straight into the handler, with no browser task and no daemon. Nothing retires
// devices in the background here: a test that wants stale entries gone moves the virtual clock and
// calls retire_stale_mdns_devices itself.
class MdnsHandling : public DeviceCommandsTest {
 protected:
  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();

  void handle(MdnsEvent event) { run(handle_mdns_event(app, discovery, std::move(event))); }
  // Collects what has been sent since the last shell.clear(), so indexes and counts in a test
  // start again after a clear.
  std::vector<Json> snapshots() { return shell.payloads("devices-updated"); }
  // Looks at the newest snapshot. Null stands for two cases, nothing sent yet and a snapshot
  // without this id, so tests that need the difference look at snapshots() itself.
  Json last_entry(const std::string& id) {
    auto all = snapshots();
    if (all.empty()) return nullptr;
    return all.back()["devices"].value(id, Json(nullptr));
  }
  // Writes through the same store the handler reads, in the fixture's scope. The device must be
  // stored before its service is resolved, since the decision to connect is made while the answer
  // is handled.
  void remember(const std::string& id, const std::string& name, const std::string& type) {
    auto r = app->state<storage::RememberedDeviceStorage>().run_operation(
        app->state<storage::StorageManager>(), scope, storage::remembered_op::Remember{{id, name, type}});
    ASSERT_TRUE(r.has_value());
  }
};

TEST_F(MdnsHandling, ATabletAndAPlugAppearWithTheirFields) {
  handle(resolved_event(tablet_record(
      mdns_txt({{"name", "Lobby"}, {"device_id", " 0a1b2c3d "}, {"device_type", "Tablet"}, {"version", "3"},
           {"running_experience", "exp-1"}}),
      {{192, 168, 1, 20}, {10, 0, 0, 5}})));
  const Json tablet = last_entry("0A1B2C3D");
  ASSERT_TRUE(tablet.is_object()) << snapshots().back().dump();
  EXPECT_EQ(tablet["display_name"], "Lobby");
  EXPECT_EQ(tablet["device_type"], "Tablet");
  EXPECT_EQ(tablet["addr"], "10.0.0.5");
  EXPECT_EQ(tablet["port"], 5000);
  EXPECT_EQ(tablet["connection_state"], "Disconnected");
  EXPECT_EQ(tablet["running_experience"], "exp-1");
  EXPECT_EQ(tablet["protocol_version"], 3);
  EXPECT_EQ(tablet["protocol_update_required"], false);
  // No connection has been made, so the entry has nothing to show for capabilities yet.
  EXPECT_TRUE(tablet["capabilities"].is_null());

  // A plug brings no TXT record. Its id is the part after the hyphen in the host name,
  // AaBbCcDdEeFf here, raised to upper case.
  MdnsServiceRecord plug;
  plug.service_type = std::string(kShellyServiceType);
  plug.fullname = "shellyplugusg4-aabbccddeeff._shelly._tcp.local.";
  plug.host_name = "ShellyPlugUSG4-AaBbCcDdEeFf.local.";
  plug.port = 80;
  plug.ipv4_addresses = {{127, 0, 0, 9}};
  handle(resolved_event(plug));
  const auto all = snapshots();
  ASSERT_EQ(all.size(), 2u);
  // Compared as a difference, because the starting number does not matter: what counts is that
  // each sent list is exactly one above the one before, so a receiver can order them.
  EXPECT_EQ(all[1]["snapshotVersion"].get<std::uint64_t>(), all[0]["snapshotVersion"].get<std::uint64_t>() + 1);
  const Json p = all[1]["devices"]["AABBCCDDEEFF"];
  EXPECT_EQ(p["display_name"], "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(p["device_type"], "Shelly Plug");
  EXPECT_EQ(p["addr"], "127.0.0.9");
  // A snapshot holds the whole list, not the change alone, so the tablet has to be in the plug's
  // snapshot too.
  EXPECT_TRUE(all[1]["devices"].contains("0A1B2C3D"));

  // The same resolution again, as a present device repeats it, changes nothing: nothing is sent.
  handle(resolved_event(plug));
  EXPECT_EQ(snapshots().size(), 2u);
  // A changed address is sent, one version higher.
  auto moved = plug;
  moved.ipv4_addresses = {{127, 0, 0, 10}};
  handle(resolved_event(moved));
  ASSERT_EQ(snapshots().size(), 3u);
  EXPECT_EQ(snapshots()[2]["snapshotVersion"].get<std::uint64_t>(), all[1]["snapshotVersion"].get<std::uint64_t>() + 1);
  EXPECT_EQ(snapshots()[2]["devices"]["AABBCCDDEEFF"]["addr"], "127.0.0.10");
}

TEST_F(MdnsHandling, ServicesThatNameNoDeviceOrOnlyIpv6AreIgnored) {
  // The ignored services are checked by their log message, so the capture is opened at debug level
  // to be sure of seeing them.
  diagnostics::LogCapture capture("debug");
  struct Case {
    const char* what;
    MdnsServiceRecord record;
    const char* message;
  };
  // Each record has one thing wrong. The last one names a valid device but has an empty address
  // list, which must give the IPv4 message and not the identity one, so the two refusals stay
  // distinguishable.
  const std::vector<Case> cases = {
      {"no name", tablet_record(mdns_txt({{"device_id", "0A1B2C3D"}})),
       "Ignoring mDNS service because it did not match a supported device identity"},
      {"five-digit id", tablet_record(mdns_txt({{"name", "x"}, {"device_id", "0A1B2"}})),
       "Ignoring mDNS service because it did not match a supported device identity"},
      {"ESP32", tablet_record(mdns_txt({{"name", "x"}, {"device_id", "0A1B2C3D"}, {"device_type", "ESP32"}})),
       "Ignoring mDNS service because it did not match a supported device identity"},
      {"no IPv4", tablet_record(mdns_txt({{"name", "x"}, {"device_id", "0A1B2C3D"}}), {}),
       "Ignoring mDNS service because controller only supports IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three cases expect the same text; without clearing, the count of one would fail from the
    // second case on.
    capture.clear();
    handle(resolved_event(c.record));
    EXPECT_EQ(with_message(capture, c.message).size(), 1u);
  }
  // A refused service leaves no trace in either place: no snapshot was sent and the device map is
  // still empty.
  EXPECT_TRUE(snapshots().empty());
  EXPECT_TRUE(app::lock_app_state(*app)->devices.empty());
}

TEST_F(MdnsHandling, VersionsPortsAndUsageFieldsFollowEachResolution) {
  const std::string id = "0A1B2C3D";
  struct Case {
    const char* version;  // nullptr: no key
    Json protocol_version;
    bool update_required;
  };
  // All cases resolve the same device, so each one has to replace what the last one left. "x3"
  // comes after "+3" and must turn a known 3 back into null. Version 2 asks for an update, while
  // an unreadable or absent version does not.
  for (const Case& c : std::vector<Case>{{"3", 3, false}, {"2", 2, true}, {"+3", 3, false}, {"x3", nullptr, false},
                                        {nullptr, nullptr, false}}) {
    // The absent case holds a null pointer, which must not reach the trace or a std::string.
    SCOPED_TRACE(c.version ? c.version : "absent");
    auto t = mdns_txt({{"name", "Lobby"}, {"device_id", "0a1b2c3d"}});
    if (c.version) t.push_back({"version", std::string(c.version)});
    handle(resolved_event(tablet_record(t)));
    EXPECT_EQ(last_entry(id)["protocol_version"], c.protocol_version);
    EXPECT_EQ(last_entry(id)["protocol_update_required"], c.update_required);
  }
  // Port 0 keeps the port known; an absent type reads "Unknown".
  handle(resolved_event(tablet_record(mdns_txt({{"name", "Lobby"}, {"device_id", "0a1b2c3d"}}), {{127, 0, 0, 1}}, 0)));
  // 5000 was learned from the earlier answers in this test, which used the helper's default port.
  EXPECT_EQ(last_entry(id)["port"], 5000);
  EXPECT_EQ(last_entry(id)["device_type"], "Unknown");

  // A Raspberry Pi's usage fields are cleared unless it is connected live; a connected
  // tablet keeps its own.
  handle(resolved_event(tablet_record(mdns_txt({{"name", "Pi"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPi5"},
                                     {"running_experience", "exp-1"}}))));
  EXPECT_TRUE(last_entry(id)["running_experience"].is_null());
  // A second id is used so that the live connection belongs to a device other than the Pi above,
  // which is not connected and therefore lost its exp-1.
  auto& sim = connected_device("0B0B0B0B", "Tablet");
  (void)sim;
  // The tablet's own usage report follows the connection; set ours after it.
  ASSERT_TRUE(eventually([&] { return app::lock_app_state(*app)->devices["0B0B0B0B"].usage_state_known; }));
  {
    // The lock is held for this block alone and released before the next event is handled, as the
    // handler works on the same state.
    auto s = app::lock_app_state(*app);
    s->devices["0B0B0B0B"].running_experience = "own";
  }
  auto t = mdns_txt({{"name", "Desk"}, {"device_id", "0b0b0b0b"}, {"device_type", "Tablet"}, {"running_experience", "txt"}});
  auto r = tablet_record(t);
  // Answers are kept by service name, so the second device needs a name of its own; with the
  // helper's default it would pass for a new answer of the first service.
  r.fullname = "Desk._corvane-sync._tcp.local.";
  handle(resolved_event(r));
  // The TXT record says "txt", but the value in the entry of a connected tablet wins over the one
  // announced.
  EXPECT_EQ(last_entry("0B0B0B0B")["running_experience"], "own");
}

TEST_F(MdnsHandling, ARepeatedAnswerIsReadOnceAndEachDeviceKeepsOneAnswer) {
  const std::string id = "0A1B2C3D";
  auto lobby = tablet_record(mdns_txt({{"name", "Lobby"}, {"device_id", "0a1b2c3d"}}));
  auto hall = tablet_record(mdns_txt({{"name", "Hall"}, {"device_id", "0a1b2c3d"}}));
  // Returns a reference into the discovery state, so each call shows the map as it stands at that
  // moment.
  auto answers = [&]() -> const auto& { return discovery->state.answers; };
  // The same service's answer changes and changes back: each time the entry follows it.
  for (const auto* r : {&lobby, &lobby, &hall, &lobby}) {
    // The run is Lobby, Lobby, Hall, Lobby. The second is a plain repeat; the fourth equals an
    // answer already read, yet has to count as a change, because the answer to compare with is the
    // latest one and not any earlier one.
    handle(resolved_event(*r));
    EXPECT_EQ(last_entry(id)["display_name"], r == &hall ? "Hall" : "Lobby");
  }
  // Four events under one service name leave one entry, since a new answer replaces the one before
  // it.
  EXPECT_EQ(answers().size(), 1u);
  // Under a new service name only the new answer is kept, and a retired device keeps none.
  hall.fullname = "Hall._corvane-sync._tcp.local.";
  // The device id is the same but the service name is new, so the answer under the old name has to
  // go or the map would grow with each renaming.
  handle(resolved_event(hall));
  EXPECT_EQ(last_entry(id)["display_name"], "Hall");
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers().begin()->first, hall.fullname);
  // Called directly here, without waiting for a removal to run out, to show that forgetting a
  // device drops its stored answer as well.
  forget_mdns_device(discovery->state, id);
  EXPECT_TRUE(answers().empty());
}

TEST_F(MdnsHandling, ARemovalWaitsForItsGraceAndAResolutionCancelsIt) {
  diagnostics::LogCapture capture("info");
  const auto record = tablet_record(mdns_txt({{"name", "Lobby"}, {"device_id", "0a1b2c3d"}}));
  handle(resolved_event(record));
  // The first removal starts the 5000 ms grace. The second names a service nobody announced and is
  // passed over without a message, hence the count of one below.
  handle(mdns_event::ServiceRemoved{record.service_type, record.fullname});
  handle(mdns_event::ServiceRemoved{record.service_type, "Nobody._corvane-sync._tcp.local."});
  ASSERT_EQ(with_message(capture, "mDNS removal received; waiting for the removal grace period").size(), 1u);
  EXPECT_EQ(fields_of(with_message(capture, "mDNS removal received; waiting for the removal grace period")[0])["grace_ms"], 5000);

  manual->advance(std::chrono::seconds(3));
  // Arrives 3 s into the grace and cancels the pending removal.
  handle(resolved_event(record));
  EXPECT_EQ(with_message(capture, "mDNS service returned before removal").size(), 1u);
  manual->advance(std::chrono::seconds(3));
  // 6 s have passed since the removal, more than the 5 s grace, so the device would be gone by now
  // had the resolution not cancelled it.
  run(retire_stale_mdns_devices(app, discovery));
  EXPECT_TRUE(app::lock_app_state(*app)->devices.contains("0A1B2C3D"));

  // Without a new resolution it goes 5 s after the removal.
  handle(mdns_event::ServiceRemoved{record.service_type, record.fullname});
  // 4900 ms is just short of the grace and the device stays; the further 100 ms bring it to
  // exactly 5000 ms, where it must go. The limit itself therefore counts as expired.
  manual->advance(std::chrono::milliseconds(4900));
  run(retire_stale_mdns_devices(app, discovery));
  EXPECT_TRUE(app::lock_app_state(*app)->devices.contains("0A1B2C3D"));
  manual->advance(std::chrono::milliseconds(100));
  // Taken right before the pass, so that the retirement can be shown to send exactly one snapshot.
  const auto before = snapshots().size();
  run(retire_stale_mdns_devices(app, discovery));
  EXPECT_FALSE(app::lock_app_state(*app)->devices.contains("0A1B2C3D"));
  ASSERT_EQ(snapshots().size(), before + 1);
  EXPECT_FALSE(snapshots().back()["devices"].contains("0A1B2C3D"));
  EXPECT_EQ(with_message(capture, "Removed stale mDNS entries without active transports").size(), 1u);
  // The bookkeeping goes with the device; a leftover time here would outlive the entry it belongs
  // to.
  EXPECT_TRUE(discovery->state.last_seen.empty());
}

TEST_F(MdnsHandling, AConnectedEndDeviceOutlivesItsPresenceWithoutNetworkStatus) {
  diagnostics::LogCapture capture("info");
  auto& sim = add_device("0A1B2C3D");
  auto record = tablet_record(mdns_txt({{"name", "Box"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPiZero2W"},
                                   {"wifi_state", "connected"}, {"wifi_radio", "enabled"},
                                   {"ethernet", "unavailable"}, {"network", "wifi"}}),
                              {{127, 0, 0, 1}}, sim.endpoint().port());
  handle(resolved_event(record));
  // Needs this-> because the local variable called record hides the fixture's method of that name.
  ASSERT_TRUE(this->record("0A1B2C3D")->network_status.has_value());
  ASSERT_TRUE(connect(*this->record("0A1B2C3D")));
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));
  // No removal was announced; the device just has not been heard from for 20 s. Its presence
  // lapses, but the open connection keeps the entry.
  manual->advance(std::chrono::seconds(20));
  run(retire_stale_mdns_devices(app, discovery));
  auto kept = this->record("0A1B2C3D");
  ASSERT_TRUE(kept.has_value());
  // The network status was learned from the TXT record, so it is dropped once that announcement is
  // stale, even though the device itself stays.
  EXPECT_FALSE(kept->network_status.has_value());
  EXPECT_TRUE(with_message(capture, "Removed stale mDNS entries without active transports").empty());
}

TEST_F(MdnsHandling, ARememberedDeviceIsConnectedOnceAndItsStoredNameRefreshed) {
  diagnostics::LogCapture capture("info");
  auto& sim = add_device("0A1B2C3D");
  remember("0A1B2C3D", "Old name", "RaspberryPi5");
  // Clears what setting up the stored device may have sent, so that the payloads counted below
  // come from the answer.
  shell.clear();
  auto record = tablet_record(mdns_txt({{"name", "Vault Box"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPi5"}}),
                              {{127, 0, 0, 1}}, sim.endpoint().port());
  handle(resolved_event(record));
  EXPECT_EQ(with_message(capture, "Auto connecting to existing device").size(), 1u);
  const auto updated = shell.payloads("autoconnect-updated");
  ASSERT_EQ(updated.size(), 1u);
  // The stored "Old name" is replaced by the announced one, and the refreshed list is sent once.
  EXPECT_EQ(updated[0]["devices"]["0A1B2C3D"]["display_name"], "Vault Box");
  // Sent again before waiting for the link, so a repeat must not start a second attempt even if
  // the first one is still under way.
  handle(resolved_event(record));
  EXPECT_EQ(with_message(capture, "Auto connecting to existing device").size(), 1u);
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));
  EXPECT_EQ(sim.connections(), 1u);

  // A device that is not remembered is listed, never connected.
  auto other = tablet_record(mdns_txt({{"name", "Stranger"}, {"device_id", "0c0c0c0c"}}), {{127, 0, 0, 1}}, sim.endpoint().port());
  other.fullname = "Stranger._corvane-sync._tcp.local.";
  handle(resolved_event(other));
  EXPECT_FALSE(task_registered("0C0C0C0C"));
}

// An answer that changes nothing the store holds neither reads nor writes the file: with the
// file damaged behind the store's back, only an answer with a new name goes to it (and fails).
TEST_F(MdnsHandling, AnUnchangedAnswerLeavesTheRememberedFileAlone) {
  diagnostics::LogCapture capture("info");
  auto& sim = add_device("0A1B2C3D");
  // Stored with exactly the name and type the answer will announce, so there is nothing to
  // refresh.
  remember("0A1B2C3D", "Vault Box", "RaspberryPi5");
  auto record = tablet_record(mdns_txt({{"name", "Vault Box"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPi5"}}),
                              {{127, 0, 0, 1}}, sim.endpoint().port());
  handle(resolved_event(record));
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));
  const auto file = storage::RememberedDeviceStorage::file_path(scope);
  // From here on, going to the file shows up as a remembered_devices.failed event, which makes a
  // read visible that would otherwise leave no trace.
  storage::testing::write_text(file, "not json");
  shell.clear();
  for (int i = 0; i < 3; ++i) handle(resolved_event(record));
  EXPECT_TRUE(capture.with_event("remembered_devices.failed").empty());
  EXPECT_TRUE(shell.payloads("autoconnect-updated").empty());
  // The damaged text is still there, so nothing wrote over it either.
  EXPECT_EQ(storage::testing::read_text(file), "not json");

  // The list held for the last sign-in answers no other: after signing in again the same
  // answer goes to the file.
  auto& manager = app->state<storage::StorageManager>();
  // Signs out and in again with the same user and location. The values are equal, so what makes
  // the held list unusable is the new activation and not a different scope.
  manager.clear_scope();
  ASSERT_TRUE(manager.activate_scope(app->state<storage::StorageHost>(), scope.user_id, scope.display_name,
                                     scope.location_id));
  handle(resolved_event(record));
  EXPECT_FALSE(capture.with_event("remembered_devices.failed").empty());
  // Drops the failure just seen, so the next check can be met by the renamed answer alone.
  capture.clear();

  auto renamed = tablet_record(mdns_txt({{"name", "Vault"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPi5"}}),
                               {{127, 0, 0, 1}}, sim.endpoint().port());
  handle(resolved_event(renamed));
  EXPECT_FALSE(capture.with_event("remembered_devices.failed").empty());
}

TEST_F(MdnsHandling, AConnectedRaspberryPi5IsHandedOverToItsNewAddress) {
  diagnostics::LogCapture capture("info");
  auto& old_sim = add_device("0A1B2C3D");
  test_peers::SimDevice::Options moved;
  // A second loopback address lets both simulators answer for the same id at once, as the old and
  // the new place of one device.
  moved.address = "127.0.0.2";
  auto& new_sim = add_device("0A1B2C3D", false, moved);
  remember("0A1B2C3D", "Vault Box", "RaspberryPi5");
  auto at_old = tablet_record(mdns_txt({{"name", "Vault Box"}, {"device_id", "0a1b2c3d"}, {"device_type", "RaspberryPi5"}}),
                              {{127, 0, 0, 1}}, old_sim.endpoint().port());
  handle(resolved_event(at_old));
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));

  shell.clear();
  // Copies the first answer and changes address and port alone, so that the service is the same
  // and only the endpoint has moved.
  auto at_new = at_old;
  at_new.ipv4_addresses = {{127, 0, 0, 2}};
  at_new.port = new_sim.endpoint().port();
  handle(resolved_event(at_new));
  ASSERT_EQ(with_message(capture, "Device endpoint changed; handing over the connection").size(), 1u);
  const auto fields = fields_of(with_message(capture, "Device endpoint changed; handing over the connection")[0]);
  EXPECT_EQ(fields["address"], "127.0.0.2");
  // The new address was published while the old link still stood.
  bool published_first = false;
  // Goes through all snapshots, not the last one, because the wanted state is a passing one: the
  // new address together with a link that is still Connected.
  for (const auto& snap : snapshots()) {
    const auto& e = snap["devices"]["0A1B2C3D"];
    if (e["addr"] == "127.0.0.2" && e["connection_state"] == "Connected") published_first = true;
  }
  EXPECT_TRUE(published_first);
  // connected() can still be true because of the old link, so the new simulator's own count is
  // needed to show that the link has really moved.
  ASSERT_TRUE(eventually([&] { return new_sim.connections() == 1 && connected("0A1B2C3D"); }));
  // The old simulator saw the first connection and no further attempt.
  EXPECT_EQ(old_sim.connections(), 1u);
}

TEST_F(MdnsHandling, OtherModelsKeepTheirLinkAtANewAddress) {
  diagnostics::LogCapture capture("info");
  for (const char* type : {"RaspberryPiZero2W", "Tablet"}) {
    SCOPED_TRACE(type);
    auto& sim = add_device("0A1B2C3D", std::string_view(type) == "Tablet");
    {
      auto s = app::lock_app_state(*app);
      // Both rounds use the same id. Emptying the map makes the second type start as a new device
      // instead of changing the entry left by the first.
      s->devices.clear();
    }
    auto r = tablet_record(mdns_txt({{"name", "Box"}, {"device_id", "0a1b2c3d"}, {"device_type", type}}), {{127, 0, 0, 1}},
                           sim.endpoint().port());
    handle(resolved_event(r));
    ASSERT_TRUE(connect(*record("0A1B2C3D")));
    ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }));
    // The address changes while the port stays, which for a Raspberry Pi 5 would be an endpoint
    // change that moves the link.
    r.ipv4_addresses = {{127, 0, 0, 3}};
    handle(resolved_event(r));
    EXPECT_TRUE(connected("0A1B2C3D"));
    // Ends the link before the next round, which would otherwise find the id already connected and
    // prove nothing about its own type.
    run(force_disconnect_device(app, "0A1B2C3D", "test over", false));
  }
  EXPECT_TRUE(with_message(capture, "Device endpoint changed; handing over the connection").empty());
}

// --- the browser task against a scripted daemon ---------------------------------------------

class ScriptedDaemon final : public MdnsDaemon {
 public:
  // Keeps a reference to the clock, which must therefore outlive the daemon. It stamps shutdown
  // requests in the same virtual time the test moves.
  explicit ScriptedDaemon(Clock& clock) : clock_(clock) {}
  // Hands the receiver to the caller and keeps the sender, so the position in senders is the order
  // of the browse calls: 0 for end devices and 1 for Shelly plugs. A refused browse adds no
  // sender.
  std::expected<MdnsEventReceiver, std::string> browse(std::string_view type) override {
    std::lock_guard l(m);
    if (fail_browse == type) return std::unexpected(std::string("browse refused"));
    auto [tx, rx] = MdnsEventQueue::make(64);
    senders.push_back(std::move(tx));
    return std::move(rx);
  }
  std::expected<MdnsStatusReceiver, MdnsRequestRefused> shutdown() override {
    std::lock_guard l(m);
    // Noted before the request is accepted or refused, so refused attempts are counted and timed
    // as well.
    shutdown_requests.push_back(clock_.steady_now());
    if (try_again > 0) {
      --try_again;
      return std::unexpected(MdnsRequestRefused{true, "busy"});
    }
    auto [tx, rx] = OneShot<MdnsDaemonStatus>::make();
    // Dropping the senders closes the event streams, as happens when a daemon stops.
    senders.clear();
    // A held reply keeps its sender alive in the daemon, so the caller goes on waiting until
    // confirm() is called.
    if (hold_reply) held = std::move(tx);
    else tx.send(MdnsDaemonStatus::Shutdown);
    return std::move(rx);
  }
  std::expected<MdnsStatusReceiver, MdnsRequestRefused> status() override {
    auto [tx, rx] = OneShot<MdnsDaemonStatus>::make();
    tx.send(MdnsDaemonStatus::Running);
    return std::move(rx);
  }
  // browse_index follows the order of the browse calls, so a test waits until both are open before
  // using it. An event that the queue does not take fails the test here instead of being lost
  // unnoticed.
  void send(std::size_t browse_index, MdnsEvent e) {
    std::lock_guard l(m);
    ASSERT_LT(browse_index, senders.size());
    ASSERT_TRUE(senders[browse_index].try_send(std::move(e)).has_value());
  }
  // Needs an accepted shutdown with hold_reply set beforehand, since that is where held gets its
  // sender.
  void confirm() {
    std::lock_guard l(m);
    held.send(MdnsDaemonStatus::Shutdown);
  }

  // browse and shutdown are called by the browser task while send and confirm come from the test,
  // so these four take the lock.
  std::mutex m;
  std::vector<MdnsEventQueue::Sender> senders;
  std::vector<SteadyTime> shutdown_requests;
  std::string fail_browse;
  int try_again = 0;
  bool hold_reply = false;
  OneShot<MdnsDaemonStatus>::Sender held;

 private:
  Clock& clock_;
};

// Runs the real browser task, but with a daemon source that makes scripted daemons. Each session
// asks the source for a new one, so the index in daemons tells which start of the browser it
// belongs to.
class MdnsBrowser : public DeviceLinkTest {
 protected:
  MdnsBrowser() {
    app->manage(std::make_shared<MdnsDaemonSource>(MdnsDaemonSource{[this]() -> std::expected<std::shared_ptr<MdnsDaemon>, std::string> {
      std::lock_guard l(m);
      // Counts down on each request: with 2, the first two attempts fail and the third gets a
      // daemon.
      if (creation_failures > 0) {
        --creation_failures;
        return std::unexpected(std::string("no socket"));
      }
      // The fixture keeps a share of each daemon, so a test can still look at its shutdown
      // requests after the session has let go of it.
      daemons.push_back(std::make_shared<ScriptedDaemon>(*clock));
      return daemons.back();
    }}));
  }
  // The task calls into the source above, which uses this fixture's members, so it is stopped
  // before they are destroyed.
  ~MdnsBrowser() override { task.abort(); }

  // Kept out of the constructor so that a test can first set creation_failures or wrap the source.
  void start() { task = spawn_task(runtime->executor(), run_mdns_browser(app, discovery)); }
  std::size_t daemon_count() {
    std::lock_guard l(m);
    return daemons.size();
  }
  std::shared_ptr<ScriptedDaemon> daemon(std::size_t i) {
    std::lock_guard l(m);
    return daemons.at(i);
  }
  void notify_network_change() { app::lock_app_state(*app)->network_change_sender->send(app::Notice{}); }

  int creation_failures = 0;
  std::vector<std::shared_ptr<ScriptedDaemon>> daemons;
  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();
  TaskHandle task;
};

TEST_F(MdnsBrowser, FailedCreationsAreRetriedEveryFiveSeconds) {
  diagnostics::LogCapture capture("info");
  creation_failures = 2;
  // Read before the task starts; virtual time stands still until the test moves it, so the first
  // deadline can be compared exactly.
  const SteadyTime t0 = manual->steady_now();
  start();
  ASSERT_TRUE(eventually([&] { return manual->sleeper_count() > 0; }));
  EXPECT_EQ(manual->next_deadline(), t0 + std::chrono::seconds(5));
  // The second retry's sleep must be registered before time moves on, or it lands past the end.
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually(
      [&] { return manual->sleeper_count() > 0 && manual->next_deadline() == t0 + std::chrono::seconds(10); }));
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "mDNS browser started").empty(); }));
  const auto failures = with_message(capture, "Failed to create mDNS daemon");
  ASSERT_EQ(failures.size(), 2u);
  // Failed attempts use up a session number too: 1 and 2 fail, so the browser that starts is
  // session 3.
  EXPECT_EQ(fields_of(failures[0])["session_id"], 1);
  EXPECT_EQ(fields_of(failures[1])["session_id"], 2);
  EXPECT_EQ(fields_of(failures[0])["error"], "no socket");
  const auto started = fields_of(with_message(capture, "mDNS browser started")[0]);
  EXPECT_EQ(started["session_id"], 3);
  // No device was known at the start, so there is none to find again.
  EXPECT_EQ(started["rediscovery_count"], 0);
  EXPECT_EQ(started["grace_ms"], 15000);
}

TEST_F(MdnsBrowser, ANetworkChangeRestartsAndUnconfirmedDevicesLeaveAfterTheGrace) {
  diagnostics::LogCapture capture("info");
  start();
  // Waits for both browses and not just for the daemon, since send(0, ...) needs the first queue
  // to exist.
  ASSERT_TRUE(eventually([&] { return daemon_count() == 1 && daemon(0)->senders.size() == 2; }));
  // Gives each device a service name of its own; otherwise B would be taken for a changed answer
  // of A.
  auto seen = [](const char* id, const char* name) {
    auto r = tablet_record(mdns_txt({{"name", name}, {"device_id", id}}));
    r.fullname = std::string(name) + "._corvane-sync._tcp.local.";
    return resolved_event(r);
  };
  daemon(0)->send(0, seen("0a0a0a0a", "A"));
  daemon(0)->send(0, seen("0b0b0b0b", "B"));
  ASSERT_TRUE(eventually([&] { return app::lock_app_state(*app)->devices.size() == 2; }));

  notify_network_change();
  ASSERT_TRUE(eventually([&] { return daemon_count() == 2 && daemon(1)->senders.size() == 2; }));
  const auto restart = with_message(capture, "Restarting mDNS browser");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(fields_of(restart[0])["reason"], "network_change");
  EXPECT_EQ(daemon(0)->shutdown_requests.size(), 1u);
  ASSERT_TRUE(eventually([&] { return with_message(capture, "mDNS browser started").size() == 2; }));
  // Counts the devices carried over from the session before, A and B, which now have to be
  // confirmed again.
  EXPECT_EQ(fields_of(with_message(capture, "mDNS browser started")[1])["rediscovery_count"], 2);

  // A answers 4 s into the 15 s grace. The 12 s that follow bring the total to 16 s, past the
  // grace, and B, which stayed silent, is dropped.
  advance(std::chrono::seconds(4));
  daemon(1)->send(0, seen("0a0a0a0a", "A"));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device confirmed after discovery restart").empty(); }));
  advance(std::chrono::seconds(12));
  ASSERT_TRUE(eventually([&] { return app::lock_app_state(*app)->devices.size() == 1; }));
  EXPECT_TRUE(app::lock_app_state(*app)->devices.contains("0A0A0A0A"));
  // The expired grace removes devices but does not restart the browser.
  EXPECT_EQ(daemon_count(), 2u);

  // A closed stream ends the session as well.
  {
    // The lock covers the erase alone. It has to be free before the wait below, because ending the
    // session calls shutdown() on this same daemon, which takes it as well.
    std::lock_guard l(daemon(1)->m);
    // Index 1 is the Shelly browse, hence the reason expected below; the end-device stream stays
    // open.
    daemon(1)->senders.erase(daemon(1)->senders.begin() + 1);
  }
  ASSERT_TRUE(eventually([&] { return daemon_count() == 3; }));
  EXPECT_EQ(fields_of(with_message(capture, "Restarting mDNS browser").back())["reason"], "shelly_receiver_closed");
}

// A session's tick and its events race for the loop; whichever loses answers rather than
// throws, so neither ticks nor events cost an exception.
TEST_F(MdnsBrowser, TicksAndEventsRaceWithoutAnException) {
  diagnostics::LogCapture capture("info");
  start();
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "mDNS browser started").empty(); }));
  // Waits until the session is idle with a sleep parked, so that starting up is not part of what
  // is counted.
  ASSERT_TRUE(eventually([&] { return manual->sleeper_count() > 0; }));
  const auto before = bench::exceptions_thrown();
  for (int i = 0; i < 4; ++i) {
    // The event and the tick become ready close together, which sets up the race. A search notice
    // names no device, so the round costs little besides the loop itself.
    daemon(0)->send(0, mdns_event::SearchStarted{"_corvane-sync._tcp.local."});
    advance(kMdnsRetirementPeriod);
    // The next round may start once a sleep is parked again; moving time earlier could pass the
    // tick by.
    ASSERT_TRUE(eventually([&] { return manual->sleeper_count() > 0; }));
  }
  EXPECT_EQ(bench::exceptions_thrown() - before, 0u);
}

TEST_F(MdnsBrowser, AFailedBrowseStopsThePartialSession) {
  diagnostics::LogCapture capture("info");
  {
    // Every daemon refuses the plug browse.
    auto& source = app->state<MdnsDaemonSource>();
    // Copies the fixture's function before replacing it, so the daemons are still made and listed
    // there and daemon(0) works as usual.
    auto inner = source.create;
    source.create = [inner]() -> std::expected<std::shared_ptr<MdnsDaemon>, std::string> {
      auto d = inner();
      // The cast holds because the wrapped source makes nothing but ScriptedDaemon objects. The
      // end-device browse still succeeds, which is what leaves a half-started session to shut
      // down.
      if (d) std::static_pointer_cast<ScriptedDaemon>(*d)->fail_browse = std::string(kShellyServiceType);
      return d;
    };
  }
  start();
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Failed to start mDNS browse; shutting down partial session").empty(); }));
  const auto f = fields_of(with_message(capture, "Failed to start mDNS browse; shutting down partial session")[0]);
  EXPECT_EQ(f["service"], kShellyServiceType);
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "mDNS daemon shutdown confirmed").empty(); }));
  EXPECT_EQ(daemon(0)->shutdown_requests.size(), 1u);
}

TEST_F(MdnsBrowser, ShutdownRetriesABusyDaemonAndReportsASlowOne) {
  diagnostics::LogCapture capture("info");
  ScriptedDaemon busy(*clock);
  busy.try_again = 3;
  {
    // Time moves only to the next parked sleeper's deadline, so every wait is exact.
    auto f = boost::asio::co_spawn(runtime->executor(), request_mdns_shutdown(*app, busy), boost::asio::use_future);
    // Waits 3 ms of real time for the coroutine, then jumps to the next deadline if one is parked.
    // A fixed step could overshoot and blur the intervals checked below.
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
      if (auto next = manual->next_deadline()) manual->advance(*next - manual->steady_now());
    f.get();
  }
  // Three refusals and the accepted request make four, and the three gaps between them are 100 ms
  // each.
  ASSERT_EQ(busy.shutdown_requests.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(busy.shutdown_requests[i] - busy.shutdown_requests[i - 1], std::chrono::milliseconds(100));
  // Retrying a busy daemon is ordinary and leaves nothing in the log.
  EXPECT_TRUE(capture.records().empty());

  auto slow = std::make_shared<ScriptedDaemon>(*clock);
  slow->hold_reply = true;
  // The session gets a share of the daemon, while the test keeps its own to confirm the shutdown
  // later.
  MdnsSession session{slow, {}, 7, manual->steady_now()};
  auto done = boost::asio::co_spawn(runtime->executor(), wait_mdns_shutdown(*app, std::move(session)),
                                    boost::asio::use_future);
  // Time may move once the wait has parked its sleep; before that, the 7 s would not count towards
  // it.
  ASSERT_TRUE(eventually([&] { return manual->sleeper_count() > 0; }));
  advance(std::chrono::seconds(7), std::chrono::milliseconds(250));
  // After 7 s the wait is still on: a slow daemon is reported but not given up, so that no second
  // one is created beside it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  slow->confirm();
  done.get();
  ASSERT_EQ(with_message(capture, "mDNS shutdown has not completed; waiting before creating another daemon").size(), 1u);
  const auto confirmed = fields_of(with_message(capture, "mDNS daemon shutdown confirmed")[0]);
  EXPECT_EQ(confirmed["session_id"], 7);
  // Matches the 7 s of virtual time moved above, as the real waiting in this test does not count.
  EXPECT_EQ(confirmed["elapsed_ms"], 7000);
  // Waiting longer does not repeat the request.
  EXPECT_EQ(slow->shutdown_requests.size(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test
