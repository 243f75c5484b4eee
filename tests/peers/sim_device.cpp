/*
 * Plays the device end of a connection: it accepts sockets, optionally with TLS, runs yamux
 * sessions over them and answers calls as scripted. The peer opens two substreams, and the role
 * byte in a substream's preface decides whether it carries calls to the device or the device's own
 * calls to the console. An incoming call is decoded, recorded and given its own coroutine, which
 * picks a reply, waits out its delay and writes a frame. Scripts, records and sessions sit in one
 * mutex-guarded State, which the coroutines share with the SimDevice and which can outlive it.
 */
#include "peers/sim_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <utility>

#include "foundation/async.hpp"
#include "shared/frame.hpp"
#include "shared/link.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::test_peers {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using shared::YamuxSession;
using shared::YamuxStream;

namespace {

// Turns a run-time index into a compile-time alternative. The fold tests I = 0, 1, 2 and so on,
// and || stops at the first match: index 2 builds the third alternative with its default value. An
// index past the end leaves the first alternative.
template <std::size_t... I>
shared::DeviceServiceResponse sim_default_response_impl(std::size_t index, std::index_sequence<I...>) {
  shared::DeviceServiceResponse out;
  ((index == I ? (out = shared::DeviceServiceResponse(std::in_place_index<I>), true) : false) || ...);
  return out;
}

shared::DeviceServiceResponse sim_default_response(std::size_t index) {
  return sim_default_response_impl(index,
                               std::make_index_sequence<std::variant_size_v<shared::DeviceServiceResponse>>{});
}

// A connection that can be dropped with a reset: closing it then skips the orderly shutdown.
template <class S>
class ResettableStream final : public shared::ByteStream {
 public:
  ResettableStream(S stream, std::shared_ptr<std::atomic<bool>> reset)
      : inner_(std::move(stream)), reset_(std::move(reset)) {}
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  asio::awaitable<shared::ReadResult> read_some(asio::mutable_buffer b) override { return inner_.read_some(b); }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> b) override {
    return inner_.write_all(b);
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  void close() override {
    if (!reset_->load()) return inner_.close();
    boost::system::error_code ec;
    // Linger on with a zero timeout makes the close drop unsent data and send a TCP reset instead
    // of a FIN, so it must be set before the close.
    inner_.stream().lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    inner_.stream().lowest_layer().close(ec);
  }

 private:
  shared::AsioByteStream<S> inner_;
  std::shared_ptr<std::atomic<bool>> reset_;
};

}  // namespace

// Coroutines hold a shared_ptr to this through self; without it, one could resume after the
// members were freed.
struct SimDevice::State : std::enable_shared_from_this<SimDevice::State> {
  State(asio::any_io_executor ex, Options o) : executor(ex), options(std::move(o)), acceptor(ex) {}
  // The first member is destroyed last: ready only once every socket below is closed.
  struct Released {
    std::promise<void> promise;
    ~Released() { promise.set_value(); }
  } released;

  asio::any_io_executor executor;
  Options options;
  // Reply delays and call deadlines follow this clock, so a clock given in the options controls
  // both.
  Clock& clock() { return options.clock ? *options.clock : system_clock(); }
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;

  mutable std::mutex m;
  std::map<std::size_t, SimReply> scripts;
  std::map<std::size_t, std::vector<SimReply>> sequences;  // reversed: the next reply is last
  std::map<std::size_t, Responder> responders;
  std::vector<SeenCall> seen;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::uint8_t> role_bytes;
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  // One flag serves the connections accepted since the last reset_connections call, which sets it
  // and puts a new one here.
  std::shared_ptr<std::atomic<bool>> reset_flag = std::make_shared<std::atomic<bool>>(false);
  // accepted counts sockets as they arrive, before TLS; ready counts sessions whose two substreams
  // have both passed their preface.
  std::size_t accepted = 0;
  std::size_t ready = 0;

  // Shared, so that a write in progress keeps the stream alive after the device lets go of the
  // link.
  struct ConsoleLink {
    explicit ConsoleLink(YamuxStream s) : stream(std::move(s)) {}
    YamuxStream stream;
    AsyncMutex write_lock;
  };
  std::shared_ptr<ConsoleLink> console;  // the newest session's controller-server substream
  std::vector<std::shared_ptr<ConsoleLink>> consoles;  // every session's, in accept order
  std::vector<shared::ControllerCallReply> console_replies;
  bool stopped = false;  // no session accepted from now on is kept

