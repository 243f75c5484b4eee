// The BLE central over BlueZ as python3-dbusmock plays it on a private bus: adapters, scanning,
// advertisements as events, the stream's end, GATT, and the bounds on every call.
#include "platform/ble_central_bluez.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "foundation/runtime.hpp"
#include "peers/bluez_peer.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = BleCentralEvent::Kind;

// Written in upper case, the form in which events and address() are expected to report it; one
// lookup below uses lower case on purpose.
constexpr const char* kDevice = "0A:1B:2C:3D:4E:5F";
// The parse results are dereferenced unchecked during static initialization, so these literals
// must be valid UUIDs.
const BleUuid kServiceUuid = *BleUuid::parse("5f6d4f53-5f52-5043-5f53-56435f49445f");
const BleUuid kDataUuid = *BleUuid::parse("5f6d4f53-5f52-5043-5f64-6174615f5f5f");
const BleUuid kTabletName = *BleUuid::parse("00004ed7-0000-1000-8000-00805f9b34fb");

// Gives each test its own bus with one adapter, hci0, and a central connected to it. Tests change
// the peer's side directly and observe the central through run() for calls and through next(),
// next_of() and ends() for events.
class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<test_peers::BluezPeer>();
    // The skip returns from this function only, so a derived SetUp has to check IsSkipped()
    // itself.
    if (!peer->running()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    peer->add_adapter("hci0");
    central = make_bluez_central(settings());
    ASSERT_TRUE(central);
  }

  BluezSettings settings() {
    BluezSettings s;
    s.bus_address = peer->address();
    // Short bounds keep the time-out tests quick. A delay meant to exceed them has to be well
    // above 400 ms.
    s.connect_timeout = s.resolve_timeout = s.transfer_timeout = s.call_timeout = 400ms;
    return s;
  }

  // Results need not be default-constructible (an event stream is not).
  template <class T>
  static Task<void> into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  // Blocks the test thread until the coroutine has finished on the runtime's executor, which is
  // why the task may write into a local. Calling it from that executor could block the very thread
  // it waits for. An exception from the task is rethrown by get().
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(runtime.executor(), into(std::move(task), out), boost::asio::use_future).get();
    return std::move(*out);
  }

  std::shared_ptr<BleAdapter> first_adapter() {
    auto adapters = run(central->adapters());
    // ASSERT macros need a void function, so a failure is recorded here and null is returned;
    // callers assert on the pointer.
    EXPECT_TRUE(adapters.has_value());
    if (!adapters || adapters->empty()) return nullptr;
    return adapters->front();
  }

  // The next event, waiting a while; none when the stream stays quiet.
  static std::optional<BleCentralEvent> next(BleEventStream& events) {
    // 500 rounds of 10 ms give about 5 s. The queue is tried before the closed check, so events
    // sent just before the end are still delivered.
    for (int i = 0; i < 500; ++i) {
      if (auto e = events.try_recv()) return e;
      if (events.is_closed_and_drained()) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Events of other kinds are thrown away, so a later call cannot find them. The wait of about 5 s
  // starts anew after each discarded event.
  static std::optional<BleCentralEvent> next_of(BleEventStream& events, Kind kind) {
    while (auto e = next(events))
      if (e->kind == kind) return e;
    return std::nullopt;
  }
  static bool ends(BleEventStream& events) {
    for (int i = 0; i < 500; ++i) {
      // Pending events are removed first, because a closed stream counts as ended here only once
      // it is drained as well.
      while (events.try_recv()) {
      }
      if (events.is_closed_and_drained()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are destroyed in reverse order: the central goes first, then the bus peer, and the
  // runtime that carries their coroutines last.
  Runtime runtime;
  std::unique_ptr<test_peers::BluezPeer> peer;
  std::shared_ptr<BleCentral> central;
};

// With hci0 from the fixture, the adapters are created in the order 0, 2, 1. Index 1 is therefore
// hci1 only if the list is sorted by path; creation order would give hci2.
TEST_F(BluezCentralTest, AdaptersComeInPathOrderAndTheFirstScansWithItsFilterFirst) {
  peer->add_adapter("hci2");
  peer->add_adapter("hci1");
  auto adapters = run(central->adapters());
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 3u);

  ASSERT_TRUE(run((*adapters)[1]->start_scan({})));
  EXPECT_TRUE(peer->discovering("hci1"));
  EXPECT_FALSE(peer->discovering("hci0"));
  // Comparing the whole list checks the order as well: the filter must be set before discovery
  // starts, and no other recorded call may appear.
  EXPECT_EQ(peer->calls("/org/bluez/hci1"),
            (std::vector<std::string>{"SetDiscoveryFilter DuplicateData=true Transport=le", "StartDiscovery"}));

  ASSERT_TRUE(run((*adapters)[1]->stop_scan()));
  EXPECT_FALSE(peer->discovering("hci1"));
}

TEST_F(BluezCentralTest, AdvertisementsArriveAsEventsAndAsProperties) {
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  // The stream is opened before the device exists, so its appearance has to arrive as an event.
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  const std::string device = peer->add_device("hci0", kDevice, "Lobby");

  auto discovered = next(*events);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->kind, Kind::device_discovered);
  EXPECT_EQ(discovered->peripheral, kDevice);

  const Bytes payload{0x15, 0x02, 0x78, 0x56, 0x34, 0x12, 0x00};
  const Bytes name{'L', 'o', 'b', 'b', 'y'};
  // One advertisement with both kinds of data must give two events, manufacturer data first.
  // next() skips nothing, so an update event ahead of either would fail the test.
  peer->advertise(device, {{0x4ED7, payload}}, {{kTabletName, name}}, -48);
  auto manufacturer = next(*events);
  ASSERT_TRUE(manufacturer);
  EXPECT_EQ(manufacturer->kind, Kind::manufacturer_data);
  EXPECT_EQ(manufacturer->peripheral, kDevice);
  EXPECT_EQ(manufacturer->manufacturer_data, (BleManufacturerData{{0x4ED7, payload}}));
  auto service = next(*events);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->kind, Kind::service_data);
  EXPECT_EQ(service->service_data, (BleServiceData{{kTabletName, name}}));

  // A change of the signal strength alone is an update of the device.
  peer->advertise(device, {}, {}, -70);
  auto updated = next(*events);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->kind, Kind::device_updated);

  // The lookup must ignore case, while address() still returns the upper-case form.
  auto found = run(adapter->peripheral("0a:1b:2c:3d:4e:5f"));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->address(), kDevice);
  auto props = run((*found)->properties());
  ASSERT_TRUE(props);
  ASSERT_TRUE(*props);
  EXPECT_EQ((*props)->address, (std::array<std::uint8_t, 6>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ((*props)->local_name, "Lobby");
  EXPECT_EQ((*props)->manufacturer_data, (BleManufacturerData{{0x4ED7, payload}}));
  EXPECT_EQ((*props)->service_data, (BleServiceData{{kTabletName, name}}));
  // The second advertisement carried only a new signal strength, so the data from the first must
  // still be there next to -70.
  EXPECT_EQ((*props)->rssi, -70);

  auto listed = run(adapter->peripherals());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front()->address(), kDevice);
  EXPECT_FALSE(run(adapter->peripheral("11:22:33:44:55:66")));

  // A device BlueZ has forgotten has no properties (no failure) and is looked up no more.
  peer->remove_device("hci0", device);
  auto gone = run((*found)->properties());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The removal reaches the central with some delay, so the lookup is repeated for up to 100 x 10
  // ms; the check after the loop decides.
  for (int i = 0; i < 100 && run(adapter->peripheral(kDevice)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(run(adapter->peripheral(kDevice)));
}

// Each round sends one property with the wrong type and then a valid advertisement. The valid one
// must still arrive, which shows that the bad value did not stop the stream.
TEST_F(BluezCentralTest, MalformedValuesAreDroppedAndTheRestGoesOn) {
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  const std::string device = peer->add_device("hci0", kDevice, "Lobby");
  ASSERT_TRUE(next_of(*events, Kind::device_discovered));

  for (const char* property : {"ManufacturerData", "ServiceData", "RSSI", "UUIDs"}) {
    SCOPED_TRACE(property);
    peer->advertise_wrong_type(device, property);
    // The second byte is the property's first letter, and M, S, R and U all differ. An event left
    // over from an earlier round therefore cannot pass for this one.
    const Bytes payload{0x01, static_cast<std::uint8_t>(property[0])};
    peer->advertise(device, {{0x0BA9, payload}});
    // The broken value gave no event of its own (an RSSI change counts as an update).
    auto e = next(*events);
    ASSERT_TRUE(e);
    // Only one update is tolerated; a second one, or any other kind, fails the check below.
    if (e->kind == Kind::device_updated) e = next(*events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::manufacturer_data);
    EXPECT_EQ(e->manufacturer_data.at(0x0BA9), payload);
  }
  // The properties skip what cannot be read.
  peer->advertise_wrong_type(device, "ManufacturerData");
  auto found = run(adapter->peripheral(kDevice));
  ASSERT_TRUE(found);
  auto props = run((*found)->properties());
  ASSERT_TRUE(props);
  ASSERT_TRUE(*props);
  // Valid data was advertised in every round, so an empty map shows that the last, wrongly typed
  // value hides it instead of an old value being kept.
  EXPECT_TRUE((*props)->manufacturer_data.empty());
  // The RSSI has been unreadable since its own round, as no later advertisement in this test
  // supplies one. The name is still read, so one bad property does not spoil the rest.
  EXPECT_FALSE((*props)->rssi);
  EXPECT_EQ((*props)->local_name, "Lobby");
}

TEST_F(BluezCentralTest, PowerOffIsReportedAndTheStreamEndsWithItsAdapter) {
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  peer->set_powered("hci0", false);
  // Other events may accompany the power change, so the test waits for the kind and not for the
  // next event.
  auto off = next_of(*events, Kind::state_update);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, BleAdapterState::powered_off);
  peer->set_powered("hci0", true);
  auto on = next_of(*events, Kind::state_update);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->state, BleAdapterState::powered_on);

  peer->remove_adapter("hci0");
  // Removing the adapter has to close the stream itself; a reader would otherwise wait on it
  // forever.
  EXPECT_TRUE(ends(*events));
  // A gone adapter refuses a new stream rather than giving one that never ends.
  EXPECT_FALSE(run(adapter->events()));
}

