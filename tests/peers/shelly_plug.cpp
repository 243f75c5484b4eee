/*
 * Runs a WebSocket JSON-RPC peer on loopback, with its network work on one io_ thread. An accept
 * coroutine starts a coroutine per connection, which does the handshake and passes each text
 * message to handle_request; that records it, picks a reply and queues it on the connection's
 * outbox. Callers on other threads reach the script and the records under m_, while whatever sends
 * on or resets a connection is posted to io_ and takes effect a little later.
 */
#include "peers/shelly_plug.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::test_peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Makes co_await return a tuple with the error code first, so a dropped connection is met by a
// check and not by an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One WebSocket stream and the frames waiting to go out on it. A stream takes one message write at
// a time, so senders use enqueue and a single drain does the writing. outbox and writing need no
// lock, as only code on the io_ thread touches them. The read coroutine and a running drain own
// the connection; open_ and held_ refer to it weakly.
struct FakeShellyPlug::Connection : std::enable_shared_from_this<FakeShellyPlug::Connection> {
  struct Out {
    enum class Kind { text, binary, ping, close } kind;
    std::string data;
  };
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Out> outbox;
  bool writing = false;
  // True from the accept on, before the handshake; once false it stays false.
  bool open = true;

  void enqueue(Out out) {
    if (!open) return;
    outbox.push_back(std::move(out));
    if (writing) return;
    // Set before the coroutine is spawned, so that a further enqueue only adds to the outbox:
    // three texts in a row give one drain that sends them in order.
    writing = true;
    asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
  }
  // Static, with self by value: the coroutine frame then owns the connection until the last write
  // has ended.
  static asio::awaitable<void> drain(std::shared_ptr<Connection> self) {
    while (!self->outbox.empty() && self->open) {
      // Moved into the coroutine frame, so the bytes stay valid while the write is pending.
      Out out = std::move(self->outbox.front());
      self->outbox.pop_front();
      boost::system::error_code ec;
      switch (out.kind) {
        case Out::Kind::text:
        case Out::Kind::binary: {
          self->ws.text(out.kind == Out::Kind::text);
          auto r = co_await self->ws.async_write(asio::buffer(out.data), kTuple);
          ec = std::get<0>(r);
          break;
        }
        case Out::Kind::ping: {
          // A control frame carries at most 125 bytes, and c_str() ends the payload at its first
          // zero byte.
          auto r = co_await self->ws.async_ping(websocket::ping_data(out.data.c_str()), kTuple);
          ec = std::get<0>(r);
          break;
        }
        case Out::Kind::close: {
          auto r = co_await self->ws.async_close(websocket::close_code::normal, kTuple);
          ec = std::get<0>(r);
          break;
        }
      }
      if (ec) self->open = false;
    }
    // Nothing suspends between the loop's last look at the outbox and this line, so a later
    // enqueue finds writing false and starts a new drain.
    self->writing = false;
  }
  void reset() {
    if (!open) return;
    open = false;
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    // Lingering for zero seconds makes close() abort the connection with a TCP reset where it
    // would otherwise end in order; it has to be set before the close.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
};

// The acceptor is bound and listening before the body runs, so port() is valid as soon as the
// object exists, also for port 0. A failed bind throws before there is a thread. run_acceptor()
// comes before the thread because io_.run() returns at once when it has no work.
FakeShellyPlug::FakeShellyPlug(std::string mac, std::uint16_t port)
    : mac_(std::move(mac)), acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)) {
  run_acceptor();
  thread_ = std::thread([this] { io_.run(); });
}

FakeShellyPlug::~FakeShellyPlug() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for_each_open([](const std::shared_ptr<Connection>& c) { c->reset(); });
  });
  // The waiting accept would keep run() going, so it is stopped explicitly. The handlers use this,
  // so the join must come before the members are destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// local_endpoint() throws on a closed acceptor, so address() and port() are to be read before
// stop_listening().
boost::asio::ip::address_v4 FakeShellyPlug::address() const { return acceptor_.local_endpoint().address().to_v4(); }
std::uint16_t FakeShellyPlug::port() const { return acceptor_.local_endpoint().port(); }

