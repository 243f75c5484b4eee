// Provisioning end to end over BlueZ as python3-dbusmock plays it: the real scanner scans the
// adapter and hands it to provisioning, which puts a simulated end device (key agreement and
// encrypted fields) and a simulated Shelly plug (JSON-RPC over GATT) onto the network, and
// asks the scanner for a new adapter when attempts keep failing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "discovery/ble_scanner.hpp"
#include "network/ble_provisioning.hpp"
#include "network/network_commands.hpp"
#include "network_support.hpp"
#include "support/link_stand_ins.hpp"
#include "peers/bluez_peer.hpp"
#include "platform/ble_central_bluez.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTablet = "A1B2C3D4E5F60718";
constexpr const char* kPlug = "AABBCCDDEEFF";
constexpr const char* kPassword = "pa55-Wörd-known";

// A tablet's advertisement: format, flags, the identifier, no SSID.
Bytes tablet_advertisement() { return Bytes{0x16, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x00}; }

class BluezProvisioning : public testing::NetworkFixture {
 protected:
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1});
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<app::Application> app;
  std::shared_ptr<NetworkCredentialManager> creds;
  std::unique_ptr<test_peers::BluezPeer> peer;
  std::string tablet, plug;

  void SetUp() override {
    peer = std::make_unique<test_peers::BluezPeer>();
    if (!peer->running()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-cryptography is missing";
    NetworkFixture::SetUp();
    peer->add_adapter("hci0");
    tablet = peer->add_device("hci0", "AA:BB:CC:DD:EE:01", "");
    peer->attach_peripheral(tablet, "end_device", {});
    plug = peer->add_device("hci0", "AA:BB:CC:DD:EE:02", "ShellyPlugUSG4-aabbccddeeff");
    peer->attach_peripheral(plug, "shelly", {{"mac", kPlug}});

    app = std::make_shared<app::Application>(runtime, clock, app::AppSettings{});
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
    CredentialBackends backends;
    backends.store = [s = store] { return s; };
    creds = std::make_shared<NetworkCredentialManager>(access(), host, backends);
    app->manage(creds);
    platform::BluezSettings settings;
    settings.bus_address = peer->address();
    auto central = platform::make_bluez_central(settings);
    ASSERT_TRUE(central);
    app->manage(std::make_shared<discovery::BleCentralSource>(discovery::BleCentralSource{central}));
    // The device links as the program fills them for this module, the others' slots stood in.
    devices::DeviceLinkServices links;
    fill_network_link_services(links);
    test_support::fill_link_stand_ins(links);
    devices::install_link_services(*app, std::move(links));
    install_ble_provisioning(*app);
    ASSERT_TRUE(select_network_with_password(*creds, "Venue", kPassword).has_value());
    runtime->spawn(discovery::start_ble_scanner(app));
    ASSERT_TRUE(wait_for([&] { return slot().current() != nullptr; }));
  }
  void TearDown() override {
    runtime->stop();
    runtime->join();
  }

  BleAdapterSlot& slot() { return app->state<BleAdapterSlot>(); }

  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool listed(const std::string& id) { return app::lock_app_state(*app)->bluetooth_devices.contains(id); }

  // Advertisements until the scanner has listed both devices.
  void advertise_both() {
    ASSERT_TRUE(wait_for([&] {
      peer->advertise(tablet, {{0x4ED7, tablet_advertisement()}});
      peer->advertise(plug, {{0x0BA9, Bytes{0x01, 0x02}}});
      return listed(kTablet) && listed(kPlug);
    }));
  }

  // Virtual time runs while the command waits on the bus in real time.
  std::expected<void, std::string> provision(const std::string& id) {
    auto task = run_connect_bluetooth_operation(app, id, devices::RequestSource::device_button);
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    while (f.wait_for(1ms) != std::future_status::ready) clock->advance(10ms);
    return f.get();
  }
};

TEST_F(BluezProvisioning, EndDeviceAndPlugJoinTheNetworkOverTheScannersAdapter) {
  advertise_both();

  ASSERT_TRUE(provision(kTablet)) << peer->peripheral_state(tablet)["failure"];
  auto device = peer->peripheral_state(tablet);
  EXPECT_EQ(device["ssid"], "Venue");
  EXPECT_EQ(device["password"], kPassword);
  EXPECT_EQ(device["failure"], "");

  ASSERT_TRUE(provision(kPlug));
  auto shelly = peer->peripheral_state(plug);
  EXPECT_EQ(shelly["methods"], "Shelly.GetDeviceInfo,BLE.GetConfig,WiFi.SetConfig");
  EXPECT_EQ(shelly["ssid"], "Venue");
  EXPECT_EQ(shelly["password"], kPassword);
  EXPECT_EQ(shelly["enable"], "true");
}

TEST_F(BluezProvisioning, TransientFailuresRestartTheScannerAndTheLastAttemptUsesItsNewAdapter) {
  advertise_both();
  peer->connect_behaviour(tablet, true, "org.bluez.Error.Failed", "le-connection-abort-by-local");
  const auto before = slot().generation();
  const auto first = slot().current();

  auto failed = provision(kTablet);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("le-connection-abort-by-local"), std::string::npos) << failed.error();
  // The scanner came back with a new adapter of its own.
  EXPECT_GT(slot().generation(), before);
  ASSERT_TRUE(slot().current());
  EXPECT_NE(slot().current(), first);

  // The device recovers: the next request succeeds on the new adapter.
  peer->connect_behaviour(tablet, true);
  ASSERT_TRUE(provision(kTablet));
  EXPECT_EQ(peer->peripheral_state(tablet)["ssid"], "Venue");
}

}  // namespace
}  // namespace corvane::network
