// Our multicast DNS querier: browses service types by PTR at growing intervals, resolves
// SRV, TXT and A, honours TTLs and reports goodbyes, expiries and silence as removals. A
// resolved instance is asked again whenever it has been quiet for a few seconds, and every
// answer about it is told as a resolution, so that the discovery task sees a present device
// well within its presence window even when nothing about it changes. An answer is read
// against the instances it names (and those on the hosts whose addresses it gives) only, so
// its cost does not grow with the number of devices browsed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "discovery/mdns_daemon.hpp"
#include "discovery/mdns_message.hpp"
#include "platform/network_interfaces.hpp"

namespace corvane::discovery {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kMdnsPort = 5353;
const asio::ip::address_v4 kMdnsGroup = asio::ip::make_address_v4("224.0.0.251");
constexpr std::size_t kEventQueueCapacity = 512;
constexpr std::size_t kMaxInstances = 512;  // per browsed type
constexpr std::size_t kMaxHosts = 512;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr auto kMaxQueryInterval = 60s;
constexpr auto kGoodbyeDelay = 1s;  // a TTL of 0 means: gone in one second
// A resolved instance that said nothing for this long is asked for its SRV and TXT again:
// the discovery task drops an end device 20 s after its last resolution, so a quiet one must
// be heard several times inside that window, lost answers included.
constexpr auto kPresenceQueryAfter = 4s;
// Asked at least twice and silent for this long: gone without a goodbye. Longer than the
// discovery task's presence window, whose own timeout is the one that retires end devices.
constexpr auto kSilenceLimit = 25s;
// Unchanged answers closer together than this are one resolution (a responder answering the
// questions of one query in several packets, or several queriers asking at once).
constexpr auto kRefreshReportGap = 1s;

// A cached record's life: asked again at 80, 85, 90 and 95 % of its TTL, gone at 100 %.
struct Expiring {
  Clock::time_point received{};
  Clock::duration span{};
  Clock::time_point expires{};
  int refresh_asks = 4;

  bool refresh_due(Clock::time_point now) {
    auto ask_at = [&](int i) { return received + span * (80 + 5 * i) / 100; };
    if (refresh_asks >= 4 || now < ask_at(refresh_asks)) return false;
    while (refresh_asks < 4 && now >= ask_at(refresh_asks)) ++refresh_asks;
    return true;
  }
};

Expiring lifetime(Clock::time_point now, std::uint32_t ttl) {
  if (ttl == 0) return {now, Clock::duration{}, now + kGoodbyeDelay, 4};
  const Clock::duration span = std::chrono::seconds(std::min<std::uint32_t>(ttl, 24 * 3600));
  return {now, span, now + span, 0};
}

struct Instance {
  std::string fullname;
  Expiring ptr;
  std::optional<std::pair<mdns::SrvData, Expiring>> srv;
  std::optional<std::pair<TxtProperties, Expiring>> txt;
  // The lower-case SRV target this instance is filed under in its browse's by_host; empty
  // without an SRV record.
  std::string host;
  std::optional<MdnsServiceRecord> reported;
  Clock::time_point reported_at{};
  Clock::time_point next_resolve_query{};
  Clock::duration resolve_interval = 1s;
  // The last answer naming this instance with a TTL, and whether the packet being read is one.
  Clock::time_point heard{};
  bool heard_now = false;
  // Our queries for this instance since it was last heard.
  int asks_since_heard = 0;
  Clock::time_point next_presence_query{};
  // After a goodbye, answers of this instance are not taken until it has gone: a responder
  // can still send an answer it had queued for a query from before its goodbye.
  Clock::time_point goodbye_until{};
};

struct Browse {
  std::string type;
  std::optional<MdnsEventQueue::Sender> sender;
  std::map<std::string, Instance> instances;  // by lower-case fullname
  // (lower-case host, instance key): the instances whose record an address of the host is part of.
  std::set<std::pair<std::string, std::string>> by_host;
  Clock::time_point next_query{};
  Clock::duration interval = 1s;
  bool open = true;
};

// Every handler runs on the querier's own thread, which the destructor joins; they hold `this`.
class Querier final : public MdnsDaemon {
 public:
  Querier() : timer_(io_) {}
  ~Querier() override { stop_thread(); }

