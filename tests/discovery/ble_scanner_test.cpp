// The BLE scanner against the in-process central in virtual time: intake of advertisements,
// expiry after 60 s, the restart handshake with provisioning, and names that arrive late.
#include "discovery/ble_scanner.hpp"

#include "devices/device_test_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "platform/ble_central_fake.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::BleCentralEvent;
using platform::BlePeripheralProperties;
using Kind = BleCentralEvent::Kind;

// Tablet 12345678, Wi-Fi connected, no SSID.
const Bytes kTablet{0x15, 0x02, 0x78, 0x56, 0x34, 0x12, 0x00};
// Raspberry Pi 5 DEADBEEF, wrong password, SSID "Ven".
const Bytes kPi{0x55, 0x04, 0xEF, 0xBE, 0xAD, 0xDE, 0x03, 'V', 'e', 'n'};
constexpr const char* kTabletPeripheral = "0A:1B:2C:3D:4E:5F";
constexpr const char* kPiPeripheral = "11:22:33:44:55:66";

platform::BleUuid service_uuid() { return *platform::BleUuid::parse("00004ed7-0000-1000-8000-00805f9b34fb"); }

// A tablet sends its name in the service data. Without a name that entry is left out altogether,
// which is different from sending an empty one.
BlePeripheralProperties tablet_properties(std::optional<std::string> name) {
  BlePeripheralProperties p;
  p.address = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  p.manufacturer_data[0x4ED7] = kTablet;
  if (name) p.service_data[service_uuid()] = Bytes(name->begin(), name->end());
  p.rssi = -60;
  return p;
}

// Feeds advertisements straight into the handlers, with no scanner running. Sightings and
// peripheral ids persist from one call to the next, as later steps depend on what earlier ones
// recorded.
class BleScannerTest : public DeviceLinkTest {
 protected:
  BleScannerTest() {
    // Ages are then measured on the clock that the tests advance by hand; on real time nothing
    // would expire during a test.
    sightings->clock = clock.get();
    // The scanner is started with the app alone, so the fake central has to be registered there
    // first.
    app->manage(std::make_shared<BleCentralSource>(BleCentralSource{central}));
  }

  // Returns a copy made under the lock, so a test can examine it without blocking the code that
  // updates the list.
  std::optional<app::BluetoothDevice> listed(const std::string& id) {
    auto s = app::lock_app_state(*app);
    auto it = s->bluetooth_devices.find(id);
    if (it == s->bluetooth_devices.end()) return std::nullopt;
    return it->second;
  }
  // Counts all device list publications since the test began, so a test compares it before and
  // after a step.
  std::size_t publications() { return shell.payloads("bluetooth-devices-updated").size(); }
  void advertise(const std::string& peripheral, BlePeripheralProperties props, Bytes bytes) {
    run(handle_ble_advertisement(app, peripheral, std::move(props), std::move(bytes), sightings, ids));
  }
  void expire() { run(expire_ble_devices(app, sightings)); }

  std::shared_ptr<BleSightings> sightings = std::make_shared<BleSightings>();
  std::shared_ptr<BlePeripheralIds> ids = std::make_shared<BlePeripheralIds>();
  std::shared_ptr<platform::FakeBleCentral> central = std::make_shared<platform::FakeBleCentral>();
};