  // Looks for a reply in a fixed order: sequence, single script, responder, default value. A
  // script therefore overrides a responder for the same method.
  SimReply reply_for(std::size_t method, const shared::DeviceServiceRequest& request) {
    Responder responder;
    {
      std::lock_guard l(m);
      if (auto seq = sequences.find(method); seq != sequences.end() && !seq->second.empty()) {
        SimReply next = seq->second.back();
        // The last reply stays and repeats. For replies A, B the vector holds B, A: the first call
        // takes A and removes it, and later calls get B.
        if (seq->second.size() > 1) seq->second.pop_back();
        return next;
      }
      auto it = scripts.find(method);
      if (it != scripts.end()) return it->second;
      auto r = responders.find(method);
      if (r == responders.end()) return SimReply::default_value();
      // Copied out so that it runs without the lock: a responder may call back into the device,
      // whose methods take the same mutex.
      responder = r->second;
    }
    return responder(request);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      {
        std::lock_guard l(m);
        ++accepted;
      }
      // A coroutine per socket, so a client slow in its handshake or preface doesn't hold up the
      // next accept.
      asio::co_spawn(executor, serve_socket(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_socket(tcp::socket socket) {
    auto self = shared_from_this();
    shared::YamuxConfig config;
    config.role = shared::YamuxRole::server;
    config.close_timeout = options.close_timeout;
    std::shared_ptr<YamuxSession> session;
    std::shared_ptr<std::atomic<bool>> reset_flag;
    {
      std::lock_guard l(m);
      reset_flag = this->reset_flag;
    }
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      session = YamuxSession::create(
          std::make_unique<ResettableStream<asio::ssl::stream<tcp::socket>>>(std::move(stream), reset_flag), config);
    } else {
      session = YamuxSession::create(std::make_unique<ResettableStream<tcp::socket>>(std::move(socket), reset_flag),
                                     config);
    }
    bool late;
    {
      std::lock_guard l(m);
      // stop sets stopped under this lock before it collects the sessions, so a session is either
      // in the list and aborted there, or turned away here.
      late = stopped;
      if (!late) sessions.push_back(session);
    }
    // Accepted while the device stopped: nothing would abort it later, and the coroutines waiting
    // on it would keep this state, its listening socket and the connection open for good.
    if (late) {
      session->abort();
      co_return;
    }
    asio::co_spawn(session->get_executor(), [session]() -> asio::awaitable<void> { (void)co_await session->run(); },
                   asio::detached);
    // The two substreams may come in either order. If one can't be accepted or its preface fails,
    // setup ends and the session isn't counted as ready.
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await session->accept();
      if (!stream) co_return;
      auto role = co_await answer(*stream);
      if (!role) co_return;
      if (*role == static_cast<std::uint8_t>(shared::SubstreamRole::device_client)) {
        if (!options.after_preface.empty())
          (void)co_await stream->write_all(asio::buffer(options.after_preface));
        // On the session's strand the link's reads and writes need no hop.
        asio::co_spawn(session->get_executor(), serve_device_service(session, std::move(*stream)), asio::detached);
      } else {
        auto link = std::make_shared<ConsoleLink>(std::move(*stream));
        {
          std::lock_guard l(m);
          console = link;
          consoles.push_back(link);
        }
        asio::co_spawn(session->get_executor(), read_console_replies(link), asio::detached);
      }
    }
    {
      std::lock_guard l(m);
      ++ready;
    }
    // Opened after ready is raised; what arrives on these substreams is read and dropped.
    for (int i = 0; i < options.open_own_streams; ++i) {
      auto own = co_await session->open_stream();
      if (own) asio::co_spawn(session->get_executor(), hold(std::move(*own)), asio::detached);
    }
  }

  // The controller-server substream: the simulated device makes no calls of its own.
  static asio::awaitable<void> hold(YamuxStream stream) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await stream.read_some(asio::buffer(buf));
      if (!n || *n == 0) co_return;
    }
  }

  // Replies of the console's service to the calls the device made.
  asio::awaitable<void> read_console_replies(std::shared_ptr<ConsoleLink> link) {
    auto self = shared_from_this();
    shared::FrameDecoder decoder;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await link->stream.read_some(asio::buffer(buf));
      if (!n || *n == 0) co_return;
      // A read may end inside a frame or hold several, so the decoder keeps the remainder and the
      // inner loop takes out what is complete.
      decoder.feed(std::span<const std::uint8_t>(buf.data(), *n));
      for (;;) {
        auto payload = decoder.next();
        // No payload at all is a decoding error and ends the reader, while an empty optional
        // inside it means that more bytes are needed.
        if (!payload) co_return;
        if (!*payload) break;
        auto reply = shared::decode_payload<shared::ControllerCallReply>(**payload, clock().steady_now());
        if (!reply) co_return;
        std::lock_guard l(m);
        console_replies.push_back(std::move(*reply));
      }
    }
  }

  asio::awaitable<std::optional<std::uint8_t>> answer(YamuxStream& stream) {
    if (options.silent_preface) {
      std::array<std::uint8_t, 64> sink{};
      for (;;) {
        auto n = co_await stream.read_some(asio::buffer(sink));
        if (!n || *n == 0) co_return std::nullopt;
      }
    }
    if (!options.preface_answer) {
      auto role = co_await shared::answer_device_protocol(stream);
      if (!role) co_return std::nullopt;
      std::lock_guard l(m);
      role_bytes.push_back(*role);
      co_return *role;
    }
    // With a custom answer the preface is read by hand: ten bytes, of which the last, at index 9,
    // is taken as the role.
    std::array<std::uint8_t, 10> hello{};
    auto read = co_await stream.read_exact(asio::buffer(hello));
    if (!read) co_return std::nullopt;
    {
      std::lock_guard l(m);
      role_bytes.push_back(hello[9]);
    }
    (void)co_await stream.write_all(asio::buffer(*options.preface_answer));
    // The role has been recorded by now, but the caller gets nullopt, so no service starts on the
    // stream.
    if (options.close_after_preface_answer) {
      (void)co_await stream.close();
      co_return std::nullopt;
    }
    co_return hello[9];
  }

  // State of one device_client substream, shared with the coroutines of its calls. Its m guards
  // running, which holds the cancellation signals of pending calls by request id.
  struct Server {
    explicit Server(YamuxStream s) : stream(std::move(s)) {}
    YamuxStream stream;
    AsyncMutex write_lock;
    std::mutex m;
    std::map<std::uint64_t, CancellationSignal> running;
  };

  asio::awaitable<void> serve_device_service(std::shared_ptr<YamuxSession> session, YamuxStream stream) {
    auto self = shared_from_this();
    auto server = std::make_shared<Server>(std::move(stream));
    shared::FrameDecoder decoder;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto n = co_await server->stream.read_some(asio::buffer(buf));
      if (!n || *n == 0) co_return;
      decoder.feed(std::span<const std::uint8_t>(buf.data(), *n));
      for (;;) {
        auto payload = decoder.next();
        if (!payload || !*payload) break;
        auto message = shared::decode_payload<shared::DeviceCallMessage>(**payload, clock().steady_now());
        if (!message) co_return;
        if (auto* cancel = std::get_if<shared::CallCancel>(&*message)) {
          // server->m is taken first and State's m inside it. A new place that needs both must
          // keep this order, or the two could deadlock.
          std::lock_guard l(server->m);
          {
            std::lock_guard l2(m);
            cancelled.push_back(cancel->request_id);
          }
          auto it = server->running.find(cancel->request_id);
          if (it != server->running.end()) {
            it->second.cancel();
            server->running.erase(it);
          }
          continue;
        }
        auto& request = std::get<0>(*message);
        SeenCall call{request.request_id, request.message.index(), request.context, request.message,
                      std::chrono::system_clock::now()};
        {
          std::lock_guard l(m);
          // Recorded before a reply is chosen, so a call met with silence or cancelled later is in
          // the list too.
          seen.push_back(call);
        }
        CancellationSignal stop;
        {
          std::lock_guard l(server->m);
          server->running.emplace(request.request_id, stop);
        }
        // Calls run side by side: a delayed one doesn't hold up the next, and replies may leave in
        // another order than the requests came.
        asio::co_spawn(session->get_executor(), handle(session, server, std::move(call), stop), asio::detached);
      }
    }
  }

  asio::awaitable<void> handle(std::shared_ptr<YamuxSession> session, std::shared_ptr<Server> server, SeenCall call,
                               CancellationSignal stop) {
    auto self = shared_from_this();
    // Chosen before the delay, so a responder's side effects happen at once and a script changed
    // meanwhile doesn't affect this call.
    SimReply reply = reply_for(call.method, call.request);
    if (reply.delay.count() > 0) {
      // || waits for whichever ends first and cancels the other. Index 1 is the cancellation,
      // which ends the call without a reply.
      auto woke = co_await (clock().sleep_until(clock().steady_now() + reply.delay) || stop.cancelled());
      if (woke.index() == 1) co_return;
    }
    if (stop.is_cancelled()) co_return;
    switch (reply.kind) {
      case SimReply::Kind::silence: co_return;
      case SimReply::Kind::reset_stream: server->stream.reset(); co_return;
      case SimReply::Kind::close_session: (void)co_await session->close(); co_return;
      case SimReply::Kind::value:
      case SimReply::Kind::failure: break;
    }
    shared::DeviceCallReply out;
    out.request_id = call.request_id;
    if (reply.kind == SimReply::Kind::failure)
      out.outcome = std::unexpected(reply.failure);
    else
      out.outcome = reply.response ? *reply.response : sim_default_response(call.method);
    auto frame = shared::encode_frame(out);
    if (!frame) co_return;
    {
      // Removed before the write, so a cancel that arrives from here on is recorded but no longer
      // stops the reply.
      std::lock_guard l(server->m);
      server->running.erase(call.request_id);
    }
    // Handlers share the stream and a write may suspend midway; the lock keeps one reply's bytes
    // from landing inside another's.
    auto guard = co_await server->write_lock.lock();
    (void)co_await server->stream.write_all(asio::buffer(*frame));
  }
};

