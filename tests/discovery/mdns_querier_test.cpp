// Our mDNS querier against python3-zeroconf announcing, updating and withdrawing both service
// types, inside a network namespace of the test's own (loopback only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "devices/device_test_support.hpp"
#include "discovery/mdns_daemon.hpp"
#include "discovery/mdns_message.hpp"
#include "discovery/mdns_responder_process.hpp"
#include "discovery/private_network.hpp"

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using Ipv4 = std::array<std::uint8_t, 4>;

// Keeps every event taken from one browse until clear(), so a wait can also be met by an event
// that arrived during an earlier wait. Nothing is read in the background: events move from the
// receiver into the log only when drain() runs.
class EventLog {
 public:
  explicit EventLog(MdnsEventReceiver receiver) : receiver_(std::move(receiver)) {}
  // Takes what has arrived so far.
  void drain() {
    while (auto e = receiver_.try_recv()) events_.push_back(std::move(*e));
  }
  // True only once the stream has ended and its queue is empty, so call drain() first; an unread
  // event keeps it false.
  bool closed() { return receiver_.is_closed_and_drained(); }
  // Searches the whole log at each try, not just new events. A predicate must therefore name
  // something that earlier events lack, or clear() must come first.
  template <class Pred>
  bool wait_for(Pred pred) {
    return eventually([&] {
      drain();
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    }, std::chrono::seconds(20));
  }
  // Forgets only what was already taken; events still queued in the receiver turn up at the next
  // drain().
  void clear() { events_.clear(); }
  // What arrived, one line per event.
  std::vector<std::string> describe_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // Each branch is compiled only for the event types it matches, so it may read fields the
      // other types lack. The last branch words whatever is not ServiceFound as "removed".
      std::visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, mdns_event::ServiceResolved>) out.push_back("resolved " + v.record.fullname);
        else if constexpr (std::is_same_v<V, mdns_event::SearchStarted> || std::is_same_v<V, mdns_event::SearchStopped>)
          out.push_back("search " + v.service_type);
        else out.push_back(std::string(std::is_same_v<V, mdns_event::ServiceFound> ? "found " : "removed ") + v.fullname);
      }, e);
    }
    return out;
  }
  // For failure messages.
  std::string describe() const {
    std::string out;
    for (const auto& line : describe_lines()) out += line + "\n";
    return out;
  }

 private:
  MdnsEventReceiver receiver_;
  std::vector<MdnsEvent> events_;
};

// The pointer reaches into the event and lives no longer than it; null for the other kinds of
// event, so predicates test it before reading.
const MdnsServiceRecord* resolved(const MdnsEvent& e) {
  const auto* r = std::get_if<mdns_event::ServiceResolved>(&e);
  return r ? &r->record : nullptr;
}

// The argument changes only the TXT "name"; the instance stays "Lobby Tablet", so a second call
// describes an update of the same service. The addresses are listed with the higher one first on
// purpose of the order check in the first test.
Json tablet(std::string name) {
  return Json{{"op", "register"},
              {"type", kEndDeviceServiceType},
              {"name", "Lobby Tablet"},
              {"host", "tablet-1.local."},
              {"port", 5000},
              {"addresses", Json::array({"192.168.1.20", "10.0.0.5"})},
              {"txt", Json{{"name", std::move(name)}, {"device_id", "0a1b2c3d4e5f6071"}, {"device_type", "Tablet"}, {"version", "3"}}}};
}

// The host name has capitals while the instance name has none.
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
    // Runs before the test body creates a querier or a responder, so their threads and child
    // process inherit the namespace. Later tests in the process stay in it, and the call then only
    // checks the interfaces again. A refusal skips the test.
    if (auto entered = enter_private_network(); !entered)
      GTEST_SKIP() << "no private network namespace here: " << entered.error();
  }
};

