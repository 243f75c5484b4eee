/*
 * Exercises the exchange that opens a device link: the console sends a preface and a role byte on
 * a stream and expects the device's preface in return. Yamux sessions run over TCP connections,
 * with the device played either by a second session driven by hand or by SimDevice. Each session's
 * run loop is spawned detached next to the test coroutine, so streams make progress while the test
 * awaits them. The coroutines abort their sessions at the end so that those loops can finish.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "peers/sim_device.hpp"
#include "shared/link.hpp"
#include "shared/link_support.hpp"

namespace corvane::shared {
namespace {

using namespace test;

struct Pair {
  std::shared_ptr<YamuxSession> console;
  std::shared_ptr<YamuxSession> device;
};

// The console takes the client end of the connection and the device gets the server role. Both
// loops are started here, because streams can't exchange data unless the sessions run. Each loop
// holds its own shared_ptr, so a session outlives the returned Pair if the loop is still going.
Pair running_pair(asio::io_context& io) {
  auto tcp_pair = make_tcp_pair(io.get_executor());
  YamuxConfig device_config;
  device_config.role = YamuxRole::server;
  Pair p{YamuxSession::create(make_byte_stream(std::move(tcp_pair.client)), device_link_config()),
         YamuxSession::create(make_byte_stream(std::move(tcp_pair.server)), device_config)};
  for (auto s : {p.console, p.device})
    asio::co_spawn(s->get_executor(), [s]() -> asio::awaitable<void> { (void)co_await s->run(); }, asio::detached);
  return p;
}

// The answer and a five-byte frame leave in one write, so both may be waiting when the console
// reads. Confirming has to take exactly the preface; reading more would swallow the start of the
// first frame.
TEST(LinkPreface, FrameRightBehindThePrefaceStaysInTheStream) {
  asio::io_context io;
  auto p = running_pair(io);
  run_task(io, [&]() -> asio::awaitable<void> {
    auto console = co_await p.console->open_stream();
    std::optional<YamuxStream> kept;  // dropping the device's end would reset it
    auto device_side = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto accepted = co_await p.device->accept();
      kept.emplace(std::move(*accepted));
      auto* s = &*kept;
      // Nine preface bytes plus the role byte.
      std::array<std::uint8_t, 10> hello{};
      (void)co_await s->read_exact(asio::buffer(hello));
      std::vector<std::uint8_t> answer(device_protocol_preface.begin(), device_protocol_preface.end());
      for (std::uint8_t b : {0, 0, 0, 1, 7}) answer.push_back(b);
      (void)co_await s->write_all(asio::buffer(answer));
      co_return std::vector<std::uint8_t>(hello.begin(), hello.end());
    };
    std::vector<std::uint8_t> hello;
    // The device side has to run alongside the confirmation. Awaiting it here would block, as it
    // waits for a hello that the console has not sent yet.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { hello = co_await device_side(); }, asio::detached);
    auto r = co_await confirm_device_protocol(*console, 2);
    EXPECT_TRUE(r);
    std::array<std::uint8_t, 5> frame{};
    EXPECT_TRUE(co_await console->read_exact(asio::buffer(frame)));
    EXPECT_EQ(frame, (std::array<std::uint8_t, 5>{0, 0, 0, 1, 7}));
    EXPECT_EQ(hello, (std::vector<std::uint8_t>{'Q', 'X', 'R', 'P', 'C', 'M', 'U', 'X', '3', 2}));
    p.console->abort();
    p.device->abort();
  }());
}

// An answer shorter than the preface needs close_after, otherwise the console would go on waiting
// for the remaining bytes.
struct BadAnswer {
  const char* name;
  std::vector<std::uint8_t> answer;
  bool close_after;
};

TEST(LinkPreface, WrongOrShortAnswersAreIncompatible) {
  // The first answer has the full length and differs only in its last digit, so it can be judged
  // without a close. The other two end early, and that too counts as incompatible rather than as
  // an I/O error.
  const std::vector<BadAnswer> cases = {
      {"older protocol digit", {'Q', 'X', 'R', 'P', 'C', 'M', 'U', 'X', '2'}, false},
      {"closed after five bytes", {'Q', 'X', 'R', 'P', 'C'}, true},
      {"nothing, then closed", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test_peers::SimDevice::Options options;
    options.preface_answer = c.answer;
    options.close_after_preface_answer = c.close_after;
    test_peers::SimDevice device(io.get_executor(), options);
    run_task(io, [&]() -> asio::awaitable<void> {
      tcp::socket socket(io);
      co_await socket.async_connect(device.endpoint(), asio::use_awaitable);
      auto session = YamuxSession::create(make_byte_stream(std::move(socket)), device_link_config());
      asio::co_spawn(
          session->get_executor(), [session]() -> asio::awaitable<void> { (void)co_await session->run(); },
          asio::detached);
      auto controller_server = co_await session->open_stream();
      auto device_client = co_await session->open_stream();
      auto r = co_await run_preface_on_substreams(*controller_server, *device_client);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, LinkError::Kind::incompatible);
        EXPECT_EQ(r.error().text(), incompatible_device_protocol_text);
      }
      // The device-client substream never saw a preface.
      asio::steady_timer settle(io, std::chrono::milliseconds(30));
      // The wait gives a second role byte, if one were sent by mistake, time to reach the device;
      // checking at once could miss it.
      co_await settle.async_wait(asio::use_awaitable);
      EXPECT_EQ(device.roles(), (std::vector<std::uint8_t>{1}));
      session->abort();
      device.stop();
    }());
  }
}

TEST(LinkPreface, RoleBytesFollowThePrefaceInOrder) {
  asio::io_context io;
  test_peers::SimDevice device(io.get_executor(), {});
  run_task(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(device.endpoint(), asio::use_awaitable);
    auto session = YamuxSession::create(make_byte_stream(std::move(socket)), device_link_config());
    asio::co_spawn(
        session->get_executor(), [session]() -> asio::awaitable<void> { (void)co_await session->run(); },
        asio::detached);
    auto controller_server = co_await session->open_stream();
    auto device_client = co_await session->open_stream();
    // The client side of a yamux session numbers its streams with odd ids, so the first two opened
    // are 1 and 3.
    EXPECT_EQ(controller_server->id(), 1u);
    EXPECT_EQ(device_client->id(), 3u);
    auto r = co_await run_preface_on_substreams(*controller_server, *device_client);
    EXPECT_TRUE(r);
    // The device notes a role once its answer is out, which may be after we read it.
    EXPECT_TRUE(co_await eventually([&] { return device.roles().size() >= 2; }));
    EXPECT_EQ(device.roles(), (std::vector<std::uint8_t>{1, 2}));
    session->abort();
    device.stop();
  }());
}

// A reset stream has to surface as an I/O error that keeps connection_reset, and not as
// incompatible, which is what an orderly close in the middle of the answer gives.
TEST(LinkPreface, WriteFailureKeepsTheIoError) {
  asio::io_context io;
  auto p = running_pair(io);
  run_task(io, [&]() -> asio::awaitable<void> {
    auto console = co_await p.console->open_stream();
    auto s = co_await p.device->accept();
    s->reset();
    asio::steady_timer settle(io, std::chrono::milliseconds(20));  // let the reset arrive
    co_await settle.async_wait(asio::use_awaitable);
    auto r = co_await confirm_device_protocol(*console, 1);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, LinkError::Kind::io);
      EXPECT_EQ(r.error().io.kind, IoErrorKind::connection_reset);
    }
    p.console->abort();
    p.device->abort();
  }());
}

}  // namespace
}  // namespace corvane::shared
