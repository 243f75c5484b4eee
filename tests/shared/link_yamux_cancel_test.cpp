// Cancelling stream operations while they complete, from other threads than the session's
// strand: every race must end cleanly, with no operation finishing twice or touching freed state.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

#include "shared/link_support.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

YamuxConfig server_side() {
  YamuxConfig c;
  c.role = YamuxRole::server;
  return c;
}

asio::awaitable<void> drive_session(std::shared_ptr<YamuxSession> s) { (void)co_await s->run(); }

// The reader keeps its own handle of `stream`, so it is not dropped (and reset) before all is read.
asio::awaitable<void> feed(std::shared_ptr<YamuxStream> stream, int rounds) {
  const char byte = 'x';
  for (int i = 0; i < rounds; ++i) {
    if (!co_await stream->write_all(asio::buffer(&byte, 1))) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50 + i % 200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  (void)co_await stream->close();
}

TEST(LinkYamuxCancel, ReadsCancelledAsTheirDataArrivesEndCleanly) {
  asio::io_context io;
  auto pair = make_tcp_pair(io.get_executor());
  auto client = YamuxSession::create(make_byte_stream(std::move(pair.client)), device_link_config());
  auto server = YamuxSession::create(make_byte_stream(std::move(pair.server)), server_side());
  asio::co_spawn(io, drive_session(client), asio::detached);
  asio::co_spawn(io, drive_session(server), asio::detached);
  constexpr int kRounds = 3000;
  // The reader runs on a strand of its own, as every task of the program does, while the
  // session's strand and the feeder run on other threads of the pool.
  auto reader = [&]() -> asio::awaitable<std::size_t> {
    auto out = co_await client->open_stream();
    EXPECT_TRUE(out);
    if (!out) co_return 0;
    EXPECT_TRUE(co_await out->write_all(asio::buffer(std::string_view("go"))));
    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    if (!in) co_return 0;
    std::array<char, 2> hello{};
    EXPECT_TRUE(co_await in->read_exact(asio::buffer(hello)));
    auto sender = std::make_shared<YamuxStream>(std::move(*in));
    asio::co_spawn(io, feed(sender, kRounds), asio::detached);
    std::size_t received = 0;
    std::array<char, 64> buf{};
    for (int i = 0; i < kRounds; ++i) {
      asio::steady_timer race(co_await asio::this_coro::executor, std::chrono::microseconds(i % 150));
      auto read = out->read_some(asio::buffer(buf));
      auto wait = race.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(read) || std::move(wait));
      if (first.index() == 0) {
        auto& got = std::get<0>(first);
        EXPECT_TRUE(got) << got.error().message;
        if (!got) break;
        received += *got;
      }
    }
    client->abort();
    server->abort();
    co_return received;
  };
  auto done = asio::co_spawn(asio::make_strand(io), reader(), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  io.stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(finished);
  EXPECT_GT(done.get(), 0u);
}

}  // namespace
}  // namespace corvane::shared
