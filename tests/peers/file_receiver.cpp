/*
 * Runs the server side of a single TLS connection as one coroutine on a strand; the constructor
 * opens the port and starts it, the destructor stops it. Both sides share one State through a
 * shared_ptr, so the coroutine can still use it after the FileReceiver is gone. Once the coroutine
 * runs, sockets, timer and `stopped` are touched on the strand alone, while the received bytes and
 * the result flags sit behind a mutex because callers read them from other threads.
 */
#include "peers/file_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <optional>

namespace corvane::test_peers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FileReceiver::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand), idle(strand) {}
  asio::strand<asio::any_io_executor> strand;
  Options options;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  asio::steady_timer idle;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool stopped = false;
  std::uint16_t port = 0;

  mutable std::mutex m;
  std::vector<std::uint8_t> bytes;
  bool close_notify = false;
  bool done = false;

  void finish() {
    std::lock_guard l(m);
    done = true;
  }
};

namespace {

// The expiry is the clock's maximum, so the wait ends when the destructor cancels `idle`; as_tuple
// delivers that cancellation as a value instead of an exception.
asio::awaitable<void> wait_forever(std::shared_ptr<FileReceiver::State> s) {
  s->idle.expires_at(asio::steady_timer::time_point::max());
  co_await s->idle.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve(std::shared_ptr<FileReceiver::State> s) {
  auto [aec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  s->acceptor.close();
  // The destructor may have run between the accept and this resumption, when there was no stream
  // yet for it to close.
  if (aec || s->stopped) co_return s->finish();
  s->stream.emplace(std::move(socket), *s->tls);
  auto& stream = *s->stream;
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
    co_return s->finish();
  }
  using Ending = FileReceiver::Ending;
  if (s->options.ending == Ending::stall_read) {
    co_await wait_forever(s);
    co_return s->finish();
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::size_t want = buf.size();
    // Reads are capped at what remains, so the count stops exactly on `close_after`: with 100000,
    // once 65536 bytes are in, the next read asks for at most 34464. Zero stops before the first
    // read.
    if (s->options.ending == Ending::close_early) {
      std::lock_guard l(s->m);
      if (s->bytes.size() >= s->options.close_after) break;
      want = std::min(want, s->options.close_after - s->bytes.size());
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard l(s->m);
      // Bytes are kept before the error is looked at. The TLS stream reports eof for a proper
      // close-notify; a bare TCP close gives a different error and leaves the flag unset.
      s->bytes.insert(s->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec == asio::error::eof) s->close_notify = true;
    }
    if (ec) break;
  }
  // Closing the TCP socket without a TLS shutdown means the client gets no close-notify.
  if (s->options.ending == Ending::close_early) {
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
    co_return s->finish();
  }
  if (s->options.ending == Ending::stall_ack) {
    co_await wait_forever(s);
    co_return s->finish();
  }
  if (s->options.ending == Ending::ack_byte) {
    const std::uint8_t one = 1;
    co_await asio::async_write(stream, asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
  }
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  stream.lowest_layer().close(ec);
  s->finish();
}

}  // namespace

FileReceiver::FileReceiver(asio::any_io_executor ex, Options options) : state_(std::make_shared<State>(ex)) {
  auto& s = *state_;
  s.options = std::move(options);
  s.tls.emplace(asio::ssl::context::tls_server);
  s.tls->use_certificate_chain(asio::buffer(s.options.cert_pem));
  s.tls->use_private_key(asio::buffer(s.options.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, read back after the bind. Listening starts before
  // the coroutine, so clients can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.strand, serve(state_), asio::detached);
}

// Blocks until the strand has run the handler, so the executor must be running on another thread.
// Closing the sockets makes pending operations complete with an error.
FileReceiver::~FileReceiver() {
  auto s = state_;
  std::promise<void> closed;
  asio::post(s->strand, [s, &closed] {
    s->stopped = true;
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->idle.cancel();
    if (s->stream) s->stream->lowest_layer().close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

std::uint16_t FileReceiver::port() const { return state_->port; }

std::vector<std::uint8_t> FileReceiver::received() const {
  std::lock_guard l(state_->m);
  return state_->bytes;
}
bool FileReceiver::saw_close_notify() const {
  std::lock_guard l(state_->m);
  return state_->close_notify;
}
bool FileReceiver::finished() const {
  std::lock_guard l(state_->m);
  return state_->done;
}

}  // namespace corvane::test_peers