  std::expected<void, std::string> open() {
    auto interfaces = platform::enumerate_multicast_ipv4_interfaces();
    if (!interfaces) return std::unexpected(interfaces.error());
    for (const auto& i : *interfaces) {
      boost::system::error_code ec;
      udp::socket s(io_);
      s.open(udp::v4(), ec);
      if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) {
        const int one = 1;
        if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
          ec = boost::system::error_code(errno, boost::system::system_category());
      }
      if (!ec) {
        // Only the memberships of this socket, not every group any socket of the host joined.
        const int zero = 0;
        (void)::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        s.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
      }
      const asio::ip::address_v4 local(i.address);
      if (!ec) s.set_option(asio::ip::multicast::join_group(kMdnsGroup, local), ec);
      if (!ec) s.set_option(asio::ip::multicast::outbound_interface(local), ec);
      if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
      if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
      if (ec) continue;  // an interface that cannot join is left out; the others still serve
      sockets_.push_back(std::make_unique<Socket>(std::move(s)));
    }
    if (sockets_.empty()) return std::unexpected(std::string("no IPv4 interface with multicast could join the mDNS group"));
    for (auto& s : sockets_) start_receive(*s);
    arm_timer();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  std::expected<MdnsEventReceiver, std::string> browse(std::string_view service_type) override {
    std::lock_guard l(mutex_);
    if (stopping_) return std::unexpected(std::string("mDNS daemon is shutting down"));
    auto [sender, receiver] = make_bounded_queue<MdnsEvent>(kEventQueueCapacity);
    auto browse = std::make_shared<Browse>();
    browse->type = std::string(service_type);
    browse->sender.emplace(std::move(sender));
    asio::post(io_, [self = this, browse] {
      self->emit(*browse, mdns_event::SearchStarted{browse->type});
      self->browses_.push_back(browse);
      self->tick();
    });
    return std::move(receiver);
  }

  std::expected<MdnsStatusReceiver, MdnsRequestRefused> shutdown() override {
    std::lock_guard l(mutex_);
    auto [tx, rx] = make_oneshot<MdnsDaemonStatus>();
    if (stopped_) {
      tx.send(MdnsDaemonStatus::Shutdown);
      return std::move(rx);
    }
    if (stopping_) return std::unexpected(MdnsRequestRefused{true, "shutdown already under way"});
    stopping_ = true;
    asio::post(io_, [self = this, tx = std::make_shared<OneShot<MdnsDaemonStatus>::Sender>(std::move(tx))] {
      self->close_everything();
      {
        std::lock_guard l(self->mutex_);
        self->stopped_ = true;
      }
      tx->send(MdnsDaemonStatus::Shutdown);
    });
    return std::move(rx);
  }

  std::expected<MdnsStatusReceiver, MdnsRequestRefused> status() override {
    std::lock_guard l(mutex_);
    auto [tx, rx] = make_oneshot<MdnsDaemonStatus>();
    tx.send(stopped_ ? MdnsDaemonStatus::Shutdown : MdnsDaemonStatus::Running);
    return std::move(rx);
  }

 private:
  struct Socket {
    explicit Socket(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;
    udp::endpoint from;
    std::array<std::uint8_t, mdns::kMaxPacketSize + 1> buffer{};
  };

  void stop_thread() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { close_everything(); });
    io_.stop();
    thread_.join();
  }

  void close_everything() {
    boost::system::error_code ec;
    timer_.cancel();
    for (auto& s : sockets_) s->socket.close(ec);
    for (auto& b : browses_) {
      if (b->open) emit(*b, mdns_event::SearchStopped{b->type});
      b->open = false;
      b->sender.reset();  // the receivers see the stream close
    }
    browses_.clear();
  }

