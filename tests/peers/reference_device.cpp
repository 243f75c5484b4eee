/*
 * Plays the device's end of the protocol over loopback TCP for a console under test. Each accepted
 * connection is run by a yamux peer; a substream's bytes pass a hello check, then a frame decoder,
 * and the decoded calls are recorded and either answered or held back. Connection state belongs to
 * one strand, and public methods that need it post work there and wait for the result. The records
 * that tests poll are guarded by a mutex instead. The executor must therefore be run by a thread
 * other than the caller's.
 */
#include "peers/reference_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "peers/yamux_reference_peer.hpp"
#include "shared/frame.hpp"
#include "shared/link.hpp"

namespace corvane::test_peers {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

template <std::size_t... I>
shared::DeviceServiceResponse default_response_impl(std::size_t index, std::index_sequence<I...>) {
  shared::DeviceServiceResponse out;
  ((index == I ? (out = shared::DeviceServiceResponse(std::in_place_index<I>), true) : false) || ...);
  return out;
}

shared::DeviceServiceResponse default_response(std::size_t index) {
  return default_response_impl(index, std::make_index_sequence<std::variant_size_v<shared::DeviceServiceResponse>>{});
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr std::uint8_t kControllerServer = static_cast<std::uint8_t>(shared::SubstreamRole::controller_server);
constexpr std::uint8_t kDeviceClient = static_cast<std::uint8_t>(shared::SubstreamRole::device_client);

}  // namespace

// One accepted connection; touched only on the device's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : peer(std::move(socket)) {}
  YamuxReferencePeer peer;
  struct Substream {
    std::string hello;  // preface and role byte until both have arrived
    // Once true, incoming bytes go straight to the frame decoder.
    bool answered = false;
    std::uint8_t role = 0;
    // One decoder for each substream, because a frame can be split over several chunks and the
    // substreams interleave.
    shared::FrameDecoder frames;
  };
  // Entries are created by a stream's first bytes and stay for the life of the connection.
  std::map<std::uint32_t, Substream> substreams;
  // Stream ids by role, empty until that role's hello has arrived. A later substream with the same
  // role replaces the id.
  std::optional<std::uint32_t> controller_server;
  std::optional<std::uint32_t> device_client;
  // Cleared when the peer's run() returns; the device's destructor waits for that.
  bool running = true;
};

