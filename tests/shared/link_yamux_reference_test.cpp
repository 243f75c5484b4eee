// The console's multiplexer against a peer that behaves as the reference implementation does.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "peers/yamux_reference_peer.hpp"
#include "shared/link_support.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {
namespace {

using namespace test;
using test_peers::YamuxReferencePeer;

// The session under test and the reference peer share one io_context over a loopback pair. Members
// are destroyed in reverse order, so io, declared first, outlives the session and the peer that
// use its executor.
struct ReferenceLink {
  asio::io_context io;
  std::shared_ptr<YamuxSession> session;
  std::unique_ptr<YamuxReferencePeer> peer;
  std::shared_ptr<std::optional<std::expected<void, YamuxError>>> result =
      std::make_shared<std::optional<std::expected<void, YamuxError>>>();

  explicit ReferenceLink(YamuxReferencePeer::Options options = {}, YamuxConfig config = device_link_config()) {
    auto pair = make_tcp_pair(io.get_executor());
    session = YamuxSession::create(make_byte_stream(std::move(pair.client)), config);
    peer = std::make_unique<YamuxReferencePeer>(std::move(pair.server), options);
    asio::co_spawn(io, peer->run(), asio::detached);
    asio::co_spawn(
        io, [s = session, r = result]() -> asio::awaitable<void> { *r = co_await s->run(); }, asio::detached);
  }
};

TEST(LinkYamuxReference, CloseHalfClosesTheSocketAndEndsWhenThePeerCloses) {
  ReferenceLink link;
  run_task(link.io, [&]() -> asio::awaitable<void> {
    auto s = co_await link.session->open_stream();
    EXPECT_TRUE(co_await s->write_all(asio::buffer(std::string_view("bye"))));
    auto closed = co_await link.session->close();
    EXPECT_TRUE(closed);
    // The peer learned of the end from the byte stream, not from a timeout on our side.
    EXPECT_EQ(link.peer->go_away_code(), 0u);
    EXPECT_TRUE(link.peer->end_of_stream());
    // The first stream a client opens has id 1. If the peer never recorded it, at() throws and
    // run_task rethrows that to the test.
    EXPECT_EQ(link.peer->streams().at(1).received, "bye");
  }());
}

TEST(LinkYamuxReference, CloseIsBoundedWhenThePeerKeepsTheConnectionOpen) {
  auto config = device_link_config();
  // The peer below is told not to close on end of stream, so this bound is what has to let close()
  // return, long before the 30-second guard of run_task.
  config.close_timeout = std::chrono::milliseconds(50);
  ReferenceLink link({.close_on_end_of_stream = false}, config);
  run_task(link.io, [&]() -> asio::awaitable<void> {
    auto closed = co_await link.session->close();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(link.peer->end_of_stream());
    // run() ends in a coroutine of its own, which may get its turn only after close() has
    // returned, so the result is polled.
    EXPECT_TRUE(co_await eventually([&] { return link.result->has_value(); }));
  }());
}

TEST(LinkYamuxReference, NormalGoAwayStopsNewStreamsWhileOpenOnesRunOn) {
  ReferenceLink link;
  run_task(link.io, [&]() -> asio::awaitable<void> {
    auto s = co_await link.session->open_stream();
    EXPECT_TRUE(co_await s->write_all(asio::buffer(std::string_view("request"))));
    // Early polls may come before the peer has an entry for stream 1, so contains() has to guard
    // at(), which would throw.
    EXPECT_TRUE(co_await eventually([&] {
      auto& streams = link.peer->streams();
      return streams.contains(1) && streams.at(1).received == "request";
    }));
    // The peer says goodbye, then answers what it already had.
    link.peer->send_go_away(0);
    // FIN travels on the same frame as the five bytes: read_exact must still get all of them, and
    // only the read after it returns 0.
    link.peer->send_data(1, "reply", 0x4 /* FIN */);
    std::array<char, 5> buf{};
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), buf.size()), "reply");
    auto eof = co_await s->read_some(asio::buffer(buf));
    EXPECT_TRUE(eof && *eof == 0);
    // Our side of the stream still writes; no new stream opens.
    EXPECT_TRUE(co_await s->write_all(asio::buffer(std::string_view("+ack"))));
    auto extra = co_await link.session->open_stream();
    EXPECT_FALSE(extra);
    if (!extra) { EXPECT_EQ(extra.error().message, "remote end is not accepting connections"); }
    EXPECT_TRUE(co_await eventually([&] { return link.peer->streams().at(1).received == "request+ack"; }));
    EXPECT_FALSE(link.result->has_value());
    EXPECT_TRUE(co_await link.session->close());
  }());
  // run_task has stopped io, so nothing can fill the result any more: run() must have finished by
  // the time close() returned.
  ASSERT_TRUE(link.result->has_value());
  EXPECT_TRUE(**link.result);
}

TEST(LinkYamuxReference, WindowUpdateOnStreamZeroIsIgnored) {
  ReferenceLink link;
  run_task(link.io, [&]() -> asio::awaitable<void> {
    auto s = co_await link.session->open_stream();
    link.peer->send_window_update(0, 1024);
    // The ping follows the window update on the same connection, so its pong proves that the
    // session has already got past the frame on stream 0.
    link.peer->send_ping(7);
    EXPECT_TRUE(co_await eventually([&] { return !link.peer->pongs().empty(); }));
    EXPECT_EQ(link.peer->pongs(), std::vector<std::uint32_t>{7});
    EXPECT_TRUE(co_await s->write_all(asio::buffer(std::string_view("still up"))));
    EXPECT_TRUE(co_await eventually([&] { return link.peer->streams().at(1).received == "still up"; }));
    EXPECT_FALSE(link.result->has_value());
    EXPECT_EQ(link.peer->failure(), "");
    link.session->abort();
  }());
}

}  // namespace
}  // namespace corvane::shared