TEST_F(BluezCentralTest, TheStreamEndsWhenBluezLeavesTheBus) {
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  peer->stop_bluez();
  EXPECT_TRUE(ends(*events));
  // The central made earlier still exists, but its calls must now fail instead of returning an
  // empty list.
  EXPECT_FALSE(run(central->adapters()));
  // Without BlueZ on the bus, or without a bus, there is no central.
  EXPECT_FALSE(make_bluez_central(settings()));
  BluezSettings nowhere = settings();
  nowhere.bus_address = "unix:path=/nonexistent/bus";
  EXPECT_FALSE(make_bluez_central(nowhere));
}

// Adds a connectable device with one service and one characteristic, and looks up its peripheral
// without connecting. Each test connects for itself, so it can first set how the peer behaves.
class BluezGattTest : public BluezCentralTest {
 protected:
  void SetUp() override {
    BluezCentralTest::SetUp();
    // Needed because a skip in the base leaves central null, and first_adapter() would dereference
    // it.
    if (IsSkipped()) return;
    device = peer->add_device("hci0", kDevice, "Plug");
    const std::string service = peer->add_service(device, kServiceUuid.to_string());
    characteristic = peer->add_characteristic(service, kDataUuid.to_string(), {"read", "write", "notify"});
    auto adapter = first_adapter();
    ASSERT_TRUE(adapter);
    auto found = run(adapter->peripheral(kDevice));
    ASSERT_TRUE(found);
    peripheral = *found;
  }