// The id is stored lowest byte first, so 78 56 34 12 is listed as 12345678. While no name is
// known, the device appears under the fallback and its peripheral is remembered in
// unresolved_ble_names. The name that arrives later removes that record and causes the second
// publication.
TEST_F(BleScannerTest, TabletNameArrivesLaterAndRepeatsPublishNothing) {
  advertise(kTabletPeripheral, tablet_properties(std::nullopt), kTablet);
  auto entry = listed("12345678");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->display_name, "Unnamed Tablet");
  EXPECT_EQ(entry->kind, app::BleDeviceType::tablet);
  EXPECT_EQ(entry->device_type, "Tablet");
  EXPECT_EQ(entry->wifi_state, "Connected");
  EXPECT_EQ(app::lock_app_state(*app)->unresolved_ble_names.at("12345678"), kTabletPeripheral);
  EXPECT_EQ(publications(), 1u);

  // The same advertisement again changes nothing and publishes nothing.
  advertise(kTabletPeripheral, tablet_properties(std::nullopt), kTablet);
  EXPECT_EQ(publications(), 1u);

  advertise(kTabletPeripheral, tablet_properties("  Lobby  "), kTablet);
  EXPECT_EQ(listed("12345678")->display_name, "Lobby");
  EXPECT_FALSE(app::lock_app_state(*app)->unresolved_ble_names.contains("12345678"));
  ASSERT_EQ(publications(), 2u);
  // Comparing the dumped text fixes the field order and shows that unknown values are sent as null
  // instead of being left out.
  EXPECT_EQ(shell.payloads("bluetooth-devices-updated").back()["12345678"].dump(),
            R"({"id":"12345678","display_name":"Lobby","kind":"tablet","device_type":"Tablet",)"
            R"("wifi_state":"Connected","network_status":null,"provisioning":false,"provisioning_cooldown":false,)"
            R"("ssid":null,"ssid_preview":null,"ssid_truncated":false})");
}

// The mDNS name must win over the advertised pi-local. The provisioning flag is read from
// provisioning_devices only when the entry is created, so clearing that set and advertising again
// leaves the flag on.
TEST_F(BleScannerTest, MdnsNameWinsAndProvisioningFlagIsTakenAtCreation) {
  {
    // Both records must be there before the first advertisement, because that is what creates the
    // entry.
    auto s = app::lock_app_state(*app);
    s->discovered_names["DEADBEEF"] = "Bar Pi";
    s->provisioning_devices.insert("DEADBEEF");
  }
  BlePeripheralProperties props;
  props.local_name = "pi-local";
  advertise(kPiPeripheral, props, kPi);
  auto entry = listed("DEADBEEF");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->display_name, "Bar Pi");
  EXPECT_EQ(entry->kind, app::BleDeviceType::raspberry_pi);
  EXPECT_EQ(entry->device_type, "RaspberryPi5");
  EXPECT_EQ(entry->ssid, "Ven");
  EXPECT_TRUE(entry->provisioning);
  app::lock_app_state(*app)->provisioning_devices.clear();
  advertise(kPiPeripheral, props, kPi);
  EXPECT_TRUE(listed("DEADBEEF")->provisioning);
}