void FakeShellyPlug::answer(const std::string& method, Reply reply) {
  std::lock_guard l(m_);
  standing_[method] = std::move(reply);
}
void FakeShellyPlug::clear_answer(const std::string& method) {
  std::lock_guard l(m_);
  standing_.erase(method);
}
// A held reply queued here is used up when its request arrives; release_held() then answers from
// the standing reply or the default.
void FakeShellyPlug::answer_once(const std::string& method, Reply reply) {
  std::lock_guard l(m_);
  once_[method].push_back(std::move(reply));
}

std::vector<Json> FakeShellyPlug::requests() const {
  std::lock_guard l(m_);
  return requests_;
}
std::vector<std::string> FakeShellyPlug::request_texts() const {
  std::lock_guard l(m_);
  return texts_;
}
std::vector<std::chrono::system_clock::time_point> FakeShellyPlug::request_times() const {
  std::lock_guard l(m_);
  return arrivals_;
}
// Leaves out requests without a string method, so its indices need not match those of requests().
std::vector<std::string> FakeShellyPlug::methods() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (const Json* m = find_member(r, "method"); m && m->is_string()) out.push_back(m->get<std::string>());
  return out;
}
std::size_t FakeShellyPlug::count(const std::string& method) const {
  std::size_t n = 0;
  // methods() locks m_ itself, so count() must not hold it.
  for (const auto& m : methods()) n += m == method;
  return n;
}
// Counts TCP accepts, including those whose handshake fails later.
std::size_t FakeShellyPlug::connections() const {
  std::lock_guard l(m_);
  return accepted_;
}
std::size_t FakeShellyPlug::open_connections() const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  // Entries are never taken out of open_; those whose connection is gone no longer lock.
  for (const auto& w : open_)
    if (auto c = w.lock(); c && c->open) ++n;
  return n;
}
std::vector<std::string> FakeShellyPlug::targets() const {
  std::lock_guard l(m_);
  return targets_;
}
std::vector<std::string> FakeShellyPlug::pongs() const {
  std::lock_guard l(m_);
  return pongs_;
}
std::size_t FakeShellyPlug::held_count() const {
  std::lock_guard l(m_);
  return held_.size();
}

bool FakeShellyPlug::output() const {
  std::lock_guard l(m_);
  return output_;
}
void FakeShellyPlug::set_output(bool on) {
  std::lock_guard l(m_);
  output_ = on;
}
void FakeShellyPlug::set_wifi_address(std::string address) {
  std::lock_guard l(m_);
  wifi_address_ = std::move(address);
}

// Called with m_ held, so it uses output_ directly: output() would lock m_ again.
Json FakeShellyPlug::default_result(const std::string& method, const Json& request) {
  std::string lower = mac_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (method == "Shelly.GetDeviceInfo")
    return Json{{"name", nullptr}, {"id", "shellyplugusg4-" + lower}, {"mac", mac_}, {"model", "S3PL-00112EU"}};
  if (method == "Shelly.ListMethods")
    return Json{{"methods", Json::array({"Shelly.GetStatus", "Switch.Set", "PLUGS_UI.GetConfig", "PLUGS_UI.SetConfig"})}};
  if (method == "Shelly.GetStatus")
    return Json{{"switch:0", {{"id", 0}, {"output", output_}}},
                {"wifi", {{"sta_ip", wifi_address_}, {"status", "got ip"}, {"ssid", "Venue"}, {"rssi", -61}}}};
  if (method == "Switch.Set") {
    // Read before the change: with the output off, {"on": true} answers was_on false and leaves it
    // on. A missing or non-boolean "on" changes nothing. A scripted reply to Switch.Set does not
    // come through here and so leaves the output alone.
    const bool was_on = output_;
    const Json* params = find_member(request, "params");
    const Json* on = params ? find_member(*params, "on") : nullptr;
    if (on && on->is_boolean()) output_ = on->get<bool>();
    return Json{{"was_on", was_on}};
  }
  if (method == "PLUGS_UI.GetConfig" || method == "PLUGPM_UI.GetConfig")
    return Json{{"leds", {{"mode", "power"}, {"colors", Json::object()}, {"night_mode", {{"enable", false}}}}}};
  // The answer for every other method, also for an empty name.
  return Json{{"restart_required", false}};
}

