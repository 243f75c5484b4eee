// The Shelly BLE RPC transport over the in-process central and a simulated plug's GATT side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "shelly/shelly_ble_rpc.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/shelly_ble_peripheral.hpp"
#include "platform/ble_central_fake.hpp"

namespace corvane::shelly {
namespace {

using platform::BleCharacteristic;
using platform::BleUuid;
namespace prop = platform::ble_property;

// The same digits as the plug's address A1:B2:C3:D4:E5:F6, without the colons.
constexpr const char* kMac = "A1B2C3D4E5F6";

// Links a fake adapter, one plug and the plug's scripted GATT side. Tests set failures on these
// objects, drive the client through run, then read back the recorded calls and writes.
class ShellyBleTest : public ::testing::Test {
 protected:
  ShellyBleTest() : runtime(std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1})) {
    adapter = std::make_shared<platform::FakeBleAdapter>();
    gatt = std::make_shared<test_peers::FakeShellyGatt>();
    plug = std::make_shared<platform::FakeBlePeripheral>("A1:B2:C3:D4:E5:F6", "ShellyPlugUSG4-a1b2c3d4e5f6",
                                                         test_peers::shelly_gatt_table(), gatt);
    adapter->add(plug);
  }
  // The runtime's threads must have ended before the members go: clock, adapter and plug are
  // declared after runtime and so are destroyed before it.
  ~ShellyBleTest() override {
    runtime->stop();
    runtime->join();
  }
  // Runs on the runtime while virtual time moves in 100 ms steps.
  template <class T>
  T run(Task<T> task) {
    // Waits up to a real millisecond for the task, then moves the manual clock, over and over.
    // Delays in the client thus pass quickly: ten virtual seconds take about a hundred rounds. A
    // task that never finishes would keep this loop going for good.
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(std::chrono::milliseconds(100));
    // get rethrows an exception that left the task, so it surfaces in the test that ran it.
    return f.get();
  }
  ShellyBleSession open() {
    auto s = run(open_shelly_ble_session(adapter, kMac, clock));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return *s;
  }

  std::shared_ptr<Runtime> runtime;
  ManualClock clock;
  std::shared_ptr<platform::FakeBleAdapter> adapter;
  std::shared_ptr<test_peers::FakeShellyGatt> gatt;
  std::shared_ptr<platform::FakeBlePeripheral> plug;
};