// Shared with the coroutines, which hold their own pointer to it, so it outlives the
// ReferenceDevice if they are still finishing. shared_from_this requires it to be made by
// make_shared.
struct ReferenceDevice::State : std::enable_shared_from_this<ReferenceDevice::State> {
  State(asio::any_io_executor ex, Options o)
      : strand(asio::make_strand(ex)), options(std::move(o)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  Options options;
  tcp::acceptor acceptor;
  Clock& clock() { return options.clock ? *options.clock : system_clock(); }

  // Strand only.
  std::vector<std::shared_ptr<Connection>> connections;
  // Keeps the connection next to the request id, so a late answer goes back where the call came
  // from even if a newer connection exists.
  std::map<std::size_t, std::vector<std::pair<std::shared_ptr<Connection>, std::uint64_t>>> held_calls;
  std::set<std::size_t> held;

  // Read from any thread.
  mutable std::mutex m;
  std::vector<Call> calls;
  std::vector<shared::ControllerCallReply> console_replies;
  std::size_t accepted = 0;
  // Describes the newest connection only: true once both of its role substreams have said hello.
  bool ready = false;

  std::shared_ptr<Connection> newest() { return connections.empty() ? nullptr : connections.back(); }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor makes the pending accept fail, which is how the loop ends.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Connection>(std::move(socket));
      connections.push_back(c);
      {
        std::lock_guard l(m);
        ++accepted;
        ready = false;
      }
      // The peer stores this handler and the Connection owns the peer, so a shared pointer here
      // would form a cycle and never be freed.
      std::weak_ptr<Connection> weak = c;
      c->peer.on_data([this, weak](std::uint32_t id, std::string_view bytes) {
        if (auto conn = weak.lock()) on_data(conn, id, bytes);
      });
      // Runs the peer in a coroutine of its own so that accepting goes on. The captured pointers
      // keep the state and the connection alive until run() ends.
      asio::co_spawn(
          strand,
          [self, c]() -> asio::awaitable<void> {
            co_await c->peer.run();
            c->running = false;
          },
          asio::detached);
    }
  }

  void on_data(const std::shared_ptr<Connection>& c, std::uint32_t id, std::string_view bytes) {
    auto& sub = c->substreams[id];
    if (!sub.answered) {
      sub.hello.append(bytes);
      // The hello can arrive in pieces. For a preface of N bytes nothing happens before byte N +
      // 1, the role, is there.
      if (sub.hello.size() < shared::device_protocol_preface.size() + 1) return;
      const std::string preface(shared::device_protocol_preface.begin(), shared::device_protocol_preface.end());
      if (sub.hello.compare(0, preface.size(), preface) != 0) return;  // not a console: stays silent
      sub.role = static_cast<std::uint8_t>(sub.hello[preface.size()]);
      sub.answered = true;
      c->peer.send_data(id, preface);
      if (sub.role == kControllerServer) c->controller_server = id;
      if (sub.role == kDeviceClient) c->device_client = id;
      // An older connection that completes its hellos late must not mark the device ready on
      // behalf of the newest one.
      if (c->controller_server && c->device_client && c == newest()) {
        std::lock_guard l(m);
        ready = true;
      }
      // Bytes after the role already belong to the first frame. If the chunk holds five more,
      // those five go to the decoder; without this they would be lost.
      const std::string rest = sub.hello.substr(preface.size() + 1);
      sub.hello.clear();
      if (!rest.empty()) on_frames(sub, c, rest);
      return;
    }
    on_frames(sub, c, bytes);
  }

  // One chunk can complete several frames or none, so the loop runs until the decoder has nothing
  // more to give. The role decides whether a payload is read as a call from the console or as its
  // reply to a request sent from here.
  void on_frames(Connection::Substream& sub, const std::shared_ptr<Connection>& c, std::string_view bytes) {
    sub.frames.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (;;) {
      auto payload = sub.frames.next();
      if (!payload || !*payload) return;
      if (sub.role == kDeviceClient) {
        auto message = shared::decode_payload<shared::DeviceCallMessage>(**payload, clock().steady_now());
        if (!message) return;
        // A cancel is not recorded and does not touch held calls, so release still answers a call
        // that was cancelled.
        if (std::holds_alternative<shared::CallCancel>(*message)) continue;
        auto& call = std::get<0>(*message);
        // The request's position in its variant serves as the method number and also picks the
        // response, so both variants must list the methods in the same order.
        const std::size_t method = call.message.index();
        {
          std::lock_guard l(m);
          calls.push_back(Call{call.request_id, method});
        }
        // The call is already recorded at this point, so a test can wait for it in calls() and
        // then release it.
        if (held.contains(method)) {
          held_calls[method].emplace_back(c, call.request_id);
          continue;
        }
        answer(*c, call.request_id, method);
      } else if (sub.role == kControllerServer) {
        auto reply = shared::decode_payload<shared::ControllerCallReply>(**payload, clock().steady_now());
        if (!reply) return;
        std::lock_guard l(m);
        console_replies.push_back(std::move(*reply));
      }
    }
  }

  // Answers DeviceId with the configured id and every other method with a default-valued response.
  void answer(Connection& c, std::uint64_t request_id, std::size_t method) {
    shared::DeviceCallReply out;
    out.request_id = request_id;
    if (method == shared::device_method_index<shared::device_service::DeviceId>)
      out.outcome = shared::make_reply<shared::device_service::DeviceId>(options.device_id);
    else
      out.outcome = default_response(method);
    send_on_device_client(c, out);
  }

  // Without a device-client substream, or if encoding fails, the reply is dropped silently.
  void send_on_device_client(Connection& c, const shared::DeviceCallReply& reply) {
    if (!c.device_client) return;
    auto frame = shared::encode_frame(reply);
    if (frame) c.peer.send_data(*c.device_client, as_text(*frame));
  }

  // Runs f on the strand and blocks for its result; an exception thrown by f comes out of get().
  // Called from the strand itself it would wait forever, since f could not start until the caller
  // returned.
  template <class F>
  auto on_strand(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }
};

ReferenceDevice::ReferenceDevice(asio::any_io_executor ex, Options options)
    : state_(std::make_shared<State>(ex, std::move(options))) {
  auto& s = *state_;
  // Port 0 lets the system choose a free port, which endpoint() then reports.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  // Listening begins before the constructor returns, so a client can connect even if the accept
  // loop has not started yet.
  s.acceptor.listen();
  asio::co_spawn(s.strand, s.accept_loop(), asio::detached);
}

