// Our multicast DNS querier: browses service types by PTR at growing intervals, resolves
// SRV, TXT and A, honours TTLs and reports goodbyes and expiries as removals.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "discovery/mdns_daemon.hpp"
#include "discovery/mdns_message.hpp"
#include "platform/network_interfaces.hpp"

namespace corvane::devices {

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

struct Expiring {
  Clock::time_point expires;
  Clock::time_point refresh;  // 80 % of the TTL: ask again
  bool refresh_asked = false;
};

Expiring lifetime(Clock::time_point now, std::uint32_t ttl) {
  if (ttl == 0) return {now + kGoodbyeDelay, now + kGoodbyeDelay, true};
  const auto span = std::chrono::seconds(std::min<std::uint32_t>(ttl, 24 * 3600));
  return {now + span, now + span * 8 / 10, false};
}

struct Instance {
  std::string fullname;
  Expiring ptr;
  std::optional<std::pair<mdns::SrvData, Expiring>> srv;
  std::optional<std::pair<TxtProperties, Expiring>> txt;
  std::optional<MdnsServiceRecord> reported;
  Clock::time_point next_resolve_query{};
  Clock::duration resolve_interval = 1s;
  // Our PTR queries since the last answer naming this instance: a responder that stays
  // silent twice in a row has gone without a goodbye, or took its goodbye back by mistake.
  bool asked_since_answer = false;
  int unanswered_queries = 0;
};

struct Browse {
  std::string type;
  std::optional<MdnsEventQueue::Sender> sender;
  std::map<std::string, Instance> instances;  // by lower-case fullname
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

  void send(const std::vector<mdns::Question>& questions) {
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
    for (const auto& rec : message->records) {
      if (const auto* a = std::get_if<mdns::Ipv4Bytes>(&rec.data); a && rec.type == 1) {
        const std::string host = mdns::lower_name(rec.name);
        auto it = hosts_.find(host);
        if (it == hosts_.end()) {
          if (hosts_.size() >= kMaxHosts) continue;
          it = hosts_.emplace(host, std::map<mdns::Ipv4Bytes, Expiring>{}).first;
        }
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
      for (const auto& rec : message->records) {
        if (rec.type == 12 && mdns::same_name(rec.name, b->type)) {
          const auto* target = std::get_if<std::string>(&rec.data);
          if (!target) continue;
          const std::string key = mdns::lower_name(*target);
          auto it = b->instances.find(key);
          if (it == b->instances.end()) {
            if (rec.ttl == 0 || b->instances.size() >= kMaxInstances) continue;
            it = b->instances.emplace(key, Instance{*target, lifetime(now, rec.ttl), {}, {}, {}, now, 1s}).first;
            emit(*b, mdns_event::ServiceFound{b->type, *target});
          } else {
            it->second.ptr = lifetime(now, rec.ttl);
            // After a goodbye, ask again soon so that a stale answer cannot keep it for long.
            if (rec.ttl == 0) {
              b->interval = 1s;
              b->next_query = now + 1s;
            }
          }
          if (rec.ttl != 0) {
            it->second.asked_since_answer = false;
            it->second.unanswered_queries = 0;
          }
        }
      }
      for (const auto& rec : message->records) {
        auto it = b->instances.find(mdns::lower_name(rec.name));
        if (it == b->instances.end()) continue;
        if (const auto* srv = std::get_if<mdns::SrvData>(&rec.data); srv && rec.type == 33)
          it->second.srv.emplace(*srv, lifetime(now, rec.ttl));
        else if (const auto* txt = std::get_if<TxtProperties>(&rec.data); txt && rec.type == 16)
          it->second.txt.emplace(*txt, lifetime(now, rec.ttl));
      }
      report(*b);
    }
  }

  // Emits a resolution for every instance whose complete record differs from the last one told.
  void report(Browse& b) {
    for (auto& [key, inst] : b.instances) {
      if (!inst.srv || !inst.txt) continue;
      auto host = hosts_.find(mdns::lower_name(inst.srv->first.target));
      if (host == hosts_.end() || host->second.empty()) continue;
      MdnsServiceRecord record{b.type, inst.fullname, inst.srv->first.target, inst.srv->first.port, {}, inst.txt->first};
      for (const auto& [addr, life] : host->second) record.ipv4_addresses.push_back(addr);
      if (inst.reported == record) continue;
      inst.reported = record;
      emit(b, mdns_event::ServiceResolved{std::move(record)});
    }
  }

  void tick() {
    const auto now = Clock::now();
    for (auto& [name, addrs] : hosts_)
      std::erase_if(addrs, [&](const auto& entry) { return entry.second.expires <= now; });
    std::erase_if(hosts_, [](const auto& entry) { return entry.second.empty(); });
    for (auto& b : browses_) {
      std::vector<mdns::Question> questions;
      for (auto it = b->instances.begin(); it != b->instances.end();) {
        Instance& inst = it->second;
        if (inst.ptr.expires <= now || inst.unanswered_queries >= 2) {
          emit(*b, mdns_event::ServiceRemoved{b->type, inst.fullname});
          it = b->instances.erase(it);
          continue;
        }
        if (inst.srv && inst.srv->second.expires <= now) inst.srv.reset();
        if (inst.txt && inst.txt->second.expires <= now) inst.txt.reset();
        const bool address_known = inst.srv && hosts_.contains(mdns::lower_name(inst.srv->first.target));
        if ((!inst.srv || !inst.txt || !address_known) && inst.next_resolve_query <= now) {
          if (!inst.srv) questions.push_back({inst.fullname, 33, false});
          if (!inst.txt) questions.push_back({inst.fullname, 16, false});
          if (inst.srv && !address_known) questions.push_back({inst.srv->first.target, 1, false});
          inst.next_resolve_query = now + inst.resolve_interval;
          inst.resolve_interval = std::min<Clock::duration>(inst.resolve_interval * 2, kMaxQueryInterval);
        }
        auto due = [&](Expiring& life) {
          if (life.refresh_asked || life.refresh > now) return false;
          life.refresh_asked = true;
          return true;
        };
        if (due(inst.ptr)) b->next_query = now;
        if (inst.srv && due(inst.srv->second)) questions.push_back({inst.fullname, 33, false});
        if (inst.txt && due(inst.txt->second)) questions.push_back({inst.fullname, 16, false});
        if (inst.srv) {
          auto host = hosts_.find(mdns::lower_name(inst.srv->first.target));
          if (host != hosts_.end())
            for (auto& [addr, life] : host->second)
              if (!life.refresh_asked && life.refresh <= now) {
                life.refresh_asked = true;
                questions.push_back({inst.srv->first.target, 1, false});
              }
        }
        ++it;
      }
      if (b->next_query <= now) {
        for (auto& [key, inst] : b->instances) {
          if (inst.asked_since_answer) ++inst.unanswered_queries;
          inst.asked_since_answer = true;
        }
        questions.insert(questions.begin(), mdns::Question{b->type, 12, false});
        b->next_query = now + b->interval;
        b->interval = std::min<Clock::duration>(b->interval * 2, kMaxQueryInterval);
      }
      report(*b);
      // One message per browse; the encoder bounds its size.
      if (questions.size() > 32) questions.resize(32);
      if (!questions.empty()) send(questions);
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

}  // namespace corvane::devices
