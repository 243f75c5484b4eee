// Our mDNS querier against python3-zeroconf announcing, updating and withdrawing both service
// types, inside a network namespace of the test's own (loopback only).
#include <gtest/gtest.h>

#include <mutex>

#include "devices/device_test_support.hpp"
#include "discovery/mdns_daemon.hpp"
#include "discovery/mdns_responder_process.hpp"
#include "discovery/private_network.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using Ipv4 = std::array<std::uint8_t, 4>;

class EventLog {
 public:
  explicit EventLog(MdnsEventReceiver receiver) : receiver_(std::move(receiver)) {}
  // Takes what has arrived so far.
  void drain() {
    while (auto e = receiver_.try_recv()) events_.push_back(std::move(*e));
  }
  bool closed() { return receiver_.is_closed_and_drained(); }
  template <class Pred>
  bool wait_for(Pred pred) {
    return eventually([&] {
      drain();
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    }, std::chrono::seconds(20));
  }
  void clear() { events_.clear(); }
  // What arrived, one line per event, for failure messages.
  std::string describe() const {
    std::string out;
    for (const auto& e : events_) {
      std::visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, mdns_event::ServiceResolved>) out += "resolved " + v.record.fullname;
        else if constexpr (std::is_same_v<V, mdns_event::SearchStarted> || std::is_same_v<V, mdns_event::SearchStopped>)
          out += "search " + v.service_type;
        else out += std::string(std::is_same_v<V, mdns_event::ServiceFound> ? "found " : "removed ") + v.fullname;
      }, e);
      out += "\n";
    }
    return out;
  }

 private:
  MdnsEventReceiver receiver_;
  std::vector<MdnsEvent> events_;
};

const MdnsServiceRecord* resolved(const MdnsEvent& e) {
  const auto* r = std::get_if<mdns_event::ServiceResolved>(&e);
  return r ? &r->record : nullptr;
}

Json tablet(std::string name) {
  return Json{{"op", "register"},
              {"type", kEndDeviceServiceType},
              {"name", "Lobby Tablet"},
              {"host", "tablet-1.local."},
              {"port", 5000},
              {"addresses", Json::array({"192.168.1.20", "10.0.0.5"})},
              {"txt", Json{{"name", std::move(name)}, {"device_id", "0a1b2c3d4e5f6071"}, {"device_type", "Tablet"}, {"version", "3"}}}};
}

Json plug() {
  return Json{{"op", "register"},
              {"type", kShellyServiceType},
              {"name", "shellyplugsg3-aabbccddeeff"},
              {"host", "ShellyPlugSG3-AABBCCDDEEFF.local."},
              {"port", 80},
              {"addresses", Json::array({"127.0.0.1"})},
              {"txt", Json{{"gen", "3"}}}};
}

class MdnsQuerier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto entered = enter_private_network(); !entered)
      GTEST_SKIP() << "no private network namespace here: " << entered.error();
  }
};

TEST_F(MdnsQuerier, FollowsAnnouncementsUpdatesAndGoodbyes) {
  ResponderProcess responder;
  ASSERT_TRUE(responder.ready());
  ASSERT_EQ(responder.command(tablet("Lobby")), "ok");

  auto daemon = create_mdns_querier();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  auto devices = (*daemon)->browse(kEndDeviceServiceType);
  auto plugs = (*daemon)->browse(kShellyServiceType);
  ASSERT_TRUE(devices.has_value() && plugs.has_value());
  EventLog device_events(std::move(*devices)), plug_events(std::move(*plugs));

  // Already announced before the browse started: found by the query.
  ASSERT_TRUE(device_events.wait_for([](const MdnsEvent& e) {
    return std::holds_alternative<mdns_event::SearchStarted>(e);
  }));
  ASSERT_TRUE(device_events.wait_for([](const MdnsEvent& e) {
    const auto* r = resolved(e);
    return r && r->fullname == "Lobby Tablet._corvane-sync._tcp.local." && r->port == 5000 &&
           r->host_name == "tablet-1.local." && r->ipv4_addresses == std::vector<Ipv4>{{10, 0, 0, 5}, {192, 168, 1, 20}} &&
           txt_text(r->txt, "name") == "Lobby" && txt_text(r->txt, "device_id") == "0a1b2c3d4e5f6071";
  }));

  // Announced while browsing.
  ASSERT_EQ(responder.command(plug()), "ok");
  ASSERT_TRUE(plug_events.wait_for([](const MdnsEvent& e) {
    const auto* f = std::get_if<mdns_event::ServiceFound>(&e);
    return f && f->fullname == "shellyplugsg3-aabbccddeeff._shelly._tcp.local.";
  }));
  ASSERT_TRUE(plug_events.wait_for([](const MdnsEvent& e) {
    const auto* r = resolved(e);
    return r && r->service_type == kShellyServiceType && r->ipv4_addresses == std::vector<Ipv4>{{127, 0, 0, 1}} &&
           r->port == 80;
  }));

  // An update of the TXT record resolves again with the new values.
  Json update = tablet("Lobby East");
  update["op"] = "update";
  ASSERT_EQ(responder.command(update), "ok");
  ASSERT_TRUE(device_events.wait_for([](const MdnsEvent& e) {
    const auto* r = resolved(e);
    return r && txt_text(r->txt, "name") == "Lobby East";
  }));

  // A goodbye is a removal.
  ASSERT_EQ(responder.command(Json{{"op", "unregister"}, {"type", kShellyServiceType}, {"name", "shellyplugsg3-aabbccddeeff"}}), "ok");
  ASSERT_TRUE(plug_events.wait_for([](const MdnsEvent& e) {
    const auto* r = std::get_if<mdns_event::ServiceRemoved>(&e);
    return r && r->fullname == "shellyplugsg3-aabbccddeeff._shelly._tcp.local.";
  })) << plug_events.describe();

  // Shutdown is confirmed and both streams close.
  auto status = (*daemon)->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->try_recv()->value(), MdnsDaemonStatus::Running);
  auto stopped = (*daemon)->shutdown();
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(eventually([&] { return stopped->try_recv().has_value(); }));
  EXPECT_TRUE(eventually([&] {
    device_events.drain();
    plug_events.drain();
    return device_events.closed() && plug_events.closed();
  }));
  auto again = (*daemon)->shutdown();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->try_recv()->value(), MdnsDaemonStatus::Shutdown);
  EXPECT_FALSE((*daemon)->browse(kShellyServiceType).has_value());
}

TEST_F(MdnsQuerier, TwoQueriersShareThePortWithTheResponder) {
  ResponderProcess responder;
  ASSERT_TRUE(responder.ready());
  ASSERT_EQ(responder.command(plug()), "ok");
  auto first = create_mdns_querier();
  auto second = create_mdns_querier();
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto a = (*first)->browse(kShellyServiceType);
  auto b = (*second)->browse(kShellyServiceType);
  EventLog la(std::move(*a)), lb(std::move(*b));
  auto is_plug = [](const MdnsEvent& e) { return resolved(e) != nullptr; };
  EXPECT_TRUE(la.wait_for(is_plug));
  EXPECT_TRUE(lb.wait_for(is_plug));
}

}  // namespace
}  // namespace corvane::devices::test
