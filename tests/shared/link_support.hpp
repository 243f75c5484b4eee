#pragma once
// Helpers for link tests: loopback TCP pairs, running a coroutine to its end, raw Yamux frames.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "shared/yamux.hpp"

namespace corvane::shared::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpPair {
  tcp::socket client;
  tcp::socket server;
};

inline TcpPair make_tcp_pair(asio::any_io_executor ex) {
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// Runs `task` on `io` (one thread, or `threads` threads) until it finishes. A hang fails the
// test after a generous real-time guard instead of blocking the suite.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task, int threads = 1) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&, t = std::move(task)]() mutable -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            result.emplace(true);
          } else {
            result.emplace(co_await std::move(t));
          }
        } catch (...) {
          error = std::current_exception();
        }
        io.stop();  // peers and sessions may still have work; the test is over
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread guard([&] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) io.stop();
  });
  io.run();
  finished.set_value();
  guard.join();
  for (auto& t : pool) t.join();
  io.restart();
  if (error) std::rethrow_exception(error);
  if (!result) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::vector<std::uint8_t> raw_frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id,
                                           std::uint32_t length, std::vector<std::uint8_t> body = {}) {
  auto h = yamux::encode_header({yamux::protocol_version, type, flags, id, length});
  std::vector<std::uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct RawFrame {
  yamux::FrameHeader header;
  std::vector<std::uint8_t> body;
};

// Reads one frame as the peer sees it; nullopt at the end of the stream.
inline asio::awaitable<std::optional<RawFrame>> read_raw_frame(tcp::socket& s) {
  std::array<std::uint8_t, yamux::header_size> h{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  auto header = yamux::decode_header(h);
  if (!header) co_return std::nullopt;
  RawFrame f{*header, {}};
  if (header->type == yamux::FrameType::data && header->length > 0) {
    f.body.resize(header->length);
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(f.body), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::nullopt;
  }
  co_return f;
}

inline asio::awaitable<void> write_raw(tcp::socket& s, const std::vector<std::uint8_t>& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace corvane::shared::test

namespace corvane::shared::test {

// Polls `done` on real time until it holds (a few seconds at most); for waiting on a peer.
template <class Pred>
asio::awaitable<bool> eventually(Pred done) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 5000; ++i) {
    if (done()) co_return true;
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

}  // namespace corvane::shared::test