// Binds and listens before returning, so a client can connect as soon as the object exists, though
// accepting waits until ex runs. An address that can't be parsed or bound throws. released_
// becomes ready when the last reference to State is dropped.
SimDevice::SimDevice(asio::any_io_executor ex, Options options)
    : state_(std::make_shared<State>(ex, std::move(options))), released_(state_->released.promise.get_future().share()) {
  auto& s = *state_;
  // Stored as an ordinary script, so it wins over a responder, and a later script call for
  // DeviceId replaces it.
  if (s.options.device_id)
    s.scripts[shared::device_method_index<shared::device_service::DeviceId>] = SimReply::value(
        shared::make_reply<shared::device_service::DeviceId>(*s.options.device_id));
  if (s.options.cert_pem && s.options.key_pem) {
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(*s.options.cert_pem));
    s.tls->use_private_key(asio::buffer(*s.options.key_pem), asio::ssl::context::pem);
  }
  // With port 0 the system picks a free port, and endpoint then tells which.
  tcp::endpoint at(asio::ip::make_address(s.options.address), s.options.port);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  asio::co_spawn(ex, state_->accept_loop(), asio::detached);
}

SimDevice::~SimDevice() { stop(); }

tcp::endpoint SimDevice::endpoint() const { return state_->acceptor.local_endpoint(); }

