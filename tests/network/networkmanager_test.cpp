// The WLAN layer against NetworkManager as python3-dbusmock plays it, on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/wifi_lookup.hpp"
#include "network/wifi_scanner.hpp"
#include "peers/networkmanager_peer.hpp"
#include "peers/power_bus_peer.hpp"
#include "platform/wlan.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using platform::WlanEvent;
using platform::WlanEventKind;

constexpr platform::InterfaceKey kFirst = 0x112233445501ull;
constexpr platform::InterfaceKey kSecond = 0x112233445502ull;
constexpr std::uint32_t kWpa = 0x188;

// Events from the client's notification thread.
class Events {
 public:
  void push(const WlanEvent& e) {
    {
      std::lock_guard l(m_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  // With an interface, events of that kind for other interfaces (a device the bus announced
  // before the test began) are passed over.
  std::optional<WlanEvent> wait_for(WlanEventKind kind, std::optional<platform::InterfaceKey> interface = std::nullopt) {
    std::unique_lock l(m_);
    std::optional<WlanEvent> found;
    cv_.wait_for(l, 10s, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->kind == kind && (!interface || it->interface == *interface)) {
          found = *it;
          events_.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<WlanEvent> events_;
};

class NetworkManagerWlan : public ::testing::Test {
 protected:
  std::unique_ptr<test_peers::NetworkManagerPeer> peer;
  std::shared_ptr<platform::Wlan> wlan;
  std::string first, second;

  void SetUp() override {
    peer = std::make_unique<test_peers::NetworkManagerPeer>();
    if (!peer->running()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    first = peer->add_wifi_device("wlan0", "11:22:33:44:55:01");
    second = peer->add_wifi_device("wlan1", "11:22:33:44:55:02", 30);
    wlan = platform::make_networkmanager_wlan({.bus_address = peer->address(), .call_timeout_ms = 5000});
  }
  std::unique_ptr<platform::WlanClient> client() {
    auto opened = wlan->open();
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
};

TEST_F(NetworkManagerWlan, DevicesAreInterfacesKeyedByTheirPermanentAddress) {
  auto c = client();
  auto keys = c->list_interfaces();
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(*keys, (std::vector<platform::InterfaceKey>{kFirst, kSecond}));
  EXPECT_EQ(platform::interface_key_text(kFirst), "00000000000000000000112233445501");
}

TEST_F(NetworkManagerWlan, AccessPointsAreNetworksWithTheirSecurity) {
  peer->add_access_point(first, "ap1", "Cafe", 0);
  peer->add_access_point(first, "ap2", "Venue", kWpa);
  peer->add_access_point(first, "ap3", "", kWpa);                  // hidden
  peer->add_access_point(first, "ap4", "Caf\xC3\xA9\xFF", kWpa);    // not UTF-8
  auto c = client();
  ASSERT_TRUE(c->list_interfaces().has_value());
  auto networks = c->available_networks(kFirst);
  ASSERT_TRUE(networks.has_value()) << networks.error();
  ASSERT_EQ(networks->size(), 3u);
  EXPECT_EQ((*networks)[0].ssid, "Cafe");
  EXPECT_TRUE((*networks)[0].open);
  EXPECT_FALSE((*networks)[1].open);
  EXPECT_EQ(decode_ssid((*networks)[2].ssid), "Caf\xC3\xA9\xEF\xBF\xBD");
  EXPECT_TRUE(is_open_network(*wlan, "Cafe"));
  EXPECT_FALSE(is_open_network(*wlan, "Venue"));
  EXPECT_FALSE(is_open_network(*wlan, "Elsewhere"));

  peer->add_access_point(second, "ap5", std::string(33, 'x'), 0);
  EXPECT_EQ(c->available_networks(kSecond).error(), platform::kWlanInvalidData);
}

TEST_F(NetworkManagerWlan, ScansFinishByLastScanAndRefusalsMap) {
  auto c = client();
  ASSERT_TRUE(c->list_interfaces().has_value());
  Events events;
  ASSERT_TRUE(c->register_notifications([&](const WlanEvent& e) { events.push(e); }).has_value());
  peer->scan_behaviour(first, true);
  ASSERT_TRUE(c->request_scan(kFirst).has_value());
  auto done = events.wait_for(WlanEventKind::scan_completed);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->interface, kFirst);

  struct Case {
    std::string name, message;
    std::optional<std::uint32_t> code;  // none: counts as requested
  };
  const std::vector<Case> cases = {
      {"org.freedesktop.NetworkManager.Device.NotAllowed", "Scanning not allowed immediately following previous scan",
       std::nullopt},
      {"org.freedesktop.NetworkManager.PermissionDenied", "not authorized", platform::kWlanAccessDenied},
      {"org.freedesktop.NetworkManager.Device.NotAllowed", "Scanning not allowed while unavailable", 31u},
  };
  for (const auto& k : cases) {
    peer->scan_behaviour(first, false, k.name, k.message);
    auto result = c->request_scan(kFirst);
    if (!k.code) { EXPECT_TRUE(result.has_value()) << k.message; }
    else { EXPECT_EQ(result.error(), *k.code) << k.message; }
  }
  peer->set_wireless_enabled(false);
  EXPECT_EQ(c->request_scan(kFirst).error(), platform::kWlanRadioOff);
  EXPECT_EQ(c->unregister_notifications(), 0u);
}

TEST_F(NetworkManagerWlan, ACycleOverTheBusPublishesTheNetworks) {
  peer->add_access_point(first, "ap1", "Venue", kWpa);
  peer->add_access_point(second, "ap2", "Backstage", 0);
  peer->scan_behaviour(first, true);
  peer->scan_behaviour(second, true);
  std::vector<WifiScanSnapshot> published;
  auto state = run_scan_cycle({}, *wlan, real_scan_time(), [&](const WifiScanSnapshot& s) { published.push_back(s); });
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().networks, (std::vector<std::string>{"Backstage", "Venue"}));
  EXPECT_TRUE(published.back().stale_networks.empty());
  EXPECT_FALSE(published.back().issue.has_value());
}

TEST_F(NetworkManagerWlan, TheActiveAccessPointIsTheCurrentNetwork) {
  EXPECT_EQ(read_current_ssid(*wlan), std::nullopt);
  auto ap = peer->add_access_point(second, "ap1", "Home", kWpa);
  peer->set_active_access_point(second, ap);
  EXPECT_EQ(read_current_ssid(*wlan), "Home");
}

TEST_F(NetworkManagerWlan, StateChangesAndDevicesBecomeEvents) {
  auto c = client();
  Events events;
  ASSERT_TRUE(c->register_notifications([&](const WlanEvent& e) { events.push(e); }).has_value());
  peer->set_device_state(second, 100);
  auto connected = events.wait_for(WlanEventKind::connected);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->interface, kSecond);
  peer->set_device_state(second, 30);
  EXPECT_TRUE(events.wait_for(WlanEventKind::disconnected).has_value());

  auto third = peer->add_wifi_device("wlan2", "11:22:33:44:55:03");
  auto arrived = events.wait_for(WlanEventKind::interface_arrived, 0x112233445503ull);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->interface, 0x112233445503ull);
  peer->remove_device(third);
  auto removed = events.wait_for(WlanEventKind::interface_removed, 0x112233445503ull);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->interface, 0x112233445503ull);
}

TEST_F(NetworkManagerWlan, SavedKeysArePreSharedKeysOnly) {
  peer->add_connection("Venue", "wpa-psk", "venue-key");
  peer->add_connection("Modern", "sae", "sae-key");
  peer->add_connection("Refused", "wpa-psk", std::nullopt);
  peer->add_connection("Office", "wpa-eap", "not-a-psk");
  peer->add_connection("Long", "wpa-psk", std::string(65, 'k'));
  peer->add_connection("Open", "", std::nullopt);
  struct Case {
    std::string ssid;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {{"Venue", "venue-key"}, {"Modern", "sae-key"}, {"Refused", std::nullopt},
                                   {"Office", std::nullopt}, {"Long", std::nullopt},  {"Open", std::nullopt},
                                   {"Unknown", std::nullopt}, {"venue", std::nullopt}};
  for (const auto& k : cases) EXPECT_EQ(read_saved_wifi_password(*wlan, k.ssid), k.key) << k.ssid;
}

TEST(NetworkManagerAbsent, NoServiceOnTheBusIsUnsupported) {
  // A private bus with another service on it, and no NetworkManager.
  test_peers::PowerBusPeer bus(test_peers::PowerBusPeer::Service::screensaver);
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is missing";
  auto wlan = platform::make_networkmanager_wlan({.bus_address = bus.address()});
  EXPECT_EQ(wlan->open().error(), platform::kWlanNotSupported);
  EXPECT_EQ(read_current_ssid(*wlan), std::nullopt);
}

}  // namespace
}  // namespace corvane::network