// Uses only its arguments and mac_, which stays as constructed, so it can run with m_ held or
// without it.
std::string FakeShellyPlug::reply_text(const Json& request, const Reply& reply) const {
  const Json* id = find_member(request, "id");
  const Json id_value = id ? *id : Json(nullptr);
  if (reply.kind == Reply::Kind::raw) {
    std::string text = reply.raw;
    const std::string id_text = id_value.dump();
    // dump() keeps a string id quoted: {"id":%ID%} becomes {"id":7} or {"id":"a"}. The search goes
    // on behind the inserted text, so an id that itself contains %ID% cannot loop for ever.
    for (auto at = text.find("%ID%"); at != std::string::npos; at = text.find("%ID%", at + id_text.size()))
      text.replace(at, 4, id_text);
    return text;
  }
  Json out = Json::object();
  out["id"] = id_value;
  out["src"] = "shellyplugusg4-" + mac_;
  if (const Json* src = find_member(request, "src")) out["dst"] = *src;
  if (reply.kind == Reply::Kind::error)
    out["error"] = reply.value;
  else
    out["result"] = reply.value;
  return out.dump();
}

// The first match decides: a queued one-time reply, then the standing one, then the default. The
// choice is made under m_, and the text is built and queued after the lock is gone.
void FakeShellyPlug::handle_request(const std::shared_ptr<Connection>& conn, const std::string& text) {
  Json request = Json::parse(text, nullptr, false);
  std::string method;
  if (const Json* m = find_member(request, "method"); m && m->is_string()) method = m->get<std::string>();
  Reply reply;
  {
    std::lock_guard l(m_);
    // The three lists grow under one lock, so the same index means the same request in each.
    requests_.push_back(request);
    texts_.push_back(text);
    arrivals_.push_back(std::chrono::system_clock::now());
    auto once = once_.find(method);
    if (once != once_.end() && !once->second.empty()) {
      reply = std::move(once->second.front());
      once->second.pop_front();
    } else if (auto s = standing_.find(method); s != standing_.end()) {
      reply = s->second;
    } else {
      reply = Reply::result(default_result(method, request));
    }
    if (reply.kind == Reply::Kind::held) {
      // The request is kept for its id and params. No default result is made yet, so a held
      // Switch.Set switches the output only on release.
      held_.emplace_back(conn, request);
      return;
    }
  }
  if (reply.kind == Reply::Kind::silent) return;
  conn->enqueue({Connection::Out::Kind::text, reply_text(request, reply)});
}

// Takes the whole held list, whatever the methods. Of three held requests, the order {2, 0}
// answers the third, then the first, and drops the second for good; an index past the end is
// skipped. The work is posted, so held_count() may still show the old number right after the call.
void FakeShellyPlug::release_held(std::vector<std::size_t> order) {
  asio::post(io_, [this, order = std::move(order)]() mutable {
    std::vector<std::pair<std::weak_ptr<Connection>, Json>> held;
    std::vector<std::pair<std::shared_ptr<Connection>, std::string>> sends;
    {
      std::lock_guard l(m_);
      held.swap(held_);
      if (order.empty())
        for (std::size_t i = 0; i < held.size(); ++i) order.push_back(i);
      for (std::size_t i : order) {
        if (i >= held.size()) continue;
        auto conn = held[i].first.lock();
        if (!conn) continue;
        const Json& request = held[i].second;
        std::string method;
        if (const Json* m = find_member(request, "method"); m && m->is_string()) method = m->get<std::string>();
        Reply reply;
        // A standing held or silent reply has nothing to send, so a released request gets the
        // default result in its place.
        if (auto s = standing_.find(method); s != standing_.end() && s->second.kind != Reply::Kind::held &&
                                             s->second.kind != Reply::Kind::silent)
          reply = s->second;
        else
          reply = Reply::result(default_result(method, request));
        sends.emplace_back(conn, reply_text(request, reply));
      }
    }
    for (auto& s : sends) s.first->enqueue({Connection::Out::Kind::text, std::move(s.second)});
  });
}