void SimDevice::script(std::size_t method_index, SimReply reply) {
  std::lock_guard l(state_->m);
  state_->scripts[method_index] = std::move(reply);
}

// Stored in reverse because reply_for takes from the back. An empty list leaves the method to its
// script or responder.
void SimDevice::script_sequence(std::size_t method_index, std::vector<SimReply> replies) {
  std::lock_guard l(state_->m);
  state_->sequences[method_index] = {replies.rbegin(), replies.rend()};
}

void SimDevice::respond(std::size_t method_index, Responder responder) {
  std::lock_guard l(state_->m);
  state_->responders[method_index] = std::move(responder);
}

std::vector<SeenCall> SimDevice::calls() const {
  std::lock_guard l(state_->m);
  return state_->seen;
}
// With 5 calls seen, first = 3 gives the last two, and 5 or more gives none.
std::vector<SeenCall> SimDevice::calls_from(std::size_t first) const {
  std::lock_guard l(state_->m);
  if (first >= state_->seen.size()) return {};
  return {state_->seen.begin() + static_cast<std::ptrdiff_t>(first), state_->seen.end()};
}
// Swapping with a fresh vector gives the memory back, which clear wouldn't do for sure. Positions
// for calls_from start again at 0; cancels, roles and the connection count are kept.
void SimDevice::forget_records() {
  std::lock_guard l(state_->m);
  std::vector<SeenCall>().swap(state_->seen);
  std::vector<shared::ControllerCallReply>().swap(state_->console_replies);
}
std::vector<std::uint64_t> SimDevice::cancels() const {
  std::lock_guard l(state_->m);
  return state_->cancelled;
}
std::vector<std::uint8_t> SimDevice::roles() const {
  std::lock_guard l(state_->m);
  return state_->role_bytes;
}
std::size_t SimDevice::connections() const {
  std::lock_guard l(state_->m);
  return state_->accepted;
}

// Starts an orderly close on each session's own executor and returns without waiting. The sessions
// stay in the list.
void SimDevice::close_sessions() {
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  {
    std::lock_guard l(state_->m);
    sessions = state_->sessions;
  }
  for (auto& s : sessions)
    asio::co_spawn(s->get_executor(), [s]() -> asio::awaitable<void> { (void)co_await s->close(); }, asio::detached);
}

