// The browser task with our querier against python3-zeroconf and against Debian's
// avahi-daemon, inside a network namespace of the test's own (loopback only): devices appear
// in devices-updated, quiet devices stay while they answer and leave when they stop, a
// withdrawn device leaves after the removal grace, a network change restarts browsing, a
// remembered device connects.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "device_management/device_management_support.hpp"
#include "discovery/mdns_discovery.hpp"
#include "discovery/mdns_responder_process.hpp"
#include "discovery/private_network.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

// Entered before the fixture starts any thread.
struct PrivateNetworkFirst {
  std::expected<void, std::string> entered = enter_private_network();
};

class MdnsOnTheWire : public PrivateNetworkFirst, public DeviceCommandsTest {
 protected:
  void SetUp() override {
    if (!entered) GTEST_SKIP() << "no private network namespace here: " << entered.error();
  }
  ~MdnsOnTheWire() override { task.abort(); }

  bool listed(const std::string& id) {
    auto newest = shell.newest_devices_update();
    return !newest.is_null() && newest["devices"].contains(id);
  }

  // When the browser last took a resolution of the device, on its clock.
  std::optional<SteadyTime> last_seen(const std::string& id) {
    auto read = [](std::shared_ptr<SharedMdnsDiscovery> d, std::string id) -> Task<std::optional<SteadyTime>> {
      auto lock = co_await d->mutex.lock();
      auto it = d->state.last_seen.find(id);
      if (it == d->state.last_seen.end()) co_return std::nullopt;
      co_return it->second;
    };
    return boost::asio::co_spawn(runtime->executor(), read(discovery, id), boost::asio::use_future).get();
  }

  // Two tablets that answer with records that never change, for two minutes; then B says
  // goodbye and A goes silent without one. The browser runs on the test's clock, moved on one
  // second per second of real time, while the querier and the responder run in real time.
  struct QuietTablets {
    std::function<void()> goodbye_b;
    std::function<void()> silence_a;
  };
  static constexpr const char* kTabletA = "0A1B2C3D4E5F6071";
  static constexpr const char* kTabletB = "0A1B2C3D4E5F6072";

  void stays_listed_while_it_answers(QuietTablets tablets) {
    using namespace std::chrono_literals;
    diagnostics::LogCapture capture("info");
    task = spawn_task(runtime->executor(), run_mdns_browser(app, discovery));
    ASSERT_TRUE(eventually([&] { return listed(kTabletA) && listed(kTabletB); }, std::chrono::seconds(20)));
    auto second = [&] {
      manual->advance(1s);
      std::this_thread::sleep_for(1s);
    };

    // Present and quiet: never dropped, and resolved again well inside the presence window.
    auto seen = last_seen(kTabletA);
    auto seen_at = manual->steady_now();
    Duration longest_quiet{};
    for (int i = 0; i < 120; ++i) {
      second();
      ASSERT_TRUE(listed(kTabletA) && listed(kTabletB)) << "dropped after " << i + 1 << " s";
      if (auto now_seen = last_seen(kTabletA); now_seen != seen) {
        seen = now_seen;
        seen_at = manual->steady_now();
      }
      longest_quiet = std::max(longest_quiet, manual->steady_now() - seen_at);
    }
    EXPECT_LT(longest_quiet, 10s);

    // A goodbye: gone once the removal grace has passed.
    const auto goodbye = manual->steady_now();
    tablets.goodbye_b();
    ASSERT_TRUE(eventually([&] {
      return !with_message(capture, "mDNS removal received; waiting for the removal grace period").empty();
    }, std::chrono::seconds(10)));
    while (listed(kTabletB) && manual->steady_now() - goodbye < 10s) second();
    EXPECT_GE(manual->steady_now() - goodbye, 5s);
    EXPECT_LE(manual->steady_now() - goodbye, 7s);

    // Silent without a goodbye: gone 20 s after its last answer, and no later than 21 s
    // after it went quiet.
    const auto silenced = manual->steady_now();
    tablets.silence_a();
    auto last = last_seen(kTabletA);
    while (listed(kTabletA) && manual->steady_now() - silenced < 30s) {
      last = last_seen(kTabletA).value_or(*last);
      second();
    }
    ASSERT_TRUE(last);
    EXPECT_FALSE(listed(kTabletA));
    EXPECT_LE(manual->steady_now() - silenced, 21s);
    EXPECT_GE(manual->steady_now() - *last, 20s);
    EXPECT_LE(manual->steady_now() - *last, 21s);

    std::map<std::string, std::string> reasons;
    for (const auto& r : with_message(capture, "Device is no longer present in discovery"))
      reasons[fields_of(r)["device_id"].get<std::string>()] = fields_of(r)["reason"].get<std::string>();
    EXPECT_EQ(reasons[kTabletB], "service_removed");
    EXPECT_EQ(reasons[kTabletA], "advertisement_timeout");
  }

  static std::vector<std::string> tablet_txt(const std::string& name, const std::string& id) {
    return {"name=" + name, "device_id=" + id, "device_type=Tablet", "version=3"};
  }

  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();
  TaskHandle task;
};