// Collects owning pointers under m_ and calls fn after unlocking, so the connections outlive the
// calls and fn may lock m_. Some may be closed already; enqueue and reset check open themselves.
void FakeShellyPlug::for_each_open(const std::function<void(const std::shared_ptr<Connection>&)>& fn) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard l(m_);
    for (const auto& w : open_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) fn(c);
}

void FakeShellyPlug::send_text(const std::string& text) {
  // text is copied, as the caller's string may be gone when this runs. It goes to the connections
  // present at that moment.
  asio::post(io_, [this, text] {
    for_each_open([&](const std::shared_ptr<Connection>& c) { c->enqueue({Connection::Out::Kind::text, text}); });
  });
}
void FakeShellyPlug::send_binary(const std::string& data) {
  asio::post(io_, [this, data] {
    for_each_open([&](const std::shared_ptr<Connection>& c) { c->enqueue({Connection::Out::Kind::binary, data}); });
  });
}
void FakeShellyPlug::send_ping(const std::string& payload) {
  asio::post(io_, [this, payload] {
    for_each_open([&](const std::shared_ptr<Connection>& c) { c->enqueue({Connection::Out::Kind::ping, payload}); });
  });
}
void FakeShellyPlug::send_close() {
  asio::post(io_, [this] {
    // The close frame waits behind what is already in the outbox, whereas reset_connections() cuts
    // in at once and leaves queued frames unsent.
    for_each_open([](const std::shared_ptr<Connection>& c) { c->enqueue({Connection::Out::Kind::close, {}}); });
  });
}
void FakeShellyPlug::reset_connections() {
  asio::post(io_, [this] { for_each_open([](const std::shared_ptr<Connection>& c) { c->reset(); }); });
}
void FakeShellyPlug::stop_listening() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    // Closing makes the pending async_accept fail, which ends the accept coroutine.
    acceptor_.close(ignored);
  });
}

void FakeShellyPlug::run_acceptor() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto accepted = co_await acceptor_.async_accept(kTuple);
          if (std::get<0>(accepted)) co_return;
          auto conn = std::make_shared<Connection>(std::move(std::get<1>(accepted)));
          {
            std::lock_guard l(m_);
            ++accepted_;
            open_.push_back(conn);
          }
          // A coroutine of its own per connection lets the accept loop go on. Its captured conn
          // keeps the connection alive while it is read.
          asio::co_spawn(
              io_,
              [this, conn]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                beast::http::request<beast::http::string_body> req;
                // The upgrade request is read here and handed to async_accept below, so that its
                // target can be recorded; no target is refused.
                auto read = co_await beast::http::async_read(beast::get_lowest_layer(conn->ws), buffer, req, kTuple);
                if (std::get<0>(read)) {
                  conn->open = false;
                  co_return;
                }
                {
                  std::lock_guard l(m_);
                  targets_.emplace_back(req.target());
                }
                // Beast calls this from within a read, so pongs are recorded only while the loop
                // below is reading.
                conn->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                  if (kind != websocket::frame_type::pong) return;
                  std::lock_guard l(m_);
                  pongs_.emplace_back(payload);
                });
                auto accept = co_await conn->ws.async_accept(req, kTuple);
                if (std::get<0>(accept)) {
                  conn->open = false;
                  co_return;
                }
                for (;;) {
                  beast::flat_buffer message;
                  auto got = co_await conn->ws.async_read(message, kTuple);
                  if (std::get<0>(got)) break;
                  // Binary messages are neither recorded nor answered.
                  if (!conn->ws.got_text()) continue;
                  handle_request(conn, beast::buffers_to_string(message.data()));
                }
                // Reached after an orderly close as well as an error; from here enqueue drops what
                // it is given.
                conn->open = false;
              },
              asio::detached);
        }
      },
      asio::detached);
}

}  // namespace corvane::test_peers