// Takes the list out under the lock and aborts the sessions outside it. consoles keeps its
// entries, so session numbers stay the same.
void SimDevice::drop_connections() {
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  {
    std::lock_guard l(state_->m);
    sessions.swap(state_->sessions);
    state_->console.reset();
  }
  for (auto& s : sessions) s->abort();
}

// Like drop_connections, but the flag is set before the aborts, because the streams read it when
// they close.
void SimDevice::reset_connections() {
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  {
    std::lock_guard l(state_->m);
    sessions.swap(state_->sessions);
    state_->console.reset();
    // Sessions accepted from now on close in order again.
    state_->reset_flag->store(true);
    state_->reset_flag = std::make_shared<std::atomic<bool>>(false);
  }
  for (auto& s : sessions) s->abort();
}

std::size_t SimDevice::ready_sessions() const {
  std::lock_guard l(state_->m);
  return state_->ready;
}

bool SimDevice::send_console_request(std::uint64_t request_id, shared::ControllerServiceRequest request,
                                     std::chrono::nanoseconds deadline) {
  std::size_t newest = 0;
  {
    std::lock_guard l(state_->m);
    if (state_->consoles.empty()) return false;
    // Only the index is read here: the lock must be released before send_console_request_on takes
    // it again.
    newest = state_->consoles.size() - 1;
  }
  return send_console_request_on(newest, request_id, std::move(request), deadline);
}

namespace {
// Writes one whole frame on the link, after any frame already being written.
void write_frame(std::shared_ptr<SimDevice::State::ConsoleLink> link, std::vector<std::uint8_t> frame) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(frame));
  // The coroutine holds the link and the bytes, so both stay valid until the write ends, after the
  // caller has returned.
  asio::co_spawn(link->stream.get_executor(), [link, bytes]() -> asio::awaitable<void> {
        auto guard = co_await link->write_lock.lock();
        (void)co_await link->stream.write_all(asio::buffer(*bytes));
      }, asio::detached);
}
}  // namespace

// False means that no link has this number or the request couldn't be encoded; true means that the
// write was started.
bool SimDevice::send_console_request_on(std::size_t session, std::uint64_t request_id,
                                        shared::ControllerServiceRequest request, std::chrono::nanoseconds deadline) {
  std::shared_ptr<State::ConsoleLink> link;
  {
    std::lock_guard l(state_->m);
    if (session < state_->consoles.size()) link = state_->consoles[session];
  }
  if (!link) return false;
  shared::CallRequest<shared::ControllerServiceRequest> call;
  call.request_id = request_id;
  call.context.deadline = state_->clock().steady_now() + deadline;
  call.message = std::move(request);
  auto frame = shared::encode_frame(shared::ControllerCallMessage{std::move(call)}, state_->clock().steady_now());
  if (!frame) return false;
  write_frame(std::move(link), std::move(*frame));
  return true;
}

// Goes to the link in console, the newest one, so it doesn't reach a request sent on an older
// session.
bool SimDevice::send_console_cancel(std::uint64_t request_id) {
  std::shared_ptr<State::ConsoleLink> link;
  {
    std::lock_guard l(state_->m);
    link = state_->console;
  }
  if (!link) return false;
  auto frame = shared::encode_frame(shared::ControllerCallMessage{shared::CallCancel{{}, request_id}});
  if (!frame) return false;
  write_frame(std::move(link), std::move(*frame));
  return true;
}

std::vector<shared::ControllerCallReply> SimDevice::console_replies() const {
  std::lock_guard l(state_->m);
  return state_->console_replies;
}

// Closes just the newest console substream, not the session that carries it.
void SimDevice::close_console_stream() {
  std::shared_ptr<State::ConsoleLink> link;
  {
    std::lock_guard l(state_->m);
    link = state_->console;
  }
  if (!link) return;
  asio::co_spawn(link->stream.get_executor(), [link]() -> asio::awaitable<void> { (void)co_await link->stream.close(); },
                 asio::detached);
}

// The acceptor isn't thread-safe, so it is closed on the executor. The wait ensures that it is
// closed on return and keeps the promise alive for the lambda. Called on the only thread that runs
// the executor, this would block forever.
void SimDevice::stop_listening() {
  auto s = state_;
  std::promise<void> closed;
  asio::post(s->executor, [s, &closed] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

// stopped is set before the sessions are collected, so one accepted in between is turned away by
// serve_socket. Nothing here waits for the coroutines to end. A second call, such as the
// destructor's after an explicit stop, does no harm.
void SimDevice::stop() {
  auto s = state_;
  {
    std::lock_guard l(s->m);
    s->stopped = true;
  }
  asio::post(s->executor, [s] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  drop_connections();
}

}  // namespace corvane::test_peers