  // Names the peer gave to its objects; tests pass them back to set delays or to read the recorded
  // writes.
  std::string device, characteristic;
  std::shared_ptr<BlePeripheral> peripheral;
};

TEST_F(BluezGattTest, WriteAndReadRoundTrip) {
  ASSERT_TRUE(run(peripheral->connect()));
  ASSERT_TRUE(run(peripheral->discover_services()));
  auto chars = peripheral->characteristics();
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].uuid, kDataUuid);
  EXPECT_EQ(chars[0].service_uuid, kServiceUuid);
  // An exact comparison, so a property bit the peer did not declare would fail too.
  EXPECT_EQ(chars[0].properties, ble_property::read | ble_property::write | ble_property::notify);

  // Zero bytes and values above 0x7F show up any handling of the value as text.
  const Bytes value{0x00, 0x01, 0xFE, 0xFF};
  ASSERT_TRUE(run(peripheral->write(chars[0], value)));
  std::string type;
  EXPECT_EQ(peer->writes(characteristic, &type), std::vector<Bytes>{value});
  EXPECT_EQ(type, "request");
  auto read = run(peripheral->read(chars[0]));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, value);

  EXPECT_TRUE(run(peripheral->disconnect()));
  // Disconnecting twice must succeed, so cleanup code need not track the state.
  EXPECT_TRUE(run(peripheral->disconnect()));
  // The characteristic was copied while connected; holding it must not let a write through after
  // the disconnect.
  auto late = run(peripheral->write(chars[0], value));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Not connected");
}