Json tablet_announcement(const std::string& name, const std::string& host, const std::string& id) {
  return Json{{"op", "register"},
              {"type", kEndDeviceServiceType},
              {"name", name},
              {"host", host},
              {"port", 5000},
              {"addresses", Json::array({"127.0.0.1"})},
              {"txt", Json{{"name", name}, {"device_id", id}, {"device_type", "Tablet"}, {"version", "3"}}}};
}

TEST_F(MdnsOnTheWire, QuietTabletsStayListedUntilTheyStopAnswering) {
  ResponderProcess a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  ASSERT_EQ(a.command(tablet_announcement("Lobby Tablet", "tablet-a.local.", kTabletA)), "ok");
  ASSERT_EQ(b.command(tablet_announcement("Vault Tablet", "tablet-b.local.", kTabletB)), "ok");
  stays_listed_while_it_answers({
      .goodbye_b = [&] {
        EXPECT_EQ(b.command(Json{{"op", "unregister"}, {"type", kEndDeviceServiceType}, {"name", "Vault Tablet"}}), "ok");
      },
      .silence_a = [&] { a.kill(); },
  });
}

TEST_F(MdnsOnTheWire, QuietTabletsPublishedByAvahiBesideUsStayListedUntilItStops) {
  if (!AvahiProcess::available()) GTEST_SKIP() << "avahi-daemon is not installed";
  AvahiProcess avahi(dir / "avahi", "venue-host");
  avahi.publish("lobby", "Lobby Tablet", "_corvane-sync._tcp", 5000, tablet_txt("Lobby Tablet", kTabletA));
  avahi.publish("vault", "Vault Tablet", "_corvane-sync._tcp", 5000, tablet_txt("Vault Tablet", kTabletB));
  avahi.start();
  stays_listed_while_it_answers({
      .goodbye_b = [&] { avahi.withdraw("vault"); },
      .silence_a = [&] { avahi.kill(); },
  });
}

TEST_F(MdnsOnTheWire, DevicesAppearLeaveAndAreFoundAgainAfterANetworkChange) {
  diagnostics::LogCapture capture("info");
  ResponderProcess responder;
  ASSERT_TRUE(responder.ready());
  auto& sim = add_device("0A1B2C3D");
  auto remembered = app->state<storage::RememberedDeviceStorage>().run_operation(
      app->state<storage::StorageManager>(), scope,
      storage::remembered_op::Remember{{"0A1B2C3D", "Vault Box", "RaspberryPi5"}});
  ASSERT_TRUE(remembered.has_value());

  ASSERT_EQ(responder.command(Json{{"op", "register"},
                                   {"type", kEndDeviceServiceType},
                                   {"name", "Vault Box"},
                                   {"host", "vault-box.local."},
                                   {"port", sim.endpoint().port()},
                                   {"addresses", Json::array({"127.0.0.1"})},
                                   {"txt", Json{{"name", "Vault Box"}, {"device_id", "0a1b2c3d"},
                                                {"device_type", "RaspberryPi5"}, {"version", "3"}}}}),
            "ok");
  ASSERT_EQ(responder.command(Json{{"op", "register"},
                                   {"type", kShellyServiceType},
                                   {"name", "shellyplugusg4-aabbccddeeff"},
                                   {"host", "ShellyPlugUSG4-AABBCCDDEEFF.local."},
                                   {"port", 80},
                                   {"addresses", Json::array({"127.0.0.1"})},
                                   {"txt", Json{{"gen", "3"}}}}),
            "ok");

  task = spawn_task(runtime->executor(), run_mdns_browser(app, discovery));
  ASSERT_TRUE(eventually([&] { return listed("0A1B2C3D") && listed("AABBCCDDEEFF"); }, std::chrono::seconds(20)));
  const Json last = shell.newest_devices_update()["devices"];
  EXPECT_EQ(last["0A1B2C3D"]["device_type"], "RaspberryPi5");
  EXPECT_EQ(last["0A1B2C3D"]["addr"], "127.0.0.1");
  EXPECT_EQ(last["AABBCCDDEEFF"]["display_name"], "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(last["AABBCCDDEEFF"]["port"], 80);
  // The remembered device was connected from its announcement.
  ASSERT_TRUE(eventually([&] { return connected("0A1B2C3D"); }, std::chrono::seconds(20)));

  // A withdrawn plug leaves after the removal grace.
  ASSERT_EQ(responder.command(Json{{"op", "unregister"}, {"type", kShellyServiceType}, {"name", "shellyplugusg4-aabbccddeeff"}}),
            "ok");
  ASSERT_TRUE(eventually([&] {
    return !with_message(capture, "mDNS removal received; waiting for the removal grace period").empty();
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(listed("AABBCCDDEEFF"));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return !listed("AABBCCDDEEFF"); }));

  // A network change starts a new session in which the device is confirmed again.
  app::lock_app_state(*app)->network_change_sender->send(app::Notice{});
  ASSERT_TRUE(eventually([&] {
    return !with_message(capture, "Device confirmed after discovery restart").empty();
  }, std::chrono::seconds(20)));
  const auto restarts = with_message(capture, "Restarting mDNS browser");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(fields_of(restarts[0])["reason"], "network_change");
  EXPECT_EQ(fields_of(with_message(capture, "mDNS browser started").back())["rediscovery_count"], 1);
  EXPECT_TRUE(listed("0A1B2C3D"));
  EXPECT_EQ(sim.connections(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test
