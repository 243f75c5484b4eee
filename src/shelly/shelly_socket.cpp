#include "shelly/shelly_socket.hpp"

#include "foundation/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::shelly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::any_io_executor>;
using Stream = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `op` on the strand and hands its result back through a one-shot reply. Asio's own
// cancellation forwarding into a coroutine on another executor can outlive its target, so
// the hop carries none: a cancelled caller stops waiting and the operation runs to its end.
template <class R, class F>
Task<R> on_strand(Strand strand, F op) {
  auto channel = make_oneshot<R>();
  asio::co_spawn(
      strand,
      [op = std::move(op), reply = std::move(channel.first)]() mutable -> Task<void> {
        R result = co_await op();
        (void)reply.send(std::move(result));
      },
      asio::detached);
  auto received = co_await channel.second.recv();
  if (!received) co_return R(std::unexpected(std::string("Shelly websocket operation abandoned")));
  co_return std::move(*received);
}

std::string close_rendering(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "no close frame data";
  return "code " + std::to_string(static_cast<unsigned>(reason.code)) + " reason \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
}

class BeastShellySocket final : public ShellySocket, public std::enable_shared_from_this<BeastShellySocket> {
 public:
  BeastShellySocket(Strand strand, Stream stream) : strand_(std::move(strand)), ws_(std::move(stream)) {}

  Executor executor() const override { return strand_; }

  Task<std::expected<ShellyWsMessage, std::string>> read() override {
    auto self = shared_from_this();
    {
      beast::flat_buffer buffer;
      auto done = co_await self->ws_.async_read(buffer, kTuple);
      const boost::system::error_code ec = std::get<0>(done);
      if (ec == websocket::error::closed)
        co_return ShellyWsMessage{ShellyWsMessage::Kind::close, close_rendering(self->ws_.reason())};
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
        co_return ShellyWsMessage{ShellyWsMessage::Kind::end, {}};
      if (ec) co_return std::unexpected(ec.message());
      ShellyWsMessage m;
      m.kind = self->ws_.got_text() ? ShellyWsMessage::Kind::text : ShellyWsMessage::Kind::binary;
      m.data = beast::buffers_to_string(buffer.data());
      co_return m;
    }
  }

  Task<std::expected<void, std::string>> write_text(std::string text) override {
    auto self = shared_from_this();
    auto op = [self, text = std::move(text)]() -> Task<std::expected<void, std::string>> {
      self->ws_.text(true);
      auto done = co_await self->ws_.async_write(asio::buffer(text), kTuple);
      const boost::system::error_code ec = std::get<0>(done);
      if (ec) co_return std::unexpected(ec.message());
      co_return std::expected<void, std::string>{};
    };
    co_return co_await on_strand<std::expected<void, std::string>>(strand_, std::move(op));
  }

  Task<std::expected<void, std::string>> close() override {
    auto self = shared_from_this();
    auto op = [self]() -> Task<std::expected<void, std::string>> {
      auto done = co_await self->ws_.async_close(websocket::close_reason{}, kTuple);
      const boost::system::error_code ec = std::get<0>(done);
      if (ec) co_return std::unexpected(ec.message());
      co_return std::expected<void, std::string>{};
    };
    co_return co_await on_strand<std::expected<void, std::string>>(strand_, std::move(op));
  }

  void shutdown() noexcept override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
      boost::system::error_code ignored;
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

 private:
  Strand strand_;
  Stream ws_;
};

}  // namespace

Task<std::expected<std::shared_ptr<ShellySocket>, std::string>> open_shelly_socket(Executor ex,
                                                                                  boost::asio::ip::address_v4 address,
                                                                                  std::uint16_t port) {
  Strand strand = asio::make_strand(ex);
  Stream ws(strand);
  auto connected = co_await beast::get_lowest_layer(ws).async_connect(asio::ip::tcp::endpoint(address, port), kTuple);
  if (const boost::system::error_code ec = std::get<0>(connected)) co_return std::unexpected(ec.message());
  ws.read_message_max(kShellyMessageLimit);
  const std::string host = address.to_string() + ":" + std::to_string(port);
  auto shaken = co_await ws.async_handshake(host, "/rpc", kTuple);
  if (const boost::system::error_code ec = std::get<0>(shaken)) co_return std::unexpected(ec.message());
  co_return std::shared_ptr<ShellySocket>(std::make_shared<BeastShellySocket>(std::move(strand), std::move(ws)));
}

}  // namespace corvane::shelly