TEST_F(BluezGattTest, BoundsTimeOutAndBluezTextsPassUnchanged) {
  // Services that never resolve.
  peer->connect_behaviour(device, false);
  // Connecting succeeds even though the services never resolve, because that wait belongs to
  // discover_services().
  ASSERT_TRUE(run(peripheral->connect()));
  auto unresolved = run(peripheral->discover_services());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "Service resolution timed out");
  ASSERT_TRUE(run(peripheral->disconnect()));

  // BlueZ's own refusals pass unchanged; its own no-reply reads as a time-out too.
  struct Refusal {
    const char* name;
    const char* message;
    const char* text;
  };
  // Each row holds the D-Bus error name, its message and the expected text. The first two rows
  // expect the message itself; for NoReply the name decides and the message is replaced.
  for (const Refusal& r : {Refusal{"org.bluez.Error.Failed", "le-connection-abort-by-local", "le-connection-abort-by-local"},
                           Refusal{"org.bluez.Error.NotConnected", "Not connected", "Not connected"},
                           Refusal{"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", "Connect timed out"}}) {
    SCOPED_TRACE(r.name);
    peer->connect_behaviour(device, true, r.name, r.message);
    auto refused = run(peripheral->connect());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.text);
  }

  // A connect and a write that take longer than their bounds.
  peer->connect_behaviour(device, true);
  // A delay of 1.0 s against a bound of 400 ms, so the client gives up while the peer is still
  // working.
  peer->set_delay(device, 1.0);
  auto slow = run(peripheral->connect());
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
  peer->set_delay(device, 0);
  // The 400 ms already spent plus 700 ms make 1.1 s, just past the delay, so the next connect does
  // not meet the old one.
  std::this_thread::sleep_for(700ms);  // the slow Connect finishes on the peer's side
  ASSERT_TRUE(run(peripheral->connect()));
  ASSERT_TRUE(run(peripheral->discover_services()));
  // The delay now sits on the characteristic, so connecting and resolving stay fast and only the
  // GATT calls run out of time.
  peer->set_delay(characteristic, 1.0);
  auto chars = peripheral->characteristics();
  ASSERT_EQ(chars.size(), 1u);
  auto write = run(peripheral->write(chars[0], Bytes{1}));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().find("timed out"), std::string::npos) << write.error();
  // The read has to meet its own bound even right after a write that timed out.
  auto read = run(peripheral->read(chars[0]));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("timed out"), std::string::npos) << read.error();
}

}  // namespace
}  // namespace corvane::platform