  void start_receive(Socket& s) {
    s.socket.async_receive_from(asio::buffer(s.buffer), s.from,
                                [this, &s](boost::system::error_code ec, std::size_t n) {
                                  if (ec) return;
                                  on_packet(std::span<const std::uint8_t>(s.buffer.data(), n));
                                  start_receive(s);
                                });
  }

  void arm_timer() {
    timer_.expires_after(1s);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      tick();
      arm_timer();
    });
  }

  void emit(Browse& b, MdnsEvent event) {
    if (!b.open || !b.sender) return;
    if (!b.sender->try_send(std::move(event))) {
      // A reader that fell this far behind gets a closed stream and starts afresh.
      b.open = false;
      b.sender.reset();
    }
  }

  void send(std::span<const mdns::Question> questions) {
    auto packet = mdns::encode_query(questions);
    if (!packet) return;
    boost::system::error_code ec;
    for (auto& s : sockets_) s->socket.send_to(asio::buffer(*packet), udp::endpoint(kMdnsGroup, kMdnsPort), 0, ec);
  }

  // --- records ------------------------------------------------------------------------------

  void on_packet(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > mdns::kMaxPacketSize) return;
    auto message = mdns::decode_message(bytes);
    if (!message || !message->response) return;  // malformed or a query: nothing to learn
    const auto now = Clock::now();
    std::vector<std::string> flushed_hosts;
    std::vector<std::string> answered_hosts;  // whose addresses this packet gives
    for (const auto& rec : message->records) {
      if (const auto* a = std::get_if<mdns::Ipv4Bytes>(&rec.data); a && rec.type == 1) {
        const std::string host = mdns::lower_name(rec.name);
        auto it = hosts_.find(host);
        if (it == hosts_.end()) {
          if (hosts_.size() >= kMaxHosts) continue;
          it = hosts_.emplace(host, std::map<mdns::Ipv4Bytes, Expiring>{}).first;
        }
        if (std::find(answered_hosts.begin(), answered_hosts.end(), host) == answered_hosts.end())
          answered_hosts.push_back(host);
        if (rec.cache_flush && rec.ttl != 0 &&
            std::find(flushed_hosts.begin(), flushed_hosts.end(), host) == flushed_hosts.end()) {
          // Addresses this packet does not repeat are gone in one second.
          flushed_hosts.push_back(host);
          for (auto& [addr, life] : it->second)
            life.expires = std::min(life.expires, now + kGoodbyeDelay);
        }
        if (it->second.size() >= kMaxAddressesPerHost && !it->second.contains(*a)) continue;
        it->second[*a] = lifetime(now, rec.ttl);
      }
    }
    for (auto& b : browses_) {
      std::vector<InstanceRef> named;
      for (const auto& rec : message->records) {
        if (rec.type == 12 && mdns::same_name(rec.name, b->type)) {
          const auto* target = std::get_if<std::string>(&rec.data);
          if (!target) continue;
          const std::string key = mdns::lower_name(*target);
          auto it = b->instances.find(key);
          if (it == b->instances.end()) {
            if (rec.ttl == 0 || b->instances.size() >= kMaxInstances) continue;
            Instance fresh;
            fresh.fullname = *target;
            fresh.ptr = lifetime(now, rec.ttl);
            fresh.next_resolve_query = now;
            it = b->instances.emplace(key, std::move(fresh)).first;
            emit(*b, mdns_event::ServiceFound{b->type, *target});
          } else if (rec.ttl == 0) {
            it->second.ptr = lifetime(now, 0);
            it->second.goodbye_until = now + kGoodbyeDelay;
            // Ask again soon: a responder that is still there answers, and the instance is
            // found again as a new one.
            b->interval = 1s;
            b->next_query = now + 1s;
          } else if (now < it->second.goodbye_until) {
            continue;
          } else {
            it->second.ptr = lifetime(now, rec.ttl);
          }
          named.push_back(it);
          if (rec.ttl != 0) heard(it->second, now);
        }
      }
      for (const auto& rec : message->records) {
        if (rec.type != 33 && rec.type != 16) continue;
        auto it = b->instances.find(mdns::lower_name(rec.name));
        if (it == b->instances.end() || now < it->second.goodbye_until) continue;
        if (const auto* srv = std::get_if<mdns::SrvData>(&rec.data); srv && rec.type == 33) {
          it->second.srv.emplace(*srv, lifetime(now, rec.ttl));
          file_by_host(*b, it);
        } else if (const auto* txt = std::get_if<TxtProperties>(&rec.data); txt && rec.type == 16) {
          it->second.txt.emplace(*txt, lifetime(now, rec.ttl));
        } else {
          continue;
        }
        named.push_back(it);
        if (rec.ttl != 0) heard(it->second, now);
      }
      add_on_hosts(*b, answered_hosts, named);
      report(*b, now, named);
      for (auto it : named) it->second.heard_now = false;
    }
  }

  using InstanceRef = std::map<std::string, Instance>::iterator;

  // Files the instance under its SRV target (or nowhere without one).
  static void file_by_host(Browse& b, InstanceRef it) {
    Instance& inst = it->second;
    std::string host = inst.srv ? mdns::lower_name(inst.srv->first.target) : std::string();
    if (host == inst.host) return;
    if (!inst.host.empty()) b.by_host.erase({inst.host, it->first});
    if (!host.empty()) b.by_host.emplace(host, it->first);
    inst.host = std::move(host);
  }

  // Adds the instances on `hosts` to `refs`.
  static void add_on_hosts(Browse& b, const std::vector<std::string>& hosts, std::vector<InstanceRef>& refs) {
    for (const auto& host : hosts)
      for (auto at = b.by_host.lower_bound({host, std::string()}); at != b.by_host.end() && at->first == host; ++at)
        if (auto it = b.instances.find(at->second); it != b.instances.end()) refs.push_back(it);
  }

  static void heard(Instance& inst, Clock::time_point now) {
    inst.heard = now;
    inst.heard_now = true;
    inst.asks_since_heard = 0;
    inst.next_presence_query = now + kPresenceQueryAfter;
  }

  // Emits a resolution for every complete instance of `refs` whose record differs from the last
  // one told, or that the packet being read answered for: an unchanged answer still tells the
  // discovery task that the device is there. `refs` holds every instance whose record may have
  // changed since it was last looked at; they are told in the browse's order, once each.
  void report(Browse& b, Clock::time_point now, std::vector<InstanceRef>& refs) {
    std::sort(refs.begin(), refs.end(), [](InstanceRef x, InstanceRef y) { return x->first < y->first; });
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    for (auto ref : refs) {
      Instance& inst = ref->second;
      if (!inst.srv || !inst.txt) continue;
      auto host = hosts_.find(inst.host);
      if (host == hosts_.end() || host->second.empty()) continue;
      MdnsServiceRecord record{b.type, inst.fullname, inst.srv->first.target, inst.srv->first.port, {}, inst.txt->first};
      for (const auto& [addr, life] : host->second) record.ipv4_addresses.push_back(addr);
      if (inst.reported == record && (!inst.heard_now || now - inst.reported_at < kRefreshReportGap)) continue;
      inst.reported = record;
      inst.reported_at = now;
      emit(b, mdns_event::ServiceResolved{std::move(record)});
    }
  }

  void tick() {
    const auto now = Clock::now();
    // Hosts that lost an address but kept another: the records of their instances changed.
    std::vector<std::string> shrunk_hosts;
    for (auto& [name, addrs] : hosts_)
      if (std::erase_if(addrs, [&](const auto& entry) { return entry.second.expires <= now; }) > 0 && !addrs.empty())
        shrunk_hosts.push_back(name);
    std::erase_if(hosts_, [](const auto& entry) { return entry.second.empty(); });
    for (auto& b : browses_) {
      std::vector<mdns::Question> questions;
      for (auto it = b->instances.begin(); it != b->instances.end();) {
        Instance& inst = it->second;
        if (inst.ptr.expires <= now || (inst.asks_since_heard >= 2 && now - inst.heard >= kSilenceLimit)) {
          emit(*b, mdns_event::ServiceRemoved{b->type, inst.fullname});
          if (!inst.host.empty()) b->by_host.erase({inst.host, it->first});
          it = b->instances.erase(it);
          continue;
        }
        if (inst.srv && inst.srv->second.expires <= now) {
          inst.srv.reset();
          file_by_host(*b, it);
        }
        if (inst.txt && inst.txt->second.expires <= now) inst.txt.reset();
        const std::size_t asked_before = questions.size();
        const bool address_known = inst.srv && hosts_.contains(inst.host);
        if ((!inst.srv || !inst.txt || !address_known) && inst.next_resolve_query <= now) {
          if (!inst.srv) questions.push_back({inst.fullname, 33, false});
          if (!inst.txt) questions.push_back({inst.fullname, 16, false});
          if (inst.srv && !address_known) questions.push_back({inst.srv->first.target, 1, false});
          inst.next_resolve_query = now + inst.resolve_interval;
          inst.resolve_interval = std::min<Clock::duration>(inst.resolve_interval * 2, kMaxQueryInterval);
        }
        const bool presence_due = inst.srv && inst.txt && address_known && inst.next_presence_query <= now;
        if (presence_due) inst.next_presence_query = now + kPresenceQueryAfter;
        if (inst.ptr.refresh_due(now)) b->next_query = now;
        if (inst.srv && (inst.srv->second.refresh_due(now) || presence_due))
          questions.push_back({inst.fullname, 33, false});
        if (inst.txt && (inst.txt->second.refresh_due(now) || presence_due))
          questions.push_back({inst.fullname, 16, false});
        if (inst.srv) {
          auto host = hosts_.find(inst.host);
          bool ask_address = false;
          if (host != hosts_.end())
            for (auto& [addr, life] : host->second) ask_address = life.refresh_due(now) || ask_address;
          if (ask_address) questions.push_back({inst.srv->first.target, 1, false});
        }
        if (questions.size() > asked_before) ++inst.asks_since_heard;
        ++it;
      }
      if (b->next_query <= now) {
        for (auto& [key, inst] : b->instances) ++inst.asks_since_heard;
        questions.insert(questions.begin(), mdns::Question{b->type, 12, false});
        b->next_query = now + b->interval;
        b->interval = std::min<Clock::duration>(b->interval * 2, kMaxQueryInterval);
      }
      std::vector<InstanceRef> shrunk;
      add_on_hosts(*b, shrunk_hosts, shrunk);
      report(*b, now, shrunk);
      // Small messages: names go uncompressed, and one packet should fit an Ethernet frame.
      constexpr std::size_t kQuestionsPerMessage = 12;
      for (std::size_t at = 0; at < questions.size(); at += kQuestionsPerMessage)
        send(std::span<const mdns::Question>(questions).subspan(at, std::min(kQuestionsPerMessage, questions.size() - at)));
    }
    std::erase_if(browses_, [](const auto& b) { return !b->open; });
  }

  asio::io_context io_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::shared_ptr<Browse>> browses_;
  std::map<std::string, std::map<mdns::Ipv4Bytes, Expiring>> hosts_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::shared_ptr<MdnsDaemon>, std::string> create_mdns_querier() {
  auto querier = std::make_shared<Querier>();
  if (auto opened = querier->open(); !opened) return std::unexpected(opened.error());
  return querier;
}

}  // namespace corvane::discovery