// An age of exactly 60 s is still allowed, and one nanosecond more removes the device. Its mDNS
// name goes too, since it would otherwise outrank the advertised name if the device came back.
TEST_F(BleScannerTest, ExpiryAfterSixtySecondsDropsTheEntryAndItsMdnsName) {
  diagnostics::LogCapture capture("debug");
  advertise(kTabletPeripheral, tablet_properties("Lobby"), kTablet);
  app::lock_app_state(*app)->discovered_names["12345678"] = "Lobby";
  manual->advance(std::chrono::seconds(60));
  expire();
  EXPECT_TRUE(listed("12345678"));
  manual->advance(std::chrono::nanoseconds(1));
  expire();
  EXPECT_FALSE(listed("12345678"));
  EXPECT_FALSE(app::lock_app_state(*app)->discovered_names.contains("12345678"));
  auto removed = capture.with_event("discovery.removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].kv()["reason"], "advertisement_timeout");
  // A hidden device is not swept twice, but its removal was published.
  const auto before = publications();
  expire();
  EXPECT_EQ(publications(), before);
}

// The device is heard at 0 s, a rejected payload follows at 50 s and the sweep runs at 100 s. The
// entry survives because the rejected payload, only 50 s old by then, counts as a sign of life.
// The peripheral id links that payload to the device even though no device id could be read from
// it.
TEST_F(BleScannerTest, RejectionNamesTheDeviceLastSeenThereAndKeepsItAlive) {
  diagnostics::LogCapture capture("debug");
  advertise(kTabletPeripheral, tablet_properties("Lobby"), kTablet);
  manual->advance(std::chrono::seconds(50));
  // The payload's first byte is reported as the format, 0x26, and its eleven bytes as payload_len.
  advertise(kTabletPeripheral, tablet_properties("Lobby"), Bytes{0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  manual->advance(std::chrono::seconds(50));
  expire();
  EXPECT_TRUE(listed("12345678"));  // the touch kept it
  auto rejected = capture.with_event("discovery.ble_advertisement_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  Json f = rejected[0].kv();
  EXPECT_EQ(f["device_id"], "12345678");
  EXPECT_EQ(f["peripheral"], kTabletPeripheral);
  EXPECT_EQ(f["bluetooth_address"], "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(f["ble_service_name"], "Lobby");
  EXPECT_EQ(f["manufacturer_id"], "0x4ED7");
  EXPECT_EQ(f["advertisement_format"], "0x26");
  EXPECT_EQ(f["payload_len"], 11);
  // From a peripheral never identified: no device and nothing kept alive.
  ids->table.clear();
  // With the id table cleared and a new peripheral, nothing leads to a device, so device_id is
  // null. The payload counts as empty, which leaves no format to report either.
  advertise("77:77:77:77:77:77", {}, Bytes{0x03, 0xFF, 0xD7, 0x4E});
  rejected = capture.with_event("discovery.ble_advertisement_rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_TRUE(rejected[1].kv()["device_id"].is_null());
  EXPECT_TRUE(rejected[1].kv()["advertisement_format"].is_null());
  EXPECT_EQ(rejected[1].kv()["rejection"], Json({{"reason", "empty_payload"}}));
}

// The result says whether the advertisement was recognised as a plug, not whether a device was
// added. The second call therefore returns true without a publication. After expiry the same
// advertisement creates the entry again.
TEST_F(BleScannerTest, ShellyPlugIsAddedOnceAndAfreshAfterExpiry) {
  auto shelly = [&](std::optional<std::string> name) {
    return run(handle_shelly_ble_advertisement(app, "AA:BB:CC:DD:EE:FF", std::move(name), "AA:BB:CC:DD:EE:FF", -50,
                                               sightings, ids));
  };
  EXPECT_FALSE(shelly(std::nullopt));
  EXPECT_FALSE(shelly("some speaker"));
  EXPECT_EQ(publications(), 0u);
  EXPECT_TRUE(shelly("ShellyPlugUSG4-aabbccddeeff"));
  auto entry = listed("AABBCCDDEEFF");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->display_name, "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(entry->kind, app::BleDeviceType::shelly_plug);
  EXPECT_EQ(entry->device_type, "Shelly Plug");
  EXPECT_TRUE(shelly("ShellyPlugUSG4-aabbccddeeff"));
  EXPECT_EQ(publications(), 1u);
  manual->advance(std::chrono::seconds(61));
  expire();
  EXPECT_FALSE(listed("AABBCCDDEEFF"));
  EXPECT_TRUE(shelly("ShellyPlugUSG4-aabbccddeeff"));
  EXPECT_TRUE(listed("AABBCCDDEEFF"));
}

// What the scanner hands to those that borrow its adapter, and how often it did.
class RecordingPublisher final : public BleAdapterPublisher {
 public:
  // The scanner publishes from the runtime's executor while the test thread reads, so every access
  // takes the mutex.
  void publish(std::shared_ptr<platform::BleAdapter> adapter) override {
    std::lock_guard l(m_);
    adapter_ = std::move(adapter);
    // Goes up with each publication and is left alone by withdraw, so it can serve as the
    // generation number.
    ++publications_;
  }
  void withdraw() override {
    std::lock_guard l(m_);
    adapter_.reset();
  }
  bool holds_adapter() const {
    std::lock_guard l(m_);
    return adapter_ != nullptr;
  }
  std::uint64_t publications() const {
    std::lock_guard l(m_);
    return publications_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::shared_ptr<platform::BleAdapter> adapter_;
  std::uint64_t publications_ = 0;
};

// A scanner supervisor over one fake adapter; the tests drive it through the adapter.
class BleScannerRunTest : public BleScannerTest {
 protected:
  BleScannerRunTest() {
    adapter = std::make_shared<platform::FakeBleAdapter>();
    central->add(adapter);
    // The explicit type registers the recorder under the interface and not under its own class,
    // which only the tests know.
    app->manage<BleAdapterPublisher>(publisher);
  }
  // The task handle is dropped and the scanner runs beside the test body, so the tests wait for
  // its effects with advance_until.
  void start() { (void)spawn_task(runtime->executor(), start_ble_scanner(app)); }
  std::uint64_t generation() { return publisher->publications(); }
  bool published() { return publisher->holds_adapter(); }
  // Virtual time moves on in small steps until `done`.
  bool advance_until(const std::function<bool()>& done, int steps = 200) {
    // Each round first gives the running tasks up to 20 ms of real time and then moves the virtual
    // clock by 100 ms. The default 200 steps thus cover 20 s of virtual time. The final check
    // after the loop is needed because the last round ends with an advance.
    for (int i = 0; i < steps; ++i) {
      if (eventually(done, std::chrono::milliseconds(20))) return true;
      manual->advance(std::chrono::milliseconds(100));
    }
    return done();
  }
  // The returned pointer is shared with the adapter, so a test can change the peripheral's
  // properties while the scanner runs.
  std::shared_ptr<platform::FakeBlePeripheral> add_peripheral(const std::string& address) {
    auto p = std::make_shared<platform::FakeBlePeripheral>(address, std::nullopt, std::vector<platform::BleCharacteristic>{},
                                                           nullptr);
    adapter->add(p);
    return p;
  }
  std::shared_ptr<platform::FakeBleAdapter> adapter;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

// A restart has to end the running scan, publish the adapter a second time and start a second
// scan. The test waits for the publication count as well as for an adapter being held, because the
// adapter of the first run alone would satisfy the latter.
TEST_F(BleScannerRunTest, RestartHandshakePublishesANewCentralWithAHigherGeneration) {
  diagnostics::LogCapture capture("debug");
  start();
  ASSERT_TRUE(advance_until([&] { return published(); }));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(adapter->scans_started(), 1u);
  // Two requests close together end the run once, whether the second finds the run still
  // listening or already gone.
  const app::NoticeSender restarts = *app::lock_app_state(*app)->ble_restart_sender;
  // The return value is the number of receivers reached. The one running scanner takes the first
  // notice; the second may find it already gone and reach none.
  EXPECT_EQ(restarts.send(app::Notice{}), 1u);
  EXPECT_LE(restarts.send(app::Notice{}), 1u);
  ASSERT_TRUE(advance_until([&] { return generation() == 2u && published(); }));
  EXPECT_EQ(adapter->scans_stopped(), 1u);
  EXPECT_EQ(adapter->scans_started(), 2u);
  EXPECT_FALSE(with_message(capture, "Restarting BLE manager and adapter").empty());
  EXPECT_FALSE(with_message(capture, "BLE backend restart requested").empty());
  // Gives a wrongly remembered second request the time to cause another restart, in virtual time
  // for timers and in real time for the tasks. The generation must still be 2 afterwards.
  manual->advance(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(generation(), 2u);
}

TEST_F(BleScannerRunTest, PowerOffWithdrawsTheCentralUntilAnAdapterIsBack) {
  diagnostics::LogCapture capture("debug");
  // What the front end was told, repeats folded: every run without an adapter tells it again.
  const auto told = [&] {
    std::string out, last;
    std::size_t absent = 0;
    // Only a payload that differs from the one before it is added to the text, while each report
    // of a missing adapter is counted. The first part shows the order of changes and the second
    // that the scanner keeps trying.
    for (const auto& p : shell.payloads("bluetooth-adapter-state")) {
      if (p == Json{{"found", false}}) ++absent;
      if (p.dump() != last) out += last = p.dump();
    }
    return std::pair{out, absent};
  };
  start();
  ASSERT_TRUE(advance_until([&] { return published(); }));
  EXPECT_EQ(told().first, R"({"found":true})");
  // The adapter must be gone before the power-off event is sent. Otherwise the scanner's next run
  // could find it again at once and never report it missing.
  central->clear();
  BleCentralEvent off;
  off.kind = Kind::state_update;
  off.state = platform::BleAdapterState::powered_off;
  ASSERT_TRUE(adapter->emit(off));
  ASSERT_TRUE(advance_until([&] { return !published(); }));
  ASSERT_TRUE(advance_until([&] { return !with_message(capture, "No Bluetooth adapter found").empty(); }));
  // Three reports of a missing adapter prove that the scanner looks again by itself after a failed
  // run.
  ASSERT_TRUE(advance_until([&] { return told().second >= 3; }));
  EXPECT_EQ(told().first, R"({"found":true}{"found":false})");
  central->add(adapter);
  ASSERT_TRUE(advance_until([&] { return published(); }));
  // The adapter object is the same as before, but its return counts as a new publication.
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(told().first, R"({"found":true}{"found":false}{"found":true})");
}

TEST_F(BleScannerRunTest, EventsReachTheIntakeAndLateNamesAreFilledIn) {
  auto tablet = add_peripheral(kTabletPeripheral);
  // The discovery event names only the peripheral, so its properties have to be in place before
  // the event is sent.
  tablet->set_properties(tablet_properties(std::nullopt));
  auto other = add_peripheral("99:99:99:99:99:99");
  start();
  ASSERT_TRUE(advance_until([&] { return published(); }));
  BleCentralEvent discovered;
  discovered.kind = Kind::device_discovered;
  discovered.peripheral = kTabletPeripheral;
  ASSERT_TRUE(adapter->emit(discovered));
  ASSERT_TRUE(advance_until([&] { return listed("12345678").has_value(); }));
  EXPECT_EQ(listed("12345678")->display_name, "Unnamed Tablet");
  // The central learns the name; the next tick's refresh takes it up.
  tablet->set_properties(tablet_properties("Lobby"));
  // No event is sent for the new name. Only the scanner's own refresh of unresolved names can pick
  // it up.
  ASSERT_TRUE(advance_until([&] { return listed("12345678")->display_name == "Lobby"; }));
  EXPECT_FALSE(app::lock_app_state(*app)->unresolved_ble_names.contains("12345678"));
  // Other companies' data only keeps a known peripheral alive.
  BleCentralEvent foreign;
  // This peripheral was never identified as a device, so its data must not create a list entry.
  foreign.kind = Kind::manufacturer_data;
  foreign.peripheral = "99:99:99:99:99:99";
  foreign.manufacturer_data[0x004C] = {1, 2, 3};
  ASSERT_TRUE(adapter->emit(foreign));
  BleCentralEvent connected;
  connected.kind = Kind::device_connected;
  connected.peripheral = kTabletPeripheral;
  ASSERT_TRUE(adapter->emit(connected));
  // Unheard for more than a minute: gone.
  ASSERT_TRUE(advance_until([&] { return !listed("12345678").has_value(); }, 900));
  // An empty list also shows that the foreign peripheral never became a device.
  EXPECT_EQ(app::lock_app_state(*app)->bluetooth_devices.size(), 0u);
  (void)other;
}

}  // namespace
}  // namespace corvane::devices::test