ReferenceDevice::~ReferenceDevice() {
  auto s = state_;
  s->on_strand([s] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    for (auto& c : s->connections) c->peer.close();
  });
  // The reference's reads and writes end on the strand; they must be over before it goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The check is posted anew each time, which leaves the strand free for the closing handlers in
  // between. The time limit keeps a stuck connection from hanging the test.
  while (std::chrono::steady_clock::now() < until) {
    const bool idle = s->on_strand([s] {
      for (auto& c : s->connections)
        if (c->running || !c->peer.idle()) return false;
      return true;
    });
    if (idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Held calls own their connections, so they are dropped here, unanswered.
  s->on_strand([s] { s->held_calls.clear(); });
}

tcp::endpoint ReferenceDevice::endpoint() const { return state_->acceptor.local_endpoint(); }

// Applies to calls that are decoded from now on; those already answered are unaffected.
void ReferenceDevice::hold(std::size_t method_index) {
  auto s = state_;
  s->on_strand([s, method_index] { s->held.insert(method_index); });
}

void ReferenceDevice::release(std::size_t method_index) {
  auto s = state_;
  s->on_strand([s, method_index] {
    s->held.erase(method_index);
    // Takes the list out before answering, then answers in order of arrival. If nothing was held,
    // operator[] creates an empty list and no reply is sent.
    auto calls = std::move(s->held_calls[method_index]);
    s->held_calls.erase(method_index);
    for (auto& [c, id] : calls) s->answer(*c, id, method_index);
  });
}

void ReferenceDevice::send_go_away(std::uint32_t code) {
  auto s = state_;
  s->on_strand([s, code] {
    if (auto c = s->newest()) c->peer.send_go_away(code);
  });
}

void ReferenceDevice::send_window_update(std::uint32_t stream_id, std::uint32_t delta) {
  auto s = state_;
  s->on_strand([s, stream_id, delta] {
    if (auto c = s->newest()) c->peer.send_window_update(stream_id, delta);
  });
}

// The id is not checked against the recorded calls, so a test can also send a reply that is
// unknown or repeated. It goes to the newest connection, whichever one made the call.
void ReferenceDevice::send_device_reply(std::uint64_t request_id, shared::DeviceServiceResponse response) {
  auto s = state_;
  s->on_strand([s, request_id, response = std::move(response)] {
    auto c = s->newest();
    if (!c) return;
    shared::DeviceCallReply out;
    out.request_id = request_id;
    out.outcome = response;
    s->send_on_device_client(*c, out);
  });
}

// True means that the frame was handed to the peer, not that the console answered; answers turn up
// in console_replies(). False means no connection, no controller-server substream or a failed
// encoding.
bool ReferenceDevice::send_console_request(std::uint64_t request_id, shared::ControllerServiceRequest request,
                                           std::chrono::nanoseconds deadline) {
  auto s = state_;
  return s->on_strand([s, request_id, deadline, request = std::move(request)]() mutable {
    auto c = s->newest();
    if (!c || !c->controller_server) return false;
    shared::CallRequest<shared::ControllerServiceRequest> call;
    call.request_id = request_id;
    // One reading of the clock serves both the deadline and the encoder, so no time passes between
    // them: a deadline of 2 s is exactly now + 2 s.
    const auto now = s->clock().steady_now();
    call.context.deadline = now + deadline;
    call.message = std::move(request);
    auto frame = shared::encode_frame(shared::ControllerCallMessage{std::move(call)}, now);
    if (!frame) return false;
    c->peer.send_data(*c->controller_server, as_text(*frame));
    return true;
  });
}

std::vector<ReferenceDevice::Call> ReferenceDevice::calls() const {
  std::lock_guard l(state_->m);
  return state_->calls;
}

std::vector<shared::ControllerCallReply> ReferenceDevice::console_replies() const {
  std::lock_guard l(state_->m);
  return state_->console_replies;
}

// Counts every connection ever accepted; closing one does not lower it.
std::size_t ReferenceDevice::connections() const {
  std::lock_guard l(state_->m);
  return state_->accepted;
}

bool ReferenceDevice::ready() const {
  std::lock_guard l(state_->m);
  return state_->ready;
}

// Connections are numbered from 0 in the order they were accepted. A number not reached yet gives
// false.
bool ReferenceDevice::console_ended_stream(std::size_t connection) const {
  auto s = state_;
  return s->on_strand([s, connection] {
    return connection < s->connections.size() && s->connections[connection]->peer.end_of_stream();
  });
}

// Empty both when there is no connection and when the newest one has no go-away code.
std::optional<std::uint32_t> ReferenceDevice::console_go_away() const {
  auto s = state_;
  return s->on_strand([s]() -> std::optional<std::uint32_t> {
    auto c = s->newest();
    return c ? c->peer.go_away_code() : std::nullopt;
  });
}

// Looks at the newest connection only; with none at all the text is empty.
std::string ReferenceDevice::failure() const {
  auto s = state_;
  return s->on_strand([s] {
    auto c = s->newest();
    return c ? c->peer.failure() : std::string();
  });
}

}  // namespace corvane::test_peers