TEST_F(MdnsQuerier, FollowsAnnouncementsUpdatesAndGoodbyes) {
  ResponderProcess responder;
  ASSERT_TRUE(responder.ready());
  // Registered before the querier exists, so the browse has to ask for this service and cannot
  // count on hearing its first announcement.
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
  // Found carries just the name; host, port and addresses come with the resolved event awaited
  // next.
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
  // The responder gets the full registration again with another op, so only the TXT "name" differs
  // from before.
  update["op"] = "update";
  ASSERT_EQ(responder.command(update), "ok");
  // The log still holds the resolution with "Lobby", so the new name is what tells the update
  // apart.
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
  // Read once without waiting: the status has to be in the channel by the time status() returns.
  EXPECT_EQ(status->try_recv()->value(), MdnsDaemonStatus::Running);
  auto stopped = (*daemon)->shutdown();
  ASSERT_TRUE(stopped.has_value());
  // Unlike the status, the confirmation may take a while, so it is polled for; the next check then
  // waits for both streams to end.
  ASSERT_TRUE(eventually([&] { return stopped->try_recv().has_value(); }));
  EXPECT_TRUE(eventually([&] {
    device_events.drain();
    plug_events.drain();
    return device_events.closed() && plug_events.closed();
  }));
  // A second shutdown still yields a channel, and its answer must be there at once.
  auto again = (*daemon)->shutdown();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->try_recv()->value(), MdnsDaemonStatus::Shutdown);
  EXPECT_FALSE((*daemon)->browse(kShellyServiceType).has_value());
}

// Both queriers and the responder use the mDNS port in one namespace; each browse must resolve the
// plug, so neither querier may take the answers away from the other.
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
  // Any resolution will do, since the plug is the only service registered here.
  auto is_plug = [](const MdnsEvent& e) { return resolved(e) != nullptr; };
  EXPECT_TRUE(la.wait_for(is_plug));
  EXPECT_TRUE(lb.wait_for(is_plug));
}


// Answers sent straight to the group, as a responder multicasts them.
class RawResponder {
 public:
  // The socket is not bound, so answers leave from a port the kernel picks. If it could not be
  // opened, send() returns false.
  RawResponder() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~RawResponder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it twice.
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;
  // True means the records could be encoded and the whole datagram was handed to the kernel, not
  // that a querier received it.
  bool send(const std::vector<mdns::ResourceRecord>& records) {
    auto bytes = mdns::encode_response(records);
    if (!bytes) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = inet_addr("224.0.0.251");
    return ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes->size());
  }

 private:
  int fd_;
};

std::string instance_name(int i) { return "Tablet " + std::to_string(i) + "._corvane-sync._tcp.local."; }

// PTR, SRV, TXT and A of one instance; the TXT carries `name`.
std::vector<mdns::ResourceRecord> announcement(int i, const std::string& host, const std::string& name,
                                               Ipv4 address) {
  // These records live 120 seconds, so none of them runs out during the short expiry check at the
  // end of the test.
  return {{std::string(kEndDeviceServiceType), 12, false, 120, instance_name(i)},
          {instance_name(i), 33, false, 120, mdns::SrvData{0, 0, 5000, host}},
          {instance_name(i), 16, false, 120, TxtProperties{{"name", name}, {"device_id", "0A1B2C3D"}}},
          {host, 1, false, 120, address}};
}