TEST_F(ShellyBleTest, OpenResetsConnectsAndCallsInPieces) {
  // Has to exist before open, or the selection event would be logged with nobody collecting it.
  diagnostics::LogCapture capture("debug");
  auto session = open();
  // The leading disconnect is the reset made before connecting, and it happens even on a plug that
  // was never connected.
  EXPECT_EQ(plug->calls(), (std::vector<std::string>{"disconnect", "connect", "discover"}));
  auto selected = capture.with_event("provisioning.peripheral_selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].kv()["bluetooth_address"], "A1:B2:C3:D4:E5:F6");

  auto result = run(shelly_ble_rpc_call(session, "Shelly.GetDeviceInfo", std::nullopt));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, Json::parse(R"({"ok":true})"));
  const std::string frame = gatt->requests().at(0);
  // Ids come from a running counter, so the test reads the one used from the frame and doesn't
  // assume a value. The exact text below also fixes the key order and shows that absent params
  // leave no key behind.
  const auto id = Json::parse(frame)["id"].get<std::uint64_t>();
  EXPECT_EQ(frame, R"({"id":)" + std::to_string(id) + R"(,"src":"tamberlo","method":"Shelly.GetDeviceInfo"})");
  const auto n = frame.size();
  // The length goes out first as four bytes, highest byte first. With a one-digit id the frame has
  // 57 bytes, so the plug gets 0, 0, 0, 57.
  EXPECT_EQ(gatt->tx_ctl_writes().at(0),
            (std::vector<std::uint8_t>{0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
  // Works out the expected split: 57 bytes give 20, 20 and 17.
  std::vector<std::size_t> pieces;
  for (std::size_t at = 0; at < n; at += 20) pieces.push_back(std::min<std::size_t>(20, n - at));
  EXPECT_EQ(gatt->data_write_sizes(), pieces);
}

TEST_F(ShellyBleTest, PiecesOfTwenty) {
  // 65 bytes leave a last piece of 5, while 60 divide evenly and must not be followed by an empty
  // piece.
  struct Case {
    std::size_t frame_size;
    std::vector<std::size_t> pieces;
  };
  // The frame's size is set through the method name's length.
  const std::string base = R"({"id":1,"src":"tamberlo","method":""})";
  // Sizes leave room for ids of any length a test run reaches.
  for (const Case& c : {Case{65, {20, 20, 20, 5}}, Case{60, {20, 20, 20}}}) {
    auto session = open();
    // A new GATT side for each size, so that its recorded requests and writes start out empty.
    gatt = std::make_shared<test_peers::FakeShellyGatt>();
    auto fresh = std::make_shared<platform::FakeBlePeripheral>("A1:B2:C3:D4:E5:F6", "ShellyPlugUSG4-a1b2c3d4e5f6",
                                                               test_peers::shelly_gatt_table(), gatt);
    // Keeps the characteristics and clock from the opened session and swaps only the peripheral,
    // so the call writes to the fresh recorder.
    session.peripheral = fresh;
    // Ids grow; pick a method so that the frame has exactly the size wanted.
    const std::uint64_t next = next_shelly_request_id() + 1;
    // base has 37 characters including its one-digit id; that digit is taken off and the real id's
    // length added. For a one-digit id, a frame of 65 needs a method name of 28 letters.
    const std::size_t fixed = base.size() - 1 + std::to_string(next).size();
    // Both sides are unsigned, so without this check a larger fixed part would wrap round to a
    // huge name length.
    ASSERT_GT(c.frame_size, fixed);
    auto r = run(shelly_ble_rpc_call(session, std::string(c.frame_size - fixed, 'M'), std::nullopt));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(gatt->requests().at(0).size(), c.frame_size);
    EXPECT_EQ(gatt->data_write_sizes(), c.pieces);
  }
}

TEST_F(ShellyBleTest, LengthPollingAndReassembly) {
  // The wrapping takes 13 characters, 11 before the text and 2 after it, which leaves 87 for the
  // x's.
  const std::string hundred = R"({"result":")" + std::string(100 - 13, 'x') + R"("})";
  ASSERT_EQ(hundred.size(), 100u);
  struct Case {
    const char* name;
    std::function<void(test_peers::FakeShellyGatt&)> script;
    std::optional<std::string> error;  // display text, or success
  };
  // Pins both sides of each limit. Twenty-nine zero lengths are waited out and the thirtieth ends
  // in a timeout. Pieces of 60 and 60 overshoot the announced 100 and still succeed, while 60
  // followed by an empty read is an early end. An announced length one above the limit of 1048576
  // is refused.
  const Case cases[] = {
      {"ready after 29 zeros", [&](auto& g) { g.zero_polls = 29; g.answer = [&](const Json&) { return hundred; }; },
       std::nullopt},
      {"30 zeros", [](auto& g) { g.zero_polls = 30; }, "Timed out waiting for Shelly BLE RPC response"},
      {"two-byte length", [](auto& g) { g.rx_ctl_value = std::vector<std::uint8_t>{0, 1}; },
       "Shelly RPC rx_ctl returned 2 bytes instead of 4"},
      {"five-byte length", [](auto& g) { g.rx_ctl_value = std::vector<std::uint8_t>{0, 0, 0, 0, 1}; },
       "Shelly RPC rx_ctl returned 5 bytes instead of 4"},
      {"overshoot", [&](auto& g) { g.piece_sizes = {60, 60}; g.answer = [&](const Json&) { return hundred; }; },
       std::nullopt},
      {"early end", [&](auto& g) { g.piece_sizes = {60, 0}; g.answer = [&](const Json&) { return hundred; }; },
       "Shelly RPC data stream ended early after 60 of 100 bytes"},
      {"too large", [](auto& g) { g.announced_length = kShellyBleResponseLimit + 1; },
       "Shelly RPC response too large: 1048577 bytes"},
      {"length write fails", [](auto& g) { g.fail_write_ctl = "gatt busy"; }, "Failed to write Shelly RPC frame length: gatt busy"},
      {"piece write fails", [](auto& g) { g.fail_write_data = "gatt busy"; }, "Failed to write Shelly RPC payload chunk: gatt busy"},
      {"length read fails", [](auto& g) { g.fail_read_ctl = "gone"; }, "Failed to read Shelly RPC response length: gone"},
      {"piece read fails", [](auto& g) { g.fail_read_data = "gone"; }, "Failed to read Shelly RPC response chunk: gone"},
      {"error answer", [](auto& g) { g.answer = [](const Json&) { return std::string(R"({"error":{"code":401}})"); }; },
       "Shelly JSON-RPC requires authentication: Unknown Shelly RPC error"},
      {"not json", [](auto& g) { g.answer = [](const Json&) { return std::string("nope"); }; },
       "Failed to parse Shelly RPC response JSON: "},
  };
  for (const Case& c : cases) {
    // Adds the row's name to every failure below, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    // Each row scripts a new GATT side before the peripheral is built on it, so no failure setting
    // carries over to the next row.
    gatt = std::make_shared<test_peers::FakeShellyGatt>();
    c.script(*gatt);
    auto peripheral = std::make_shared<platform::FakeBlePeripheral>("A1:B2:C3:D4:E5:F6", "ShellyPlugUSG4-a1b2c3d4e5f6",
                                                                    test_peers::shelly_gatt_table(), gatt);
    // Builds the session by hand, without open_shelly_ble_session, so the rows exercise the call
    // alone.
    ShellyBleSession session{peripheral, *find_shelly_rpc_characteristics(peripheral->characteristics()), &clock};
    auto r = run(shelly_ble_rpc_call(session, "Shelly.GetStatus", std::nullopt));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().display();
      // 87 is the length of the inner text: the call returns the value under "result", not the
      // whole answer of 100 bytes.
      EXPECT_EQ((*r).get<std::string>().size(), 87u);
    } else {
      ASSERT_FALSE(r);
      // rfind from position 0 finds the text only at the very start, so this is a prefix check.
      // The row with invalid JSON needs it, as its expected text stops where the parser's details
      // would follow.
      EXPECT_EQ(r.error().display().rfind(*c.error, 0), 0u) << r.error().display();
    }
  }
}

// Places a characteristic in the RPC service unless told otherwise; passing another service builds
// the misplaced ones.
BleCharacteristic ch(const BleUuid& u, std::uint8_t properties, const BleUuid& service = shelly_rpc_service_uuid()) {
  return BleCharacteristic{u, service, properties};
}

TEST_F(ShellyBleTest, RolesFollowProperties) {
  const BleUuid other = *BleUuid::parse("0000180a-0000-1000-8000-00805f9b34fb");
  // Both control characteristics carry the rx UUID: the writable one becomes tx_ctl.
  auto roles = find_shelly_rpc_characteristics({ch(shelly_rpc_data_uuid(), prop::read),
                                                ch(shelly_rpc_rx_ctl_uuid(), prop::write),
                                                ch(shelly_rpc_rx_ctl_uuid(), prop::read)});
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->tx_ctl.properties, prop::write);
  EXPECT_EQ(roles->rx_ctl.properties, prop::read);
  // No properties at all: the first control characteristic in both roles.
  auto bare = find_shelly_rpc_characteristics({ch(shelly_rpc_data_uuid(), 0), ch(shelly_rpc_tx_ctl_uuid(), 0)});
  ASSERT_TRUE(bare);
  // The only control characteristic here has the tx UUID, yet it also fills the rx role, so the
  // UUID doesn't bind a characteristic to one direction.
  EXPECT_EQ(bare->rx_ctl.uuid, shelly_rpc_tx_ctl_uuid());

  struct Case {
    std::vector<BleCharacteristic> set;
    std::string error;
  };
  // The rows show which complaint wins: data is missed before tx_ctl, and the service is named
  // only when both were found under a different one.
  const Case cases[] = {
      {{ch(other, prop::read, other)}, "Shelly BLE RPC characteristic not found: data"},
      {{ch(shelly_rpc_data_uuid(), prop::read)}, "Shelly BLE RPC characteristic not found: tx_ctl"},
      {{ch(shelly_rpc_data_uuid(), prop::read, other), ch(shelly_rpc_tx_ctl_uuid(), prop::write, other)},
       "Shelly BLE RPC service not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_shelly_rpc_characteristics(c.set).error().display(), c.error);
  // Ties two functions together: the text produced for an empty list has to be one that the
  // unavailable check recognises, so rewording either side can break the other.
  EXPECT_TRUE(is_shelly_ble_rpc_unavailable(find_shelly_rpc_characteristics({}).error().display()));
}

TEST_F(ShellyBleTest, FindingThePlug) {
  // Eleven digits in place of twelve. The listing count of 0 below shows that the id is refused
  // before the adapter is asked.
  EXPECT_EQ(run(open_shelly_ble_session(adapter, "A1B2C3D4E5F", clock)).error().display(),
            "Invalid Shelly device ID: A1B2C3D4E5F");
  EXPECT_EQ(adapter->listings(), 0u);

  // Its name ends in the wanted id but its address differs, and that must not be enough to select
  // it.
  auto lookalike = std::make_shared<platform::FakeBlePeripheral>("00:00:00:00:00:01", "ShellyPlusPlug-0A0B0C0D0E0F",
                                                                 test_peers::shelly_gatt_table(), gatt);
  auto nameless = std::make_shared<platform::FakeBlePeripheral>("00:00:00:00:00:02", std::nullopt,
                                                                test_peers::shelly_gatt_table(), gatt);
  adapter->add(lookalike);
  adapter->add(nameless);
  // The adapter's count keeps running, so only the difference belongs to this search.
  const auto before = adapter->listings();
  EXPECT_EQ(run(open_shelly_ble_session(adapter, "0a0b0c0d0e0f", clock)).error().display(),
            "Shelly peripheral not found for device ID 0A0B0C0D0E0F");
  // The search lists a fixed number of times before giving up. The id was given in lower case and
  // comes back in upper case in the error.
  EXPECT_EQ(adapter->listings() - before, kShellyBleListings);
  EXPECT_TRUE(lookalike->calls().empty());

  auto late = std::make_shared<platform::FakeBleAdapter>();
  // The plug stays hidden for three listings, so the fourth is the one that finds it.
  late->add_later(plug, 3);
  EXPECT_TRUE(run(open_shelly_ble_session(late, kMac, clock)));
  EXPECT_EQ(late->listings(), 4u);

  auto broken = std::make_shared<platform::FakeBleAdapter>();
  broken->fail_listing = "adapter off";
  EXPECT_EQ(run(open_shelly_ble_session(broken, kMac, clock)).error().display(),
            "Failed to list BLE peripherals while locating Shelly device: adapter off");
}

TEST_F(ShellyBleTest, FailedOpeningsResetThePeripheral) {
  diagnostics::LogCapture capture("debug");
  plug->fail_connect = "le-connection-abort-by-local";
  EXPECT_EQ(run(open_shelly_ble_session(adapter, kMac, clock)).error().display(),
            "Failed to connect to Shelly over BLE: le-connection-abort-by-local");
  // Discovery is never tried after a failed connect. The last disconnect is the cleanup, so the
  // plug isn't left half connected.
  EXPECT_EQ(plug->calls(), (std::vector<std::string>{"disconnect", "connect", "disconnect"}));

  plug->fail_connect.reset();
  plug->fail_discover = "timeout";
  // Now both resets fail as well, yet the opening still reports the discovery error: a failed
  // reset is logged and doesn't replace the cause.
  plug->fail_disconnect = "not connected";
  EXPECT_EQ(run(open_shelly_ble_session(adapter, kMac, clock)).error().display(),
            "Failed to discover Shelly BLE services: timeout");
  auto cleanup = capture.with_event("shelly_ble_rpc.reset_peripheral");
  // The capture spans both openings, and the first one made two resets that worked. A count of 2
  // therefore means that only failed resets produce this event.
  ASSERT_EQ(cleanup.size(), 2u);
  EXPECT_EQ(cleanup[0].kv()["context"], "before Shelly BLE connection");
  EXPECT_EQ(cleanup[1].kv()["context"], "after Shelly BLE open failure");
  EXPECT_EQ(cleanup[1].kv()["error"], "not connected");
}

TEST(ShellyBleUnavailable, Texts) {
  // The odd capitals show that letter case is ignored. A timeout doesn't count as unavailable,
  // since the plug may have the service and just not have answered.
  for (const char* yes : {"RPC DISABLED", "operation Not Supported", "Shelly BLE RPC service not found"})
    EXPECT_TRUE(is_shelly_ble_rpc_unavailable(yes)) << yes;
  EXPECT_FALSE(is_shelly_ble_rpc_unavailable("Timed out waiting for Shelly BLE RPC response"));
}

TEST(ShellyBleReassembly, NeverKeepsMoreThanAnnounced) {
  // Announces five bytes. After three, the empty piece is turned down and changes nothing; of the
  // next four only two still fit, so received stops at 5 and not 7.
  ShellyBleResponseBuffer buffer(5);
  EXPECT_TRUE(buffer.append({1, 2, 3}));
  EXPECT_FALSE(buffer.complete());
  EXPECT_FALSE(buffer.append({}));
  EXPECT_TRUE(buffer.append({4, 5, 6, 7}));
  EXPECT_TRUE(buffer.complete());
  EXPECT_EQ(buffer.received(), 5u);
}

}  // namespace
}  // namespace corvane::shelly
