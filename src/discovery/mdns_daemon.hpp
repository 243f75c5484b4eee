#pragma once
// The mDNS service browser the discovery task talks to: a daemon that browses service types
// into event streams and shuts down on request. The real one is our own multicast querier on
// UDP 5353; tests put a scripted one in its place.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/discovery_payload.hpp"
#include "foundation/async.hpp"

namespace corvane::discovery {

inline constexpr std::string_view kEndDeviceServiceType = "_corvane-sync._tcp.local.";
inline constexpr std::string_view kShellyServiceType = "_shelly._tcp.local.";

struct MdnsServiceRecord {
  std::string service_type;
  std::string fullname;
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<std::array<std::uint8_t, 4>> ipv4_addresses;  // ascending, no duplicates
  TxtProperties txt;
  bool operator==(const MdnsServiceRecord&) const = default;
};

namespace mdns_event {
struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string fullname;
};
struct ServiceResolved {
  MdnsServiceRecord record;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
struct SearchStopped {
  std::string service_type;
};
}  // namespace mdns_event

using MdnsEvent = std::variant<mdns_event::SearchStarted, mdns_event::ServiceFound, mdns_event::ServiceResolved,
                               mdns_event::ServiceRemoved, mdns_event::SearchStopped>;
using MdnsEventQueue = BoundedQueue<MdnsEvent>;
using MdnsEventReceiver = MdnsEventQueue::Receiver;

enum class MdnsDaemonStatus : std::uint8_t { Running, Shutdown };
using MdnsStatusReceiver = OneShot<MdnsDaemonStatus>::Receiver;

// A refused shutdown or status request; `try_again` when the daemon is merely busy.
struct MdnsRequestRefused {
  bool try_again = false;
  std::string error;
};

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  // Events of one service type until the daemon stops producing them (the stream closes).
  virtual std::expected<MdnsEventReceiver, std::string> browse(std::string_view service_type) = 0;
  virtual std::expected<MdnsStatusReceiver, MdnsRequestRefused> shutdown() = 0;
  virtual std::expected<MdnsStatusReceiver, MdnsRequestRefused> status() = 0;
};

using MdnsDaemonFactory = std::function<std::expected<std::shared_ptr<MdnsDaemon>, std::string>()>;

// Our querier: sockets on UDP 5353 (shared with a host responder) joined to 224.0.0.251 on
// every IPv4 interface with multicast, served by a thread of its own.
std::expected<std::shared_ptr<MdnsDaemon>, std::string> create_mdns_querier();

}  // namespace corvane::discovery