// With many instances browsed, an answer tells again only the instances it names or whose
// host's addresses it changes, and an address that expires re-tells the instances on its host.
TEST_F(MdnsQuerier, AnswersReTellOnlyTheInstancesTheyChange) {
  auto daemon = create_mdns_querier();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  auto devices = (*daemon)->browse(kEndDeviceServiceType);
  ASSERT_TRUE(devices.has_value());
  EventLog events(std::move(*devices));
  // RawResponder sends each answer once and never repeats it, so the search must be running before
  // the first one goes out.
  ASSERT_TRUE(events.wait_for([](const MdnsEvent& e) { return std::holds_alternative<mdns_event::SearchStarted>(e); }));

  constexpr int kInstances = 40;
  // Instances 20 and 21 share a host, so one address record can concern two instances; the other
  // 38 have a host each.
  auto host_of = [](int i) { return i == 20 || i == 21 ? std::string("shared.local.") : "host-" + std::to_string(i) + ".local."; };
  RawResponder responder;
  for (int i = 0; i < kInstances; ++i)
    ASSERT_TRUE(responder.send(announcement(i, host_of(i), "T" + std::to_string(i), Ipv4{10, 0, 0, static_cast<std::uint8_t>(i + 1)})));
  // Counts distinct names, not events, because the address that 21 brings can have 20 told again.
  // The 9 is the length of "resolved ".
  auto told = [&] {
    std::set<std::string> names;
    events.drain();
    for (const auto& e : events.describe_lines())
      if (e.starts_with("resolved ")) names.insert(e.substr(9));
    return names.size();
  };
  ASSERT_TRUE(eventually([&] { return told() == static_cast<std::size_t>(kInstances); }, std::chrono::seconds(20)))
      << events.describe();
  // From here on the log holds only what the answers below cause, which the exact comparisons
  // need.
  events.clear();

  // A new TXT for 7; a second address for 12's host, for two seconds; a new address for the
  // host that 20 and 21 share; then a new TXT for 30, which marks the end.
  ASSERT_TRUE(responder.send({{instance_name(7), 16, false, 120, TxtProperties{{"name", "Seven"}, {"device_id", "0A1B2C3D"}}}}));
  ASSERT_TRUE(responder.send({{host_of(12), 1, false, 2, Ipv4{10, 0, 1, 12}}}));
  ASSERT_TRUE(responder.send({{"shared.local.", 1, false, 120, Ipv4{10, 0, 1, 20}}}));
  ASSERT_TRUE(responder.send({{instance_name(30), 16, false, 120, TxtProperties{{"name", "Thirty"}, {"device_id", "0A1B2C3D"}}}}));
  ASSERT_TRUE(events.wait_for([](const MdnsEvent& e) {
    const auto* r = resolved(e);
    return r && txt_text(r->txt, "name") == "Thirty";
  })) << events.describe();
  // One line per affected instance, in the order the answers were sent; the single record for the
  // shared host accounts for both 20 and 21.
  const std::vector<std::string> expected{"resolved " + instance_name(7), "resolved " + instance_name(12),
                                          "resolved " + instance_name(20), "resolved " + instance_name(21),
                                          "resolved " + instance_name(30)};
  // Cuts the log just after the line for 30, since the two-second address may run out while the
  // test still waits and add another line for 12. Without the mark it returns the whole log, and
  // the comparison fails.
  auto upto_end_mark = [&] {
    std::vector<std::string> lines = events.describe_lines();
    auto mark = std::find(lines.begin(), lines.end(), "resolved " + instance_name(30));
    return std::vector<std::string>(lines.begin(), mark == lines.end() ? mark : mark + 1);
  };
  EXPECT_EQ(upto_end_mark(), expected) << events.describe();

  // 12's second address runs out: 12 alone is told again, with its first address only.
  ASSERT_TRUE(events.wait_for([](const MdnsEvent& e) {
    const auto* r = resolved(e);
    // The earlier event for 12 does not match, as the list must be exactly the first address.
    return r && r->fullname == instance_name(12) && r->ipv4_addresses == std::vector<Ipv4>{{10, 0, 0, 13}};
  })) << events.describe();
  std::vector<std::string> lines = events.describe_lines();
  // Drops the five lines already compared; what is left must be a single line for 12, so a repeat
  // or a re-told neighbour fails the test.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(upto_end_mark().size()));
  EXPECT_EQ(lines, std::vector<std::string>{"resolved " + instance_name(12)}) << events.describe();
}

}  // namespace
}  // namespace corvane::devices::test
